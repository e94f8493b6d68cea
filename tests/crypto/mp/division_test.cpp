/*
 * Compares the long-division routines with OpenSSL's BN_div and BN_mod, over the integer register
 * sizes and the word counts used for curves. BnDivide supplies expected values for CheckDivision,
 * which runs three integer divisions on one pair of operands, and CheckCurveDivision does similar
 * work on plain word arrays. Further tests use Barrett constants, hand-built operands, outputs
 * that share storage with an input, and a zero divisor. Both check helpers fill outputs with
 * random words first, so that a word the division fails to write shows up.
 */
#include "crypto/mp/division.h"

#include "crypto/mp/shift.h"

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

struct Expected {
  std::vector<uint32_t> quotient;   // cut to the quotient's width
  std::vector<uint32_t> remainder;
};

// Divides with OpenSSL and returns both results at fixed widths. The dividend may be twice as wide
// as the divisor, so a small divisor gives a quotient that does not fit into qwords words; only
// its low part is kept, as the routines under test do.
Expected BnDivide(std::span<const uint32_t> dividend, std::span<const uint32_t> divisor, size_t qwords,
                  size_t rwords) {
  test::BnCtxPtr ctx = test::NewBnCtx();
  BnPtr q(BN_new()), r(BN_new());
  BN_div(q.get(), r.get(), ToBn(dividend).get(), ToBn(divisor).get(), ctx.get());
  // BN_mask_bits reports failure when the number is already shorter than the mask and leaves it as
  // it is, so its result is not checked.
  BN_mask_bits(q.get(), static_cast<int>(32 * qwords));
  return {test::BnWords(q.get(), qwords), test::BnWords(r.get(), rwords)};
}

// All three integer divisions of one dividend (2N/32 + 1 words) by one
// divisor, into stale outputs, against BN_div.
template <unsigned N>
void CheckDivision(std::mt19937_64& rng, const TBigReg<N>& dividend, const TBigReg<N>& divisor) {
  using R = TBigReg<N>;
  const Expected want = BnDivide(dividend.Double(), divisor.Single(), R::kSingleWords, R::kSingleWords);
  R mu, q, r;
  test::FillRandomWords(rng, mu.Storage());
  test::FillRandomWords(rng, q.Storage());
  test::FillRandomWords(rng, r.Storage());
  // These copies of the random fill are compared at the end to find writes above the single width.
  const R q_before = q, r_before = r;
  LongDivideMu(dividend, divisor, mu);
  LongDivide(dividend, divisor, q);
  LongDivideRemainder(dividend, divisor, r);
  const std::string ctx = "N=" + std::to_string(N) + " dividend bits " +
                          std::to_string(TopBitIndex(dividend.Double()) + 1) + " divisor bits " +
                          std::to_string(TopBitIndex(divisor.Single()) + 1);
  ASSERT_TRUE(std::equal(want.quotient.begin(), want.quotient.end(), mu.words)) << ctx;
  // LongDivideMu writes the double width, with the low quotient words first and zeros above them.
  // The other two routines write the single width only.
  ASSERT_TRUE(IsZero(WordsAt<R::kDoubleWords - R::kSingleWords>(mu.words + R::kSingleWords))) << ctx;
  ASSERT_TRUE(std::equal(want.quotient.begin(), want.quotient.end(), q.words)) << ctx;
  ASSERT_TRUE(std::equal(want.remainder.begin(), want.remainder.end(), r.words)) << ctx;
  // Single-width outputs touch nothing above their width.
  ASSERT_TRUE(std::equal(q.words + R::kSingleWords, q.words + R::kStorageWords, q_before.words + R::kSingleWords));
  ASSERT_TRUE(std::equal(r.words + R::kSingleWords, r.words + R::kStorageWords, r_before.words + R::kSingleWords));
}

// Divisor bit lengths: all of them at the small sizes; at the others the
// word boundaries (32j, 32j + 1), the ends and random lengths.
template <unsigned N>
std::vector<unsigned> DivisorLengths(std::mt19937_64& rng) {
  std::vector<unsigned> lengths;
  if (N <= 512) {
    for (unsigned b = 1; b <= N; ++b) lengths.push_back(b);
    return lengths;
  }
  for (unsigned b : {1u, 2u, 31u, 32u, 33u, 64u, 65u, N / 2, N / 2 + 1, N - 33, N - 32, N - 31, N - 1, N}) {
    lengths.push_back(b);
  }
  // The factor runs from 1 to N/32 - 1, so these lengths have the form 32j + 1 and reach at most N
  // - 31. The top word of such a divisor holds a single bit.
  for (int i = 0; i < 6; ++i) lengths.push_back(32 * static_cast<unsigned>(1 + rng() % (N / 32 - 1)) + 1);
  for (int i = 0; i < 6; ++i) lengths.push_back(1 + static_cast<unsigned>(rng() % N));
  return lengths;
}

