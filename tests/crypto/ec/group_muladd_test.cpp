// k1·P + k2·Q in one pass against two ladder multiplications and one
// addition, and its short paths.
#include <gtest/gtest.h>

#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

class GroupMulAddTest : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Curves, GroupMulAddTest, testing::ValuesIn(kGroupCurveNames),
                         CurveParamName);

// k1·P + k2·Q from the ladder and OpenSSL's addition (the curve's affine
// addition is itself under test through MulAdd's short paths).
template <unsigned m, int k>
typename TGroupSetup<m, k>::Affine Reference(const TGroupSetup<m, k>& s, const EC_GROUP* peer,
                                             const TBigNum<m>& k1, const typename TGroupSetup<m, k>::Affine& p,
                                             const TBigNum<m>& k2, const typename TGroupSetup<m, k>::Affine& q) {
  EcPointPtr sum(EC_POINT_new(peer));
  // EC_POINT_add also takes equal, opposite and infinite operands, so one reference serves the Q =
  // P, Q = -P and zero-scalar cases alike.
  EXPECT_EQ(1, EC_POINT_add(peer, sum.get(), ToOpenSsl<m>(peer, s.Mul(p, k1)).get(),
                            ToOpenSsl<m>(peer, s.Mul(q, k2)).get(), nullptr));
  return FromOpenSsl<m>(peer, sum.get());
}

// The cases are built once per curve and then run through all four group classes, so a mismatch in
// one class alone points at that class and not at the inputs.
TEST_P(GroupMulAddTest, EqualsTheSumOfTwoMultiplications) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Scalar = TBigNum<m>;
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> s(row);
    EcGroupPtr peer = OpenSslGroup(row);
    ASSERT_NE(peer, nullptr);
    // A seed fixed by the degree repeats the same draws on each run, for example 356 for m = 257.
    std::mt19937_64 rng(m + 99);
    // P and Q are multiples of G, so n·Q is infinity and the case "1, n" has to give P itself.
    const Affine p = s.MulG(RandomScalarBelow<m>(rng, s.n));
    const Affine q = s.MulG(RandomScalarBelow<m>(rng, s.n));
    Affine neg_p = p;
    s.serial->Negate(neg_p);
    Affine inf;
    inf.Reset();
    const Scalar zero{}, one = ScalarWord<m>(1), two = ScalarWord<m>(2), five = ScalarWord<m>(5);
    struct Case {
      std::string what;
      Scalar k1;
      Affine p;
      Scalar k2;
      Affine q;
    };
    // Braced initializers are evaluated from left to right, so the draws follow the order of the
    // table. A case with a random scalar added in the middle changes the scalars of those after
    // it.
    std::vector<Case> cases = {
        {"0, 0", zero, p, zero, q},
        {"0, 5", zero, p, five, q},
        {"1, 0", one, p, zero, q},
        {"1, 1", one, p, one, q},
        {"1, random", one, p, RandomScalarBelow<m>(rng, s.n), q},
        {"1, n", one, p, s.n, q},
        {"2, 0", two, p, zero, q},
        {"short k1, long k2", five, p, RandomScalarBelow<m>(rng, s.n), q},
        {"Q = P", RandomScalarBelow<m>(rng, s.n), p, RandomScalarBelow<m>(rng, s.n), p},
        {"Q = -P", RandomScalarBelow<m>(rng, s.n), p, RandomScalarBelow<m>(rng, s.n), neg_p},
        {"P at infinity", RandomScalarBelow<m>(rng, s.n), inf, RandomScalarBelow<m>(rng, s.n), q},
        {"Q at infinity", RandomScalarBelow<m>(rng, s.n), p, RandomScalarBelow<m>(rng, s.n), inf},
        {"n - 1, n - 1", OrderMinusOne<m>(s.n), p, OrderMinusOne<m>(s.n), q},
        // Bits up in the spare word: the scalars are used over all their words.
        {"full width", RandomScalar<m>(rng, 32 * Scalar::kSingleWords), p,
         RandomScalar<m>(rng, 32 * Scalar::kSingleWords), q},
    };
    // The scalar is drawn once and used twice, because two draws would differ and k·P + k·(−P)
    // would no longer cancel to infinity.
    const Scalar same = RandomScalarBelow<m>(rng, s.n);
    cases.push_back({"k P - k P", same, p, same, neg_p});
    // These go in last, which makes cases.back() below an ordinary random case with two different
    // points.
    for (int i = 0; i < 6; ++i) {
      cases.push_back({"random", RandomScalarBelow<m>(rng, s.n), p, RandomScalarBelow<m>(rng, s.n), q});
    }
    for (GroupClass c : kAllGroupClasses) {
      SCOPED_TRACE(GroupClassName(c));
      auto group = s.Make(c);
      ASSERT_NE(group, nullptr);
      for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        // The reference comes from the serial ladder whichever class is tested, so the parallel
        // and precomputing groups are not compared with themselves.
        const Affine expected = Reference(s, peer.get(), t.k1, t.p, t.k2, t.q);
        Affine r;
        group->MulAdd(t.k1, t.p, t.k2, t.q, r);
        EXPECT_TRUE(SamePoint<m>(r, expected)) << PointText<m>(r) << " != " << PointText<m>(expected);
      }
      if (c == GroupClass::kPlain) {
        const Case& t = cases.back();
        // r starts as a copy of P, and t.p stays intact for the reference, which is computed after
        // r has been overwritten.
        Affine r = t.p;  // the result may overwrite an operand
        group->MulAdd(t.k1, r, t.k2, t.q, r);
        EXPECT_TRUE(SamePoint<m>(r, Reference(s, peer.get(), t.k1, t.p, t.k2, t.q)));
      }
    }
  });
}

}  // namespace
}  // namespace lumvarin::test
