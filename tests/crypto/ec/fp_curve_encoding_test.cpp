// Prime-curve compression, decompression, membership tests, x modulo the
// order and random points on the twelve standard curves; OpenSSL decides
// which x have a point.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/ec/fp_curve.h"
#include "tests/crypto/ec/fp_curve_fixture.h"

namespace lumvarin::test {
namespace {

// Runs each test body on the twelve prime curves and checks compression, decompression, curve
// membership, x modulo the order and random points. ForEveryCurve loads the rows, builds a
// TFpCurveSetup of the row's size and hands it to the body, which deduces N from it and works on
// the serial curve class. A fatal assertion inside a body leaves just that body, so the loop goes
// on with the next curve. The row count is asserted first, so an incomplete table cannot pass
// unnoticed.
template <class Body>
void ForEveryCurve(Body&& body) {
  const std::vector<PrimeCurveRow> rows = PrimeCurveRows();
  ASSERT_EQ(rows.size(), 12u);
  for (const PrimeCurveRow& row : rows) {
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, [&]<unsigned N>(const PrimeCurveRow& r) {
      TFpCurveSetup<N> s(r);
      ASSERT_TRUE(s.serial && s.field && s.order);
      body(s);
    });
  }
}

TEST(FpCurveEncodingTest, DecompressingGxGivesGyOrItsNegative) {
  ForEveryCurve([]<unsigned N>(TFpCurveSetup<N>& s) {
    const auto& curve = *s.serial;
    TBigNum<N> neg_gy;
    s.field->Neg(s.g.y, neg_gy);
    for (uint8_t prefix : {kECPointPrefixEven, kECPointPrefixOdd}) {
      TFpAffinePoint<N> p;
      p.SetFormat(prefix);
      ASSERT_EQ(kOk, curve.Decompress(s.g.x, p, prefix));
      EXPECT_EQ(p.GetFormat(), kECPointFull);
      EXPECT_TRUE(SameNumber<N>(p.x, s.g.x));
      EXPECT_EQ(p.y.words[0] & 1u, prefix & 1u);
      // p is odd, so y and p - y have opposite parity and the prefix's low bit picks exactly one
      // of them. With p = 23 and y = 5, an odd prefix selects 5 and an even one selects 18.
      const bool gy_parity = (s.g.y.words[0] & 1u) == (prefix & 1u);
      EXPECT_TRUE(SameNumber<N>(p.y, gy_parity ? s.g.y : neg_gy));
    }
  });
}

TEST(FpCurveEncodingTest, CompressionIsUndoneInBothModesAndInPlace) {
  std::mt19937_64 rng(0x11103);
  ForEveryCurve([&]<unsigned N>(TFpCurveSetup<N>& s) {
    const auto& curve = *s.serial;
    for (int iter = 0; iter < 8; ++iter) {
      TFpAffinePoint<N> q;
      curve.Mul(s.g, RandomScalar<N>(rng), q);
      TBigNum<N> v;
      // Single value: 2x + (y mod 2).
      ASSERT_EQ(0, curve.Compress(q, v, kCompressSingleValue));
      // For x = 5 and an odd y the value is 2 * 5 + 1 = 11: its low bit gives the parity, and
      // shifting right by one gives back 5.
      EXPECT_EQ(v.words[0] & 1u, q.y.words[0] & 1u);
      TBigNum<N> half;
      ShiftRightOne(half.Single(), AsConst<TBigNum<N>::kSingleWords>(v.Single()));
      EXPECT_TRUE(SameNumber<N>(half, q.x));
      TFpAffinePoint<N> back;
      back.SetFormat(kECPointSingleValue);
      ASSERT_EQ(kOk, curve.Decompress(v, back, kCompressSingleValue));
      EXPECT_TRUE(SamePoint<N>(back, q));
      EXPECT_EQ(back.GetFormat(), kECPointFull);
      // In place: the value sits in the point's own x.
      TFpAffinePoint<N> inplace;
      // Input and output overlap here, so Decompress must take what it needs from x before
      // overwriting it. The whole word array is copied because 2x + 1 can be one bit longer than
      // x.
      inplace.Reset();
      std::memcpy(inplace.x.words, v.words, sizeof(v.words));
      ASSERT_EQ(kOk, curve.Decompress(inplace.x, inplace, kCompressSingleValue));
      EXPECT_TRUE(SamePoint<N>(inplace, q));

      // Prefix form, for every non-zero mode byte alike.
      for (uint8_t mode : {uint8_t{1}, uint8_t{2}, uint8_t{0x80}}) {
        // The return value carries the parity in this form, 2 for an even y and 3 for an odd one,
        // while v holds x unchanged.
        const int prefix = curve.Compress(q, v, mode);
        EXPECT_EQ(prefix, 2 + static_cast<int>(q.y.words[0] & 1u));
        EXPECT_TRUE(SameNumber<N>(v, q.x));
      }
      const int prefix = curve.Compress(q, v, kCompressPrefixed);
      ASSERT_EQ(kOk, curve.Decompress(v, back, static_cast<uint8_t>(prefix)));
      EXPECT_TRUE(SamePoint<N>(back, q));
      inplace = q;
      // Clearing y makes sure the comparison below passes only if Decompress recomputes it; the y
      // copied from q would otherwise hide a missing write.
      inplace.y.Clear();
      ASSERT_EQ(kOk, curve.Decompress(inplace.x, inplace, static_cast<uint8_t>(prefix)));
      EXPECT_TRUE(SamePoint<N>(inplace, q));
    }
    // Infinity compresses to zero in both modes.
    TFpAffinePoint<N> inf;
    inf.Reset();
    TBigNum<N> v;
    // The filler proves that Compress writes the zero itself. It is laid down again before the
    // second call because the first one has already cleared v.
    std::memset(v.words, 0xa5, sizeof(v.words));
    EXPECT_EQ(0, curve.Compress(inf, v, kCompressSingleValue));
    EXPECT_TRUE(IsZero(v.Single()));
    std::memset(v.words, 0xa5, sizeof(v.words));
    EXPECT_EQ(0, curve.Compress(inf, v, kCompressPrefixed));
    EXPECT_TRUE(IsZero(v.Single()));
  });
}

// Small x values, checked against OpenSSL's compressed-point import: an x
// without a point gives kNotOnCurve and leaves the format byte, one with a
// point gives it with the requested parity.
TEST(FpCurveEncodingTest, DecompressionWithoutARootFails) {
  ForEveryCurve([]<unsigned N>(TFpCurveSetup<N>& s) {
    const auto& curve = *s.serial;
    EcGroupPtr group = OpenSslPrimeGroup(s.row);
    ASSERT_TRUE(group);
    BnCtxPtr ctx = NewBnCtx();
    int rejected = 0;
    for (uint32_t x = 0; x < 24; ++x) {
      TBigNum<N> value;
      value.words[0] = x;
      BnPtr xb = NewBn();
      BN_set_word(xb.get(), x);
      EcPointPtr q(EC_POINT_new(group.get()));
      // OpenSSL queues an error for an x without a point. The mark lets that expected error be
      // dropped without touching older entries in the queue.
      ERR_set_mark();
      // The y bit of 1 asks for the odd root, matching kECPointPrefixOdd below, so both libraries
      // must arrive at the same one of the two points.
      const bool has_point = EC_POINT_set_compressed_coordinates(group.get(), q.get(), xb.get(), 1, ctx.get()) == 1;
      ERR_pop_to_mark();
      TFpAffinePoint<N> p;
      p.SetFormat(kECPointPrefixOdd);
      const Status st = curve.Decompress(value, p, kECPointPrefixOdd);
      if (!has_point) {
        EXPECT_EQ(kNotOnCurve, st) << x;
        EXPECT_EQ(p.GetFormat(), kECPointPrefixOdd);
        ++rejected;
        continue;
      }
      ASSERT_EQ(kOk, st) << x;
      EXPECT_TRUE(SamePoint<N>(p, FromOpenSsl<N>(group.get(), q.get()))) << x;
      EXPECT_EQ(kOk, curve.CheckOnCurve(p));
    }
    // Guards against a vacuous pass: on every curve at least one of the 24 x values must have
    // taken the kNotOnCurve branch.
    EXPECT_GT(rejected, 0);
  });
}

TEST(FpCurveEncodingTest, MembershipTests) {
  ForEveryCurve([]<unsigned N>(TFpCurveSetup<N>& s) {
    const auto& curve = *s.serial;
    TFpAffinePoint<N> p = s.g;
    EXPECT_EQ(kOk, curve.CheckOnCurve(p));
    // (y + 1)^2 equals y^2 only when 2y + 1 = 0 mod p, which does not hold for these generators,
    // so this step leaves the curve.
    s.field->AddWordInPlace(1, p.y);
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(p));
    p = s.g;
    s.field->AddWordInPlace(1, p.x);
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(p));
    p.Reset();
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(p));  // (0, 0): b is not zero
    TFpPrjPoint<N> inf;
    inf.Reset();
    // Infinity is treated differently in the two forms: the projective check accepts it, whereas
    // the affine check above rejects the reset point.
    EXPECT_EQ(kOk, curve.CheckOnCurveProjective(inf));
    TFpPrjPoint<N> pg;
    AffineToProjective(pg, s.g);
    EXPECT_EQ(kOk, curve.CheckOnCurveProjective(pg));
  });
}

