// The module through its PKCS#11 functions beside SoftHSM2 in one run:
// C_Verify of a DSTU 4145 signature on the 257-bit curve (ours, caller's
// 32-byte hash) against ECDSA P-256 with CKM_ECDSA over a SHA-256 hash
// (SoftHSM2), from 1 and from 8 threads with a session each, and C_Digest of
// 1 MiB with SHA-256, GOST 34.311-95 and DSTU 7564 against SoftHSM2's
// digests (SHA-256 where it has no GOST or DSTU digest).
//
// Our slots stand on a card device whose readers are simulated (the
// verification and the digests run on the host, so no card is asked);
// SoftHSM2 runs on a token this benchmark makes in a temporary directory.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card/card_brevanta.h"
#include "card/key_application.h"
#include "card/object_builders.h"
#include "cryptoki/module_state.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace {

using lumvarin::Bytes;

constexpr int kThreads = 8;
constexpr size_t kDigestBytes = 1 << 20;

// A DSTU 4145 key on the 257-bit curve with a signature of a known hash
// (little-endian, as the library reads them; the first known answer of
// tests/data/dstu4145-sign.txt).
const char kPoint[] = "7deb85e8488d90b614a7e85c4cbdfc0da7c2628651138b49dc31eb525b65510a00";
const char kHash[] = "ea26f089be051b771bcf6fbaca5e5221f12a0ac444aadd8a6efc8c7ab33476c2";
const char kSignature[] =
    "dd300d0582dc5dae0293cad90b513274e94e5e3a211febd5b41ea6269666db6c"
    "ba05e3344d35792cdc7f4562d519220663b14cef36cb7c71dd378c63140c8211";

Bytes FromHex(const char* hex) {
  Bytes out;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

// Two readers with a card each; each card's store holds the public key.
class BenchCard final : public lumvarin::CardBrevanta {
 public:
  bool EstablishContext() override { return true; }
  void ReleaseContext() override {}
  lumvarin::SlotList EnumerateSlots(CK_SLOT_ID base) override {
    lumvarin::SlotList slots;
    for (int i = 0; i < 2; ++i) {
      auto slot = std::make_shared<lumvarin::Slot>();
      slot->slot_id = base + 256 * i + 1;
      slot->device_type = lumvarin::kDeviceTypeBrevanta;
      slot->record.reader_index = i + 1;
      slots.push_back(slot);
    }
    return slots;
  }
  lumvarin::TokenObjectList ListPublicObjects(CK_SESSION_HANDLE, CK_SLOT_ID slot_id,
                                              lumvarin::SlotRecord&) override {
    const Bytes compressed = FromHex(kPoint);
    // Sized once and filled: gcc 12 misreads a growing insert here as an
    // out-of-bounds move.
    Bytes point(2 + compressed.size());
    point[0] = 0x04;
    point[1] = static_cast<uint8_t>(compressed.size());
    std::copy(compressed.begin(), compressed.end(), point.begin() + 2);
    const auto tag = lumvarin::SlotDataTagBytes(lumvarin::MakeKeyApplicationAid(0x02));
    const Bytes id(32, 0x1D), label = {'k', 'e', 'y'};
    const auto params = lumvarin::EcParams(lumvarin::kKeyTypeSignature257);
    lumvarin::CardKeyInfo info;
    info.slot_id = slot_id;
    info.key_length = compressed.size();
    info.key_value = point;
    info.label = label;
    info.application = {tag.data(), tag.size()};
    info.id = id;
    info.ec_params = {params.data(), params.size()};
    info.token = true;
    info.verify = true;
    return {lumvarin::BuildKeyObject(info)};
  }
};

struct Side {
  CK_FUNCTION_LIST* f = nullptr;
  std::vector<CK_SESSION_HANDLE> sessions;  // one per thread
  std::vector<CK_OBJECT_HANDLE> keys;       // the public key, as each session sees it
  CK_MECHANISM verify{};
  Bytes hash, signature;
  bool ready = false;
  std::string why;  // when not ready
};

CK_OBJECT_HANDLE FindPublicKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE want{CKA_CLASS, &public_class, sizeof public_class};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (f->C_FindObjectsInit(session, &want, 1) != CKR_OK) return 0;
  if (f->C_FindObjects(session, &key, 1, &found) != CKR_OK || found != 1) key = 0;
  (void)f->C_FindObjectsFinal(session);
  return key;
}