TEST(LongDivision, MatchesBignumForEverySizeAndDivisorLength) {
  std::mt19937_64 rng(601);
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() {
    for (unsigned bits : DivisorLengths<N>(rng)) {
      TBigReg<N> dividend, divisor;
      test::RandomBits(rng, divisor.Single(), bits);
      // Dividends up to twice the width, sometimes below the divisor.
      const unsigned dbits = static_cast<unsigned>(rng() % (2 * N + 1));
      test::RandomBits(rng, dividend.Double(), dbits);
      CheckDivision<N>(rng, dividend, divisor);
      // A failed ASSERT leaves only the helper it stands in, so this check is needed to end the
      // loop for the current size.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Powers of two and one.
    for (unsigned bit : {0u, 1u, 31u, 32u, N / 2, N - 1}) {
      TBigReg<N> dividend, divisor;
      divisor[bit / 32] = 1u << (bit % 32);
      test::RandomBits(rng, dividend.Double(), 2 * N);
      CheckDivision<N>(rng, dividend, divisor);
    }
  });
}

TEST(LongDivision, BarrettConstantMatchesBignum) {
  std::mt19937_64 rng(602);
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() {
    // Lengths start at 2 because a one-bit modulus has t = 0, which would make k zero and the
    // dividend 1.
    for (unsigned bits : {2u, 33u, 65u, N / 2 + 1, N - 1, N, static_cast<unsigned>(2 + rng() % (N - 1))}) {
      TBigReg<N> m, dividend, mu;
      test::RandomBits(rng, m.Single(), bits);
      const unsigned t = static_cast<unsigned>(TopBitIndex(m.Single()));
      // k is t/32 rounded up. A 33-bit modulus has t = 32 and k = 1, which gives the dividend
      // 2^64; with 34 bits t is 33, k becomes 2 and the dividend 2^128.
      const unsigned k = (t + 31) / 32;
      dividend[2 * k] = 1;  // 2^(64k)
      LongDivideMu(dividend, m, mu);
      BnPtr pow(BN_new()), q(BN_new());
      BN_set_bit(pow.get(), static_cast<int>(64 * k));
      test::BnCtxPtr ctx = test::NewBnCtx();
      BN_div(q.get(), nullptr, pow.get(), ToBn(m.Single()).get(), ctx.get());
      const auto want = test::BnWords(q.get(), TBigReg<N>::kDoubleWords);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), mu.words)) << "N=" << N << " bits " << bits;
    }
  });
}

