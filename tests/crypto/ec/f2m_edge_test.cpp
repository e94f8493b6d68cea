// The special cases of the binary-curve operations: points at infinity and
// with x = 0, opposite and equal operands, results over their operands,
// format bytes, compression corner values, random points from a replayed
// generator and the x-coordinate modulo the order. Run on a DSTU 4145 curve
// with a = 1 (m = 163), one with a = 0 (m = 257) and FIPS B-233.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "crypto/ec/f2m_curve.h"
#include "crypto/rng/test_rng.h"
#include "tests/crypto/ec/ec_fixture.h"

namespace lumvarin::test {
namespace {

RngPtr ReplayRng(const std::vector<uint8_t>& bytes) {
  RngPtr rng(new CTestRand(MakeRngId(kRngTestReplay, 0)));
  EXPECT_EQ(kOk, rng->Init(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return rng;
}

// Runs body.template operator()<m, k>(row) on the three chosen curves.
template <class Body>
void ForEdgeCurves(Body&& body) {
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (!((row.dstu && (row.m == 163 || row.m == 257)) || row.name == "B-233")) continue;
    SCOPED_TRACE(row.name);
    ForCurve(row, body);
  }
}

template <unsigned m>
void AssignCopy(TBigPoly<m>& dst, const TBigPoly<m>& src) {
  std::memcpy(dst.words, src.words, sizeof(dst.words));
}

template <unsigned m>
bool IsOne(const TBigPoly<m>& z) {
  TBigPoly<m> one;
  one.words[0] = 1;
  return SameCoordinate<m>(z, one);
}

template <unsigned m>
TF2mAffinePoint<m> OrderTwoPoint(const TF2mCurve<m>& curve) {
  const auto& c = static_cast<const TF2mEllipticCurveEquationW<m>&>(curve);
  TF2mAffinePoint<m> p;
  p.x.Clear();
  AssignCopy(p.y, c.SqrtB());
  return p;
}

TEST(F2mEdgeTest, AffineAdditionSubtractionDoubling) {
  ForEdgeCurves([]<unsigned m, int k>(const BinaryCurveRow& r) {
    TCurveSetup<m, k> s(r);
    const auto& curve = *s.serial;
    std::mt19937_64 rng(m);
    TF2mAffinePoint<m> p, q, neg, r1, r2;
    curve.Mul(s.g, RandomScalar<m>(rng), p);
    curve.Mul(s.g, RandomScalar<m>(rng), q);
    neg = p;
    curve.Negate(neg);
    const auto o2 = OrderTwoPoint<m>(curve);
    EXPECT_EQ(kOk, curve.CheckOnCurve(o2));

    // An operand with x = 0 is infinity: the other operand is copied whole.
    TF2mAffinePoint<m> origin;
    origin.Reset();
    const TF2mAffinePoint<m>* zeros[] = {&o2, &origin};
    for (const TF2mAffinePoint<m>* zero : zeros) {
      q.SetFormat(kECPointPrefixOdd);
      curve.Add(*zero, q, r1);
      EXPECT_TRUE(SamePoint<m>(r1, q));
      EXPECT_EQ(r1.GetFormat(), kECPointPrefixOdd);
      curve.Add(q, *zero, r1);
      EXPECT_TRUE(SamePoint<m>(r1, q));
      q.SetFormatFull();
    }
    // P + (-P) resets the result and keeps its format byte.
    r1.SetFormat(kECPointPrefixEven);
    curve.Add(p, neg, r1);
    EXPECT_TRUE(r1.IsInfinity());
    EXPECT_EQ(r1.GetFormat(), kECPointPrefixEven);
    // P + P = 2P; the result may be either operand.
    curve.Add(p, p, r1);
    curve.Double(p, r2);
    EXPECT_TRUE(SamePoint<m>(r1, r2));
    curve.Add(p, q, r1);
    r2 = p;
    curve.Add(r2, q, r2);
    EXPECT_TRUE(SamePoint<m>(r1, r2));
    r2 = q;
    curve.Add(p, r2, r2);
    EXPECT_TRUE(SamePoint<m>(r1, r2));
    r2 = p;
    curve.Double(r2, r2);
    curve.Add(p, p, r1);
    EXPECT_TRUE(SamePoint<m>(r1, r2));
    // Doubling the point with x = 0 gives infinity.
    curve.Double(o2, r1);
    EXPECT_TRUE(r1.IsInfinity());

    // Sub: P - P = infinity, P - (-P) = 2P, (x = 0) - Q = -Q with format 4.
    curve.Sub(p, p, r1);
    EXPECT_TRUE(r1.IsInfinity());
    curve.Sub(p, neg, r1);
    curve.Double(p, r2);
    EXPECT_TRUE(SamePoint<m>(r1, r2));
    r1.SetFormat(kECPointSingleValue);
    curve.Sub(o2, q, r1);
    TF2mAffinePoint<m> negq = q;
    curve.Negate(negq);
    EXPECT_TRUE(SamePoint<m>(r1, negq));
    EXPECT_EQ(r1.GetFormat(), kECPointFull);
    p.SetFormat(kECPointPrefixOdd);
    curve.Sub(p, o2, r1);
    EXPECT_TRUE(SamePoint<m>(r1, p));
    EXPECT_EQ(r1.GetFormat(), kECPointPrefixOdd);
    p.SetFormatFull();
    // P - Q + Q = P, with the result over the first operand.
    r1 = p;
    curve.Sub(r1, q, r1);
    curve.Add(r1, q, r1);
    EXPECT_TRUE(SamePoint<m>(r1, p));

    // Negation twice restores; infinity stays infinity.
    r1 = p;
    curve.Negate(r1);
    curve.Negate(r1);
    EXPECT_TRUE(SamePoint<m>(r1, p));
    r1.Reset();
    curve.Negate(r1);
    EXPECT_TRUE(r1.IsInfinity());
  });
}

TEST(F2mEdgeTest, ProjectiveOperationsAndMembership) {
  ForEdgeCurves([]<unsigned m, int k>(const BinaryCurveRow& r) {
    TCurveSetup<m, k> s(r);
    const auto& curve = *s.serial;
    const IField<m>& f = *s.field;
    std::mt19937_64 rng(m + 1);
    TF2mAffinePoint<m> p, twice, r1;
    curve.Mul(s.g, RandomScalar<m>(rng), p);
    curve.Double(p, twice);
    // P rescaled by an arbitrary s: (x s, y s^2, s).
    TF2mPrjPoint<m> pp, scaled, neg_scaled, acc, inf;
    AffineToProjective(pp, p);
    TBigPoly<m> sc, sc2;
    sc.words[0] = 0x12345;
    sc.words[1] = 0x777;
    f.Sqr(sc, sc2);
    f.Mul(p.x, sc, scaled.X);
    f.Mul(p.y, sc2, scaled.Y);
    AssignCopy(scaled.Z, sc);
    neg_scaled = scaled;
    curve.NegateProjective(neg_scaled);
    inf.Reset();

    EXPECT_EQ(kOk, curve.CheckOnCurveProjective(scaled));
    EXPECT_EQ(kOk, curve.CheckOnCurveProjective(inf));
    TF2mPrjPoint<m> bad = scaled;
    bad.Y.words[0] ^= 4;
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurveProjective(bad));

    // A Z = 1 second operand takes the normalized addition: same words.
    TF2mPrjPoint<m> viaP, viaN;
    curve.AddProjective(scaled, pp, viaP);
    curve.AddMixedNormalized(scaled, pp, viaN);
    EXPECT_EQ(0, std::memcmp(&viaP.X, &viaN.X, sizeof(viaP.X) * 3));
    curve.ToAffine(viaP, r1);
    EXPECT_TRUE(SamePoint<m>(r1, twice));
    // A rescaled copy doubles, a rescaled negative cancels.
    TF2mPrjPoint<m> scaled2 = scaled;
    f.Mul(scaled2.X, sc, scaled2.X);
    f.Mul(scaled2.Y, sc2, scaled2.Y);
    f.Mul(scaled2.Z, sc, scaled2.Z);  // (x s^2, y s^4, s^2)
    curve.AddProjective(scaled, scaled2, acc);
    curve.ToAffine(acc, r1);
    EXPECT_TRUE(SamePoint<m>(r1, twice));
    curve.AddProjective(scaled2, neg_scaled, acc);
    EXPECT_TRUE(acc.IsInfinity());
    // Infinity operands.
    curve.AddProjective(inf, inf, acc);
    EXPECT_TRUE(acc.IsInfinity());
    EXPECT_EQ(acc.X.words[0], 1u);
    curve.AddProjective(inf, scaled, acc);
    EXPECT_EQ(0, std::memcmp(&acc.X, &scaled.X, sizeof(acc.X) * 3));
    curve.AddProjective(scaled, inf, acc);
    EXPECT_EQ(0, std::memcmp(&acc.X, &scaled.X, sizeof(acc.X) * 3));
    // The result over the first operand.
    acc = scaled;
    curve.AddProjective(acc, scaled2, acc);
    curve.ToAffine(acc, r1);
    EXPECT_TRUE(SamePoint<m>(r1, twice));

    // Mixed additions: infinity + Q = (x, y, 1); Q = P doubles; Q = -P cancels.
    curve.AddMixed(inf, p, acc);
    EXPECT_TRUE(IsOne(acc.Z));
    EXPECT_TRUE(SameCoordinate<m>(acc.X, p.x) && SameCoordinate<m>(acc.Y, p.y));
    curve.AddMixedNormalized(inf, pp, acc);
    EXPECT_TRUE(IsOne(acc.Z));
    curve.AddMixed(scaled, p, acc);
    curve.ToAffine(acc, r1);
    EXPECT_TRUE(SamePoint<m>(r1, twice));
    TF2mAffinePoint<m> negp = p;
    curve.Negate(negp);
    curve.AddMixed(scaled, negp, acc);
    EXPECT_TRUE(acc.IsInfinity());
    acc = scaled;
    curve.AddMixed(acc, p, acc);
    curve.ToAffine(acc, r1);
    EXPECT_TRUE(SamePoint<m>(r1, twice));

    // Doubling with X = 0 or Z = 0 gives (1, 1, 0).
    TF2mPrjPoint<m> x0 = scaled;
    x0.X.Clear();
    curve.DoubleProjective(x0, acc);
    EXPECT_TRUE(acc.IsInfinity());
    EXPECT_EQ(acc.Y.words[0], 1u);
    curve.DoubleProjective(inf, acc);
    EXPECT_TRUE(acc.IsInfinity());
    acc = scaled;
    curve.DoubleProjective(acc, acc);
    curve.ToAffine(acc, r1);
    EXPECT_TRUE(SamePoint<m>(r1, twice));

    // ToAffine: Z = 0 resets and keeps the format; Z = 1 gives (X, Y).
    r1.SetFormat(kECPointPrefixOdd);
    curve.ToAffine(inf, r1);
    EXPECT_TRUE(r1.IsInfinity());
    EXPECT_EQ(r1.GetFormat(), kECPointPrefixOdd);
    curve.ToAffine(pp, r1);
    EXPECT_TRUE(SamePoint<m>(r1, p));
    // NegateProjective agrees with Negate.
    curve.ToAffine(neg_scaled, r1);
    EXPECT_TRUE(SamePoint<m>(r1, negp));

    // Affine membership: (0, 0) fails, (0, sqrt b) passes, (0, y) fails.
    TF2mAffinePoint<m> z;
    z.Reset();
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(z));
    auto o2 = OrderTwoPoint<m>(curve);
    EXPECT_EQ(kOk, curve.CheckOnCurve(o2));
    o2.y.words[1] ^= 1;
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(o2));
    r1 = p;
    r1.y.words[0] ^= 1;
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(r1));
    // The same b with the other a: the point is not on that curve.
    auto other = MakeF2mEllipticCurveEquationW<m>(r.a ^ 1u, s.b, s.field.get(), s.field.get());
    EXPECT_EQ(kNotOnCurve, other->CheckOnCurve(p));
    EXPECT_EQ(kOk, other->CheckOnCurve(OrderTwoPoint<m>(*other)));
  });
}

