// Products of the three integer-side variants beside OpenSSL's BN_mul and
// BN_sqr, 256 to 16384 bits. The OpenSSL cases are registered under each
// variant's operation name so every variant gets its own ratio.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <random>
#include <string>

#include "crypto/mp/large_num.h"

namespace lumvarin {
namespace {

// Times products and squares of N-bit operands, three variants of ours against BN_mul and BN_sqr.
// FillRandom gives our side fixed operands from seeds 1 and 2, while the OpenSSL side draws its
// own with BN_rand, so the two share the size but not the values. The operands stay the same
// inside a loop, so no call takes the previous result as input. RegisterSizes expands into one
// RegisterSize per width, which pairs each variant with OpenSSL under one operation name.
template <unsigned N>
void FillRandom(TBigReg<N>& r, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < N / 32; ++i) r[i] = static_cast<uint32_t>(rng());
}

template <class V, bool kSquare>
void Ours(benchmark::State& state) {
  using Reg = typename V::Reg;
  Reg a, b, r;
  FillRandom(a, 1);
  FillRandom(b, 2);
  for (auto _ : state) {
    if constexpr (kSquare) {
      V::Sqr(r, a);
    } else {
      V::Mul(r, a, b);
    }
    benchmark::DoNotOptimize(r.words);
    // With a and b unchanged, each pass gives the same r; the clobber makes the compiler assume
    // memory was read and written, so it keeps the stores of every pass.
    benchmark::ClobberMemory();
  }
}

template <bool kSquare>
void OpenSsl(benchmark::State& state, int bits) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *a = BN_new(), *b = BN_new(), *r = BN_new();
  BN_rand(a, bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_rand(b, bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  for (auto _ : state) {
    if constexpr (kSquare) {
      BN_sqr(r, a, ctx);
    } else {
      BN_mul(r, a, b, ctx);
    }
    benchmark::DoNotOptimize(r);
  }
  BN_free(a);
  BN_free(b);
  BN_free(r);
  BN_CTX_free(ctx);
}

template <unsigned N>
void RegisterSize() {
  const std::string n = "/" + std::to_string(N);
  // V and kSquare appear in no parameter and cannot be deduced, so the calls below have to name
  // them through operator().
  auto both = [&]<class V, bool kSquare>(const std::string& op) {
    benchmark::RegisterBenchmark((op + "/ours" + n).c_str(), Ours<V, kSquare>);
    benchmark::RegisterBenchmark((op + "/openssl" + n).c_str(),
                                 [](benchmark::State& s) { OpenSsl<kSquare>(s, N); });
  };
  both.template operator()<TLargeNum<N>, false>("mul");
  both.template operator()<TLargeNum2x<N>, false>("mul2x");
  both.template operator()<TLargeNumMx<N>, false>("mulmx");
  both.template operator()<TLargeNum<N>, true>("sqr");
  both.template operator()<TLargeNum2x<N>, true>("sqr2x");
  both.template operator()<TLargeNumMx<N>, true>("sqrmx");
}

template <unsigned... N>
int RegisterSizes() {
  (RegisterSize<N>(), ...);
  return 0;
}

// Seven widths, six operations and two sides give 7 * 6 * 2 = 84 cases.
const int kRegistered = RegisterSizes<256, 512, 1024, 2048, 4096, 8192, 16384>();

}  // namespace
}  // namespace lumvarin
