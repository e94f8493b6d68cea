// Binary-field multiplication, squaring and inversion at m = 257 and 431
// (the module's two DSTU 4145 curves), both classes, beside OpenSSL's
// BN_GF2m_* on the same polynomial.
//
// Two product rows. "mul" times a dependent chain a = a * b: each product
// waits for the one before through the virtual call, the store of the result
// and its reload, so the row is the latency of one call (for the carry-less
// class mostly call and memory, the multiplies are a fraction of it).
// "mul_independent" times kIndependent products with no dependence between
// them per iteration, as the curve code issues them (the ladder's two
// products of a step, the comb's row sums): the processor overlaps them,
// and the row is the throughput of the product. Both rows time OpenSSL the
// same way, on the same operands.
//
// "mul_ladder_pairs" times the product as the binary curves run it since the
// ladder moved into the field: canonical operands in registers, two
// independent products per 256-bit carry-less instruction, each reduced in
// the same registers, two such pairs in flight (the ladder's steps hold two
// to three). No call, load or store per product: that is the cost a ladder
// step pays per product. OpenSSL's curve code calls BN_GF2m_mod_mul_arr for
// every product, so its row is kPairProducts of those calls, two chains
// like ours.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/field/f2m_field.h"
#include "crypto/field/gf2m_vpclmul.h"