TEST(F2mEdgeTest, ScalarMultiplicationSpecialScalars) {
  ForEdgeCurves([]<unsigned m, int k>(const BinaryCurveRow& r) {
    TCurveSetup<m, k> s(r);
    for (CurveClass c : {CurveClass::kSerial, CurveClass::kParallel}) {
      const auto& curve = s.Get(c);
      TF2mAffinePoint<m> r1, r2, gfmt = s.g;
      TBigNum<m> scalar;
      // k = 0: infinity, format byte kept; k = 1: exact copy with format.
      r1.SetFormat(kECPointPrefixOdd);
      curve.Mul(s.g, scalar, r1);
      EXPECT_TRUE(r1.IsInfinity());
      EXPECT_EQ(r1.GetFormat(), kECPointPrefixOdd);
      scalar.words[0] = 1;
      gfmt.SetFormat(kECPointPrefixEven);
      curve.Mul(gfmt, scalar, r1);
      EXPECT_TRUE(SamePoint<m>(r1, s.g));
      EXPECT_EQ(r1.GetFormat(), kECPointPrefixEven);
      // k = 2 and 3: one ladder step.
      scalar.words[0] = 2;
      curve.Mul(s.g, scalar, r1);
      curve.Double(s.g, r2);
      EXPECT_TRUE(SamePoint<m>(r1, r2));
      scalar.words[0] = 3;
      curve.Mul(s.g, scalar, r1);
      curve.Add(r2, s.g, r2);
      EXPECT_TRUE(SamePoint<m>(r1, r2));
      // The result over the operand.
      r2 = s.g;
      curve.Mul(r2, scalar, r2);
      EXPECT_TRUE(SamePoint<m>(r1, r2));
      // The point of order two: P for odd k, infinity for even k.
      const auto o2 = OrderTwoPoint<m>(curve);
      for (uint32_t w : {2u, 3u, 6u, 7u}) {
        scalar.words[0] = w;
        curve.Mul(o2, scalar, r1);
        if (w % 2) {
          EXPECT_TRUE(SamePoint<m>(r1, o2)) << w;
        } else {
          EXPECT_TRUE(r1.IsInfinity()) << w;
        }
        TF2mAffinePoint<m> zero;
        zero.Reset();
        curve.Mul(zero, scalar, r1);
        EXPECT_TRUE(r1.IsInfinity()) << w;
      }
      // MulSmall agrees with Mul on its own paths.
      for (uint32_t w : {0u, 1u, 2u, 3u, 4294967295u}) {
        scalar.Clear();
        scalar.words[0] = w;
        r1.SetFormatFull();
        r2.SetFormatFull();
        curve.MulSmall(s.g, w, r1);
        curve.Mul(s.g, scalar, r2);
        EXPECT_TRUE(SamePoint<m>(r1, r2)) << w;
      }
    }
  });
}

