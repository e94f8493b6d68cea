// k1·G + k2·Q of the prime groups (the verification pass), against separate
// multiplications and an affine sum, in the class without and the class
// with the comb table.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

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

// A point of order three of y^2 = x^3 + a x + b' for some b' (the addition
// and doubling formulas never read b, so the curve's own arithmetic serves):
// an inflection point, where 3x^4 + 6a x^2 + 12 b' x - a^2 = 0. False when
// no small x gives one.
template <unsigned N>
bool OrderThreePoint(const PrimeCurveRow& row, TFpAffinePoint<N>& q) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr p = BnFromLe(row.p), a = NewBn(), x = NewBn(), x2 = NewBn(), t = NewBn(), u = NewBn(), b = NewBn();
  BN_copy(a.get(), p.get());
  BN_sub_word(a.get(), static_cast<BN_ULONG>(-row.a));
  for (BN_ULONG x0 = 1; x0 < 200; ++x0) {
    BN_set_word(x.get(), x0);
    BN_mod_sqr(x2.get(), x.get(), p.get(), ctx.get());
    BN_mod_sqr(t.get(), x2.get(), p.get(), ctx.get());  // x^4
    BN_mul_word(t.get(), 3);
    BN_mod_mul(u.get(), a.get(), x2.get(), p.get(), ctx.get());
    BN_mul_word(u.get(), 6);
    BN_mod_add(t.get(), t.get(), u.get(), p.get(), ctx.get());
    BN_mod_sqr(u.get(), a.get(), p.get(), ctx.get());
    BN_mod_sub(t.get(), u.get(), t.get(), p.get(), ctx.get());  // a^2 - 3x^4 - 6a x^2
    BN_set_word(u.get(), 12 * x0);
    BN_mod_inverse(b.get(), u.get(), p.get(), ctx.get());
    BN_mod_mul(b.get(), t.get(), b.get(), p.get(), ctx.get());
    // y^2 = x^3 + a x + b'
    BN_mod_mul(t.get(), x2.get(), x.get(), p.get(), ctx.get());
    BN_mod_mul(u.get(), a.get(), x.get(), p.get(), ctx.get());
    BN_mod_add(t.get(), t.get(), u.get(), p.get(), ctx.get());
    BN_mod_add(t.get(), t.get(), b.get(), p.get(), ctx.get());
    BnPtr y(BN_mod_sqrt(nullptr, t.get(), p.get(), ctx.get()));
    if (y == nullptr || BN_is_zero(y.get())) {
      ERR_clear_error();
      continue;
    }
    q.Reset();
    q.SetFormatFull();
    return FromBn(x.get(), q.x.Single()) && FromBn(y.get(), q.y.Single());
  }
  return false;
}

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

// A Q whose multiples reach the point at infinity within the table of odd
// multiples (3Q = O) cannot have that table in affine form; k2·Q must come
// out right all the same. k1 = 0: G lies on another curve than Q.
TEST(FpDoubleMul, MulBaseAddWithQOfOrderThree) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      using Affine = TFpAffinePoint<N>;
      using Scalar = TBigNum<N>;
      TFpCurveSetup<N> s(r);
      const auto& e = *s.serial;
      Affine q, twice, thrice;
      ASSERT_TRUE(OrderThreePoint<N>(r, q));
      e.Mul(q, ScalarWord<N>(2), twice);
      e.Mul(q, ScalarWord<N>(3), thrice);
      ASSERT_FALSE(twice.IsInfinity());
      ASSERT_TRUE(thrice.IsInfinity());
      std::mt19937_64 rng(N * 13);
      Scalar all;
      for (auto& w : all.Single()) w = ~0u;
      const std::vector<Scalar> k2s = {ScalarWord<N>(1), ScalarWord<N>(2), ScalarWord<N>(3),  ScalarWord<N>(5),
                                       ScalarWord<N>(15), ScalarWord<N>(0x5b7), OrderMinusOne<N>(s.n), all,
                                       RandomScalarBelow<N>(rng, s.n), RandomScalarBelow<N>(rng, s.n)};
      for (const uint8_t pre : {kPrecomputeNone, kPrecomputeComb}) {
        std::unique_ptr<IAdditiveGroup<N, Affine>> group(
            MakeAdditiveGroup<N, TBigNum<N>>(s.g, s.n, s.serial, 1, pre, 0));
        ASSERT_NE(group, nullptr);
        for (size_t i = 0; i < k2s.size(); ++i) {
          SCOPED_TRACE(std::to_string(i) + (pre ? " comb" : " plain"));
          Affine expect, got;
          e.Mul(q, k2s[i], expect);
          got.SetFormatFull();
          group->MulBaseAdd(Scalar{}, k2s[i], q, got);
          EXPECT_TRUE(SamePoint<N>(got, expect)) << PointText<N>(got) << " != " << PointText<N>(expect);
        }
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
