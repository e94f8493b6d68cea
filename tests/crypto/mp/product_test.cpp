/*
 * Checks the serial product kernels against BN_mul, BN_sqr and BN_mul_word, then uses the serial
 * results as the reference for the parallel variants. Operand puts garbage in the guard word to
 * prove that it is ignored, and Run gives each serial kernel a stale output with a sentinel behind
 * it. Later tests repeat the parallel products under different team sizes and inside an outer
 * parallel region. The OpenMP settings they change outlast a test, so each change is paired with a
 * restore.
 */
#include "crypto/mp/large_num.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <vector>

#include "crypto/mp/parallel.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

// Operand shapes: random, all ones (largest columns and carries), zero, and
// random with a single nonzero word; the guard word always holds garbage.
template <size_t K>
std::vector<uint32_t> Operand(std::mt19937_64& rng, int shape) {
  // K value words and one guard word. Shape 0 keeps the random fill, and the other shapes
  // overwrite only the value words.
  std::vector<uint32_t> v(K + 1);
  test::FillRandomWords(rng, v);
  if (shape == 1) std::fill(v.begin(), v.begin() + K, 0xFFFFFFFFu);
  if (shape == 2) std::fill(v.begin(), v.begin() + K, 0u);
  if (shape == 3) {
    std::fill(v.begin(), v.begin() + K, 0u);
    // The | 1 guarantees that the chosen word is not zero.
    v[rng() % K] = static_cast<uint32_t>(rng()) | 1;
  }
  // The reference product uses the first K words alone, so a kernel that took in this nonzero word
  // would give a different result.
  v[K] = static_cast<uint32_t>(rng()) | 0x80000000u;
  return v;
}

template <size_t K>
std::vector<uint32_t> BnProduct(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, bool square) {
  test::BnCtxPtr ctx = test::NewBnCtx();
  BnPtr x = ToBn(std::span(a).first(K)), y = ToBn(std::span(b).first(K)), r(BN_new());
  if (square) {
    BN_sqr(r.get(), x.get(), ctx.get());
  } else {
    BN_mul(r.get(), x.get(), y.get(), ctx.get());
  }
  // The product of two K-word values fits in 2 * K words, so the extra word requires the kernel to
  // write a zero at the top.
  return test::BnWords(r.get(), 2 * K + 1);
}

// Runs one kernel into a stale buffer framed by sentinels; returns the words.
template <size_t D, class Kernel>
std::vector<uint32_t> Run(std::mt19937_64& rng, Kernel kernel) {
  std::vector<uint32_t> out(D + 1);
  // With random words in place, a kernel that adds to its output or skips a word cannot match the
  // reference.
  test::FillRandomWords(rng, out);
  out[D] = 0x5A5A5A5Au;
  kernel(WordsAt<D>(out.data()));
  EXPECT_EQ(out[D], 0x5A5A5A5Au) << "write past the result";
  // Drops the sentinel so that the vector compares directly with the 2 * K + 1 words of BnProduct.
  out.pop_back();
  return out;
}

template <size_t K>
void CheckSerial(std::mt19937_64& rng) {
  constexpr size_t D = 2 * K + 1;
  for (int iter = 0; iter < 8; ++iter) {
    // The second shape changes at half the pace of the first, so the pairs differ: iteration 1 is
    // all ones by random, iteration 5 all ones by zero.
    const auto a = Operand<K>(rng, iter % 4), b = Operand<K>(rng, (iter / 2) % 4);
    const auto ca = WordsAt<K + 1>(a.data()), cb = WordsAt<K + 1>(b.data());
    const auto mul = Run<D>(rng, [&](auto r) { MulProductScan(r, ca, cb); });
    EXPECT_EQ(mul, BnProduct<K>(a, b, false)) << "K=" << K << " iter " << iter;
    const auto sqr = Run<D>(rng, [&](auto r) { SqrProductScan(r, ca); });
    EXPECT_EQ(sqr, BnProduct<K>(a, a, true)) << "K=" << K << " iter " << iter;
    // The general kernel must also accept the same span for both operands and agree with the
    // squaring kernel.
    EXPECT_EQ(sqr, Run<D>(rng, [&](auto r) { MulProductScan(r, ca, ca); }));
  }
}