TEST(LongDivision, EdgeCases) {
  constexpr unsigned N = 2048;
  using R = TBigReg<N>;
  std::mt19937_64 rng(603);
  R a, b, q, r;
  // Dividend below the divisor; zero; equal; divisor 1 with a wide dividend.
  test::RandomBits(rng, b.Single(), 1500);
  test::RandomBits(rng, a.Double(), 1499);
  LongDivideMu(a, b, q);
  EXPECT_TRUE(IsZero(q.Double()));
  LongDivideRemainder(a, b, r);
  // A dividend below the divisor is its own remainder. The 65 words are the 64 data words of 2048
  // bits and the guard word.
  EXPECT_TRUE(std::equal(r.words, r.words + 65, a.words));
  a.Clear();
  LongDivide(a, b, q);
  EXPECT_TRUE(IsZero(q.Single()));
  LongDivideRemainder(a, b, r);
  EXPECT_TRUE(IsZero(r.Single()));
  a = b;
  LongDivide(a, b, q);
  EXPECT_EQ(q[0], 1u);
  EXPECT_TRUE(IsZero(WordsAt<64>(q.words + 1)));
  LongDivideRemainder(a, b, r);
  EXPECT_TRUE(IsZero(r.Single()));
  test::RandomBits(rng, a.Double(), 4000);
  b.Clear();
  b[0] = 1;
  LongDivide(a, b, q);
  // Dividing by one gives back all 4000 bits of the dividend, of which LongDivide keeps the low 65
  // words.
  EXPECT_TRUE(std::equal(q.words, q.words + 65, a.words));
  LongDivideRemainder(a, b, r);
  EXPECT_TRUE(IsZero(r.Single()));

  // Barrett constants of 2^(N-1) and 2^N - 1 with the dividend 2^(2N).
  R pow2n, m, mu;
  pow2n[128] = 1;
  m[63] = 0x80000000u;
  LongDivideMu(pow2n, m, mu);
  // 2^4096 / 2^2047 is 2^2049, and word 64 begins at bit 2048, so it holds 2.
  EXPECT_EQ(mu[64], 2u);  // 2^(N+1)
  EXPECT_EQ(TopBitIndex(mu.Double()), N + 1);
  m.Clear();
  std::fill(m.words, m.words + 64, 0xFFFFFFFFu);
  LongDivideMu(pow2n, m, mu);
  // (2^N - 1)(2^N + 1) is 2^(2N) - 1, so the quotient is 2^N + 1 with remainder 1. That sets bit 0
  // of word 0 and bit 0 of word 64, with zeros between.
  EXPECT_EQ(mu[0], 1u);
  EXPECT_EQ(mu[64], 1u);  // 2^N + 1
  EXPECT_TRUE(IsZero(WordsAt<63>(mu.words + 1)));

  // A pass after which the remainder is exactly one word shorter than S:
  // divisor 2^(N-1) + 2^40 + 1, dividend divisor 2^40 + 2^(N+7).
  R d, x;
  d[63] = 0x80000000u;
  d[1] = 1u << 8;
  d[0] = 1;
  ShiftLeftBitsWide(x, 40, d);
  // The shifted divisor has bits 2087, 80 and 40 set, so bit 2055 is free and the OR acts as an
  // addition.
  x[(N + 7) / 32] |= 1u << ((N + 7) % 32);
  LongDivide(x, d, q);
  R want_q;
  want_q[1] = 1u << 8;
  // The shift contributes 2^40 to the quotient, which is bit 8 of word 1. The added 2^(N+7) is 256
  // times 2^(N-1), but 256 divisors exceed it by 256 (2^40 + 1), so only 255 more fit.
  want_q[0] = 255;
  EXPECT_TRUE(std::equal(q.words, q.words + 65, want_q.words));
  LongDivideRemainder(x, d, r);
  // The remainder is 2^(N+7) - 255 d, which comes to 2^(N-1) - 255 * 2^40 - 255. The calls below
  // build it from left to right.
  BnPtr want_r(BN_new()), t(BN_new());
  BN_set_bit(want_r.get(), N - 1);
  BN_set_word(t.get(), 255);
  BN_lshift(t.get(), t.get(), 40);
  BN_sub(want_r.get(), want_r.get(), t.get());
  BN_sub_word(want_r.get(), 255);
  const auto wr = test::BnWords(want_r.get(), 65);
  EXPECT_TRUE(std::equal(wr.begin(), wr.end(), r.words));
}

TEST(LongDivision, OutputMayBeEitherInput) {
  constexpr unsigned N = 1024;
  using R = TBigReg<N>;
  std::mt19937_64 rng(604);
  for (int iter = 0; iter < 20; ++iter) {
    R a, b, want_q, want_r, want_mu;
    test::RandomBits(rng, a.Double(), 1 + static_cast<unsigned>(rng() % (2 * N)));
    test::RandomBits(rng, b.Single(), 1 + static_cast<unsigned>(rng() % N));
    LongDivide(a, b, want_q);
    LongDivideRemainder(a, b, want_r);
    LongDivideMu(a, b, want_mu);
    // The output in place of the dividend and, where given, of the divisor.
    const auto expect_aliased = [&](auto divide, const R& want, size_t words, bool divisor) {
      // Each run works on a fresh copy, because a and b are needed unchanged by the later calls.
      R x = a;
      divide(x, b, x);
      EXPECT_TRUE(std::equal(x.words, x.words + words, want.words)) << "into the dividend";
      if (!divisor) return;
      x = b;
      divide(a, x, x);
      EXPECT_TRUE(std::equal(x.words, x.words + words, want.words)) << "into the divisor";
    };
    expect_aliased([](const R& u, const R& v, R& out) { LongDivide(u, v, out); }, want_q, 33, true);
    expect_aliased([](const R& u, const R& v, R& out) { LongDivideRemainder(u, v, out); }, want_r, 33, true);
    // For 1024 bits the single width is 33 words and the double width 65. LongDivideMu is tried
    // only in place of the dividend, hence the false.
    expect_aliased([](const R& u, const R& v, R& out) { LongDivideMu(u, v, out); }, want_mu, 65, false);
  }
}

