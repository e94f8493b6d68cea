// k·G through the comb of a precomputing group and k1·G + k2·Q through the
// double-scalar multiplication, on the DSTU 4145 curve of degree 257, beside
// OpenSSL's EC_POINT_mul on the same curve. (OpenSSL keeps no precomputed
// multiples for binary curves: its k·G is the ladder either way.)
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>
#include <random>

#include "crypto/ec/additive_group.h"
#include "crypto/ec/f2m_curve.h"
#include "crypto/field/f2m_field.h"
#include "crypto/field/fp_field.h"

namespace {

using namespace lumvarin;

constexpr unsigned kM = 257;
using Affine = TF2mAffinePoint<kM>;
using Scalar = TBigNum<kM>;
using Group = IAdditiveGroup<kM, Affine>;

// The DSTU 4145 curve of degree 257, little-endian byte strings.
const uint8_t kB[] = {0x10, 0xbe, 0xe3, 0xdb, 0x6a, 0xea, 0x9e, 0x1f, 0x86, 0x57, 0x8c, 0x45, 0xc1, 0x25, 0x94,
                      0xff, 0x94, 0x23, 0x94, 0xa7, 0xd7, 0x38, 0xf9, 0x18, 0x7e, 0x65, 0x15, 0x01, 0x72, 0x94,
                      0xf4, 0xce, 0x01};
const uint8_t kGx[] = {0xb7, 0x0f, 0xd2, 0xd8, 0xdc, 0xe8, 0xa9, 0x34, 0x23, 0xc6, 0x10, 0x1b, 0xca, 0x91, 0xc4,
                       0x7a, 0x00, 0x7e, 0x6c, 0x30, 0x0b, 0x26, 0xcd, 0x55, 0x6c, 0x9b, 0x0e, 0x7d, 0x20, 0xef,
                       0x29, 0x2a, 0x00};
const uint8_t kGy[] = {0xef, 0x14, 0xd8, 0x56, 0xf1, 0x2c, 0x70, 0x8b, 0x97, 0x0b, 0xd6, 0xa9, 0x93, 0x2c, 0x81,
                       0xe6, 0x02, 0x31, 0xa0, 0xee, 0xd8, 0xf6, 0xcc, 0x9f, 0x44, 0xd4, 0x44, 0xf7, 0x1f, 0xd4,
                       0x86, 0x06, 0x01};
const uint8_t kN[] = {0x0d, 0x47, 0x7d, 0x90, 0x14, 0x77, 0xe1, 0xd3, 0x87, 0xe9, 0x82, 0xf1, 0x3a, 0x21, 0x59, 0x67,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
const uint8_t kF[] = {0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x02};
constexpr uint32_t kA = 0, kH = 4;

template <class T>
T Load(const uint8_t* bytes, size_t len) {
  T v;
  std::memcpy(v.words, bytes, len);
  return v;
}

struct Curve257 {
  Curve257()
      : field(MakeF2mField<kM, 0>(Load<TBigPoly<kM>>(kF, sizeof kF), F2mCarrylessAvailable())),
        n(Load<Scalar>(kN, sizeof kN)),
        order(MakeFpField<kM>(n)) {
    const TBigPoly<kM> b = Load<TBigPoly<kM>>(kB, sizeof kB);
    serial = MakeUAF2mEllipticCurveEquationW<kM>(kA, b, field.get(), order.get());
    parallel = MakeUAF2mEllipticCurveEquationWMx<kM>(kA, b, field.get(), order.get());
    (void)g.ImportXY(kGx, sizeof kGx, kGy, sizeof kGy);
  }
  std::shared_ptr<IField<kM>> field;
  Scalar n;
  std::shared_ptr<IField<kM>> order;
  TF2mCurvePtr<kM> serial, parallel;
  Affine g;
};

const Curve257& Setup() {
  static const Curve257 c;
  return c;
}

Scalar RandomScalar(std::mt19937_64& rng) {
  Scalar k;
  for (size_t i = 0; i < Scalar::kDataWords; ++i) k.words[i] = static_cast<uint32_t>(rng());
  k.words[8] &= 0x7fffffff;  // below n
  k.words[9] = 0;
  return k;
}

// ---- OpenSSL ---------------------------------------------------------------

struct OpenSslCurve {
  OpenSslCurve() {
    ctx = BN_CTX_new();
    BIGNUM* f = BN_lebin2bn(kF, sizeof kF, nullptr);
    BIGNUM* a = BN_new();
    BN_set_word(a, kA);
    BIGNUM* b = BN_lebin2bn(kB, sizeof kB, nullptr);
    group = EC_GROUP_new_curve_GF2m(f, a, b, ctx);
    EC_POINT* gp = EC_POINT_new(group);
    BIGNUM* gx = BN_lebin2bn(kGx, sizeof kGx, nullptr);
    BIGNUM* gy = BN_lebin2bn(kGy, sizeof kGy, nullptr);
    BIGNUM* n = BN_lebin2bn(kN, sizeof kN, nullptr);
    BIGNUM* h = BN_new();
    BN_set_word(h, kH);
    EC_POINT_set_affine_coordinates(group, gp, gx, gy, ctx);
    EC_GROUP_set_generator(group, gp, n, h);
    EC_POINT_free(gp);
    for (BIGNUM* v : {f, a, b, gx, gy, n, h}) BN_free(v);
  }
  ~OpenSslCurve() {
    EC_GROUP_free(group);
    BN_CTX_free(ctx);
  }
  EC_GROUP* group;
  BN_CTX* ctx;
};

BIGNUM* ToBn(const Scalar& k) {
  return BN_lebin2bn(reinterpret_cast<const uint8_t*>(k.words), 4 * Scalar::kDataWords, nullptr);
}

// The precomputing (or not) group of the curve on its serial or parallel
// equation (mode 0 or 1).
std::unique_ptr<Group> MakeGroup(uint8_t precompute, int mode) {
  const Curve257& c = Setup();
  return std::unique_ptr<Group>(
      MakeAdditiveGroup<kM, TBigPoly<kM>>(c.g, c.n, mode == 0 ? c.serial : c.parallel, kH, precompute, mode));
}

// op(r) per iteration, r kept from the optimiser.
template <class Op>
void TimeOurs(benchmark::State& state, Op op) {
  Affine r;
  for (auto _ : state) {
    op(r);
    benchmark::DoNotOptimize(r);
  }
}

// r := k·G + m·Q per iteration on OpenSSL's side (q and m null: k·G); k and
// m are freed after.
void TimeOpenSsl(benchmark::State& state, const OpenSslCurve& o, BIGNUM* k, const EC_POINT* q = nullptr,
                 BIGNUM* m = nullptr) {
  EC_POINT* r = EC_POINT_new(o.group);
  for (auto _ : state) {
    EC_POINT_mul(o.group, r, k, q, m, o.ctx);
    benchmark::DoNotOptimize(r);
  }
  EC_POINT_free(r);
  BN_free(k);
  BN_free(m);
}

// ---- MulBase -----------------------------------------------------------------

void RunMulBase(benchmark::State& state, uint8_t precompute, int mode) {
  const std::unique_ptr<Group> group = MakeGroup(precompute, mode);
  std::mt19937_64 rng(1);
  const Scalar k = RandomScalar(rng);
  TimeOurs(state, [&](Affine& r) { group->MulBase(k, r); });
}

void BM_MulBaseComb(benchmark::State& state) { RunMulBase(state, kPrecomputeComb, 0); }
void BM_MulBaseCombMx(benchmark::State& state) { RunMulBase(state, kPrecomputeComb, 1); }
void BM_MulBaseLadder(benchmark::State& state) { RunMulBase(state, kPrecomputeNone, 0); }

void BM_MulBaseOpenSsl(benchmark::State& state) {
  OpenSslCurve o;
  std::mt19937_64 rng(1);
  TimeOpenSsl(state, o, ToBn(RandomScalar(rng)));
}


BENCHMARK(BM_MulBaseComb)->Name("ec_mul_base_comb/ours/257");
BENCHMARK(BM_MulBaseOpenSsl)->Name("ec_mul_base_comb/openssl/257");
BENCHMARK(BM_MulBaseCombMx)->Name("ec_mul_base_comb_mx/ours/257")->UseRealTime();
BENCHMARK(BM_MulBaseOpenSsl)->Name("ec_mul_base_comb_mx/openssl/257")->UseRealTime();
BENCHMARK(BM_MulBaseLadder)->Name("ec_mul_base_ladder/ours/257");
BENCHMARK(BM_MulBaseOpenSsl)->Name("ec_mul_base_ladder/openssl/257");

// ---- MulBaseSecret: k·G for a secret k ----------------------------------------
// The same fixed-length ladder for k = 1, a 128-bit k and a full-size k: the
// three rows of ours must agree within the run-to-run noise (OpenSSL's binary
// ladder pads the scalar the same way).

Scalar SecretScalar(int64_t kind) {
  std::mt19937_64 rng(3);
  Scalar k;
  if (kind == 1) {
    k.words[0] = 1;
  } else if (kind == 128) {
    for (size_t i = 0; i < 4; ++i) k.words[i] = static_cast<uint32_t>(rng());
  } else {
    k = RandomScalar(rng);
  }
  return k;
}

void BM_MulBaseSecret(benchmark::State& state) {
  const std::unique_ptr<Group> group = MakeGroup(kPrecomputeComb, 0);
  const Scalar k = SecretScalar(state.range(0));
  TimeOurs(state, [&](Affine& r) { group->MulBaseSecret(k, r); });
}

void BM_MulBaseSecretOpenSsl(benchmark::State& state) {
  OpenSslCurve o;
  TimeOpenSsl(state, o, ToBn(SecretScalar(state.range(0))));
}

// Argument: 1 for k = 1, 128 for a 128-bit k, 256 for a full-size k.
BENCHMARK(BM_MulBaseSecret)->Name("ec_mul_base_secret/ours/257")->Arg(1)->Arg(128)->Arg(256)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MulBaseSecretOpenSsl)->Name("ec_mul_base_secret/openssl/257")->Arg(1)->Arg(128)->Arg(256)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// ---- MulAdd: k1·G + k2·Q -----------------------------------------------------

void BM_MulAdd(benchmark::State& state) {
  const std::unique_ptr<Group> group = MakeGroup(kPrecomputeNone, 0);
  std::mt19937_64 rng(2);
  Affine q;
  group->MulBase(RandomScalar(rng), q);
  const Scalar k1 = RandomScalar(rng), k2 = RandomScalar(rng);
  const Affine& g = Setup().g;
  TimeOurs(state, [&](Affine& r) { group->MulAdd(k1, g, k2, q, r); });
}

void BM_MulAddOpenSsl(benchmark::State& state) {
  OpenSslCurve o;
  std::mt19937_64 rng(2);
  BIGNUM* kq = ToBn(RandomScalar(rng));
  EC_POINT* q = EC_POINT_new(o.group);
  EC_POINT_mul(o.group, q, kq, nullptr, nullptr, o.ctx);
  BN_free(kq);
  BIGNUM* k1 = ToBn(RandomScalar(rng));
  TimeOpenSsl(state, o, k1, q, ToBn(RandomScalar(rng)));
  EC_POINT_free(q);
}

BENCHMARK(BM_MulAdd)->Name("ec_mul_add/ours/257");
BENCHMARK(BM_MulAddOpenSsl)->Name("ec_mul_add/openssl/257");

// ---- Building a comb table (no peer keeps one for binary curves) ----------

void BM_BuildComb(benchmark::State& state) {
  for (auto _ : state) {
    const std::unique_ptr<Group> group = MakeGroup(kPrecomputeComb, 0);
    benchmark::DoNotOptimize(group.get());
  }
}

BENCHMARK(BM_BuildComb)->Name("ec_build_comb/ours/257")->Unit(benchmark::kMillisecond);

}  // namespace