TEST(SerialProducts, MatchBignumAtEveryWordCount) {
  std::mt19937_64 rng(401);
  // Curve-side word counts, then the integer sizes.
  test::ForEachValue<5, 6, 7, 9, 10, 12, 13, 14, 17, 18>([&]<size_t K>() { CheckSerial<K>(rng); });
  // The integer sizes are multiples of 32, so N / 32 is the exact number of value words.
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() { CheckSerial<N / 32>(rng); });
}

TEST(SerialProducts, AllOnesSquare) {
  TBigReg<2048> a, r;
  std::fill(a.words, a.words + 64, 0xFFFFFFFFu);
  MulProductScan(r.Double(), a.Single(), a.Single());
  // (2^2048 - 1)^2 = 2^4096 - 2^2049 + 1. That sets bit 0 and bits 2049 to 4095, so word 64 lacks
  // only its lowest bit and word 128 stays zero.
  EXPECT_EQ(r[0], 1u);
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(r[i], 0u);
  EXPECT_EQ(r[64], 0xFFFFFFFEu);
  for (size_t i = 65; i < 128; ++i) EXPECT_EQ(r[i], 0xFFFFFFFFu);
  EXPECT_EQ(r[128], 0u);
}

template <size_t K>
void CheckMulByWord(std::mt19937_64& rng) {
  for (uint32_t w : {0u, 1u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
    for (int shape = 0; shape < 2; ++shape) {
      const auto a = Operand<K>(rng, shape);
      // The kernel writes K + 2 words, one more than its operand span.
      std::vector<uint32_t> out(K + 3, 0x77777777u);  // word K + 2 must survive
      MulByWord(WordsAt<K + 2>(out.data()), WordsAt<K + 1>(a.data()), w);
      BnPtr x = ToBn(std::span(a).first(K));
      // BN_mul_word multiplies in place, so x holds the expected product afterwards.
      BN_mul_word(x.get(), w);
      const auto want = test::BnWords(x.get(), K + 2);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "K=" << K << " w=" << w;
      EXPECT_EQ(out[K + 2], 0x77777777u);
    }
  }
}

TEST(SerialProducts, MulByWordMatchesBignum) {
  std::mt19937_64 rng(402);
  test::ForEachValue<5, 6, 7, 8, 9, 12, 16, 18, 64>([&]<size_t K>() { CheckMulByWord<K>(rng); });
}

// The parallel variants against the serial kernel, word for word.
template <unsigned N>
void CheckVariants(std::mt19937_64& rng, int iterations) {
  using Reg = TBigReg<N>;
  constexpr size_t K = N / 32;
  for (int iter = 0; iter < iterations; ++iter) {
    Reg a, b;
    // The second shape runs one step ahead of the first, giving random by ones, ones by zero, zero
    // by sparse and sparse by random.
    const auto va = Operand<K>(rng, iter % 4), vb = Operand<K>(rng, (iter + 1) % 4);
    std::copy(va.begin(), va.end(), a.words);
    std::copy(vb.begin(), vb.end(), b.words);
    Reg want_mul, want_sqr;
    TLargeNum<N>::Mul(want_mul, a, b);
    TLargeNum<N>::Sqr(want_sqr, a);
    // V appears in no parameter and cannot be deduced, which is why the calls below name
    // operator() with explicit template arguments.
    auto check = [&]<class V>(const char* name) {
      Reg r;
      test::FillRandomWords(rng, r.Storage());
      V::Mul(r, a, b);
      // Only the double width is compared; storage words above it are not part of the result.
      EXPECT_TRUE(std::equal(r.words, r.words + Reg::kDoubleWords, want_mul.words)) << name << " mul N=" << N;
      test::FillRandomWords(rng, r.Storage());
      V::Sqr(r, a);
      EXPECT_TRUE(std::equal(r.words, r.words + Reg::kDoubleWords, want_sqr.words)) << name << " sqr N=" << N;
      // Passing a as both operands of Mul must give the same words as Sqr.
      V::Mul(r, a, a);
      EXPECT_TRUE(std::equal(r.words, r.words + Reg::kDoubleWords, want_sqr.words)) << name << " x*x N=" << N;
    };
    check.template operator()<TLargeNum2x<N>>("2x");
    check.template operator()<TLargeNumMx<N>>("Mx");
  }
}

// Runs a test under a given OpenMP team size. The size stays in force after the test body, so
// SetUp records the old value and TearDown puts it back.
class ThreadCount : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved_ = omp_get_max_threads();
    omp_set_num_threads(GetParam());
  }
  void TearDown() override { omp_set_num_threads(saved_); }
  int saved_ = 1;
};

