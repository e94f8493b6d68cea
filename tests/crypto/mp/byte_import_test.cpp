/*
 * Checks LoadLittleEndian, which turns little-endian bytes into 32-bit words, against OpenSSL's
 * BN_lebin2bn, and ReverseBytes against small fixed arrays. CheckImport does the shared work for
 * one byte bound and one word count, and the first two tests run it for each modulus and curve
 * size. It covers accepted lengths as well as refused calls.
 */
#include "crypto/mp/byte_import.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/bn_bridge.h"
#include "tests/support/for_each_size.h"

namespace lumvarin {
namespace {

template <size_t Bound, size_t W>
void CheckImport(std::mt19937_64& rng) {
  for (uint32_t len : {uint32_t{0}, uint32_t{1}, uint32_t{Bound / 2 + 1}, uint32_t{Bound}}) {
    std::vector<uint8_t> src(len + 1);  // never empty: len 0 needs a non-null source
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint32_t> dst(W + 1, 0xDEADBEEFu);  // one word past the fill
    ASSERT_EQ(LoadLittleEndian<Bound>(WordsAt<W>(dst.data()), src.data(), len), kOk);
    test::BnPtr want(BN_lebin2bn(src.data(), static_cast<int>(len), nullptr));
    const auto words = test::BnWords(want.get(), W);
    // The expected value is taken at the full W words, so a short input must also clear the words
    // above it, which start out as 0xDEADBEEF.
    EXPECT_TRUE(std::equal(words.begin(), words.end(), dst.begin())) << "bound " << Bound << " len " << len;
    EXPECT_EQ(dst[W], 0xDEADBEEFu);
  }
  // Refusals leave the destination as it was.
  std::vector<uint8_t> big(Bound + 1, 0x11);
  std::vector<uint32_t> dst(W, 0xDEADBEEFu);
  EXPECT_EQ(LoadLittleEndian<Bound>(WordsAt<W>(dst.data()), big.data(), Bound + 1), kOutOfRange);
  EXPECT_EQ(LoadLittleEndian<Bound>(WordsAt<W>(dst.data()), big.data(), 0xFFFFFFFFu), kOutOfRange);
  EXPECT_EQ(LoadLittleEndian<Bound>(WordsAt<W>(dst.data()), nullptr, 0), kNullPointer);
  // Here both the pointer and the length are bad, and the null check has to win over the range
  // check.
  EXPECT_EQ(LoadLittleEndian<Bound>(WordsAt<W>(dst.data()), nullptr, 0xFFFFFFFFu), kNullPointer);
  EXPECT_EQ(dst, std::vector<uint32_t>(W, 0xDEADBEEFu));
}

TEST(ByteImport, IntegerRegistersMatchLebin2bn) {
  std::mt19937_64 rng(301);
  test::ForEachSize<kModulusSizes>([&]<unsigned N>() {
    CheckImport<TBigReg<N>::kImportBoundBytes, TBigReg<N>::kDoubleWords>(rng);
  });
}

TEST(ByteImport, CurveNumbersFillLanesOrWholeStorage) {
  std::mt19937_64 rng(302);
  test::ForEachSize<kCurveSizes>([&]<unsigned N>() {
    using T = TBigNum<N>;
    CheckImport<T::kImportBoundBytes, 2 * T::kLaneWords>(rng);
    CheckImport<T::kImportBoundBytes, T::kStorageWords>(rng);
  });
}

TEST(ByteImport, TypeLevelLoadFillsTheDoubleWidth) {
  TBigReg<2048> r;
  std::fill(std::begin(r.words), std::end(r.words), 0xFFFFFFFFu);
  // 512 bytes are 128 words, twice the 2048 bits of the register, so the data ends with word 127.
  std::vector<uint8_t> src(512, 0xAB);
  ASSERT_EQ(LoadLittleEndian(r, src.data(), 512), kOk);
  EXPECT_EQ(r[127], 0xABABABABu);
  EXPECT_EQ(r[128], 0u);  // guard word of the double width
  EXPECT_EQ(r[129], 0xFFFFFFFFu);  // beyond the fill: untouched
  EXPECT_EQ(LoadLittleEndian(r, src.data(), 513), kOutOfRange);
}

TEST(ByteImport, ReverseBytes) {
  const uint8_t src[] = {1, 2, 3};
  uint8_t dst[4] = {9, 9, 9, 9};
  ReverseBytes(dst, src, 3);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t>{3, 2, 1, 9}));
  ReverseBytes(dst, src, 1);
  EXPECT_EQ(dst[0], 1);
  ReverseBytes(dst, src, 0);
  // Still the 2 from the three-byte reversal: the later calls with lengths 1 and 0 must not reach
  // this byte.
  EXPECT_EQ(dst[1], 2);
}

}  // namespace
}  // namespace lumvarin