TEST(LongDivision, ZeroDivisorGivesZeroAndFinishes) {
  // A division loop that waits for the remainder to drop below a zero divisor would never end, so
  // the test runs under a time limit.
  test::RunWithWatchdog("division by zero", std::chrono::seconds(20), [] {
    std::mt19937_64 rng(605);
    TBigReg<16384> a, zero, q, r;
    test::RandomBits(rng, a.Double(), 32768);
    // The outputs start out random, so the zeros expected below must have been written by the
    // calls.
    test::FillRandomWords(rng, q.Storage());
    r = q;
    LongDivideMu(a, zero, q);
    EXPECT_TRUE(IsZero(q.Double()));
    LongDivideRemainder(a, zero, r);
    EXPECT_TRUE(IsZero(r.Single()));
  });
}

// The curve-side shapes: Barrett constants for every modulus bit length of
// every prime-field word count, and single-width remainders.
template <size_t W1>
void CheckCurveDivision(std::mt19937_64& rng) {
  // W1 counts the data words and one spare word, and WD does the same for the double width. For W1
  // = 9 the modulus has up to 256 bits and WD is 17.
  constexpr size_t WD = 2 * W1 - 1;
  test::BnCtxPtr ctx = test::NewBnCtx();
  for (unsigned bits = 2; bits <= 32 * (W1 - 1); ++bits) {
    std::vector<uint32_t> d(WD), x(WD, 0), mu(WD);
    test::RandomBits(rng, std::span(d).first(W1), bits);
    for (size_t i = W1; i < WD; ++i) d[i] = static_cast<uint32_t>(rng());  // never read
    const unsigned k = (bits - 1 + 31) / 32;
    // k is at most W1 - 1, so 2k is at most WD - 1 and the bit lands inside x. With W1 = 9 and 256
    // bits, k is 8 and word 16 is the last one.
    x[2 * k] = 1;
    test::FillRandomWords(rng, mu);
    LongDivideMu(WordsAt<WD>(std::as_const(x).data()), WordsAt<W1>(std::as_const(d).data()), WordsAt<WD>(mu.data()));
    BnPtr q(BN_new()), pow(BN_new());
    BN_set_bit(pow.get(), static_cast<int>(64 * k));
    BN_div(q.get(), nullptr, pow.get(), ToBn(std::span(d).first(W1)).get(), ctx.get());
    const auto want = test::BnWords(q.get(), WD);
    ASSERT_EQ(mu, want) << "W1=" << W1 << " bits " << bits;
  }
  for (int iter = 0; iter < 40; ++iter) {
    std::vector<uint32_t> x(W1), d(W1);
    test::FillRandomWords(rng, x);
    test::RandomBits(rng, d, 1 + static_cast<unsigned>(rng() % (32 * W1)));
    // Every fifth round sets the top bit of both numbers, so all W1 words are in use and the
    // quotient can only be 0 or 1.
    if (iter % 5 == 0) x[W1 - 1] |= 0x80000000u, d[W1 - 1] |= 0x80000000u;
    BnPtr r(BN_new());
    BN_mod(r.get(), ToBn(x).get(), ToBn(d).get(), ctx.get());
    const auto want = test::BnWords(r.get(), W1);
    // The remainder goes over the dividend, which is why the expected value is worked out before
    // this call.
    LongDivideMod(WordsAt<W1>(std::as_const(x).data()), WordsAt<W1>(std::as_const(d).data()), WordsAt<W1>(x.data()));
    ASSERT_EQ(x, want) << "W1=" << W1;
  }
}

TEST(LongDivision, CurveShapesMatchBignum) {
  std::mt19937_64 rng(606);
  // Each value includes the spare word, so 6 covers moduli up to 160 bits, 17 up to 512 and 19 up
  // to 576.
  test::ForEachValue<6, 7, 8, 9, 10, 11, 13, 14, 15, 17, 18, 19>([&]<size_t W1>() { CheckCurveDivision<W1>(rng); });
}

}  // namespace
}  // namespace lumvarin
