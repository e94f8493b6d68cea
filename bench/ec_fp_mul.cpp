// Variable-point multiplication k*P on P-256: the serial double-and-add over
// the word-sum field and the two-section ladder, beside OpenSSL's
// EC_POINT_mul on the same curve built generically with
// EC_GROUP_new_curve_GFp and on its named P-256 (a second peer row).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <random>

#include "crypto/ec/fp_curve.h"
#include "crypto/field/fp_field.h"

namespace {

using namespace lumvarin;

// Times k*P on P-256 with two in-house curve classes and two OpenSSL groups. One lazily built P256
// object holds the constants, fields, curves and groups, and all rows read it. Every row
// multiplies the generator by the same fixed scalar, so the rows differ only in the code that does
// the work.
constexpr unsigned N = 256;
using Num = TBigNum<N>;

// The padded export zero-fills up to the full data width, so a short value leaves no stale high
// words. Writing bytes straight into the words relies on a little-endian host.
void ToWords(const BIGNUM* b, Num& out) {
  out.Clear();
  BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(out.words), 4 * Num::kDataWords);
}

// The P-256 constants, taken from OpenSSL's named curve.
struct P256 {
  P256() {
    named = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bp = BN_new(), *ba = BN_new(), *bb = BN_new(), *bx = BN_new(), *by = BN_new();
    EC_GROUP_get_curve(named, bp, ba, bb, ctx);
    EC_POINT_get_affine_coordinates(named, EC_GROUP_get0_generator(named), bx, by, ctx);
    ToWords(bp, p);
    ToWords(bb, b);
    // A get0 call lends the group's own BIGNUM, so it is not freed with the others.
    ToWords(EC_GROUP_get0_order(named), n);
    ToWords(bx, g.x);
    ToWords(by, g.y);
    generic = EC_GROUP_new_curve_GFp(bp, ba, bb, ctx);
    EC_POINT* gg = EC_POINT_new(generic);
    EC_POINT_set_affine_coordinates(generic, gg, bx, by, ctx);
    // The generator and order are copied into the group, which is why gg can be freed next. The
    // cofactor of P-256 is 1.
    EC_GROUP_set_generator(generic, gg, EC_GROUP_get0_order(named), BN_value_one());
    EC_POINT_free(gg);
    for (BIGNUM* v : {bp, ba, bb, bx, by}) BN_free(v);
    BN_CTX_free(ctx);
    field = MakeMersenneFpField<N>(p);
    order = MakeFpField<N>(n);
    // The coefficient a is passed as the small number -3, which equals OpenSSL's ba modulo p, so
    // ba is never converted.
    serial = MakeFpEllipticCurveEquationW<N>(-3, b, field.get(), order.get());
    ladder = MakeFpEllipticCurveEquationWMx<N>(-3, b, field.get(), order.get());
  }
  ~P256() {
    EC_GROUP_free(named);
    EC_GROUP_free(generic);
  }
  Num p, b, n;
  TFpAffinePoint<N> g;
  EC_GROUP* named;
  EC_GROUP* generic;
  // The curves are built from raw pointers to these fields. Members are destroyed in reverse
  // order, so declaring the fields first keeps them alive until the curves are gone.
  std::shared_ptr<IField<N>> field, order;
  TFpCurvePtr<N> serial, ladder;
};

const P256& Curve() {
  static const P256 c;
  return c;
}

// The same seed gives the same scalar on both sides. The top bit is forced on so that leading
// zeros cannot shorten a double-and-add.
Num Scalar(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Num k;
  for (size_t i = 0; i < Num::kDataWords; ++i) k.words[i] = static_cast<uint32_t>(rng());
  k.words[Num::kDataWords - 1] |= 0x80000000u;
  return k;
}

void Ours(benchmark::State& state, bool parallel) {
  const P256& c = Curve();
  const auto& curve = parallel ? *c.ladder : *c.serial;
  const Num k = Scalar(1);
  TFpAffinePoint<N> p = c.g, r;
  for (auto _ : state) {
    curve.Mul(p, k, r);
    benchmark::DoNotOptimize(r.x.words);
  }
}

void OpenSsl(benchmark::State& state, bool named) {
  const P256& c = Curve();
  EC_GROUP* group = named ? c.named : c.generic;
  const Num k = Scalar(1);
  BIGNUM* kb = BN_lebin2bn(reinterpret_cast<const unsigned char*>(k.words), 4 * Num::kDataWords, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  EC_POINT* r = EC_POINT_new(group);
  const EC_POINT* g = EC_GROUP_get0_generator(group);
  for (auto _ : state) {
    // The point form of the call, so that no fixed-base table is used.
    EC_POINT_mul(group, r, nullptr, g, kb, ctx);
    benchmark::DoNotOptimize(r);
  }
  EC_POINT_free(r);
  BN_CTX_free(ctx);
  BN_free(kb);
}

BENCHMARK_CAPTURE(Ours, serial, false)->Name("ec_fp_mul/ours/P-256");
BENCHMARK_CAPTURE(OpenSsl, generic, false)->Name("ec_fp_mul/openssl/P-256");
BENCHMARK_CAPTURE(OpenSsl, named, true)->Name("ec_fp_mul/openssl-named/P-256");
// The ladder may work on a second thread, whose effort the default main-thread CPU clock would
// miss. Wall time is used instead, and the generic OpenSSL row is registered again below on that
// same clock.
BENCHMARK_CAPTURE(Ours, ladder, true)->Name("ec_fp_mul_ladder/ours/P-256")->UseRealTime();
BENCHMARK_CAPTURE(OpenSsl, generic, false)->Name("ec_fp_mul_ladder/openssl/P-256")->UseRealTime();

}  // namespace