TEST(F2mEdgeTest, CompressionCornerValues) {
  ForEdgeCurves([]<unsigned m, int k>(const BinaryCurveRow& r) {
    TCurveSetup<m, k> s(r);
    const auto& curve = *s.serial;
    std::mt19937_64 rng(m + 2);
    TBigNum<m> value;
    TF2mAffinePoint<m> p, q;
    // x = 0 compresses to zero with result 0 in both modes, and a zero value
    // decompresses to (0, sqrt b) with format 4 in every mode.
    const auto o2 = OrderTwoPoint<m>(curve);
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
      value.words[2] = 9;
      EXPECT_EQ(0, curve.Compress(o2, value, mode));
      EXPECT_TRUE(IsZero(value.Single()));
      q.SetFormat(kECPointSingleValue);
      ASSERT_EQ(kOk, curve.Decompress(value, q, mode));
      EXPECT_TRUE(SamePoint<m>(q, o2));
      EXPECT_EQ(q.GetFormat(), kECPointFull);
    }
    // Round trips of random points in both forms, and P against -P.
    for (int i = 0; i < 8; ++i) {
      curve.Mul(s.g, RandomScalar<m>(rng), p);
      TF2mAffinePoint<m> neg = p;
      curve.Negate(neg);
      TBigNum<m> vneg;
      EXPECT_EQ(0, curve.Compress(p, value, kCompressSingleValue));
      EXPECT_EQ(0, curve.Compress(neg, vneg, kCompressSingleValue));
      EXPECT_EQ(value.words[0] ^ vneg.words[0], 1u);
      ASSERT_EQ(kOk, curve.Decompress(value, q, kCompressSingleValue));
      EXPECT_TRUE(SamePoint<m>(q, p));
      const int prefix = curve.Compress(p, value, kCompressPrefixed);
      EXPECT_EQ(prefix ^ curve.Compress(neg, vneg, kCompressPrefixed), 1);
      ASSERT_TRUE(prefix == 2 || prefix == 3);
      ASSERT_EQ(kOk, curve.Decompress(value, q, static_cast<uint8_t>(prefix)));
      EXPECT_TRUE(SamePoint<m>(q, p));
      // In place, from the point's own x.
      q.Reset();
      std::memcpy(q.x.words, value.words, sizeof(value.words));
      ASSERT_EQ(kOk, curve.Decompress(q.x, q, static_cast<uint8_t>(prefix)));
      EXPECT_TRUE(SamePoint<m>(q, p));
    }
    if (!r.dstu) {
      // 2x + b: bit 0 is b and the value shifted right is x, also with the
      // top bit of x set.
      p = s.g;
      p.x.words[(m - 1) / 32] |= 1u << ((m - 1) % 32);
      curve.Compress(p, value, kCompressSingleValue);
      EXPECT_EQ((value.words[m / 32] >> (m % 32)) & 1u, 1u);
      EXPECT_EQ(value.words[0] >> 1 & 0x7fffffffu, p.x.words[0] & 0x7fffffffu);
    } else if (r.a == 0) {
      // The value 1 is not the zero value, but its x is 0 after the trace
      // adjustment: the general path gives (0, 0).
      value.Clear();
      value.words[0] = 1;
      q.SetFormat(kECPointSingleValue);
      const Status st = curve.Decompress(value, q, kCompressSingleValue);
      if (st == kOk) {
        EXPECT_TRUE(q.IsInfinity());
        EXPECT_EQ(q.GetFormat(), kECPointFull);
      } else {
        EXPECT_EQ(st, kNotOnCurve);
      }
    }
  });
}

