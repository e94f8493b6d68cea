/*
 * Checks the add, subtract, xor and compare kernels on word arrays against BIGNUM arithmetic
 * modulo 2^(32 * W), which is where a W-word result wraps. CheckAddSub computes the expected
 * values and runs the separate, aliased, in-place and single-word forms against them, restoring
 * the operand from a before each in-place sum or difference. CheckCompare tests the three-way
 * comparison with and without a top index. Fixed cases cover long carry chains, the guard word and
 * an empty comparison range.
 */
#include "crypto/mp/word_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

constexpr uint32_t kSentinel = 0xA5A5A5A5u;

// W words framed by sentinel words, to catch writes outside the width.
template <size_t W>
struct Framed {
  std::vector<uint32_t> buf = std::vector<uint32_t>(W + 4, kSentinel);
  // The span is built from buf on each call, so a copied Framed views its own vector. A stored
  // span would still point into the object it was copied from.
  WordSpan<W> words() { return WordSpan<W>(buf.data() + 2, W); }
  bool FrameIntact() const {
    return buf[0] == kSentinel && buf[1] == kSentinel && buf[W + 2] == kSentinel && buf[W + 3] == kSentinel;
  }
};

template <size_t W>
BnPtr Modulus() {
  // 2^(32 * W) has its only set bit just past the W words, so reducing by it drops the carry out
  // of the top word.
  BnPtr m(BN_new());
  BN_set_bit(m.get(), 32 * W);
  return m;
}

template <size_t W>
void CheckAddSub(std::mt19937_64& rng) {
  BnPtr m = Modulus<W>();
  test::BnCtxPtr ctx = test::NewBnCtx();
  for (int iter = 0; iter < 24; ++iter) {
    Framed<W> a, b, c;
    test::FillRandomWords(rng, a.words());
    test::FillRandomWords(rng, b.words());
    test::FillRandomWords(rng, c.words());  // stale output
    BnPtr ba = ToBn(a.words()), bb = ToBn(b.words());
    BnPtr sum(BN_new()), diff(BN_new());
    BN_mod_add(sum.get(), ba.get(), bb.get(), m.get(), ctx.get());
    // BN_mod_sub returns a value from 0 to m - 1. For a < b that is a - b + 2^(32 * W), the same
    // words a borrow out of the top leaves behind.
    BN_mod_sub(diff.get(), ba.get(), bb.get(), m.get(), ctx.get());
    const auto want_sum = test::BnWords(sum.get(), W);
    const auto want_diff = test::BnWords(diff.get(), W);
    auto same = [](WordSpan<W> s, const std::vector<uint32_t>& v) {
      return std::equal(s.begin(), s.end(), v.begin());
    };

    AddWords(c.words(), a.words(), b.words());
    EXPECT_TRUE(same(c.words(), want_sum)) << "W=" << W;
    SubWords(c.words(), a.words(), b.words());
    EXPECT_TRUE(same(c.words(), want_diff)) << "W=" << W;
    EXPECT_TRUE(c.FrameIntact());

    // Destination aliasing either operand.
    const auto expect_aliased = [&](auto kernel, const std::vector<uint32_t>& want, const char* what) {
      // The output shares its words with the first operand, so each word has to be read before the
      // result is stored over it.
      Framed<W> t = a;
      kernel(t.words(), t.words(), b.words());
      EXPECT_TRUE(same(t.words(), want)) << what << " into a, W=" << W;
      // Copying b over t restores both words and frame before the output is laid over the second
      // operand.
      t = b;
      kernel(t.words(), a.words(), t.words());
      EXPECT_TRUE(same(t.words(), want)) << what << " into b, W=" << W;
    };
    expect_aliased([](auto out, auto x, auto y) { AddWords(out, x, y); }, want_sum, "AddWords");
    expect_aliased([](auto out, auto x, auto y) { SubWords(out, x, y); }, want_diff, "SubWords");

    Framed<W> t = a;
    AddWordsInPlace(t.words(), b.words());
    EXPECT_TRUE(same(t.words(), want_sum));
    t = a;
    SubWordsInPlace(t.words(), b.words());
    EXPECT_TRUE(same(t.words(), want_diff));
    EXPECT_TRUE(t.FrameIntact());

    // b = a: doubling, zero.
    t = a;
    AddWordsInPlace(t.words(), t.words());
    BnPtr dbl(BN_new());
    // Doubling modulo 2^(32 * W) loses the top bit of a, as the kernel's last carry is dropped.
    BN_mod_lshift1(dbl.get(), ba.get(), m.get(), ctx.get());
    EXPECT_TRUE(same(t.words(), test::BnWords(dbl.get(), W)));
    t = a;
    SubWordsInPlace(t.words(), t.words());
    EXPECT_TRUE(IsZero(t.words()));

    // Single-word forms.
    const uint32_t w = static_cast<uint32_t>(rng());
    BnPtr bw(BN_new());
    BN_set_word(bw.get(), w);
    // sum and diff can be reused because want_sum and want_diff already hold their own copies of
    // the earlier words.
    BN_mod_add(sum.get(), ba.get(), bw.get(), m.get(), ctx.get());
    BN_mod_sub(diff.get(), ba.get(), bw.get(), m.get(), ctx.get());
    t = a;
    AddOneWordInPlace(t.words(), w);
    EXPECT_TRUE(same(t.words(), test::BnWords(sum.get(), W)));
    t = a;
    SubOneWordInPlace(t.words(), w);
    EXPECT_TRUE(same(t.words(), test::BnWords(diff.get(), W)));
    EXPECT_TRUE(t.FrameIntact());

    t = a;
    XorWordsInPlace(t.words(), b.words());
    // Xor has no carry between words, so each word is checked directly and needs no BIGNUM.
    for (size_t i = 0; i < W; ++i) ASSERT_EQ(t.words()[i], a.words()[i] ^ b.words()[i]);
    // A value xored with itself is zero, which also covers full aliasing of both arguments.
    XorWordsInPlace(t.words(), t.words());
    EXPECT_TRUE(IsZero(t.words()));
    EXPECT_TRUE(t.FrameIntact());
  }
}

