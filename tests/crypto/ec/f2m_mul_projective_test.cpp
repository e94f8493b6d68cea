// The ladder without its final inversion: MulProjective's López-Dahab point
// is Mul's point, for every binary curve, including the scalars and points
// Mul handles apart.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/ec/f2m_curve.h"
#include "tests/crypto/ec/ec_fixture.h"

namespace lumvarin::test {
namespace {

TEST(F2mMulProjective, SamePointAsMul) {
  std::mt19937_64 rng(11);
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    ForCurve(row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> setup(r);
      const auto* curve = dynamic_cast<const TF2mEllipticCurveEquationW<m, TBigPoly<m>>*>(setup.serial.get());
      ASSERT_NE(curve, nullptr) << r.name;
      const unsigned bits = static_cast<unsigned>(setup.order_field->GetBitLength());
      auto minus = [&](uint32_t d) {
        TBigNum<m> v = setup.n;
        v.words[0] -= d;  // the orders are odd and far above d: no borrow
        return v;
      };
      auto small = [](uint32_t v) {
        TBigNum<m> s;
        s.words[0] = v;
        return s;
      };
      const std::vector<std::pair<std::string, TBigNum<m>>> scalars = {
          {"0", small(0)},          {"1", small(1)},     {"2", small(2)},          {"3", small(3)},
          {"random", RandomScalar<m>(rng, bits)},        {"40 bits", RandomScalar<m>(rng, 40)},
          {"n - 2", minus(2)},      {"n - 1", minus(1)}, {"n", setup.n}};
      // G, another point of the group, the point at infinity and the point
      // of order 2, (0, sqrt(b)).
      TF2mAffinePoint<m> q, infinity, order2;
      setup.serial->Mul(setup.g, RandomScalar<m>(rng, bits), q);
      infinity.Reset();
      order2.y = curve->SqrtB();
      const std::vector<std::pair<std::string, const TF2mAffinePoint<m>*>> points = {
          {"G", &setup.g}, {"Q", &q}, {"infinity", &infinity}, {"order 2", &order2}};
      for (const auto& [pname, p] : points) {
        for (const auto& [kname, scalar] : scalars) {
          SCOPED_TRACE(r.name + " " + pname + " k = " + kname);
          TF2mAffinePoint<m> want, got;
          TF2mPrjPoint<m> proj;
          setup.serial->Mul(*p, scalar, want);
          curve->MulProjective(*p, scalar, proj);
          setup.serial->ToAffine(proj, got);
          EXPECT_TRUE(SamePoint<m>(got, want)) << PointText<m>(got) << " vs " << PointText<m>(want);
        }
      }
      // Two products added in projective form and converted once: the affine
      // sum of the two affine products (the verification's s·G + r·Q).
      for (int trial = 0; trial < 3; ++trial) {
        const TBigNum<m> s = RandomScalar<m>(rng, bits), t = RandomScalar<m>(rng, bits);
        TF2mAffinePoint<m> a, b, want, got;
        setup.serial->Mul(setup.g, s, a);
        setup.serial->Mul(q, t, b);
        setup.serial->Add(a, b, want);
        TF2mPrjPoint<m> pa, pb;
        curve->MulProjective(setup.g, s, pa);
        curve->MulProjective(q, t, pb);
        setup.serial->AddProjective(pa, pb, pa);
        setup.serial->ToAffine(pa, got);
        EXPECT_TRUE(SamePoint<m>(got, want)) << r.name;
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
