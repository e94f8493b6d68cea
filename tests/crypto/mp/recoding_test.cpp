/*
 * Checks that RecodeSignedWindow turns an exponent into signed digits, lowest first, with digit i
 * weighing 2^i. Recode runs it over a buffer filled with 0x55 and returns buffer and count;
 * CheckDigits then tests the rules for the digits and sums them back to the exponent with BIGNUMs.
 * Further tests pin exact digit strings, the longest output, the extreme digit values and the
 * refused inputs.
 */
#include "crypto/mp/recoding.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using test::BnPtr;

// Checks every property of a digit string of e at window w.
template <unsigned N>
void CheckDigits(const TBigReg<N>& e, unsigned w, const std::vector<int8_t>& digits, uint32_t count) {
  const int bitlen = TopBitIndex(e.Single()) + 1;
  // A negative low digit can carry past the top bit: 127 has 7 bits but becomes 128 - 1, which
  // takes 8 digits.
  ASSERT_LE(count, static_cast<uint32_t>(bitlen + 1));
  ASSERT_EQ(count == 0, bitlen == 0);
  BnPtr sum(BN_new()), term(BN_new());
  BN_zero(sum.get());
  // The largest digit magnitude, 63 for w = 7 and 127 for w = 8.
  const int limit = (1 << (w - 1)) - 1;
  // Starting w places below zero lets a nonzero digit at index 0 pass the distance check.
  int last_nonzero = -static_cast<int>(w);
  for (uint32_t i = 0; i < count; ++i) {
    const int d = digits[i];
    if (d == 0) continue;
    // In two's complement the low bit is 1 for negative odd numbers too, so this needs no absolute
    // value.
    ASSERT_EQ(d & 1, 1) << "even digit at " << i;
    ASSERT_LE(std::abs(d), limit) << "digit out of range at " << i;
    // Nonzero digits lie at least w places apart, so any w neighbouring digits hold at most one of
    // them.
    ASSERT_GE(static_cast<int>(i) - last_nonzero, static_cast<int>(w)) << "adjacent digits at " << i;
    last_nonzero = static_cast<int>(i);
    // BN_set_word takes an unsigned word, so the magnitude is loaded here and the sign picks add
    // or subtract below.
    BN_set_word(term.get(), static_cast<BN_ULONG>(std::abs(d)));
    BN_lshift(term.get(), term.get(), static_cast<int>(i));
    if (d > 0) {
      BN_add(sum.get(), sum.get(), term.get());
    } else {
      BN_sub(sum.get(), sum.get(), term.get());
    }
  }
  if (count > 0) {
    // A positive top digit rules out leading zeros in the count and a negative total.
    ASSERT_GT(digits[count - 1], 0) << "top digit";
  }
  ASSERT_EQ(BN_cmp(sum.get(), test::ToBn(e.Single()).get()), 0) << "digits do not rebuild e";
  // Nothing written past the count.
  for (size_t i = count; i < digits.size(); ++i) ASSERT_EQ(digits[i], 0x55) << "write past count at " << i;
}

template <unsigned N>
std::pair<std::vector<int8_t>, uint32_t> Recode(unsigned w, const TBigReg<N>& e) {
  // N + 1 entries hold the longest string an N-bit exponent can produce.
  std::vector<int8_t> digits(N + 1, 0x55);
  // A nonzero start value shows whether the count is written even when the exponent is zero.
  uint32_t count = 0xDEAD;
  EXPECT_TRUE(RecodeSignedWindow<N>(w, e, std::span<int8_t, N + 1>(digits.data(), N + 1), count));
  return {digits, count};
}

TEST(Recoding, RandomExponentsOfEverySizeRebuild) {
  std::mt19937_64 rng(901);
  test::ForEachSize<kModulusSizes>([&]<unsigned N>() {
    for (unsigned w : {6u, 7u, 8u}) {
      for (int iter = 0; iter < 4; ++iter) {
        TBigReg<N> e;
        // The first round asks for the full N bits; the others draw a length from 1 to N.
        test::RandomBits(rng, e.Single(), iter == 0 ? N : 1 + static_cast<unsigned>(rng() % N));
        const auto [digits, count] = Recode<N>(w, e);
        CheckDigits<N>(e, w, digits, count);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  });
}

TEST(Recoding, KnownDigitStrings) {
  struct Case {
    uint32_t e;
    std::vector<int8_t> digits;
  };
  // For w = 7 the limit is 63, so 63 is a single digit, while 65 becomes 128 - 63 and 127 becomes
  // 128 - 1. 64 is even and moves to a digit 1 at place 6.
  const std::vector<Case> cases = {
      {1, {1}},
      {63, {63}},
      {64, {0, 0, 0, 0, 0, 0, 1}},
      {65, {-63, 0, 0, 0, 0, 0, 0, 1}},
      {127, {-1, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    TBigReg<512> e;
    e[0] = c.e;
    const auto [digits, count] = Recode<512>(7, e);
    ASSERT_EQ(count, c.digits.size()) << c.e;
    EXPECT_TRUE(std::equal(c.digits.begin(), c.digits.end(), digits.begin())) << c.e;
  }
  TBigReg<512> zero;
  const auto [digits, count] = Recode<512>(7, zero);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(digits[0], 0x55);
}

TEST(Recoding, LargestExponentUsesEveryDigit) {
  TBigReg<2048> e;
  std::fill(e.words, e.words + 64, 0xFFFFFFFFu);
  const auto [digits, count] = Recode<2048>(7, e);
  // 2^2048 - 1 is recoded as 2^2048 minus 1: digit -1 at place 0, digit 1 at place 2048 and zeros
  // between, 2049 digits in all.
  ASSERT_EQ(count, 2049u);
  EXPECT_EQ(digits[0], -1);
  EXPECT_EQ(digits[2048], 1);
  for (size_t i = 1; i < 2048; ++i) ASSERT_EQ(digits[i], 0);
}

TEST(Recoding, ExtremeDigitsAtWidthEight) {
  TBigReg<512> e;
  e[0] = 127;
  EXPECT_EQ(Recode<512>(8, e).first[0], 127);
  e[0] = 129;  // 256 - 127
  // The digit is -127, whose byte is 256 - 127 = 129 = 0x81. It still fits int8_t, which ends at
  // -128.
  EXPECT_EQ(static_cast<uint8_t>(Recode<512>(8, e).first[0]), 0x81);
}

TEST(Recoding, RefusesWhatCouldOverrunTheDigits) {
  TBigReg<512> e;
  e[0] = 5;
  e[16] = 1;  // guard word set: value above 2^N
  std::vector<int8_t> digits(513, 0x55);
  uint32_t count = 99;
  EXPECT_FALSE(RecodeSignedWindow<512>(7, e, std::span<int8_t, 513>(digits.data(), 513), count));
  // A refusal resets the count to zero and leaves the digit buffer as it was.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(digits, std::vector<int8_t>(513, 0x55));
  e[16] = 0;
  // With the guard word cleared, only the width is at fault. Width 9 would need digits up to 255,
  // too large for int8_t, and width 1 has a limit of 0, which allows no odd digit.
  EXPECT_FALSE(RecodeSignedWindow<512>(9, e, std::span<int8_t, 513>(digits.data(), 513), count));
  EXPECT_FALSE(RecodeSignedWindow<512>(1, e, std::span<int8_t, 513>(digits.data(), 513), count));
}

}  // namespace
}  // namespace lumvarin