Side& Ours() {
  static Side side = [] {
    Side s;
    lumvarin::State().make_devices = [] {
      return lumvarin::DeviceList{std::make_shared<BenchCard>()};
    };
    (void)C_GetFunctionList(&s.f);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slots[2];
    CK_ULONG count = 2;
    if (s.f->C_Initialize(&args) != CKR_OK || s.f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK ||
        count != 2) {
      s.why = "no slots";
      return s;
    }
    for (int i = 0; i < kThreads; ++i) {
      CK_SESSION_HANDLE h = 0;
      if (s.f->C_OpenSession(slots[i % 2], CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) {
        s.why = "no session";
        return s;
      }
      s.sessions.push_back(h);
    }
    for (CK_SESSION_HANDLE h : s.sessions) {
      s.keys.push_back(FindPublicKey(s.f, h));
      if (s.keys.back() == 0) {
        s.why = "no public key";
        return s;
      }
    }
    s.verify = {CKM_LUMVARIN_DSTU4145, nullptr, 0};
    s.hash = FromHex(kHash);
    s.signature = FromHex(kSignature);
    s.ready = true;
    return s;
  }();
  return side;
}

// SoftHSM2 with a token of its own: a user PIN, an ECDSA P-256 key pair and
// a signature of a SHA-256 hash.
Side& SoftHsm() {
  static Side side = [] {
    Side s;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("lumvarin-bench-softhsm." + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "tokens");
    {
      std::ofstream conf(dir / "softhsm2.conf");
      conf << "directories.tokendir = " << (dir / "tokens").string() << "\n"
           << "objectstore.backend = file\nlog.level = ERROR\n";
    }
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    void* module = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      s.why = "SoftHSM2 not installed (Debian softhsm2)";
      return s;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (get == nullptr || get(&s.f) != CKR_OK) {
      s.why = "no function list";
      return s;
    }
    CK_FUNCTION_LIST* f = s.f;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_UTF8CHAR so_pin[] = "12345678", user_pin[] = "87654321";
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "lumvarin bench", 14);
    CK_SESSION_HANDLE setup = 0;
    if (f->C_Initialize(&args) != CKR_OK || f->C_GetSlotList(CK_FALSE, &slot, &count) != CKR_OK ||
        f->C_InitToken(slot, so_pin, 8, label) != CKR_OK) {
      s.why = "token not made";
      return s;
    }
    count = 1;
    // The initialised token moves to a slot of its own.
    CK_SLOT_ID token_slots[8];
    count = 8;
    if (f->C_GetSlotList(CK_TRUE, token_slots, &count) != CKR_OK || count == 0) {
      s.why = "token slot not found";
      return s;
    }
    slot = token_slots[0];
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &setup) !=
            CKR_OK ||
        f->C_Login(setup, CKU_SO, so_pin, 8) != CKR_OK ||
        f->C_InitPIN(setup, user_pin, 8) != CKR_OK || f->C_Logout(setup) != CKR_OK ||
        f->C_Login(setup, CKU_USER, user_pin, 8) != CKR_OK) {
      s.why = "user PIN not set";
      return s;
    }
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE public_template[] = {{CKA_EC_PARAMS, p256, sizeof p256},
                                      {CKA_VERIFY, &yes, 1},
                                      {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE private_template[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1},
                                       {CKA_PRIVATE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}};
    CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = 0, private_key = 0;
    if (f->C_GenerateKeyPair(setup, &generate, public_template, 3, private_template, 4,
                             &public_key, &private_key) != CKR_OK) {
      s.why = "no key pair";
      return s;
    }
    // The hash: SHA-256 of a message, through SoftHSM2 itself.
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_BYTE message[] = "lumvarin benchmark";
    s.hash.resize(32);
    CK_ULONG length = 32;
    s.verify = {CKM_ECDSA, nullptr, 0};
    s.signature.resize(64);
    CK_ULONG signature_length = 64;
    if (f->C_DigestInit(setup, &sha) != CKR_OK ||
        f->C_Digest(setup, message, sizeof message, s.hash.data(), &length) != CKR_OK ||
        f->C_SignInit(setup, &s.verify, private_key) != CKR_OK ||
        f->C_Sign(setup, s.hash.data(), 32, s.signature.data(), &signature_length) != CKR_OK) {
      s.why = "no signature";
      return s;
    }
    s.signature.resize(signature_length);
    for (int i = 0; i < kThreads; ++i) {
      CK_SESSION_HANDLE h = 0;
      if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) {
        s.why = "no session";
        return s;
      }
      s.sessions.push_back(h);
      s.keys.push_back(public_key);
    }
    s.ready = true;
    // SoftHSM2 reads its token files again as it goes: they stay until exit.
    static struct Cleanup {
      std::filesystem::path dir;
      ~Cleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    } cleanup{dir};
    return s;
  }();
  return side;
}

