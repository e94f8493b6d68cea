// k1·G + k2·Q of the prime groups (the verification pass), against separate
// multiplications and an affine sum, in the class without and the class
// with the comb table.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ec/additive_group.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

TEST(FpDoubleMul, MulBaseAddEqualsTheSum) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      using Affine = TFpAffinePoint<N>;
      using Scalar = TBigNum<N>;
      TFpCurveSetup<N> s(r, r.fips && TFpCurveSetup<N>::kHasWordSum);
      std::mt19937_64 rng(N * 11);
      const auto& e = *s.serial;
      Affine q, minus_g = s.g, infinity;
      e.Mul(s.g, RandomScalarBelow<N>(rng, s.n), q);
      e.Negate(minus_g);
      Scalar all;  // every word of the scalar, the guard word too
      for (auto& w : all.Single()) w = ~0u;
      const Scalar k = RandomScalarBelow<N>(rng, s.n);
      struct Case {
        std::string what;
        Scalar k1, k2;
        const Affine* q;
      };
      std::vector<Case> cases = {
          {"random", RandomScalarBelow<N>(rng, s.n), RandomScalarBelow<N>(rng, s.n), &q},
          {"random 2", RandomScalarBelow<N>(rng, s.n), RandomScalarBelow<N>(rng, s.n), &q},
          {"k1 = 0", Scalar{}, k, &q},
          {"k2 = 0", k, Scalar{}, &q},
          {"both 0", Scalar{}, Scalar{}, &q},
          {"ones", ScalarWord<N>(1), ScalarWord<N>(1), &q},
          {"n-1", OrderMinusOne<N>(s.n), OrderMinusOne<N>(s.n), &q},
          {"q = G, equal scalars (a doubling)", k, k, &s.g},
          {"q = -G, equal scalars (infinity)", k, k, &minus_g},
          {"q at infinity", k, k, &infinity},
          {"every word of k2", k, all, &q},
          {"k1 wider than the comb", all, k, &q},
      };
      for (const uint8_t pre : {kPrecomputeNone, kPrecomputeComb}) {
        std::unique_ptr<IAdditiveGroup<N, Affine>> group(
            MakeAdditiveGroup<N, TBigNum<N>>(s.g, s.n, s.serial, 1, pre, 0));
        ASSERT_NE(group, nullptr);
        for (const Case& c : cases) {
          SCOPED_TRACE(c.what + (pre ? " comb" : " plain"));
          Affine a, b, expect, got;
          e.Mul(s.g, c.k1, a);
          if (c.q->IsInfinity()) {
            b.Reset();
          } else {
            e.Mul(*c.q, c.k2, b);
          }
          e.Add(a, b, expect);
          got.SetFormatFull();
          group->MulBaseAdd(c.k1, c.k2, *c.q, got);
          EXPECT_TRUE(SamePoint<N>(got, expect)) << PointText<N>(got) << " != " << PointText<N>(expect);
        }
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
