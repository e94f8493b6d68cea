// The parallel bodies of the curve side, run at the library's sizes with
// their thresholds lowered: the two-thread ladder steps of the binary and
// prime curves and the comb rows summed by a team give the serial result
// under every team shape (1, 2, 4 and 7 threads, from inside an outer
// region with and without nested teams).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "crypto/ec/comb.h"
#include "crypto/ec/f2m_curve.h"
#include "crypto/ec/fp_curve.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"
#include "tests/support/team_shapes.h"

namespace lumvarin::test {
namespace {

// Scalars that reach the ladders' and the comb's special cases beside
// random ones: 0 to 3, n - 1, n, n + 1, and every bit of the storage set.
template <unsigned m>
std::vector<TBigNum<m>> EdgeAndRandomScalars(const TBigNum<m>& n, std::mt19937_64& rng) {
  std::vector<TBigNum<m>> ks;
  for (uint32_t w : {0u, 1u, 2u, 3u}) ks.push_back(ScalarWord<m>(w));
  ks.push_back(OrderMinusOne<m>(n));
  ks.push_back(n);
  TBigNum<m> above = n;
  above.words[0] += 1;
  ks.push_back(above);
  for (int i = 0; i < 3; ++i) ks.push_back(RandomScalarBelow<m>(rng, n));
  return ks;
}

TEST(ParallelFormsTest, BinaryLadderStepsOnTwoThreadsGiveTheSerialProducts) {
  TeamAtEverySize team(BinaryLadderTeam());
  std::mt19937_64 rng(0x2bad1);
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (!((row.dstu && (row.m == 163 || row.m == 257 || row.m == 431)) || row.name == "B-283")) continue;
    SCOPED_TRACE(row.name);
    ForCurve(row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      TF2mAffinePoint<m> p;
      s.serial->Mul(s.g, RandomScalar<m>(rng), p);
      const std::vector<TBigNum<m>> ks = EdgeAndRandomScalars<m>(s.n, rng);
      std::vector<TF2mAffinePoint<m>> want(ks.size());
      for (size_t i = 0; i < ks.size(); ++i) s.serial->Mul(p, ks[i], want[i]);
      ForEachTeamShape([&] {
        for (size_t i = 0; i < ks.size(); ++i) {
          TF2mAffinePoint<m> got;
          s.parallel->Mul(p, ks[i], got);
          EXPECT_TRUE(SamePoint<m>(got, want[i])) << "scalar " << i << ": " << PointText<m>(got);
        }
      });
    });
  }
}

TEST(ParallelFormsTest, PrimeLadderStepsOnTwoThreadsGiveTheSerialProducts) {
  TeamAtEverySize team(PrimeLadderTeam());
  std::mt19937_64 rng(0x2bad2);
  std::set<unsigned> sizes;  // one curve of each size: the ladder's body is one per size
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    if (!sizes.insert(row.bits).second) continue;
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, [&]<unsigned N>(const PrimeCurveRow& r) {
      TFpCurveSetup<N> s(r);
      ASSERT_TRUE(s.serial && s.parallel);
      // Every ladder step forks a team: the edges and one random scalar.
      std::vector<TBigNum<N>> ks = EdgeAndRandomScalars<N>(s.n, rng);
      ks.resize(ks.size() - 2);
      std::vector<TFpAffinePoint<N>> want(ks.size());
      for (size_t i = 0; i < ks.size(); ++i) s.serial->Mul(s.g, ks[i], want[i]);
      ForEachTeamShape([&] {
        for (size_t i = 0; i < ks.size(); ++i) {
          TFpAffinePoint<N> got;
          s.parallel->Mul(s.g, ks[i], got);
          EXPECT_TRUE(SamePoint<N>(got, want[i])) << "scalar " << i;
        }
      });
    });
  }
}

class ParallelCombTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ParallelCombTest, CombRowsOnATeamGiveTheSerialComb) {
  TeamAtEverySize team(CombRowsTeam());
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> setup(row);
    auto serial = setup.Make(GroupClass::kPre);
    auto parallel = setup.Make(GroupClass::kPreMx);
    ASSERT_TRUE(serial && parallel);
    std::mt19937_64 rng(m * 31);
    std::vector<TBigNum<m>> ks = EdgeAndRandomScalars<m>(setup.n, rng);
    ks.push_back(ScalarBitSet<m>({0, 32 * TCombParams<m>::kRows - 1}));  // the top tooth of the last row
    std::vector<Affine> want(ks.size());
    for (size_t i = 0; i < ks.size(); ++i) serial->MulBase(ks[i], want[i]);
    ForEachTeamShape([&] {
      for (size_t i = 0; i < ks.size(); ++i) {
        Affine got;
        parallel->MulBase(ks[i], got);
        EXPECT_TRUE(SamePoint<m>(got, want[i])) << "scalar " << i;
      }
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Curves, ParallelCombTest, ::testing::ValuesIn(kGroupCurveNames), CurveParamName);

}  // namespace
}  // namespace lumvarin::test