void Verify(benchmark::State& state, Side& side) {
  if (!side.ready) {
    state.SkipWithError(side.why.c_str());
    return;
  }
  const CK_SESSION_HANDLE session = side.sessions[state.thread_index()];
  const CK_OBJECT_HANDLE key = side.keys[state.thread_index()];
  Bytes hash = side.hash, signature = side.signature;
  for (auto _ : state) {
    CK_RV rv = side.f->C_VerifyInit(session, &side.verify, key);
    if (rv == CKR_OK) {
      rv = side.f->C_Verify(session, hash.data(), hash.size(), signature.data(), signature.size());
    }
    if (rv != CKR_OK) {
      char why[64];
      std::snprintf(why, sizeof why, "verification failed: 0x%lx", rv);
      state.SkipWithError(why);
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Digest(benchmark::State& state, Side& side, CK_MECHANISM_TYPE type) {
  if (!side.ready) {
    state.SkipWithError(side.why.c_str());
    return;
  }
  const CK_SESSION_HANDLE session = side.sessions[state.thread_index()];
  std::vector<CK_BYTE> data(kDigestBytes, 0x5C);
  CK_BYTE digest[64];
  CK_MECHANISM mechanism{type, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG length = sizeof digest;
    if (side.f->C_DigestInit(session, &mechanism) != CKR_OK ||
        side.f->C_Digest(session, data.data(), data.size(), digest, &length) != CKR_OK) {
      state.SkipWithError("digest failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// SoftHSM2's digest for the comparison: the same one where it has it,
// else SHA-256.
CK_MECHANISM_TYPE PeerDigest(Side& side, CK_MECHANISM_TYPE wanted) {
  if (!side.ready) return wanted;
  CK_MECHANISM_INFO info;
  CK_SESSION_INFO session;
  if (side.f->C_GetSessionInfo(side.sessions[0], &session) == CKR_OK &&
      side.f->C_GetMechanismInfo(session.slotID, wanted, &info) == CKR_OK) {
    return wanted;
  }
  return CKM_SHA256;
}

void Register() {
  for (int threads : {1, kThreads}) {
    benchmark::RegisterBenchmark("C_Verify_257_vs_P256/ours",
                                 [](benchmark::State& s) { Verify(s, Ours()); })
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("C_Verify_257_vs_P256/softhsm2",
                                 [](benchmark::State& s) { Verify(s, SoftHsm()); })
        ->Threads(threads)
        ->UseRealTime();
  }
  struct Kind {
    const char* name;
    CK_MECHANISM_TYPE ours;
    CK_MECHANISM_TYPE peer;  // asked of SoftHSM2 first
  };
  for (const Kind& kind : {Kind{"C_Digest_1MiB_SHA256", CKM_SHA256, CKM_SHA256},
                           Kind{"C_Digest_1MiB_GOST34311", CKM_LUMVARIN_GOST34311, CKM_GOSTR3411},
                           Kind{"C_Digest_1MiB_DSTU7564", CKM_LUMVARIN_DSTU7564_256, CKM_SHA256}}) {
    const std::string name = kind.name;
    benchmark::RegisterBenchmark((name + "/ours").c_str(),
                                 [kind](benchmark::State& s) { Digest(s, Ours(), kind.ours); });
    benchmark::RegisterBenchmark((name + "/softhsm2").c_str(), [kind](benchmark::State& s) {
      Digest(s, SoftHsm(), PeerDigest(SoftHsm(), kind.peer));
    });
  }
}

const bool kRegistered = (Register(), true);

}  // namespace