namespace {

using namespace lumvarin;

template <unsigned M>
struct FieldSetup;
template <>
struct FieldSetup<257> {
  static constexpr int kExponents[] = {257, 12, 0, -1};
};
template <>
struct FieldSetup<431> {
  static constexpr int kExponents[] = {431, 5, 3, 1, 0, -1};
};

template <unsigned M>
TBigPoly<M> Polynomial() {
  TBigPoly<M> f;
  for (int e : FieldSetup<M>::kExponents) {
    if (e >= 0) f.words[e / 32] |= 1u << (e % 32);
  }
  return f;
}

template <unsigned M>
TBigPoly<M> RandomElement(std::mt19937_64& gen) {
  TBigPoly<M> p;
  for (size_t i = 0; i < TF2mSizes<M>::s; ++i) p.words[i] = static_cast<uint32_t>(gen());
  p.words[M / 32] &= (1u << (M % 32)) - 1;
  return p;
}

enum class Op { kMul, kMulIndependent, kMulLadderPairs, kSqr, kInverse };

constexpr size_t kIndependent = 8;
constexpr size_t kPairProducts = 4;  // per iteration: two chains of a pair each

template <unsigned M>
LUMVARIN_VPCLMUL_TARGET void LadderPairProducts(benchmark::State& state, const TBigPoly<M> (&e)[8]) {
  using Reduction = typename gf2m::TLaneReductionOf<M, typename TF2mPolynomial<M, 0>::Exponents>::type;
  using WideReduction = typename gf2m::wide::TLaneReductionOf<M, typename TF2mPolynomial<M, 0>::Exponents>::type;
  constexpr size_t L = (M + 127) / 128;
  gf2m::Lanes<L> v[8];
  for (size_t i = 0; i < 8; ++i) v[i] = Reduction::Canonical(gf2m::LoadLanes<L>(e[i].words));
  auto p = gf2m::wide::Pair<L>(v[0], v[1]), q = gf2m::wide::Pair<L>(v[2], v[3]);
  auto r = gf2m::wide::Pair<L>(v[4], v[5]), t = gf2m::wide::Pair<L>(v[6], v[7]);
  for (auto _ : state) {
    p = WideReduction::Reduce(gf2m::wide::MulElementLanes<M>(p, q));
    r = WideReduction::Reduce(gf2m::wide::MulElementLanes<M>(r, t));
  }
  const auto lo = gf2m::wide::LowOf<L>(gf2m::wide::XorLanes<L>(p, r));
  TBigPoly<M> out;
  gf2m::StoreElement<L>(out.words, lo);
  benchmark::DoNotOptimize(out.words);
}

template <unsigned M, bool kCarryless>
void Ours(benchmark::State& state, Op op) {
  if (kCarryless && !F2mCarrylessAvailable()) {
    state.SkipWithError("no carry-less multiply");
    return;
  }
  if (op == Op::kMulLadderPairs) {
    if (!F2mWideCarrylessAvailable()) {
      state.SkipWithError("no VPCLMULQDQ with AVX2");
      return;
    }
    std::mt19937_64 gen(1);
    TBigPoly<M> e[8];
    for (auto& x : e) x = RandomElement<M>(gen);
    LadderPairProducts<M>(state, e);
    return;
  }
  const std::shared_ptr<IField<M>> field = MakeF2mField<M, 0>(Polynomial<M>(), kCarryless);
  std::mt19937_64 gen(1);
  TBigPoly<M> a = RandomElement<M>(gen), b = RandomElement<M>(gen);
  std::vector<TBigPoly<M>> xs(kIndependent), ys(kIndependent);
  for (size_t i = 0; i < kIndependent; ++i) {
    xs[i] = RandomElement<M>(gen);
    ys[i] = RandomElement<M>(gen);
  }
  for (auto _ : state) {
    switch (op) {
      case Op::kMul:
        field->Mul(a, b, a);
        break;
      case Op::kMulIndependent:
        for (size_t i = 0; i < kIndependent; ++i) field->Mul(xs[i], ys[i], xs[i]);
        benchmark::DoNotOptimize(xs.data());
        break;
      case Op::kMulLadderPairs:
        break;  // timed above
      case Op::kSqr:
        field->Sqr(a, a);
        break;
      case Op::kInverse:
        field->Inverse(a, a);
        break;
    }
    benchmark::DoNotOptimize(a.words);
  }
}

template <unsigned M>
void Openssl(benchmark::State& state, Op op) {
  std::mt19937_64 gen(1);
  TBigPoly<M> x = RandomElement<M>(gen), y = RandomElement<M>(gen);
  BIGNUM* a = BN_lebin2bn(reinterpret_cast<const uint8_t*>(x.words), 4 * TF2mSizes<M>::s, nullptr);
  BIGNUM* b = BN_lebin2bn(reinterpret_cast<const uint8_t*>(y.words), 4 * TF2mSizes<M>::s, nullptr);
  BIGNUM* f = BN_new();
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_GF2m_arr2poly(FieldSetup<M>::kExponents, f);
  const int* p = FieldSetup<M>::kExponents;
  std::vector<BIGNUM*> xs(kIndependent), ys(kIndependent);
  for (size_t i = 0; i < kIndependent; ++i) {
    const TBigPoly<M> u = RandomElement<M>(gen), v = RandomElement<M>(gen);
    xs[i] = BN_lebin2bn(reinterpret_cast<const uint8_t*>(u.words), 4 * TF2mSizes<M>::s, nullptr);
    ys[i] = BN_lebin2bn(reinterpret_cast<const uint8_t*>(v.words), 4 * TF2mSizes<M>::s, nullptr);
  }
  for (auto _ : state) {
    switch (op) {
      case Op::kMul:
        BN_GF2m_mod_mul_arr(r, a, b, p, ctx);
        break;
      case Op::kMulIndependent:
        for (size_t i = 0; i < kIndependent; ++i) BN_GF2m_mod_mul_arr(xs[i], xs[i], ys[i], p, ctx);
        benchmark::DoNotOptimize(xs.data());
        continue;  // nothing to copy back
      case Op::kMulLadderPairs:
        for (size_t i = 0; i < kPairProducts; ++i) BN_GF2m_mod_mul_arr(xs[i], xs[i], ys[i], p, ctx);
        benchmark::DoNotOptimize(xs.data());
        continue;
      case Op::kSqr:
        BN_GF2m_mod_sqr_arr(r, a, p, ctx);
        break;
      case Op::kInverse:
        BN_GF2m_mod_inv(r, a, f, ctx);
        break;
    }
    BN_copy(a, r);
    benchmark::DoNotOptimize(r);
  }
  for (size_t i = 0; i < kIndependent; ++i) {
    BN_free(xs[i]);
    BN_free(ys[i]);
  }
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(f);
  BN_free(b);
  BN_free(a);
}

template <unsigned M>
void Register(const char* op_name, Op op, bool both_classes) {
  const std::string m = std::to_string(M);
  const std::string base = std::string("gf2m_") + op_name;
  if (both_classes) {
    benchmark::RegisterBenchmark((base + "_clmul/ours/" + m).c_str(), Ours<M, true>, op);
    benchmark::RegisterBenchmark((base + "_clmul/openssl/" + m).c_str(), Openssl<M>, op);
    benchmark::RegisterBenchmark((base + "_soft/ours/" + m).c_str(), Ours<M, false>, op);
    benchmark::RegisterBenchmark((base + "_soft/openssl/" + m).c_str(), Openssl<M>, op);
  } else {
    benchmark::RegisterBenchmark((base + "/ours/" + m).c_str(), Ours<M, false>, op);
    benchmark::RegisterBenchmark((base + "/openssl/" + m).c_str(), Openssl<M>, op);
  }
}

const bool kRegistered = [] {
  Register<257>("mul", Op::kMul, true);
  Register<431>("mul", Op::kMul, true);
  Register<257>("mul_independent", Op::kMulIndependent, true);
  Register<431>("mul_independent", Op::kMulIndependent, true);
  benchmark::RegisterBenchmark("gf2m_mul_ladder_pairs_clmul/ours/257", Ours<257, true>, Op::kMulLadderPairs);
  benchmark::RegisterBenchmark("gf2m_mul_ladder_pairs_clmul/openssl/257", Openssl<257>, Op::kMulLadderPairs);
  benchmark::RegisterBenchmark("gf2m_mul_ladder_pairs_clmul/ours/431", Ours<431, true>, Op::kMulLadderPairs);
  benchmark::RegisterBenchmark("gf2m_mul_ladder_pairs_clmul/openssl/431", Openssl<431>, Op::kMulLadderPairs);
  Register<257>("sqr", Op::kSqr, true);
  Register<431>("sqr", Op::kSqr, true);
  Register<257>("inverse", Op::kInverse, true);
  Register<431>("inverse", Op::kInverse, true);
  return true;
}();

}  // namespace
