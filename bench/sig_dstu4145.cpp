// DSTU 4145 signing and verification at m = 257 (the cards' signature curve)
// and m = 431, beside Bouncy Castle's DSTU4145Signer measured in its own JVM
// (tests/support/BcDstu4145.java, Debian libbcprov-java): its measured rate
// is reported as the time per operation. Signing here is PrepareSign + Sign
// (the fresh pre-signature holds the scalar multiplication), as Bouncy
// Castle's generateSignature does in one call.
//
// Peers in the same run: OpenSSL's ECDSA_do_sign / ECDSA_do_verify on the
// named binary curves sect283r1 and sect409r1 (the nearest sizes OpenSSL
// knows; a 32-byte digest), beside the plain and the comb rows. The rows
// "mode1" and "mode4" are our thread modes 1 and 4 on the same operation, so
// the printed ratio is mode 0's speed over theirs. The "alternating" cases
// time one verification (or signature) of ours with the comb and one of
// OpenSSL's in turn, 257 beside sect283r1 and 431 beside sect409r1, so that
// both see the same machine load; their counters are each side's median and
// minimum in nanoseconds.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bouncy_castle_rate.h"
#include "bench/support/sig_bench.h"
#include "card/host_verification.h"
#include "crypto/sig/signature.h"
#include "crypto/sig/factory.h"
#include "tests/support/xorshift_rng.h"

// EC_KEY and ECDSA_do_* are the low-level calls that time the operation
// alone; OpenSSL 3 marks them deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace lumvarin;

// Ours: a 32-byte hash; signing is PrepareSign + Sign.
struct Setup : bench::SignerSetup {
  Setup(int bits, uint8_t precompute, int mode) : SignerSetup(kAlgDstu4145, bits, precompute, mode, 32) {}
};

void Verify(benchmark::State& state, int bits, uint8_t precompute, int mode) {
  Setup s(bits, precompute, mode);
  bench::TimeVerify(state, s);
}

void Sign(benchmark::State& state, int bits, uint8_t precompute, int mode) {
  Setup s(bits, precompute, mode);
  bench::TimeSign(state, s, true);
}

