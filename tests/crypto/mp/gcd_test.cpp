/*
 * Checks Gcd and Lcm against OpenSSL's bignum code and against a few results that can be worked
 * out by hand. CheckGcd takes the expected value from BnGcd and then runs Gcd three times: into a
 * separate output, over the first operand and over the second. The size test feeds it random
 * pairs, pairs with a large common factor, and zero or equal operands. Lcm is checked at one size
 * only, under a time limit.
 */
#include "crypto/mp/gcd.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"
#include "tests/support/watchdog.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

template <unsigned N>
std::vector<uint32_t> BnGcd(const TBigReg<N>& a, const TBigReg<N>& b) {
  test::BnCtxPtr ctx = test::NewBnCtx();
  BnPtr g(BN_new());
  BN_gcd(g.get(), ToBn(a.Single()).get(), ToBn(b.Single()).get(), ctx.get());
  return test::BnWords(g.get(), TBigReg<N>::kSingleWords);
}

template <unsigned N>
void CheckGcd(const TBigReg<N>& a, const TBigReg<N>& b, std::mt19937_64& rng) {
  using R = TBigReg<N>;
  const auto want = BnGcd<N>(a, b);
  R g;
  test::FillRandomWords(rng, g.Storage());
  // Keeps the random fill so that the words above the single width can be shown to be untouched.
  const R before = g;
  Gcd(g, a, b);
  ASSERT_TRUE(std::equal(want.begin(), want.end(), g.words)) << "N=" << N;
  ASSERT_TRUE(std::equal(g.words + R::kSingleWords, g.words + R::kStorageWords, before.words + R::kSingleWords));
  R x = a;
  Gcd(x, x, b);
  ASSERT_TRUE(std::equal(want.begin(), want.end(), x.words));
  x = b;
  Gcd(x, a, x);
  ASSERT_TRUE(std::equal(want.begin(), want.end(), x.words));
}

TEST(Gcd, MatchesBignumAtEverySize) {
  std::mt19937_64 rng(801);
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() {
    for (int iter = 0; iter < 8; ++iter) {
      TBigReg<N> a, b, c;
      test::RandomBits(rng, a.Single(), 1 + static_cast<unsigned>(rng() % N));
      test::RandomBits(rng, b.Single(), 1 + static_cast<unsigned>(rng() % N));
      if (iter % 2 == 1) {
        // A large common factor with whole words of trailing zeros.
        test::RandomBits(rng, c.Single(), N / 3);
        // The shift is 64 to 103 bits, so the common factor ends in at least two whole zero words,
        // usually followed by some further zero bits.
        ShiftLeftBits(c.Single(), 64 + static_cast<uint32_t>(rng() % 40), c.Single());
        TBigReg<N> p;
        a[N / 64] = 0;
        // Cutting both numbers to N/96 words leaves room for the common factor. For N = 512 they
        // keep 160 bits and the factor has at most 170 + 103 = 273, so a product has at most 433
        // bits and copying back only the data words loses nothing.
        for (size_t i = N / 96; i < TBigReg<N>::kSingleWords; ++i) a[i] = b[i] = 0;
        MulProductScan(p.Double(), a.Single(), c.Single());
        std::copy(p.words, p.words + TBigReg<N>::kDataWords, a.words);
        MulProductScan(p.Double(), b.Single(), c.Single());
        std::copy(p.words, p.words + TBigReg<N>::kDataWords, b.words);
      }
      CheckGcd<N>(a, b, rng);
    }
    TBigReg<N> zero, a;
    test::RandomBits(rng, a.Single(), N);
    // A gcd with zero is the other operand, and the gcd of two zeros is zero; the operand is tried
    // on both sides because the routine may treat them differently.
    CheckGcd<N>(zero, a, rng);
    CheckGcd<N>(a, zero, rng);
    CheckGcd<N>(zero, zero, rng);
    CheckGcd<N>(a, a, rng);
  });
}

TEST(Gcd, KnownCases) {
  auto gcd = [](std::vector<uint32_t> a, std::vector<uint32_t> b) {
    TBigReg<512> x, y, g;
    std::copy(a.begin(), a.end(), x.words);
    std::copy(b.begin(), b.end(), y.words);
    Gcd(g, x, y);
    // 17 words are the 16 data words of 512 bits and the word above them, and the expected lists
    // are padded to the same length.
    return std::vector<uint32_t>(g.words, g.words + 17);
  };
  auto v = [](std::vector<uint32_t> w) {
    w.resize(17);
    return w;
  };
  EXPECT_EQ(gcd({12}, {18}), v({6}));
  EXPECT_EQ(gcd({12345}, {1}), v({1}));
  EXPECT_EQ(gcd({3}, {3, 0, 3}), v({3}));                          // 3 + 3 * 2^64
  EXPECT_EQ(gcd({0, 0, 3 * (1u << 8)}, {9 * (1u << 7)}), v({384}));  // 2^40 * 3 and 2^7 * 9
  // gcd(5, 5 + 5 * 2^32 (2^200 + 1)): a difference with exactly 32 trailing
  // zeros whose multi-word quotient must survive the whole-word shift.
  std::vector<uint32_t> big = {5, 5, 0, 0, 0, 0, 0, 5u << 8};
  EXPECT_EQ(gcd({5}, big), v({5}));
}

TEST(Lcm, MatchesBignumAt16384Bits) {
  test::RunWithWatchdog("16384-bit lcm", std::chrono::seconds(60), [] {
    std::mt19937_64 rng(802);
    test::BnCtxPtr ctx = test::NewBnCtx();
    for (int iter = 0; iter < 3; ++iter) {
      // Even values of 8192 bits with a shared part, like p - 1 and q - 1.
      TBigReg<16384> a, b, l;
      // Two factors of 8192 bits have a product of at most 16384, so the lcm fits the register
      // even when the common factor is small.
      test::RandomBits(rng, a.Single(), 8192);
      test::RandomBits(rng, b.Single(), 8192);
      a[0] &= ~1u;
      // Clearing two bits here and one in a makes b a multiple of four and a even, so the gcd is
      // at least 2 and the lcm is smaller than the plain product.
      b[0] &= ~3u;
      Lcm(l, a, b);
      BnPtr ba = ToBn(a.Single()), bb = ToBn(b.Single()), g(BN_new()), p(BN_new()), want(BN_new());
      BN_gcd(g.get(), ba.get(), bb.get(), ctx.get());
      BN_mul(p.get(), ba.get(), bb.get(), ctx.get());
      BN_div(want.get(), nullptr, p.get(), g.get(), ctx.get());
      const auto w = test::BnWords(want.get(), 513);
      ASSERT_TRUE(std::equal(w.begin(), w.end(), l.words));
    }
    TBigReg<16384> zero, l;
    // The gcd of two zeros is zero, so the product cannot be divided by it and the result has to
    // be zero by rule. The 9 shows that the output is really written.
    l[0] = 9;
    Lcm(l, zero, zero);
    EXPECT_TRUE(IsZero(l.Single()));
  });
}

}  // namespace
}  // namespace lumvarin