TEST(F2mEdgeTest, RandomPointsFromAReplayedGenerator) {
  ForEdgeCurves([]<unsigned m, int k>(const BinaryCurveRow& r) {
    TCurveSetup<m, k> s(r);
    constexpr uint32_t L = (m + 7) / 8;
    for (CurveClass c : {CurveClass::kSerial, CurveClass::kParallel}) {
      const auto& curve = s.Get(c);
      TF2mAffinePoint<m> p, q;
      // An all-zero draw gives (0, sqrt b) at once.
      {
        RngPtr rng = ReplayRng(std::vector<uint8_t>(L, 0));
        p.SetFormat(kECPointPrefixEven);
        curve.RandomPoint(rng.get(), p);
        EXPECT_TRUE(SamePoint<m>(p, OrderTwoPoint<m>(curve)));
        EXPECT_EQ(p.GetFormat(), kECPointPrefixEven);
      }
      // G's x drawn twice: the DSTU 4145 form gives one point, the FIPS form
      // lets the generator bit choose between (x, y) and (x, x + y).
      std::vector<uint8_t> bytes(r.gx);
      bytes.resize(L);
      std::vector<uint8_t> seed = bytes;
      if (!r.dstu) seed.push_back(0);
      seed.insert(seed.end(), bytes.begin(), bytes.end());
      if (!r.dstu) seed.push_back(1);
      RngPtr rng = ReplayRng(seed);
      curve.RandomPoint(rng.get(), p);
      curve.RandomPoint(rng.get(), q);
      EXPECT_TRUE(SameCoordinate<m>(p.x, s.g.x));
      EXPECT_EQ(kOk, curve.CheckOnCurve(p));
      EXPECT_EQ(kOk, curve.CheckOnCurve(q));
      if (r.dstu) {
        EXPECT_TRUE(SamePoint<m>(p, q));
      } else {
        TF2mAffinePoint<m> neg = p;
        curve.Negate(neg);
        EXPECT_TRUE(SamePoint<m>(q, neg));
      }
      // An exhausted generator gives the point at infinity, on no curve.
      curve.RandomPoint(rng.get(), p);
      EXPECT_EQ(kNotOnCurve, curve.CheckOnCurve(p));
      // A generator of many draws: every point lies on the curve.
      RngPtr simple(new CSimpleRand(MakeRngId(kRngTestSimple, 0)));
      const uint8_t s4[4] = {1, 2, 3, 4};
      ASSERT_EQ(kOk, simple->Init(s4, 4));
      for (int i = 0; i < 10; ++i) {
        curve.RandomPoint(simple.get(), p);
        EXPECT_EQ(kOk, curve.CheckOnCurve(p));
      }
    }
  });
}