TEST(WordKernels, AddSubXorMatchBignumAtEveryWordCount) {
  std::mt19937_64 rng(101);
  test::ForEachKernelWordCount([&]<size_t W>() { CheckAddSub<W>(rng); });
}

TEST(WordKernels, CarriesAndBorrowsWrapAtTheTopWord) {
  std::vector<uint32_t> ones(9, 0xFFFFFFFFu), one(9, 0), zero(9, 0), out(9, 7);
  one[0] = 1;
  // 2^288 - 1 plus 1: the carry runs through all nine words and is lost at the top, leaving zero.
  AddWords(WordsAt<9>(out.data()), WordsAt<9>(ones.data()), WordsAt<9>(one.data()));
  EXPECT_TRUE(IsZero(WordsAt<9>(out.data())));
  // 0 - 1 borrows through all nine words and wraps to 2^288 - 1.
  SubWords(WordsAt<9>(out.data()), WordsAt<9>(zero.data()), WordsAt<9>(one.data()));
  EXPECT_EQ(out, ones);

  std::vector<uint32_t> a = {2, 1, 0, 0, 0, 0};
  // 2^32 + 2 - 5 = 2^32 - 3, so word 0 becomes 0xFFFFFFFD and the borrow uses up word 1.
  SubOneWordInPlace(WordsAt<6>(a.data()), 5);
  EXPECT_EQ(a, (std::vector<uint32_t>{0xFFFFFFFDu, 0, 0, 0, 0, 0}));
  a = {0xFFFFFFFEu, 0, 0, 0, 0, 0};
  // 2^32 - 2 + 5 = 2^32 + 3, so one carry moves into word 1.
  AddOneWordInPlace(WordsAt<6>(a.data()), 5);
  EXPECT_EQ(a, (std::vector<uint32_t>{3, 1, 0, 0, 0, 0}));
  a = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  // The carry has to ripple through five full words before it settles in the sixth.
  AddOneWordInPlace(WordsAt<6>(a.data()), 1);
  EXPECT_EQ(a, (std::vector<uint32_t>{0, 0, 0, 0, 0, 1}));

  // Two values below 2^N: the guard word takes the carry.
  TBigReg<256> x, y, s;
  for (size_t i = 0; i < 8; ++i) x[i] = y[i] = 0xFFFFFFFFu;
  AddWords(s.Single(), x.Single(), y.Single());
  // 2 * (2^256 - 1) = 2^257 - 2. The guard word takes bit 256, and only bit 0 of the value words
  // is clear.
  EXPECT_EQ(s[8], 1u);
  EXPECT_EQ(s[0], 0xFFFFFFFEu);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(s[i], 0xFFFFFFFFu);
}