TEST(FpCurveEncodingTest, XModOrder) {
  ForEveryCurve([]<unsigned N>(TFpCurveSetup<N>& s) {
    const auto& curve = *s.serial;
    TFpAffinePoint<N> p = s.g;
    TBigNum<N> out;
    // x < n: x itself.
    p.x = s.n;
    // n - 1 is the largest x that must come back unreduced.
    SubOneWordInPlace(p.x.Single(), 1);
    curve.XModOrder(p, out);
    EXPECT_TRUE(SameNumber<N>(out, p.x));
    // x = n: zero.
    p.x = s.n;
    curve.XModOrder(p, out);
    EXPECT_TRUE(IsZero(out.Single()));
    // n <= x < p where p > n: x - n. Every curve here has p > n.
    ASSERT_GT(CompareWords(s.p.Single(), AsConst<TBigNum<N>::kSingleWords>(s.n.Single())), 0);
    // p - 1 is the largest possible coordinate. By Hasse's bound p is below 2n at these sizes, so
    // a single subtraction gives the expected value: with p = 23 and n = 19, x = 22 becomes 3.
    p.x = s.p;
    SubOneWordInPlace(p.x.Single(), 1);
    TBigNum<N> expect;
    SubWords(expect.Single(), AsConst<TBigNum<N>::kSingleWords>(p.x.Single()),
             AsConst<TBigNum<N>::kSingleWords>(s.n.Single()));
    curve.XModOrder(p, out);
    EXPECT_TRUE(SameNumber<N>(out, expect));
  });
}

