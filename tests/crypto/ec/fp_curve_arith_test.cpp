// Prime-curve point arithmetic and scalar multiplication on the twelve
// standard curves: base points and group orders, OpenSSL's generic GF(p)
// arithmetic on random scalars for both classes (and both field forms on the
// FIPS curves), the Jacobian special cases and aliasing of every operation.
#include <gtest/gtest.h>
#include <omp.h>
#include <openssl/ec.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/ec/fp_curve.h"
#include "tests/crypto/ec/fp_curve_fixture.h"

namespace lumvarin::test {
namespace {

// Each test body gets one setup per curve and field form from ForEveryCurve and works on the
// points that Mul, Add, Double and their projective counterparts return. Expected values come from
// OpenSSL, from the affine operations or from the serial class, and loops over kClasses pick the
// class under test through Get. Points are mostly compared after ToAffine, because one point has
// many Jacobian triples; coordinates are compared directly only where an operation must return
// exact values.
constexpr CurveClass kClasses[] = {CurveClass::kSerial, CurveClass::kParallel};

const char* ClassName(CurveClass c) { return c == CurveClass::kSerial ? "serial" : "parallel"; }

// Runs body(setup) for every curve, over the Barrett field and, on the FIPS
// curves, over the word-sum field too.
template <class Body>
void ForEveryCurve(Body&& body) {
  const std::vector<PrimeCurveRow> rows = PrimeCurveRows();
  // A changed number of rows stops the helper here, so a shortened table cannot pass by testing
  // fewer curves. ASSERT returns from this function only, and the calling test goes on after it.
  ASSERT_EQ(rows.size(), 12u);
  for (const PrimeCurveRow& row : rows) {
    for (bool word_sum : {false, true}) {
      // A FIPS row thus runs twice, with false and then true, and another row once.
      if (word_sum && !row.fips) continue;
      SCOPED_TRACE(row.name + (word_sum ? " word-sum" : " Barrett"));
      ForPrimeCurve(row, [&]<unsigned N>(const PrimeCurveRow& r) {
        TFpCurveSetup<N> s(r, word_sum);
        // This ASSERT leaves only the lambda: the body is skipped for a setup that could not be
        // built, and the loop goes on with the next one.
        ASSERT_TRUE(s.serial && s.parallel && s.field && s.order);
        body(s);
      });
    }
  }
}

template <unsigned N>
TBigNum<N> Plus(const TBigNum<N>& a, uint32_t w) {
  // Returns a + w modulo 2^(32 * kSingleWords). The carry starts as w and moves up one word at a
  // time: a low word of 0xffffffff plus 1 makes carry 0x100000000, which stores 0 and passes 1 to
  // the next word. The loop ends once nothing is left to carry, so w = 0 gives a plain copy, and a
  // carry out of the last word is dropped.
  TBigNum<N> r = a;
  uint64_t carry = w;
  for (size_t i = 0; i < TBigNum<N>::kSingleWords && carry != 0; ++i) {
    carry += r.words[i];
    r.words[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  return r;
}

TEST(FpCurveTest, BasePointsOrdersAndSmallScalars) {
  ForEveryCurve([]<unsigned N>(TFpCurveSetup<N>& s) {
    using Affine = TFpAffinePoint<N>;
    for (CurveClass c : kClasses) {
      SCOPED_TRACE(ClassName(c));
      const auto& curve = s.Get(c);
      // Pointers are compared, not values: the curve must work on the very field objects the setup
      // owns.
      EXPECT_EQ(curve.GetField(), s.field.get());
      EXPECT_EQ(curve.GetOrderField(), s.order.get());
      EXPECT_EQ(kOk, curve.CheckOnCurve(s.g));

      Affine r;
      // Scalars at and above the order must work without being reduced first: n G is infinity, and
      // (n + 1) G comes round to G.
      curve.Mul(s.g, s.n, r);
      EXPECT_TRUE(r.IsInfinity()) << PointText<N>(r);
      curve.Mul(s.g, Plus<N>(s.n, 1), r);
      EXPECT_TRUE(SamePoint<N>(r, s.g)) << PointText<N>(r);

      TBigNum<N> zero;
      // The result starts as G with an odd prefix, so a Mul that returned early without writing
      // would fail the infinity check, and one that rewrote the format would fail the check after
      // it.
      r = s.g;
      r.SetFormat(kECPointPrefixOdd);
      curve.Mul(s.g, zero, r);
      EXPECT_TRUE(r.IsInfinity());
      EXPECT_EQ(r.GetFormat(), kECPointPrefixOdd);  // the reset keeps the format byte

      Affine g3 = s.g;
      g3.SetFormat(kECPointPrefixEven);
      TBigNum<N> one;
      one.words[0] = 1;
      curve.Mul(g3, one, r);
      EXPECT_TRUE(SamePoint<N>(r, s.g));
      EXPECT_EQ(r.GetFormat(), kECPointPrefixEven);  // k = 1 copies the point whole

      Affine inf;
      inf.Reset();
      TBigNum<N> k = s.n;
      // The change keeps the scalar large but different from n, so the infinity below must come
      // from the operand and not from the group order.
      k.words[0] ^= 0x5a5a;
      curve.Mul(inf, k, r);
      EXPECT_TRUE(r.IsInfinity());
    }
    // MulSmall: 0, 1, 2 and a larger word against Mul.
    const auto& curve = *s.serial;
    TFpAffinePoint<N> r, d;
    curve.MulSmall(s.g, 0, r);
    EXPECT_TRUE(r.IsInfinity());
    curve.MulSmall(s.g, 1, r);
    EXPECT_TRUE(SamePoint<N>(r, s.g));
    curve.MulSmall(s.g, 2, r);
    curve.Double(s.g, d);
    EXPECT_TRUE(SamePoint<N>(r, d));
    // 3 is the smallest word that needs both a doubling and an addition. The last two have bit 31
    // set, which would show a word treated as signed or a scan that misses the top bit.
    for (uint32_t w : {3u, 7u, 0x80000001u, 0xffffffffu}) {
      TBigNum<N> k;
      k.words[0] = w;
      curve.MulSmall(s.g, w, r);
      curve.Mul(s.g, k, d);
      EXPECT_TRUE(SamePoint<N>(r, d)) << w;
    }
  });
}

TEST(FpCurveTest, AgreesWithOpenSsl) {
  // The seed is fixed, so a failure repeats. One generator serves all setups in turn, so the
  // scalars of a curve depend on the ones run before it.
  std::mt19937_64 rng(0x11102);
  ForEveryCurve([&]<unsigned N>(TFpCurveSetup<N>& s) {
    using Affine = TFpAffinePoint<N>;
    EcGroupPtr group = OpenSslPrimeGroup(s.row);
    ASSERT_TRUE(group);
    BnCtxPtr ctx = NewBnCtx();
    EcPointPtr g = ToOpenSsl<N>(group.get(), s.g);
    for (int iter = 0; iter < 6; ++iter) {
      // Full-width scalars, the last one with bits above N set.
      TBigNum<N> k = RandomScalar<N>(rng);
      // The OR keeps this word nonzero whatever is drawn, so k is at least 2^(32 * kDataWords) and
      // Mul meets a scalar far wider than the field.
      if (iter == 5) k.words[TBigNum<N>::kDataWords] = static_cast<uint32_t>(rng()) | 1u;
      BnPtr kb = ToBn(k.Single());
      EcPointPtr want(EC_POINT_new(group.get()));
      // The null argument leaves out the generator term, so OpenSSL computes kb times the point
      // passed in, which is the setup's own G.
      ASSERT_EQ(1, EC_POINT_mul(group.get(), want.get(), nullptr, g.get(), kb.get(), ctx.get()));
      const Affine expect = FromOpenSsl<N>(group.get(), want.get());
      Affine q;
      for (CurveClass c : kClasses) {
        SCOPED_TRACE(ClassName(c));
        s.Get(c).Mul(s.g, k, q);
        // q leaves this loop holding the parallel class's product. The ASSERT makes sure it equals
        // k G before the sums and doublings below build on it.
        ASSERT_TRUE(SamePoint<N>(q, expect)) << WordsHex(k.Single()) << " " << PointText<N>(q);
      }
      const auto& curve = *s.serial;

      // G + Q: affine and mixed.
      EcPointPtr sum(EC_POINT_new(group.get()));
      ASSERT_EQ(1, EC_POINT_add(group.get(), sum.get(), g.get(), want.get(), ctx.get()));
      const Affine expect_sum = FromOpenSsl<N>(group.get(), sum.get());
      Affine r;
      curve.Add(s.g, q, r);
      EXPECT_TRUE(SamePoint<N>(r, expect_sum));
      TFpPrjPoint<N> pq, acc;
      AffineToProjective(pq, q);
      curve.AddMixed(pq, s.g, acc);
      // Membership is checked before the conversion, so a fault in the mixed addition shows up
      // apart from one in ToAffine.
      EXPECT_EQ(kOk, curve.CheckOnCurveProjective(acc));
      curve.ToAffine(acc, r);
      EXPECT_TRUE(SamePoint<N>(r, expect_sum));
      // The result is also the first operand: (G + Q) - G must give Q back.
      curve.Sub(r, s.g, r);
      EXPECT_TRUE(SamePoint<N>(r, q));

      // 2Q: affine and Jacobian.
      EcPointPtr dbl(EC_POINT_new(group.get()));
      ASSERT_EQ(1, EC_POINT_dbl(group.get(), dbl.get(), want.get(), ctx.get()));
      const Affine expect_dbl = FromOpenSsl<N>(group.get(), dbl.get());
      curve.Double(q, r);
      EXPECT_TRUE(SamePoint<N>(r, expect_dbl));
      curve.DoubleProjective(pq, acc);
      curve.ToAffine(acc, r);
      EXPECT_TRUE(SamePoint<N>(r, expect_dbl));

      // A small scalar.
      const uint32_t w = static_cast<uint32_t>(rng()) | 4u;
      BnPtr wb = NewBn();
      BN_set_word(wb.get(), w);
      // From here want holds w G. Until now it held Q, which the OpenSSL addition and doubling
      // above read, so this call must come after them.
      ASSERT_EQ(1, EC_POINT_mul(group.get(), want.get(), nullptr, g.get(), wb.get(), ctx.get()));
      curve.MulSmall(s.g, w, r);
      EXPECT_TRUE(SamePoint<N>(r, FromOpenSsl<N>(group.get(), want.get())));
    }
  });
}

// A second Jacobian form of the same point: (l^2 X, l^3 Y, l Z).
template <unsigned N>
TFpPrjPoint<N> Rescaled(const IField<N>& f, const TFpPrjPoint<N>& p, uint32_t l) {
  // The affine point is (X / Z^2, Y / Z^3), so the factors cancel. With l = 2, (X, Y, 1) becomes
  // (4X, 8Y, 2), and 4X / 4 = X, 8Y / 8 = Y. l must not be zero modulo p, or Z would become 0 and
  // the point would turn into infinity.
  TFpPrjPoint<N> q;
  TBigNum<N> lam, l2, l3;
  lam.words[0] = l;
  f.Sqr(lam, l2);
  f.Mul(l2, lam, l3);
  f.Mul(p.X, l2, q.X);
  f.Mul(p.Y, l3, q.Y);
  f.Mul(p.Z, lam, q.Z);
  return q;
}

TEST(FpCurveTest, JacobianSpecialCases) {
  std::mt19937_64 rng(0x11101);
  ForEveryCurve([&]<unsigned N>(TFpCurveSetup<N>& s) {
    using Affine = TFpAffinePoint<N>;
    using Projective = TFpPrjPoint<N>;
    const auto& curve = *s.serial;
    const IField<N>& f = *s.field;
    Affine q, r, two_q, neg_q;
    curve.Mul(s.g, RandomScalar<N>(rng), q);
    curve.Double(q, two_q);
    neg_q = q;
    curve.Negate(neg_q);

    Projective pq, pq2, out, inf;
    AffineToProjective(pq, q);
    pq2 = Rescaled<N>(f, pq, 0x1234567u);
    // pq2 and pq3 are the same point with different coordinates, so equality shows only after
    // cross-multiplying by the Z values. Both differences in the general addition formula are then
    // zero and it would yield Z = 0, so the sum is right only if the code switches to doubling.
    const Projective pq3 = Rescaled<N>(f, pq, 99u);
    inf.Reset();

    // P + P through two different representations doubles.
    curve.AddProjective(pq2, pq3, out);
    curve.ToAffine(out, r);
    EXPECT_TRUE(SamePoint<N>(r, two_q));
    // The same object is passed twice, so here even the stored coordinates agree.
    curve.AddProjective(pq2, pq2, out);
    curve.ToAffine(out, r);
    EXPECT_TRUE(SamePoint<N>(r, two_q));
    // Z2 = 1 takes the mixed path, with the same result as the general one.
    Projective g1;
    AffineToProjective(g1, s.g);
    Affine expect;
    // The affine sum is the reference for both projective paths below.
    curve.Add(q, s.g, expect);
    curve.AddProjective(pq2, g1, out);
    curve.ToAffine(out, r);
    EXPECT_TRUE(SamePoint<N>(r, expect));
    // Rescaling turns Z = 1 into Z = 7, which keeps this call off the mixed path.
    curve.AddProjective(pq2, Rescaled<N>(f, g1, 7u), out);
    curve.ToAffine(out, r);
    EXPECT_TRUE(SamePoint<N>(r, expect));
    // Infinity operands.
    curve.AddProjective(inf, g1, out);
    // Adding infinity must return the other operand's own coordinates. An equivalent rescaled
    // triple would be the same point but fail here.
    EXPECT_TRUE(SameNumber<N>(out.X, g1.X) && SameNumber<N>(out.Y, g1.Y) && SameNumber<N>(out.Z, g1.Z));
    curve.AddProjective(inf, pq2, out);
    EXPECT_TRUE(SameNumber<N>(out.Z, pq2.Z));
    curve.AddProjective(pq2, inf, out);
    EXPECT_TRUE(SameNumber<N>(out.X, pq2.X) && SameNumber<N>(out.Z, pq2.Z));
    curve.AddProjective(inf, inf, out);
    EXPECT_TRUE(out.IsInfinity());
    curve.AddMixed(inf, q, out);
    EXPECT_TRUE(SameNumber<N>(out.X, q.x) && SameNumber<N>(out.Y, q.y));
    EXPECT_EQ(out.Z.words[0], 1u);
    curve.DoubleProjective(inf, out);
    EXPECT_TRUE(out.IsInfinity());
    // Opposite points.
    Projective pneg;
    AffineToProjective(pneg, neg_q);
    // After cross-multiplying, the x values agree and the y values are opposite. A test on x alone
    // would take this for a doubling.
    curve.AddProjective(pq2, Rescaled<N>(f, pneg, 5u), out);
    EXPECT_TRUE(out.IsInfinity());
    curve.AddMixed(pq2, neg_q, out);
    EXPECT_TRUE(out.IsInfinity());
    curve.Add(q, neg_q, r);
    EXPECT_TRUE(r.IsInfinity());
    // Infinity in the affine forms.
    Affine ainf;
    ainf.Reset();
    curve.Add(ainf, q, r);
    EXPECT_TRUE(SamePoint<N>(r, q));
    curve.Add(q, ainf, r);
    EXPECT_TRUE(SamePoint<N>(r, q));
    curve.Double(ainf, r);
    EXPECT_TRUE(r.IsInfinity());
    // ToAffine: infinity keeps the format byte, Z = 1 gives X, Y.
    r.SetFormat(kECPointPrefixOdd);
    curve.ToAffine(inf, r);
    EXPECT_TRUE(r.IsInfinity());
    EXPECT_EQ(r.GetFormat(), kECPointPrefixOdd);
    curve.ToAffine(pq, r);
    EXPECT_TRUE(SamePoint<N>(r, q));
    // Negation twice restores; infinity stays.
    Projective nn = pq2;
    curve.NegateProjective(nn);
    curve.ToAffine(nn, r);
    EXPECT_TRUE(SamePoint<N>(r, neg_q));
    curve.NegateProjective(nn);
    // Negation changes only Y, so doing it twice must restore the stored value itself: modulo 23,
    // Y = 5 becomes 18 and then 5 again.
    EXPECT_TRUE(SameNumber<N>(nn.Y, pq2.Y));
    Projective ninf = inf;
    curve.NegateProjective(ninf);
    EXPECT_TRUE(ninf.IsInfinity());
    // A Jacobian point with Z != 1 on the curve passes; a disturbed one not.
    EXPECT_EQ(kOk, curve.CheckOnCurveProjective(pq2));
    EXPECT_EQ(kOk, curve.CheckOnCurveProjective(inf));
    Projective bad = pq2;
    // With X and Z unchanged the equation fixes Y^2, and Y + 1 has the same square only if 2Y + 1
    // = 0 modulo p, which is negligibly rare for a random point.
    f.AddWordInPlace(1, bad.Y);
    EXPECT_EQ(kNotOnCurve, curve.CheckOnCurveProjective(bad));
  });
}

TEST(FpCurveTest, OutputMayBeAnOperand) {
  std::mt19937_64 rng(0x4a11a5);
  ForEveryCurve([&]<unsigned N>(TFpCurveSetup<N>& s) {
    using Affine = TFpAffinePoint<N>;
    using Projective = TFpPrjPoint<N>;
    const IField<N>& f = *s.field;
    Affine q;
    s.serial->Mul(s.g, RandomScalar<N>(rng), q);
    // The inner lambda builds the Z = 1 form. Factors 3 here and 11 below give both points a Z
    // other than 1, so the projective additions do not take the mixed path.
    Projective pq = Rescaled<N>(f, [&] { Projective t; AffineToProjective(t, q); return t; }(), 3u);
    Projective pg = Rescaled<N>(f, [&] { Projective t; AffineToProjective(t, s.g); return t; }(), 11u);
    for (CurveClass c : kClasses) {
      SCOPED_TRACE(ClassName(c));
      const auto& curve = s.Get(c);
      Affine sep, in_place;
      Projective psep, pin;

      // The pattern for each operation: compute into a separate result first, then repeat with the
      // output over an operand. An implementation that writes a coordinate before its last read of
      // that operand gives a different answer.
      curve.Add(q, s.g, sep);
      in_place = q;
      curve.Add(in_place, s.g, in_place);
      EXPECT_TRUE(SamePoint<N>(sep, in_place));
      // Now the output is the second operand, whose coordinates may be read at other moments than
      // the first one's.
      in_place = s.g;
      curve.Add(q, in_place, in_place);
      EXPECT_TRUE(SamePoint<N>(sep, in_place));

      curve.Double(q, sep);
      in_place = q;
      curve.Double(in_place, in_place);
      EXPECT_TRUE(SamePoint<N>(sep, in_place));

      curve.AddProjective(pq, pg, psep);
      pin = pq;
      curve.AddProjective(pin, pg, pin);
      // Aliasing must not change the computation, so the Jacobian coordinates themselves have to
      // match, not just the point.
      EXPECT_TRUE(SameNumber<N>(psep.X, pin.X) && SameNumber<N>(psep.Y, pin.Y) && SameNumber<N>(psep.Z, pin.Z));
      pin = pg;
      curve.AddProjective(pq, pin, pin);
      EXPECT_TRUE(SameNumber<N>(psep.X, pin.X) && SameNumber<N>(psep.Z, pin.Z));

      curve.DoubleProjective(pq, psep);
      pin = pq;
      curve.DoubleProjective(pin, pin);
      EXPECT_TRUE(SameNumber<N>(psep.X, pin.X) && SameNumber<N>(psep.Y, pin.Y) && SameNumber<N>(psep.Z, pin.Z));

      curve.AddMixed(pq, s.g, psep);
      pin = pq;
      curve.AddMixed(pin, s.g, pin);
      EXPECT_TRUE(SameNumber<N>(psep.X, pin.X) && SameNumber<N>(psep.Y, pin.Y) && SameNumber<N>(psep.Z, pin.Z));

      const TBigNum<N> k = RandomScalar<N>(rng);
      curve.Mul(q, k, sep);
      in_place = q;
      curve.Mul(in_place, k, in_place);
      EXPECT_TRUE(SamePoint<N>(sep, in_place));
    }
  });
}

// Doubling (0, y) gives a finite point (x = a^2 / 4y^2) on the FIPS curves
// whose b is a square.
TEST(FpCurveTest, PointsWithZeroXAreOrdinary) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    // At x = 0 the curve equation leaves y^2 = b, so where b is not a square there is no such
    // point to decompress.
    if (row.name != "P-192" && row.name != "P-256" && row.name != "P-384" && row.name != "P-521") continue;
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      TFpCurveSetup<N> s(r);
      const auto& curve = *s.serial;
      EcGroupPtr group = OpenSslPrimeGroup(r);
      BnCtxPtr ctx = NewBnCtx();
      TBigNum<N> zero;
      TFpAffinePoint<N> p, d, sum;
      // A compressed value of zero is an ordinary x here, and the prefix selects the even root of
      // b. Code that took x = 0 as a sign of infinity would fail in the doubling and addition
      // below.
      ASSERT_EQ(kOk, curve.Decompress(zero, p, kECPointPrefixEven));
      EXPECT_EQ(kOk, curve.CheckOnCurve(p));
      curve.Double(p, d);
      ASSERT_FALSE(d.IsInfinity());
      EcPointPtr po = ToOpenSsl<N>(group.get(), p), want(EC_POINT_new(group.get()));
      ASSERT_EQ(1, EC_POINT_dbl(group.get(), want.get(), po.get(), ctx.get()));
      EXPECT_TRUE(SamePoint<N>(d, FromOpenSsl<N>(group.get(), want.get())));
      TFpPrjPoint<N> pp, out;
      AffineToProjective(pp, p);
      curve.DoubleProjective(pp, out);
      curve.ToAffine(out, sum);
      EXPECT_TRUE(SamePoint<N>(sum, d));
      curve.Add(p, s.g, sum);
      EcPointPtr g = ToOpenSsl<N>(group.get(), s.g);
      ASSERT_EQ(1, EC_POINT_add(group.get(), want.get(), po.get(), g.get(), ctx.get()));
      // The addition has one operand with x = 0 and must give a true sum, not a copy of G.
      EXPECT_TRUE(SamePoint<N>(sum, FromOpenSsl<N>(group.get(), want.get())));
    });
  }
}

