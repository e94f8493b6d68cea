// Point values and their octet strings, on binary and prime sizes whose
// lengths fall differently (floor(m/4) and ceil(m/4) against 2L).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/ec/ec_point.h"
#include "tests/support/for_each_size.h"

namespace lumvarin::test {
namespace {

template <class Point>
std::vector<uint8_t> Pattern(size_t len, uint8_t first = 0x11) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(first + 7 * i);
  return v;
}

template <class Point>
std::vector<uint8_t> Bytes(const decltype(Point::x)& c, size_t len) {
  std::vector<uint8_t> v(len);
  std::memcpy(v.data(), c.words, len);
  return v;
}

template <class Point>
bool ZeroFrom(const decltype(Point::x)& c, size_t byte) {
  const auto* p = reinterpret_cast<const uint8_t*>(c.words);
  for (size_t i = byte; i < sizeof(c.words); ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

template <class Point>
void CheckDecodeForms() {
  using Sizes = typename Point::Sizes;
  constexpr uint32_t L = Sizes::L;
  SCOPED_TRACE(Point::kBits);

  // Prefix 0x02/0x03: up to L + 1 bytes; one more is refused, point unchanged.
  for (uint8_t prefix : {uint8_t{2}, uint8_t{3}}) {
    auto s = Pattern<Point>(L + 1);
    s[0] = prefix;
    Point p;
    ASSERT_EQ(kOk, p.Decode(s.data(), L + 1, kECPointWithPrefix));
    EXPECT_EQ(p.GetFormat(), prefix);
    EXPECT_EQ(Bytes<Point>(p.x, L), std::vector<uint8_t>(s.begin() + 1, s.end()));
    EXPECT_TRUE(ZeroFrom<Point>(p.x, L));
    EXPECT_TRUE(ZeroFrom<Point>(p.y, 0));
    const Point before = p;
    auto longer = Pattern<Point>(L + 2);
    longer[0] = prefix;
    EXPECT_EQ(kOutOfRange, p.Decode(longer.data(), L + 2, kECPointWithPrefix));
    EXPECT_EQ(0, std::memcmp(&p.x, &before.x, sizeof(p.x)));
    EXPECT_EQ(p.GetFormat(), prefix);
    // The prefix alone gives x = 0.
    ASSERT_EQ(kOk, p.Decode(s.data(), 1, kECPointWithPrefix));
    EXPECT_TRUE(ZeroFrom<Point>(p.x, 0));
  }

  // 0x04 X Y: exactly 2L + 1 bytes.
  auto full = Pattern<Point>(2 * L + 1);
  full[0] = 4;
  Point p;
  p.SetFormat(kECPointSingleValue);
  ASSERT_EQ(kOk, p.Decode(full.data(), 2 * L + 1, kECPointWithPrefix));
  EXPECT_EQ(p.GetFormat(), kECPointFull);
  EXPECT_EQ(Bytes<Point>(p.x, L), std::vector<uint8_t>(full.begin() + 1, full.begin() + 1 + L));
  EXPECT_EQ(Bytes<Point>(p.y, L), std::vector<uint8_t>(full.begin() + 1 + L, full.end()));
  EXPECT_EQ(kOutOfRange, p.Decode(full.data(), 2 * L, kECPointWithPrefix));
  auto longer = full;
  longer.push_back(0);
  EXPECT_EQ(kOutOfRange, p.Decode(longer.data(), 2 * L + 2, kECPointWithPrefix));
  EXPECT_EQ(kOutOfRange, p.Decode(full.data(), 0, kECPointWithPrefix));
  EXPECT_EQ(kNullPointer, p.Decode(nullptr, 5, kECPointWithPrefix));

  // Without the flag the same string is two halves of L bytes, 0x04 included.
  ASSERT_EQ(kOk, p.Decode(full.data(), 2 * L + 1, 0));
  EXPECT_EQ(p.GetFormat(), kECPointFull);
  EXPECT_EQ(Bytes<Point>(p.x, L), std::vector<uint8_t>(full.begin(), full.begin() + L));
  EXPECT_EQ(Bytes<Point>(p.y, L), std::vector<uint8_t>(full.begin() + L, full.begin() + 2 * L));

  // Other first bytes under the flag are bare strings, first byte included.
  for (uint8_t first : {uint8_t{0}, uint8_t{1}, uint8_t{5}}) {
    auto s = Pattern<Point>(L);
    s[0] = first;
    ASSERT_EQ(kOk, p.Decode(s.data(), L, kECPointWithPrefix));
    EXPECT_EQ(p.GetFormat(), kECPointSingleValue);
    EXPECT_EQ(Bytes<Point>(p.x, L), s);
  }

  // The bare split: floor(m/4) - 1 bytes is one value, floor(m/4) two halves;
  // halves of ceil(m/4) bytes are the longest accepted.
  constexpr uint32_t split = Sizes::kBareSplit, most = Sizes::kImportMax;
  auto bare = Pattern<Point>(2 * most + 2);
  ASSERT_EQ(kOk, p.Decode(bare.data(), split - 1, 0));
  EXPECT_EQ(p.GetFormat(), kECPointSingleValue);
  EXPECT_EQ(Bytes<Point>(p.x, split - 1), std::vector<uint8_t>(bare.begin(), bare.begin() + split - 1));
  EXPECT_TRUE(ZeroFrom<Point>(p.y, 0));
  ASSERT_EQ(kOk, p.Decode(bare.data(), split, 0));
  EXPECT_EQ(p.GetFormat(), kECPointFull);
  EXPECT_EQ(Bytes<Point>(p.y, split / 2),
            std::vector<uint8_t>(bare.begin() + split / 2, bare.begin() + 2 * (split / 2)));
  ASSERT_EQ(kOk, p.Decode(bare.data(), 2 * most + 1, 0));
  EXPECT_EQ(p.GetFormat(), kECPointFull);
  EXPECT_EQ(Bytes<Point>(p.y, most), std::vector<uint8_t>(bare.begin() + most, bare.begin() + 2 * most));
  EXPECT_EQ(kOutOfRange, p.Decode(bare.data(), 2 * most + 2, 0));
}

template <class Point>
void CheckImportEncodeExport() {
  using Sizes = typename Point::Sizes;
  constexpr uint32_t L = Sizes::L;
  SCOPED_TRACE(Point::kBits);
  const auto x = Pattern<Point>(L, 0x21), y = Pattern<Point>(L, 0x43);

  Point p;
  EXPECT_EQ(p.GetFormat(), kECPointFull);  // a new point is full
  ASSERT_EQ(kOk, p.ImportXY(x.data(), L, y.data(), L));
  EXPECT_EQ(p.GetFormat(), kECPointFull);

  // Encode: the bare size fits 2L, the prefixed one needs 2L + 1.
  std::vector<uint8_t> out(2 * L + 1);
  uint32_t len = 2 * L;
  ASSERT_EQ(kOk, p.Encode(out.data(), &len, 0));
  EXPECT_EQ(len, 2 * L);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + L), x);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + L, out.begin() + 2 * L), y);
  len = 2 * L;
  EXPECT_EQ(kOutOfRange, p.Encode(out.data(), &len, kECPointWithPrefix));
  EXPECT_EQ(len, 2 * L + 1);
  len = 2 * L + 1;
  EXPECT_EQ(kNullPointer, p.Encode(nullptr, &len, kECPointWithPrefix));
  EXPECT_EQ(len, 2 * L + 1);
  ASSERT_EQ(kOk, p.Encode(out.data(), &len, kECPointWithPrefix));
  EXPECT_EQ(out[0], 4);
  Point back;
  ASSERT_EQ(kOk, back.Decode(out.data(), len, kECPointWithPrefix));
  EXPECT_EQ(Bytes<Point>(back.x, L), x);
  EXPECT_EQ(Bytes<Point>(back.y, L), y);

  // ExportXY: short y capacity writes nothing and reports L for both.
  std::vector<uint8_t> ox(L, 0xEE), oy(L, 0xEE);
  uint32_t lx = L + 5, ly = L - 1;
  EXPECT_EQ(kOutOfRange, p.ExportXY(ox.data(), &lx, oy.data(), &ly));
  EXPECT_EQ(lx, L);
  EXPECT_EQ(ly, L);
  EXPECT_EQ(ox, std::vector<uint8_t>(L, 0xEE));
  lx = ly = L;
  EXPECT_EQ(kNullPointer, p.ExportXY(ox.data(), &lx, nullptr, &ly));
  EXPECT_EQ(ox, x);  // X stays written
  ox.assign(L, 0);
  ASSERT_EQ(kOk, p.ExportXY(ox.data(), &lx, oy.data(), &ly));
  EXPECT_EQ(ox, x);
  EXPECT_EQ(oy, y);

  // ImportXY without y: one value, y cleared, the y pointer ignored.
  ASSERT_EQ(kOk, p.ImportXY(x.data(), L, reinterpret_cast<const uint8_t*>(1), 0));
  EXPECT_EQ(p.GetFormat(), kECPointSingleValue);
  EXPECT_TRUE(ZeroFrom<Point>(p.y, 0));
  ASSERT_EQ(kOk, p.ImportXY(x.data(), 0, nullptr, 0));
  EXPECT_TRUE(ZeroFrom<Point>(p.x, 0));
  EXPECT_EQ(kNullPointer, p.ImportXY(x.data(), L, nullptr, 1));
  EXPECT_EQ(kNullPointer, p.ImportXY(nullptr, L, nullptr, 0));
  EXPECT_EQ(p.GetFormat(), kECPointSingleValue);
  // Lengths above ceil(m/4) are refused with the coordinates unchanged.
  ASSERT_EQ(kOk, p.ImportXY(x.data(), L, y.data(), L));
  const auto big = Pattern<Point>(Sizes::kImportMax + 1);
  EXPECT_EQ(kOutOfRange, p.ImportXY(big.data(), Sizes::kImportMax + 1, y.data(), L));
  EXPECT_EQ(kOutOfRange, p.ImportXY(x.data(), L, big.data(), Sizes::kImportMax + 1));
  EXPECT_EQ(Bytes<Point>(p.x, L), x);
  EXPECT_EQ(kOk, p.ImportXY(big.data(), Sizes::kImportMax, big.data(), Sizes::kImportMax));

  // Reset keeps the format; bits beyond the tested words do not count.
  p.SetFormat(kECPointPrefixOdd);
  EXPECT_FALSE(p.IsInfinity());
  p.Reset();
  EXPECT_TRUE(p.IsInfinity());
  EXPECT_EQ(p.GetFormat(), kECPointPrefixOdd);
  p.x.words[Sizes::kTested] = 1;
  EXPECT_TRUE(p.IsInfinity());
  p.SetFormatFull();
  EXPECT_EQ(p.GetFormat(), kECPointFull);

  // Projective reset is (1, 1, 0).
  TPrjECPoint<Point::kBits, typename Point::Number> q;
  q.Reset();
  EXPECT_TRUE(q.IsInfinity());
  EXPECT_EQ(q.X.words[0], 1u);
  EXPECT_EQ(q.Y.words[0], 1u);

  // Copies: the copied words and the format byte; the destination's other
  // words are cleared for polynomials.
  Point src, dst;
  ASSERT_EQ(kOk, src.ImportXY(x.data(), L, y.data(), L));
  src.SetFormat(kECPointPrefixEven);
  std::memset(dst.x.words, 0xFF, sizeof(dst.x.words));
  CopyAffinePoint(dst, src);
  EXPECT_EQ(dst.GetFormat(), kECPointPrefixEven);
  EXPECT_EQ(Bytes<Point>(dst.x, L), x);
  EXPECT_EQ(dst.x.words[Sizes::kCopied] == 0, Sizes::kClearRestOnCopy);
  AffineToProjective(q, src);
  EXPECT_FALSE(q.IsInfinity());
  EXPECT_EQ(q.Z.words[0], 1u);
}

TEST(ECPointTest, DecodeFormsAndLengths) {
  ForEachValue<163, 257, 367, 431, 571>([]<size_t m>() { CheckDecodeForms<TF2mAffinePoint<m>>(); });
  ForEachValue<160, 256, 521>([]<size_t N>() { CheckDecodeForms<TFpAffinePoint<N>>(); });
}

TEST(ECPointTest, ImportEncodeExportResetCopy) {
  ForEachValue<163, 257, 367, 431, 571>([]<size_t m>() { CheckImportEncodeExport<TF2mAffinePoint<m>>(); });
  ForEachValue<160, 256, 521>([]<size_t N>() { CheckImportEncodeExport<TFpAffinePoint<N>>(); });
}

}  // namespace
}  // namespace lumvarin::test
