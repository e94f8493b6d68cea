/*
 * Pins the word counts of the number types and the behaviour of the helpers that read their words.
 * The width tests walk a size list in step with a table of expected values through a row counter
 * captured by the lambda, so table and list must have the same order and length. The remaining
 * tests check that new objects start zeroed and that the zero, one, equality, bit and top-bit
 * helpers take account of each word.
 */
#include "crypto/mp/number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "crypto/mp/word_kernels.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

// single is n / 32 + 1 words, the last being the guard word, and dbl is 2 * (n / 32) + 1. For n =
// 256 that gives 9 and 17.
struct IntegerWidths {
  unsigned n;
  size_t single, dbl;
};
constexpr IntegerWidths kIntegerTable[] = {
    {256, 9, 17},      {512, 17, 33},     {768, 25, 49},     {1024, 33, 65},    {1536, 49, 97},
    {2048, 65, 129},   {3072, 97, 193},   {3584, 113, 225},  {3840, 121, 241},  {4096, 129, 257},
    {7168, 225, 449},  {7680, 241, 481},  {8192, 257, 513},  {15360, 481, 961}, {16384, 513, 1025}};

TEST(NumberTypes, IntegerWidthsAndLayout) {
  size_t row = 0;
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() {
    using R = TBigReg<N>;
    // Comparing n first shows at once when table and size list have drifted apart, which would
    // make the other checks of the row meaningless.
    EXPECT_EQ(kIntegerTable[row].n, N);
    EXPECT_EQ(R::kSingleWords, kIntegerTable[row].single) << N;
    EXPECT_EQ(R::kDoubleWords, kIntegerTable[row].dbl) << N;
    // Storage may be larger than the double width, for instance through padding, so only a lower
    // bound is required.
    EXPECT_GE(R::kStorageWords, R::kDoubleWords);
    ++row;
  });
  // Catches a size list that is shorter than the table, which the checks inside the loop cannot
  // see.
  EXPECT_EQ(row, std::size(kIntegerTable));
}

// Sizes here need not be multiples of 32, so the word count rounds up: 163 bits take 6 words,
// giving single = 7 and dbl = 13. lanes is n / 128 rounded up, so 256 gives 2 and 257 gives 3.
struct CurveWidths {
  unsigned n;
  size_t single, dbl, lanes;
};
constexpr CurveWidths kCurveTable[] = {
    {160, 6, 11, 2},  {163, 7, 13, 2},  {167, 7, 13, 2},  {173, 7, 13, 2},  {179, 7, 13, 2},
    {191, 7, 13, 2},  {192, 7, 13, 2},  {224, 8, 15, 2},  {233, 9, 17, 2},  {256, 9, 17, 2},
    {257, 10, 19, 3}, {283, 10, 19, 3}, {307, 11, 21, 3}, {320, 11, 21, 3}, {367, 13, 25, 3},
    {384, 13, 25, 3}, {409, 14, 27, 4}, {431, 15, 29, 4}, {512, 17, 33, 4}, {521, 18, 35, 5},
    {571, 19, 37, 5}};

TEST(NumberTypes, CurveWidthsAndLayout) {
  size_t row = 0;
  test::ForEachSize<kCurveSizes>([&]<unsigned N>() {
    using T = TBigNum<N>;
    const CurveWidths& r = kCurveTable[row++];
    EXPECT_EQ(r.n, N);
    EXPECT_EQ(T::kSingleWords, r.single) << N;
    EXPECT_EQ(T::kDoubleWords, r.dbl) << N;
    EXPECT_EQ(T::kLanes, r.lanes) << N;
  });
  EXPECT_EQ(row, std::size(kCurveTable));
}