// The ladder equals the serial multiplication with nested parallelism on
// and off, when called from inside a parallel region as the verifiers do.
TEST(FpCurveTest, ParallelLadderEqualsSerialInsideARegion) {
  std::mt19937_64 rng(0x1adde7);
  // The nesting limit belongs to the runtime, not to this test, so it is saved here and put back
  // at the end. A failed ASSERT inside ForEveryCurve leaves only the helper or its lambda, so the
  // restoring line is still reached.
  const int saved_levels = omp_get_max_active_levels();
  ForEveryCurve([&]<unsigned N>(TFpCurveSetup<N>& s) {
    for (int levels : {1, 2}) {
      // With one active level, a team requested inside the sections below gets a single thread.
      // With two, each section may start a team of its own.
      omp_set_max_active_levels(levels);
      // Nested teams are started afresh for every ladder step: one scalar
      // pair is enough there.
      for (int iter = 0; iter < (levels == 1 ? 3 : 1); ++iter) {
        // With nesting on, k1 is cut to 72 bits to shorten its ladder. k2 has 40 bits in both
        // modes, so the two sections run ladders of unequal length.
        const TBigNum<N> k1 = RandomScalar<N>(rng, levels == 1 ? N : 72), k2 = RandomScalar<N>(rng, 40);
        TFpAffinePoint<N> a1, a2, b1, b2;
        // The references are computed by the serial class before the parallel region starts.
        s.serial->Mul(s.g, k1, a1);
        s.serial->Mul(s.g, k2, a2);
#pragma omp parallel sections num_threads(2)
        {
#pragma omp section
          // Both sections use the same curve object at once, so Mul must keep no working state in
          // it. Each section writes its own result.
          s.parallel->Mul(s.g, k1, b1);
#pragma omp section
          s.parallel->Mul(s.g, k2, b2);
        }
        // The sections end with an implicit barrier, so b1 and b2 are complete here, and the
        // checks run on one thread.
        EXPECT_TRUE(SamePoint<N>(a1, b1)) << levels;
        EXPECT_TRUE(SamePoint<N>(a2, b2)) << levels;
      }
    }
  });
  omp_set_max_active_levels(saved_levels);
}

}  // namespace
}  // namespace lumvarin::test
