// unload_loop MODULE PIN ROUNDS VERIFICATIONS: loads the module with dlopen,
// initialises it, verifies a card signature many times on the host (the
// calls that give work to helper threads), finalises and unloads it, sleeps
// 100 ms and starts again, ROUNDS times. The first round has the card sign
// one hash (with the PIN); every round verifies that signature and a
// changed one. After every C_Finalize, and again after dlclose, the process
// must be back to its own single thread: a thread left behind lives on in
// a module the application has given up, and would run in unmapped code
// wherever dlclose unmaps it. Exit status 0 when every round held; the
// faults are printed.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "tests/support/thread_count.h"

namespace {

using lumvarin::test::ThreadsOfThisProcess;
using lumvarin::test::ThreadsSettleAt;

int g_faults = 0;

void Fault(int round, const std::string& what) {
  std::printf("FAIL round %d: %s\n", round, what.c_str());
  ++g_faults;
}

bool Ok(int round, const char* call, CK_RV rv) {
  if (rv == CKR_OK) return true;
  Fault(round, std::string(call) + " gave " + std::to_string(rv));
  return false;
}

// The first object of class (and, when given, CKA_ID) the session finds;
// with sign, one that can sign.
CK_OBJECT_HANDLE FindOne(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS klass,
                         const std::vector<CK_BYTE>* id, bool sign = false) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[3] = {{CKA_CLASS, &klass, sizeof klass}};
  CK_ULONG count = 1;
  if (id != nullptr) tmpl[count++] = {CKA_ID, const_cast<CK_BYTE*>(id->data()), id->size()};
  if (sign) tmpl[count++] = {CKA_SIGN, &yes, sizeof yes};
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, tmpl, count) != CKR_OK) return CK_INVALID_HANDLE;
  if (f->C_FindObjects(s, &found, 1, &n) != CKR_OK || n != 1) found = CK_INVALID_HANDLE;
  (void)f->C_FindObjectsFinal(s);
  return found;
}

struct Signed {
  std::vector<CK_BYTE> key_id;
  std::vector<CK_BYTE> signature;
};

CK_BYTE g_hash[32];

// The card's signature of g_hash with its signature key, and that key's id.
bool SignOnce(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, Signed& out) {
  const CK_OBJECT_HANDLE key = FindOne(f, s, CKO_PRIVATE_KEY, nullptr, true);
  if (key == CK_INVALID_HANDLE) {
    Fault(0, "no private key");
    return false;
  }
  CK_BYTE id[64];
  CK_ATTRIBUTE attr = {CKA_ID, id, sizeof id};
  if (!Ok(0, "C_GetAttributeValue", f->C_GetAttributeValue(s, key, &attr, 1))) return false;
  out.key_id.assign(id, id + attr.ulValueLen);
  CK_MECHANISM mech = {CKM_LUMVARIN_DSTU4145, nullptr, 0};
  CK_BYTE sig[256];
  CK_ULONG len = sizeof sig;
  if (!Ok(0, "C_SignInit", f->C_SignInit(s, &mech, key))) return false;
  if (!Ok(0, "C_Sign", f->C_Sign(s, g_hash, sizeof g_hash, sig, &len))) return false;
  out.signature.assign(sig, sig + len);
  return true;
}

CK_RV Verify(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const std::vector<CK_BYTE>& sig) {
  CK_MECHANISM mech = {CKM_LUMVARIN_DSTU4145, nullptr, 0};
  if (CK_RV rv = f->C_VerifyInit(s, &mech, key); rv != CKR_OK) return rv;
  return f->C_Verify(s, g_hash, sizeof g_hash, const_cast<CK_BYTE*>(sig.data()), sig.size());
}

// One round from dlopen to dlclose.
void Round(int round, const char* module, const char* pin, int verifications, Signed& signed_hash) {
  void* lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    Fault(round, std::string("dlopen: ") + dlerror());
    return;
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (get_list == nullptr || get_list(&f) != CKR_OK || f == nullptr) {
    Fault(round, "no function list");
    dlclose(lib);
    return;
  }
  if (Ok(round, "C_Initialize", f->C_Initialize(nullptr))) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (Ok(round, "C_GetSlotList", f->C_GetSlotList(CK_TRUE, slots, &count)) && count >= 1 &&
        Ok(round, "C_OpenSession", f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s))) {
      // The card lists its key objects to a logged-in user.
      if (Ok(round, "C_Login", f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                                           std::strlen(pin))) &&
          signed_hash.signature.empty()) {
        SignOnce(f, s, signed_hash);
      }
      const CK_OBJECT_HANDLE pub =
          signed_hash.signature.empty() ? CK_INVALID_HANDLE : FindOne(f, s, CKO_PUBLIC_KEY, &signed_hash.key_id);
      if (pub == CK_INVALID_HANDLE) {
        Fault(round, "no public key of the signature key");
      } else {
        std::vector<CK_BYTE> changed = signed_hash.signature;
        changed[3] ^= 0x40;
        for (int i = 0; i < verifications; ++i) {
          if (CK_RV rv = Verify(f, s, pub, signed_hash.signature); rv != CKR_OK) {
            Fault(round, "the card's signature gave " + std::to_string(rv));
            break;
          }
          if (i % 16 == 0) {
            if (CK_RV rv = Verify(f, s, pub, changed); rv != CKR_SIGNATURE_INVALID) {
              Fault(round, "a changed signature gave " + std::to_string(rv));
              break;
            }
          }
        }
      }
      (void)f->C_CloseSession(s);
    } else if (count == 0) {
      Fault(round, "no token");
    }
    Ok(round, "C_Finalize", f->C_Finalize(nullptr));
    if (size_t n = ThreadsSettleAt(1); n != 1) Fault(round, std::to_string(n) + " threads after C_Finalize");
  }
  if (dlclose(lib) != 0) Fault(round, std::string("dlclose: ") + dlerror());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (size_t n = ThreadsSettleAt(1); n != 1) Fault(round, std::to_string(n) + " threads after dlclose");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODULE PIN ROUNDS VERIFICATIONS\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[3]);
  const int verifications = std::atoi(argv[4]);
  for (size_t i = 0; i < sizeof g_hash; ++i) g_hash[i] = static_cast<CK_BYTE>(0x5a ^ (7 * i));
  if (ThreadsOfThisProcess() != 1) {
    std::printf("FAIL the program has %zu threads before it starts\n", ThreadsOfThisProcess());
    return 1;
  }
  Signed signed_hash;
  for (int round = 0; round < rounds; ++round) {
    Round(round, argv[1], argv[2], verifications, signed_hash);
  }
  std::printf("%d rounds, %d faults\n", rounds, g_faults);
  return g_faults == 0 ? 0 : 1;
}
