// Every binary curve size: the comb of both precomputing classes gives the
// ladder's multiples of G, and G passes the order test.
#include <gtest/gtest.h>

#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

TEST(GroupSizesTest, CombEqualsTheLadderOnEveryBinaryCurve) {
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    SCOPED_TRACE(row.name);
    ForCurve(row, []<unsigned m, int k>(const BinaryCurveRow& r) {
      TGroupSetup<m, k> s(r);
      std::mt19937_64 rng(m * 3 + k);
      std::vector<TBigNum<m>> scalars = {OrderMinusOne<m>(s.n), RandomScalarBelow<m>(rng, s.n),
                                         RandomScalarBelow<m>(rng, s.n)};
      for (GroupClass c : {GroupClass::kPre, GroupClass::kPreMx}) {
        SCOPED_TRACE(GroupClassName(c));
        auto group = s.Make(c);
        ASSERT_NE(group, nullptr);
        EXPECT_TRUE(group->IsOfOrder(s.g));
        for (const auto& scalar : scalars) {
          typename TGroupSetup<m, k>::Affine out;
          group->MulBase(scalar, out);
          EXPECT_TRUE(SamePoint<m>(out, s.MulG(scalar))) << WordsHex(scalar.Single());
        }
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
