// ECDSA signing and verification on P-256, P-384, P-521, B-283, B-571,
// brainpoolP256t1 and brainpoolP384t1 beside OpenSSL's ECDSA_do_sign and
// ECDSA_do_verify: "openssl" with the named curve (OpenSSL's specialised code
// where it has one), "openssl-explicit" with the same curve given by its
// parameters (OpenSSL's generic code) for the NIST prime curves. Ours is
// measured with the comb table (precompute 1) and serial thread mode. The
// factory case is the whole set-up of one signing key with its comb table,
// beside EC_GROUP_new_by_curve_name + EC_GROUP_precompute_mult. The
// "alternating" cases time one of ours and one of OpenSSL's (named curve)
// in turn in the same loop, so that both see the same machine load; their
// counters are each side's median and minimum time in nanoseconds.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cstdint>

#include "bench/support/sig_bench.h"
#include "crypto/sig/factory.h"
#include "crypto/sig/signature.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace lumvarin;

struct Curve {
  uint32_t id;
  int bits;
  int nid;
};

constexpr Curve kP256{0x04140021, 256, NID_X9_62_prime256v1};
constexpr Curve kP384{0x04140021, 384, NID_secp384r1};
constexpr Curve kP521{0x04140021, 521, NID_secp521r1};
constexpr Curve kB283{0x04130021, 283, NID_sect283r1};
constexpr Curve kB571{0x04130021, 571, NID_sect571r1};
constexpr Curve kBp256{0x04150021, 256, NID_brainpoolP256t1};
constexpr Curve kBp384{0x04150021, 384, NID_brainpoolP384t1};

size_t HashBytes(int bits) { return static_cast<size_t>((bits + 7) / 8); }

void OursSign(benchmark::State& state, Curve c) {
  bench::SignerSetup s(c.id, c.bits, 1, 0, HashBytes(c.bits));
  bench::TimeSign(state, s, false);
}

void OursVerify(benchmark::State& state, Curve c) {
  bench::SignerSetup s(c.id, c.bits, 1, 0, HashBytes(c.bits));
  bench::TimeVerify(state, s);
}

// The named group, or the same curve rebuilt from its parameters so that
// OpenSSL takes its generic code.
EC_GROUP* OpenSslGroup(const Curve& c, bool explicitParams) {
  EC_GROUP* named = EC_GROUP_new_by_curve_name(c.nid);
  if (!explicitParams || named == nullptr) return named;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  EC_GROUP* group = nullptr;
  if (EC_GROUP_get_curve(named, p, a, b, ctx) == 1 &&
      EC_POINT_get_affine_coordinates(named, EC_GROUP_get0_generator(named), x, y, ctx) == 1) {
    group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    // The named generator belongs to the specialised method: rebuilt here.
    EC_POINT* g = group != nullptr ? EC_POINT_new(group) : nullptr;
    if (g == nullptr || EC_POINT_set_affine_coordinates(group, g, x, y, ctx) != 1 ||
        EC_GROUP_set_generator(group, g, EC_GROUP_get0_order(named), EC_GROUP_get0_cofactor(named)) != 1) {
      EC_GROUP_free(group);
      group = nullptr;
    }
    EC_POINT_free(g);
  }
  BN_free(x);
  BN_free(y);
  BN_free(p);
  BN_free(a);
  BN_free(b);
  BN_CTX_free(ctx);
  EC_GROUP_free(named);
  return group;
}

// The peer's group with its precomputed multiples, as ours has its comb.
EC_GROUP* PeerGroup(const Curve& c, bool explicitParams) {
  EC_GROUP* group = OpenSslGroup(c, explicitParams);
  if (group != nullptr) EC_GROUP_precompute_mult(group, nullptr);
  return group;
}

void PeerSign(benchmark::State& state, Curve c, bool explicitParams) {
  bench::OpenSslEcdsaPeer p(PeerGroup(c, explicitParams), HashBytes(c.bits));
  bench::TimeOpenSslSign(state, p);
}

