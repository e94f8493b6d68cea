/*
 * Checks the multiword shifts and TruncateAboveBit against BIGNUM shifts and masks. CheckShifts
 * runs each shift kernel first into a separate stale buffer and then in place, with sentinel words
 * behind the width. CheckTruncate compares truncation for the three number types at bounds around
 * word edges and around the type's own size. The fixed cases use all-ones or single-bit inputs,
 * where the expected words can be read off directly.
 */
#include "crypto/mp/shift.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

using test::BnPtr;
using test::ToBn;

template <size_t W>
std::vector<uint32_t> Expected(const std::vector<uint32_t>& in, uint32_t k, bool left) {
  BnPtr v = ToBn(in), r(BN_new());
  if (left) {
    BN_lshift(r.get(), v.get(), static_cast<int>(k));
    // A BIGNUM grows on a left shift while the kernel drops bits past its W words, so the
    // reference is cut to 32 * W bits. A value already shorter than that stays unchanged.
    BN_mask_bits(r.get(), 32 * W);
  } else {
    BN_rshift(r.get(), v.get(), static_cast<int>(k));
  }
  return test::BnWords(r.get(), W);
}

template <size_t W>
void CheckShifts(std::mt19937_64& rng) {
  // The counts sit on and beside word boundaries, where the shift within a word is 0 or 31, and
  // end at the full width, where nothing of the input remains.
  std::vector<uint32_t> counts = {0, 1, 31, 32, 33, 64, 32 * W - 33, 32 * W - 32, 32 * W - 1, 32 * W};
  // The + 1 lets the full width 32 * W come up among the random counts too.
  for (int i = 0; i < 6; ++i) counts.push_back(static_cast<uint32_t>(rng() % (32 * W + 1)));
  for (uint32_t k : counts) {
    std::vector<uint32_t> in(W + 2, 0x5A5A5A5Au);  // two sentinel words beyond the width
    test::FillRandomWords(rng, std::span(in).first(W));
    // A nonzero top word makes lost or misplaced high bits visible in the result.
    in[W - 1] |= 0x80000000u;  // nonzero top word
    // The reference is built from the W value words alone, without the sentinels.
    const std::vector<uint32_t> head(in.begin(), in.begin() + W);
    const auto want_l = Expected<W>(head, k, true);
    const auto want_r = Expected<W>(head, k, false);

    auto check = [&](const char* what, auto kernel, const std::vector<uint32_t>& want) {
      std::vector<uint32_t> out(W + 2, 0x5A5A5A5Au);
      test::FillRandomWords(rng, std::span(out).first(W));  // stale output
      kernel(WordsAt<W>(out.data()), k, WordsAt<W>(std::as_const(in).data()));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << what << " W=" << W << " k=" << k;
      EXPECT_EQ(out[W], 0x5A5A5A5Au);
      // In place, a kernel working in the wrong direction would overwrite source words before
      // reading them. With k = 33, for example, a left shift has to start at the top word.
      std::vector<uint32_t> same = in;
      kernel(WordsAt<W>(same.data()), k, WordsAt<W>(std::as_const(same).data()));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), same.begin())) << what << " in place W=" << W
                                                                      << " k=" << k;
      EXPECT_EQ(same[W], 0x5A5A5A5Au);
    };
    check("left", [](auto o, uint32_t kk, auto i) { ShiftLeftBits<W>(o, kk, i); }, want_l);
    check("right", [](auto o, uint32_t kk, auto i) { ShiftRightBits<W>(o, kk, i); }, want_r);
    // This kernel does not write its output at k = 0, so a stale buffer could not match there.
    // BoundaryCounts covers that count.
    if (k != 0) check("right-poly", [](auto o, uint32_t kk, auto i) { ShiftRightBitsPoly<W>(o, kk, i); }, want_r);
    // The one-bit kernels take no count, so the expected values fit them only when k is 1.
    if (k == 1) {
      check("left-one", [](auto o, uint32_t, auto i) { ShiftLeftOne<W>(o, i); }, want_l);
      check("right-one", [](auto o, uint32_t, auto i) { ShiftRightOne<W>(o, i); }, want_r);
    }
  }
}

TEST(Shifts, MatchBignumForEveryWordCountAndCount) {
  std::mt19937_64 rng(201);
  test::ForEachKernelWordCount([&]<size_t W>() { CheckShifts<W>(rng); });
}

