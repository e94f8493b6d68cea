// The comb tables of the prime groups: every entry is the multiple of G it
// stands for, in affine form, and the parallel build gives the serial table
// whatever the team.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/ec/additive_group.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"
#include "tests/support/team_shapes.h"

namespace lumvarin::test {
namespace {

TEST(FpCombTable, EveryEntryIsItsMultipleOfG) {
  TeamAtEverySize split(CombBuildSplit());  // the parallel build's halves, the second on a helper
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      using T = TGroupTypes<N, TBigNum<N>>;
      using P = TCombParams<N>;
      TFpCurveSetup<N> s(r, r.fips && TFpCurveSetup<N>::kHasWordSum);
      std::unique_ptr<typename T::Interface> group(
          MakeAdditiveGroup<N, TBigNum<N>>(s.g, s.n, s.serial, 1, kPrecomputeComb, 0));
      ASSERT_NE(nullptr, group);
      const auto& table = dynamic_cast<const typename T::Pre&>(*group).GetCombTable();
      for (unsigned t = 0; t < P::kSubTables; ++t) {
        EXPECT_TRUE(table.At(0, t).IsInfinity());
        for (unsigned b = 1; b < P::kIndices; ++b) {
          TBigNum<N> weight;  // bit t s + j d for every tooth j set in b
          for (int j = 0; j < P::kTeeth; ++j) {
            if ((b >> j) & 1u) {
              const int bit = static_cast<int>(t) * P::kRows + j * P::kToothSpacing;
              weight.words[bit / 32] |= 1u << (bit % 32);
            }
          }
          TFpAffinePoint<N> expected;
          s.serial->Mul(s.g, weight, expected);
          const auto& entry = table.At(b, t);
          ASSERT_TRUE(SamePoint<N>(entry, expected))
              << "entry [" << b << "][" << t << "] " << PointText<N>(entry) << " != " << PointText<N>(expected);
          ASSERT_EQ(kECPointFull, entry.GetFormat());
        }
      }
      for (const int threads : {1, 2, 4, 7}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        WithThreads(threads, [&] {
          std::unique_ptr<typename T::Interface> parallel(
              MakeAdditiveGroup<N, TBigNum<N>>(s.g, s.n, s.parallel, 1, kPrecomputeComb, 1));
          ASSERT_NE(nullptr, parallel);
          const auto& other = dynamic_cast<const typename T::PreMx&>(*parallel).GetCombTable();
          for (size_t i = 0; i < other.entries.size(); ++i) {
            ASSERT_TRUE(SamePoint<N>(other.entries[i], table.entries[i])) << "entry " << i;
            ASSERT_EQ(table.entries[i].GetFormat(), other.entries[i].GetFormat());
          }
        });
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