void PeerVerify(benchmark::State& state, Curve c, bool explicitParams) {
  bench::OpenSslEcdsaPeer p(PeerGroup(c, explicitParams), HashBytes(c.bits));
  bench::TimeOpenSslVerify(state, p);
}

void OursFactory(benchmark::State& state, Curve c) {
  for (auto _ : state) {
    IDSPrivateKey* key = nullptr;
    if (CreateSigner(c.id, nullptr, c.bits, 1, 0, &key) != kOk) state.SkipWithError("factory failed");
    if (key != nullptr) static_cast<void>(key->Release());
  }
  state.SetItemsProcessed(state.iterations());
}

void PeerFactory(benchmark::State& state, Curve c) {
  for (auto _ : state) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
    if (group == nullptr || EC_GROUP_precompute_mult(group, nullptr) != 1) {
      state.SkipWithError("OpenSSL group failed");
    }
    EC_GROUP_free(group);
  }
  state.SetItemsProcessed(state.iterations());
}


// One verification (or signature) of ours and one of OpenSSL's in turn.
void Alternating(benchmark::State& state, Curve c, bool verify) {
  bench::SignerSetup s(c.id, c.bits, 1, 0, HashBytes(c.bits));
  bench::OpenSslEcdsaPeer p(PeerGroup(c, false), HashBytes(c.bits));
  bench::TimeAlternating(state, s, p, verify, false, "openssl");
}

#define LUMVARIN_ECDSA_BENCH(NAME, CURVE)                                                                   \
  BENCHMARK_CAPTURE(OursSign, NAME, CURVE)->Name("ecdsa-sign-" #NAME "/ours");                             \
  BENCHMARK_CAPTURE(PeerSign, NAME, CURVE, false)->Name("ecdsa-sign-" #NAME "/openssl");                   \
  BENCHMARK_CAPTURE(OursVerify, NAME, CURVE)->Name("ecdsa-verify-" #NAME "/ours");                         \
  BENCHMARK_CAPTURE(PeerVerify, NAME, CURVE, false)->Name("ecdsa-verify-" #NAME "/openssl");               \
  BENCHMARK_CAPTURE(OursFactory, NAME, CURVE)->Name("ecdsa-factory-comb-" #NAME "/ours");                  \
  BENCHMARK_CAPTURE(PeerFactory, NAME, CURVE)->Name("ecdsa-factory-comb-" #NAME "/openssl");               \
  BENCHMARK_CAPTURE(Alternating, NAME##s, CURVE, false)->Name("ecdsa-alternating-sign-" #NAME "/pair");       \
  BENCHMARK_CAPTURE(Alternating, NAME##v, CURVE, true)->Name("ecdsa-alternating-verify-" #NAME "/pair");
#define LUMVARIN_ECDSA_EXPLICIT_BENCH(NAME, CURVE)                                                          \
  BENCHMARK_CAPTURE(PeerSign, NAME##x, CURVE, true)->Name("ecdsa-sign-" #NAME "/openssl-explicit");        \
  BENCHMARK_CAPTURE(PeerVerify, NAME##x, CURVE, true)->Name("ecdsa-verify-" #NAME "/openssl-explicit");

LUMVARIN_ECDSA_BENCH(P256, kP256)
LUMVARIN_ECDSA_EXPLICIT_BENCH(P256, kP256)
LUMVARIN_ECDSA_BENCH(P384, kP384)
LUMVARIN_ECDSA_EXPLICIT_BENCH(P384, kP384)
LUMVARIN_ECDSA_BENCH(P521, kP521)
LUMVARIN_ECDSA_EXPLICIT_BENCH(P521, kP521)
LUMVARIN_ECDSA_BENCH(B283, kB283)
LUMVARIN_ECDSA_BENCH(B571, kB571)
LUMVARIN_ECDSA_BENCH(brainpoolP256t1, kBp256)
LUMVARIN_ECDSA_BENCH(brainpoolP384t1, kBp384)

}  // namespace