TEST(Shifts, BoundaryCounts) {
  std::vector<uint32_t> a(7, 0xFFFFFFFFu), out(7, 0);
  ShiftLeftBits<7>(WordsAt<7>(out.data()), 32 * 7 - 1, WordsAt<7>(std::as_const(a).data()));
  // A left shift by 223 moves bit 0 to bit 223, the top bit of word 6, and pushes the others out.
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0x80000000u}));
  ShiftRightBits<7>(WordsAt<7>(out.data()), 32 * 7 - 1, WordsAt<7>(std::as_const(a).data()));
  // The reverse case: only bit 223 survives, and it lands in bit 0. out still holds the previous
  // result, so the upper words must be cleared.
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 0, 0, 0, 0, 0}));
  // The binary-field variant leaves its output alone at k = 0.
  std::vector<uint32_t> keep(7, 9);
  ShiftRightBitsPoly<7>(WordsAt<7>(keep.data()), 0, WordsAt<7>(std::as_const(a).data()));
  EXPECT_EQ(keep, std::vector<uint32_t>(7, 9));
}

TEST(Shifts, WideLeftShiftCoversTheDoubleWidth) {
  TBigReg<512> in, out;
  in[0] = 1;
  ShiftLeftBitsWide(out, 1023, in);
  // Bit 1023 is bit 31 of word 31, well past the 17 words of the single width.
  EXPECT_EQ(out[31], 0x80000000u);
  EXPECT_EQ(TopBitIndex(out.Double()), 1023);
}

template <class T, unsigned Bound>
void CheckTruncate(std::mt19937_64& rng) {
  constexpr size_t W = T::kSingleWords;
  // Bound + 1 and 0xFFFFFFFF lie past the type's size and must leave the value alone.
  std::vector<uint32_t> ts = {0, 1, 31, 32, 33, Bound - 1, Bound, Bound + 1, 0xFFFFFFFFu,
                              static_cast<uint32_t>(rng() % Bound)};
  for (uint32_t t : ts) {
    T v;
    // Fills the whole storage, so the check of the words above the single width has data that
    // could be damaged.
    test::FillRandomWords(rng, v.Storage());
    const T before = v;
    TruncateAboveBit(v, t);
    std::vector<uint32_t> head(before.words, before.words + W);
    BnPtr b = ToBn(head);
    // Bit t itself is kept, which makes t + 1 bits: t = 0 leaves one bit and t = 31 leaves exactly
    // one word. For t above Bound the reference stays unmasked.
    if (t <= Bound) BN_mask_bits(b.get(), static_cast<int>(t) + 1);
    const auto want = test::BnWords(b.get(), W);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), v.words)) << Bound << " t=" << t;
    // Nothing above the single width changes.
    EXPECT_TRUE(std::equal(v.words + W, v.words + T::kStorageWords, before.words + W));
  }
}

TEST(Truncation, MatchesMaskBitsForEveryType) {
  std::mt19937_64 rng(202);
  test::ForEachSize<kIntegerSizes>([&]<unsigned N>() { CheckTruncate<TBigReg<N>, N>(rng); });
  test::ForEachSize<kCurveSizes>([&]<unsigned N>() { CheckTruncate<TBigNum<N>, N>(rng); });
  test::ForEachSize<kPolyDegrees>([&]<unsigned M>() { CheckTruncate<TBigPoly<M>, M>(rng); });
}

// Words first ... first + count - 1 of T set to `words` all-one words, after
// TruncateAboveBit(bound).
template <class T>
std::vector<uint32_t> TruncatedOnes(size_t words, uint32_t bound, size_t first, size_t count) {
  T v;
  // words also counts the guard word in the calls below, so the value starts with bits set above
  // N.
  for (size_t i = 0; i < words; ++i) v[i] = 0xFFFFFFFFu;
  TruncateAboveBit(v, bound);
  return std::vector<uint32_t>(v.words + first, v.words + first + count);
}

TEST(Truncation, BoundKeepsTheSpareWordBit) {
  using Words = std::vector<uint32_t>;
  // 2049 is above the size of 2048, so nothing is cut and the guard word stays full.
  EXPECT_EQ(TruncatedOnes<TBigReg<2048>>(65, 2049, 64, 1), Words{0xFFFFFFFFu});
  // At 2048, bit 2048 is the last one kept, and that is bit 0 of word 64.
  EXPECT_EQ(TruncatedOnes<TBigReg<2048>>(65, 2048, 64, 1), Words{1u});
  // 284 is above 283, so again nothing is cut.
  EXPECT_EQ(TruncatedOnes<TBigNum<283>>(10, 284, 9, 1), Words{0xFFFFFFFFu});
  // bits 256 ... 283 stay, nothing above them
  EXPECT_EQ(TruncatedOnes<TBigNum<283>>(10, 283, 7, 3), (Words{0xFFFFFFFFu, 0x0FFFFFFFu, 0u}));
}

}  // namespace
}  // namespace lumvarin