TEST_P(ThreadCount, ParallelVariantsEqualSerialAtEverySize) {
  // The seed depends on the team size, so each parameter also brings its own operands.
  std::mt19937_64 rng(403 + GetParam());
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() { CheckVariants<N>(rng, 4); });
}

// A team of one takes the parallel code through a single thread, while sixteen can exceed the
// number of cores. The result must not depend on either.
INSTANTIATE_TEST_SUITE_P(Teams, ThreadCount, ::testing::Values(1, 2, 16));

// Products inside an outer region: each outer thread runs every variant on
// its own operands, with nesting off (inner teams of one) and on.
void CheckInsideOuterRegion() {
  // The reduction gives each thread a private counter and sums them at the end, so the one
  // assertion runs after the region has closed.
  int failures = 0;
#pragma omp parallel num_threads(4) reduction(+ : failures)
  {
    // Seeding by thread number gives each outer thread its own operands. Generator and registers
    // are declared inside the region and are therefore private.
    std::mt19937_64 rng(500 + omp_get_thread_num());
    for (int iter = 0; iter < 3; ++iter) {
      TBigReg<4096> a, b, want, got;
      test::FillRandomWords(rng, a.Single());
      test::FillRandomWords(rng, b.Single());
      TLargeNum<4096>::Mul(want, a, b);
      TLargeNum2x<4096>::Mul(got, a, b);
      // 257 words is the double width at 4096 bits: 2 * 128 + 1.
      failures += !std::equal(got.words, got.words + 257, want.words);
      TLargeNumMx<4096>::Mul(got, a, b);
      failures += !std::equal(got.words, got.words + 257, want.words);
      TLargeNum<4096>::Sqr(want, a);
      TLargeNum2x<4096>::Sqr(got, a);
      failures += !std::equal(got.words, got.words + 257, want.words);
      TLargeNumMx<4096>::Sqr(got, a);
      failures += !std::equal(got.words, got.words + 257, want.words);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(ParallelProducts, InsideAnOuterParallelRegion) {
  const int saved = omp_get_max_active_levels();
  // With one active level, the outer region uses it up and regions opened inside it run with one
  // thread.
  omp_set_max_active_levels(1);
  CheckInsideOuterRegion();
  EnableNestedParallelism();
  EXPECT_EQ(omp_get_max_active_levels(), kMaxNestedLevels);
  CheckInsideOuterRegion();
  omp_set_max_active_levels(saved);
}

TEST(ParallelProducts, EnablingNestingNeverLowersADeeperSetting) {
  const int saved = omp_get_max_active_levels();
  // Starts above kMaxNestedLevels, so the call has to leave the larger value as it is.
  omp_set_max_active_levels(kMaxNestedLevels + 2);
  EnableNestedParallelism();
  EXPECT_EQ(omp_get_max_active_levels(), kMaxNestedLevels + 2);
  omp_set_max_active_levels(saved);
}

}  // namespace
}  // namespace lumvarin