// The module's whole host verification: factory, public key, import of a
// compressed point and of r || s, Verify, release of everything.
void VerifyFromScratch(benchmark::State& state) {
  Setup s(257, 0, 0);
  if (s.key == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint8_t point[33], rs[66];
  uint32_t len = sizeof point;
  static_cast<void>(s.pub->ExportKey(point, &len, kPointCompressed));
  len = sizeof rs;
  static_cast<void>(s.sig->Export(rs, &len, 0, 0));
  for (auto _ : state) {
    IDSPrivateKey* key = nullptr;
    IDSPublicKey* pub = nullptr;
    ISignature* sig = nullptr;
    Status st = CreateSigner(kAlgDstu4145, nullptr, 257, 0, 0, &key);
    if (st == kOk) st = key->CreatePublicKey(&pub);
    if (st == kOk) st = pub->ImportKey(point, sizeof point, 1, 0);  // validated, as the card layer does
    if (st == kOk) st = pub->CreateSignature(&sig);
    if (st == kOk) st = sig->Import(rs, sizeof rs, 0, 0);
    if (st == kOk) st = pub->Verify(s.hash.data(), 32, sig);
    if (sig != nullptr) static_cast<void>(sig->Release());
    if (pub != nullptr) static_cast<void>(pub->Release());
    if (key != nullptr) static_cast<void>(key->Release());
    if (st != kOk) state.SkipWithError("host verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BouncyCastle(benchmark::State& state, const char* what, int row) {
  // Operations per second of DSTU4145Signer for "verify" or "sign" on a
  // table row, measured by the JVM for about 1.5 s.
  const double rate = bench::BouncyCastleRate(
      "BcDstu4145", "speed " + std::string(what) + " " + std::to_string(row) + " 1500");
  if (rate <= 0) {
    state.SkipWithError("Bouncy Castle unavailable (default-jdk-headless, libbcprov-java)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(1.0 / rate);
  state.SetItemsProcessed(state.iterations());
}

// ---- OpenSSL ECDSA on named binary curves ---------------------------------

void OpenSslVerify(benchmark::State& state, int nid) {
  bench::OpenSslEcdsaPeer p(EC_GROUP_new_by_curve_name(nid), 32);
  bench::TimeOpenSslVerify(state, p);
}

void OpenSslSign(benchmark::State& state, int nid) {
  bench::OpenSslEcdsaPeer p(EC_GROUP_new_by_curve_name(nid), 32);
  bench::TimeOpenSslSign(state, p);
}

void Alternating(benchmark::State& state, int bits, int nid, bool verify) {
  Setup s(bits, 1, 0);
  bench::OpenSslEcdsaPeer p(EC_GROUP_new_by_curve_name(nid), 32);
  bench::TimeAlternating(state, s, p, verify, true, nid == NID_sect283r1 ? "openssl-sect283r1" : "openssl-sect409r1");
}

// Rows of one operation: ours in mode 0, the peers, and ours in modes 1 and 4.
void RegisterOperation(const char* op, bool verify, int bits, uint8_t precompute, int bcRow) {
  auto ours = [verify, bits, precompute](int mode) {
    return [=](benchmark::State& st) { verify ? Verify(st, bits, precompute, mode) : Sign(st, bits, precompute, mode); };
  };
  const std::string base = op;
  benchmark::RegisterBenchmark((base + "/ours").c_str(), ours(0))->UseRealTime();
  for (const auto& [name, nid] : {std::pair<const char*, int>{"openssl-sect283r1", NID_sect283r1},
                                  std::pair<const char*, int>{"openssl-sect409r1", NID_sect409r1}}) {
    benchmark::RegisterBenchmark((base + "/" + name).c_str(), [verify, nid = nid](benchmark::State& st) {
      verify ? OpenSslVerify(st, nid) : OpenSslSign(st, nid);
    })->UseRealTime();
  }
  if (bcRow >= 0) {
    const char* what = verify ? "verify" : "sign";
    benchmark::RegisterBenchmark((base + "/bouncycastle").c_str(),
                                 [what, bcRow](benchmark::State& st) { BouncyCastle(st, what, bcRow); })
        ->UseManualTime();
  }
  benchmark::RegisterBenchmark((base + "/mode1").c_str(), ours(1))->UseRealTime();
  benchmark::RegisterBenchmark((base + "/mode4").c_str(), ours(4))->UseRealTime();
}

const int kRegistered = [] {
  RegisterOperation("dstu4145-verify-257", true, 257, 0, 6);
  RegisterOperation("dstu4145-verify-257-comb", true, 257, 1, -1);
  RegisterOperation("dstu4145-sign-257", false, 257, 0, 6);
  RegisterOperation("dstu4145-sign-257-comb", false, 257, 1, -1);
  RegisterOperation("dstu4145-verify-431", true, 431, 0, 9);
  RegisterOperation("dstu4145-verify-431-comb", true, 431, 1, -1);
  RegisterOperation("dstu4145-sign-431", false, 431, 0, 9);
  RegisterOperation("dstu4145-sign-431-comb", false, 431, 1, -1);
  return 0;
}();

BENCHMARK_CAPTURE(Alternating, v257, 257, NID_sect283r1, true)->Name("dstu4145-alternating-verify-257/pair");
BENCHMARK_CAPTURE(Alternating, v431, 431, NID_sect409r1, true)->Name("dstu4145-alternating-verify-431/pair");
BENCHMARK_CAPTURE(Alternating, s257, 257, NID_sect283r1, false)->Name("dstu4145-alternating-sign-257/pair");
BENCHMARK_CAPTURE(Alternating, s431, 431, NID_sect409r1, false)->Name("dstu4145-alternating-sign-431/pair");

BENCHMARK(VerifyFromScratch)->Name("dstu4145-host-verify-257/ours");

// The host side of C_Verify as the card layer runs it: the key's
// CKA_EC_POINT value and r || s handed to one library call that verifies on
// the curve's shared parameters. "prepared-key" is Verify on a key object
// built beforehand: the ratio printed is the cost of the host path over the
// bare verification.
struct HostInputs {
  Setup s{257, 0, 0};
  std::vector<uint8_t> ec_point;
  std::vector<uint8_t> rs;
  bool ok = false;
  HostInputs() {
    if (s.key == nullptr) return;
    uint8_t point[33], value[66];
    uint32_t len = sizeof point;
    if (s.pub->ExportKey(point, &len, kPointCompressed) != kOk || len != sizeof point) return;
    ec_point = {0x04, static_cast<uint8_t>(len)};
    ec_point.insert(ec_point.end(), point, point + len);
    len = sizeof value;
    if (s.sig->Export(value, &len, 0, 0) != kOk) return;
    rs.assign(value, value + len);
    ok = true;
  }
};

void CardHostVerify(benchmark::State& state) {
  HostInputs in;
  if (!in.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::span<const uint8_t, 32> hash(in.s.hash.data(), 32);
  for (auto _ : state) {
    if (VerifyCardSignature(in.ec_point, hash, in.rs) != CKR_OK) {
      state.SkipWithError("host verification failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(CardHostVerify)->Name("dstu4145-c-verify-host-257/ours");
BENCHMARK_CAPTURE(Verify, prepared257, 257, 0, 0)->Name("dstu4145-c-verify-host-257/prepared-key");

}  // namespace