TEST(F2mEdgeTest, XModuloTheOrder) {
  ForEdgeCurves([]<unsigned m, int k>(const BinaryCurveRow& r) {
    TCurveSetup<m, k> s(r);
    const auto& curve = *s.serial;
    TF2mAffinePoint<m> p;
    TBigNum<m> out;
    auto with_x = [&](const TBigNum<m>& x) {
      p.Reset();
      std::memcpy(p.x.words, x.words, 4 * TBigNum<m>::kSingleWords);
      std::memset(out.words, 0xA5, sizeof(out.words));
      curve.XModOrder(p, out);
      EXPECT_TRUE(IsZero(WordsAt<TBigNum<m>::kStorageWords - TBigNum<m>::kSingleWords>(
          out.words + TBigNum<m>::kSingleWords)));
      return out;
    };
    TBigNum<m> n = s.n, n1 = s.n, n_plus = s.n, zero;
    n1.words[0] -= 1;
    n_plus.words[0] += 5;
    if (r.dstu) {  // unreduced
      EXPECT_EQ(0, CompareWords(with_x(n).Single(), n.Single()));
      EXPECT_EQ(0, CompareWords(with_x(n_plus).Single(), n_plus.Single()));
    } else {
      EXPECT_TRUE(IsZero(with_x(n).Single()));
      EXPECT_EQ(0, CompareWords(with_x(n1).Single(), n1.Single()));
      EXPECT_EQ(with_x(n_plus).words[0], 5u);
      EXPECT_TRUE(IsZero(WordsAt<TBigNum<m>::kSingleWords - 1>(out.words + 1)));
      // An x of m bits: x - n floor(x / n), against OpenSSL.
      TBigNum<m> x;
      std::memcpy(x.words, s.g.x.words, 4 * TBigNum<m>::kDataWords);
      x.words[(m - 1) / 32] |= 1u << ((m - 1) % 32);
      BnPtr bx = ToBn(x.Single()), bn = ToBn(n.Single());
      BnCtxPtr ctx = NewBnCtx();
      BN_mod(bx.get(), bx.get(), bn.get(), ctx.get());
      const TBigNum<m> reduced = with_x(x);
      EXPECT_EQ(BnWords(bx.get(), TBigNum<m>::kSingleWords),
                std::vector<uint32_t>(reduced.words, reduced.words + TBigNum<m>::kSingleWords));
    }
    EXPECT_TRUE(IsZero(with_x(zero).Single()));
  });
}

}  // namespace
}  // namespace lumvarin::test
