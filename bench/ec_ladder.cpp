// Scalar multiplication on the DSTU 4145 curves of 257 and 431 bits (the
// verification and key-agreement curves): the serial and the two-thread
// ladder beside OpenSSL's EC_POINT_mul on the same GF(2^m) curve, given with
// its generator, order and cofactor, both with the same random full-width
// scalar and the base point as the input.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ec/f2m_curve.h"
#include "crypto/field/f2m_field.h"
#include "crypto/field/fp_field.h"

namespace lumvarin {
namespace {

struct CurveHex {
  uint32_t a;
  const char *b, *gx, *gy, *n, *f;  // little-endian hex
  uint32_t h;
};

// DSTU 4145 polynomial-basis curves, m = 257 and m = 431.
const CurveHex kCurve257 = {
    0, "10bee3db6aea9e1f86578c45c12594ff942394a7d738f9187e6515017294f4ce01",
    "b70fd2d8dce8a93423c6101bca91c47a007e6c300b26cd556c9b0e7d20ef292a00",
    "ef14d856f12c708b970bd6a9932c81e60231a0eed8f6cc9f44d444f71fd4860601",
    "0d477d901477e1d387e982f13a21596700000000000000000000000000000080",
    "011000000000000000000000000000000000000000000000000000000000000002", 4};
const CurveHex kCurve431 = {
    1,
    "f3ca40c669a4da173149ca12c32dae186b53ac6bc6365997deaeae8ad2d888f9bfd53401694ef9c4273d8cfe6dc28f706a0f4910"
    "ce03",
    "7d857c94c5433bfd991e17c22684065850a9a249ed7bc249ae5a4e878689f872ef7ad524082ec3038e9aede7ba6ba13381d979ba"
    "621a",
    "b92de090e0243772e2b50833a54ba11e9b76c155a839188d6b39aa31f341a28df4a54c4b7551f466debd96febe0bf7c13140e1e1"
    "b570",
    "cf040511957a0cd980afcb1f8aaa812ff024a7c0a80980457531baffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ff3f",
    "2b000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0080", 2};

std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; s[i] != 0 && s[i + 1] != 0; i += 2) v.push_back(static_cast<uint8_t>(std::stoul(std::string(s + i, 2), nullptr, 16)));
  return v;
}

template <class T>
T Load(const std::vector<uint8_t>& le) {
  T v;
  std::memcpy(v.words, le.data(), le.size());
  return v;
}

template <unsigned m>
TBigNum<m> RandomScalar(uint64_t seed) {
  std::mt19937_64 rng(seed);
  TBigNum<m> k;
  for (size_t i = 0; i < TBigNum<m>::kDataWords; ++i) k.words[i] = static_cast<uint32_t>(rng());
  if (m % 32 != 0) k.words[m / 32] &= (1u << (m % 32)) - 1;
  return k;
}

template <unsigned m>
void Ours(benchmark::State& state, const CurveHex& c, bool parallel, bool carryless) {
  const auto field = MakeF2mField<m, 0>(Load<TBigPoly<m>>(Hex(c.f)), carryless && F2mCarrylessAvailable());
  const auto order = MakeFpField<m>(Load<TBigNum<m>>(Hex(c.n)));
  const auto b = Load<TBigPoly<m>>(Hex(c.b));
  const auto curve = parallel ? MakeUAF2mEllipticCurveEquationWMx<m>(c.a, b, field.get(), order.get())
                              : MakeUAF2mEllipticCurveEquationW<m>(c.a, b, field.get(), order.get());
  if (parallel) omp_set_max_active_levels(2);
  TF2mAffinePoint<m> g, r;
  const auto gx = Hex(c.gx), gy = Hex(c.gy);
  (void)g.ImportXY(gx.data(), static_cast<uint32_t>(gx.size()), gy.data(), static_cast<uint32_t>(gy.size()));
  const TBigNum<m> k = RandomScalar<m>(42);
  for (auto _ : state) {
    curve->Mul(g, k, r);
    benchmark::DoNotOptimize(r.x.words);
    benchmark::ClobberMemory();
  }
}

template <unsigned m>
void OpenSsl(benchmark::State& state, const CurveHex& c) {
  BN_CTX* ctx = BN_CTX_new();
  auto bn = [](const char* hex) {
    const auto le = Hex(hex);
    return BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr);
  };
  BIGNUM *f = bn(c.f), *a = BN_new(), *b = bn(c.b), *gx = bn(c.gx), *gy = bn(c.gy), *n = bn(c.n);
  BN_set_word(a, c.a);
  EC_GROUP* group = EC_GROUP_new_curve_GF2m(f, a, b, ctx);
  EC_POINT* g = EC_POINT_new(group);
  EC_POINT* r = EC_POINT_new(group);
  EC_POINT_set_affine_coordinates(group, g, gx, gy, ctx);
  // The group fully described (generator, order, cofactor): without the
  // order OpenSSL leaves its ladder for a much slower generic path, which
  // would flatter our ratio.
  BIGNUM* h = BN_new();
  BN_set_word(h, c.h);
  EC_GROUP_set_generator(group, g, n, h);
  BN_free(h);
  const TBigNum<m> kw = RandomScalar<m>(42);
  BIGNUM* k = BN_lebin2bn(reinterpret_cast<const uint8_t*>(kw.words), (m + 7) / 8, nullptr);
  BIGNUM *x = BN_new(), *y = BN_new();
  // The same work as ours: an arbitrary point (not a fixed generator with
  // precomputation) times k, with the affine result.
  for (auto _ : state) {
    EC_POINT_mul(group, r, nullptr, g, k, ctx);
    EC_POINT_get_affine_coordinates(group, r, x, y, ctx);
    benchmark::DoNotOptimize(x);
  }
  for (BIGNUM* v : {f, a, b, gx, gy, n, k, x, y}) BN_free(v);
  EC_POINT_free(g);
  EC_POINT_free(r);
  EC_GROUP_free(group);
  BN_CTX_free(ctx);
}

template <unsigned m>
void RegisterCurve(const CurveHex& c) {
  const std::string size = "/" + std::to_string(m);
  for (const char* op : {"ec_mul_ladder", "ec_mul_ladder_soft", "ec_mul_ladder_mx"}) {
    const bool parallel = std::string(op) == "ec_mul_ladder_mx";
    const bool carryless = std::string(op) != "ec_mul_ladder_soft";
    benchmark::RegisterBenchmark((std::string(op) + "/ours" + size).c_str(),
                                 [&c, parallel, carryless](benchmark::State& s) { Ours<m>(s, c, parallel, carryless); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(op) + "/openssl" + size).c_str(),
                                 [&c](benchmark::State& s) { OpenSsl<m>(s, c); })
        ->UseRealTime();
  }
}

const int kRegistered = [] {
  RegisterCurve<257>(kCurve257);
  RegisterCurve<431>(kCurve431);
  return 0;
}();

}  // namespace
}  // namespace lumvarin