TEST(FpCurveEncodingTest, RandomPointsLieOnTheCurve) {
  ForEveryCurve([]<unsigned N>(TFpCurveSetup<N>& s) {
    const auto& curve = *s.serial;
    CMtRng rng(0x11103 + N);
    int odd = 0;
    for (int i = 0; i < 16; ++i) {
      TFpAffinePoint<N> p;
      // The even prefix is only a marker. It must survive the call and must not steer the parity
      // of y, which the count of odd values below confirms.
      p.SetFormat(kECPointPrefixEven);
      curve.RandomPoint(&rng, p);
      EXPECT_EQ(kOk, curve.CheckOnCurve(p)) << PointText<N>(p);
      EXPECT_EQ(p.GetFormat(), kECPointPrefixEven);
      odd += static_cast<int>(p.y.words[0] & 1u);
    }
    // Sixteen points of one parity would mean the root is not chosen at random. The fixed seed
    // keeps the outcome the same on every run.
    EXPECT_GT(odd, 0);
    EXPECT_LT(odd, 16);
    // A failing generator ends the search with the point at infinity.
    CMtRng broken(1, true);
    // Starting from G, a finite point, shows that RandomPoint itself writes infinity when the
    // generator fails.
    TFpAffinePoint<N> p = s.g;
    curve.RandomPoint(&broken, p);
    EXPECT_TRUE(p.IsInfinity());
  });
}

}  // namespace
}  // namespace lumvarin::test