template <size_t W>
void CheckCompare(std::mt19937_64& rng) {
  for (int iter = 0; iter < 24; ++iter) {
    std::vector<uint32_t> a(W), b(W);
    test::FillRandomWords(rng, a);
    b = a;
    switch (iter % 4) {
      case 0: break;                                        // equal
      case 1: b[rng() % W] ^= 1u << (rng() % 32); break;    // one bit apart
      case 2: test::FillRandomWords(rng, b); break;
      case 3: b[W - 1] ^= 0x80000000u; break;               // guard word decides
    }
    // BN_cmp returns exactly -1, 0 or 1, so the kernel is held to these values and not merely to
    // the sign.
    const int want = BN_cmp(ToBn(a).get(), ToBn(b).get());
    ASSERT_EQ(CompareWords(WordsAt<W>(a.data()), WordsAt<W>(b.data())), want) << "W=" << W;
    // With a top index: only words top ... 0 count.
    const int top = static_cast<int>(rng() % W);
    // The reference is cut to top + 1 words. When top is W - 1, this is the same as the full
    // comparison.
    std::vector<uint32_t> la(a.begin(), a.begin() + top + 1), lb(b.begin(), b.begin() + top + 1);
    ASSERT_EQ(CompareWords(WordsAt<W>(a.data()), WordsAt<W>(b.data()), top),
              BN_cmp(ToBn(la).get(), ToBn(lb).get()));
  }
}

TEST(WordKernels, CompareMatchesBignumAtEveryWordCount) {
  std::mt19937_64 rng(102);
  test::ForEachKernelWordCount([&]<size_t W>() { CheckCompare<W>(rng); });
}

TEST(WordKernels, CompareEdgeCases) {
  const std::vector<uint32_t> a = {5, 1, 0, 0, 0, 0, 0};
  const std::vector<uint32_t> b = {4, 2, 0, 0, 0, 0, 0};
  // Word 1 decides, 1 against 2, although word 0 points the other way with 5 against 4.
  EXPECT_EQ(CompareWords(WordsAt<7>(a.data()), WordsAt<7>(b.data())), -1);
  EXPECT_EQ(CompareWords(WordsAt<7>(b.data()), WordsAt<7>(a.data())), 1);
  EXPECT_EQ(CompareWords(WordsAt<7>(a.data()), WordsAt<7>(a.data())), 0);
  // With top = 0 only word 0 counts, and 5 > 4 reverses the result above.
  EXPECT_EQ(CompareWords(WordsAt<7>(a.data()), WordsAt<7>(b.data()), 0), 1);
  // A top index of -1 leaves no words to compare, which counts as equal.
  EXPECT_EQ(CompareWords(WordsAt<7>(a.data()), WordsAt<7>(b.data()), -1), 0);
}

}  // namespace
}  // namespace lumvarin