TEST(NumberTypes, PolynomialWidths) {
  test::ForEachSize<kPolyDegrees>([&]<unsigned M>() {
    using P = TBigPoly<M>;
    EXPECT_EQ(P::kSingleWords, TBigNum<M>::kSingleWords);
    // M is rounded up to whole 128-bit groups of four words, plus one word. For M = 257 that is 4
    // * 3 + 1 = 13, more than the single width of 10.
    EXPECT_EQ(P::kPolyWords, 4 * ((M + 127) / 128) + 1) << M;
  });
  EXPECT_EQ(TBigPoly<257>::kPolyWords, 13u);
  EXPECT_EQ(TBigPoly<257>::kSingleWords, 10u);
  EXPECT_EQ(TBigPoly<571>::kPolyWords, 21u);
}

TEST(NumberTypes, StartZeroed) {
  // Construct over dirty memory: value initialisation must clear every word.
  alignas(16) unsigned char raw[sizeof(TBigReg<2048>)];
  std::fill(std::begin(raw), std::end(raw), 0xCC);
  // The buffer was just filled with 0xCC, so zeros found afterwards can only come from the
  // construction itself.
  auto* r = new (raw) TBigReg<2048>;
  for (uint32_t w : r->words) ASSERT_EQ(w, 0u);
  // Placement new has no matching delete, so the destructor is called by hand; raw itself is
  // automatic storage.
  r->~TBigReg<2048>();
  TBigPoly<571> p;
  EXPECT_TRUE(IsZero(p.Storage()));
}

// Every bit of every word counts: one set bit anywhere (the top word
// included) makes a value non-zero, unequal to zero and, except bit 0 alone,
// not one; ScalarBit reads exactly that bit.
TEST(NumberTypes, WordPredicatesSeeEveryBit) {
  constexpr size_t W = 9;
  const uint32_t zero[W] = {};
  uint32_t one[W] = {};
  one[0] = 1;
  EXPECT_TRUE(ZeroWords<W>(zero));
  EXPECT_TRUE(IsOne(WordsAt<W>(one)));
  EXPECT_FALSE(IsOne(WordsAt<W>(zero)));
  for (int bit = 0; bit < static_cast<int>(32 * W); ++bit) {
    uint32_t v[W] = {};
    // Walks a single set bit through all 288 positions, word bit / 32 and bit bit % 32.
    v[bit / 32] = 1u << (bit % 32);
    SCOPED_TRACE(bit);
    EXPECT_FALSE(IsZero(WordsAt<W>(static_cast<const uint32_t*>(v))));
    EXPECT_FALSE(EqualWords<W>(v, zero));
    EXPECT_TRUE(EqualWords<W>(v, v));
    EXPECT_EQ(IsOne(WordsAt<W>(static_cast<const uint32_t*>(v))), bit == 0);
    uint32_t w[W] = {};
    std::copy(one, one + W, w);
    // Flips one bit of the value one. Bit 0 turns it into zero, and any other position adds a
    // second set bit, so the result is never one.
    w[bit / 32] ^= 1u << (bit % 32);
    EXPECT_EQ(IsOne(WordsAt<W>(static_cast<const uint32_t*>(w))), false);
    // Reads the set bit, its neighbours and both ends of the array. At the ends, the neighbours -1
    // and 288 fall outside and are skipped.
    for (int other : {0, bit - 1, bit, bit + 1, static_cast<int>(32 * W) - 1}) {
      if (other < 0 || other >= static_cast<int>(32 * W)) continue;
      EXPECT_EQ(ScalarBit(v, other), other == bit ? 1u : 0u);
    }
  }
}

TEST(NumberTypes, TopBitIndex) {
  TBigReg<2048> r;
  // Zero yields -1, so adding 1 to the index gives a bit length of 0.
  EXPECT_EQ(TopBitIndex(r.Single()), -1);
  r[0] = 1;
  EXPECT_EQ(TopBitIndex(r.Single()), 0);
  for (size_t i = 0; i < 64; ++i) r[i] = 0xFFFFFFFFu;
  EXPECT_EQ(TopBitIndex(r.Single()), 2047);
  // Word 64 is the guard word at 2048 bits. Its bit 0 has index 64 * 32 = 2048, so the search must
  // start there and not at the top value word.
  r[64] = 1;
  EXPECT_EQ(TopBitIndex(r.Single()), 2048);
}

}  // namespace
}  // namespace lumvarin
