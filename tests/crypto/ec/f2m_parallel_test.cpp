// The two-thread ladder: the same products as the serial ladder whatever the
// runtime grants (nested or not, one thread or two), and two multiplications
// on one curve object at once, as the two sections of a verification run them.
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <vector>

#include "crypto/ec/f2m_curve.h"
#include "tests/crypto/ec/ec_fixture.h"

namespace lumvarin::test {
namespace {

template <unsigned m>
std::vector<TBigNum<m>> Scalars(const TBigNum<m>& n, std::mt19937_64& rng) {
  std::vector<TBigNum<m>> ks;
  TBigNum<m> k;
  for (uint32_t w : {0u, 1u, 2u, 3u}) {
    k.Clear();
    k.words[0] = w;
    ks.push_back(k);
  }
  ks.push_back(n);
  k = n;
  k.words[0] -= 1;
  ks.push_back(k);
  k.words[0] += 2;
  ks.push_back(k);
  for (int i = 0; i < 3; ++i) ks.push_back(RandomScalar<m>(rng, i == 0 ? 32 * TBigNum<m>::kSingleWords : m));
  return ks;
}

// Restores the runtime's nesting setting when a test changes it.
class NestingGuard {
 public:
  NestingGuard() : levels_(omp_get_max_active_levels()) {}
  ~NestingGuard() { omp_set_max_active_levels(levels_); }

 private:
  int levels_;
};

TEST(F2mParallelLadderTest, SameProductsAsTheSerialLadder) {
  NestingGuard guard;
  std::mt19937_64 rng(0x1adde7);
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (!((row.dstu && (row.m == 257 || row.m == 431)) || row.name == "B-283")) continue;
    SCOPED_TRACE(row.name);
    ForCurve(row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      TF2mAffinePoint<m> o2, zero, p;
      o2.x.Clear();
      std::memcpy(o2.y.words, static_cast<const TF2mEllipticCurveEquationW<m>&>(*s.serial).SqrtB().words,
                  sizeof(o2.y.words));
      zero.Reset();
      s.serial->Mul(s.g, RandomScalar<m>(rng), p);
      const TF2mAffinePoint<m>* bases[] = {&s.g, &p, &o2, &zero};
      for (const TF2mAffinePoint<m>* base : bases) {
        for (const TBigNum<m>& scalar : Scalars<m>(s.n, rng)) {
          TF2mAffinePoint<m> want, got;
          s.serial->Mul(*base, scalar, want);
          for (int levels : {1, 2}) {  // nesting off, on
            omp_set_max_active_levels(levels);
            got.Reset();
            s.parallel->Mul(*base, scalar, got);
            EXPECT_TRUE(SamePoint<m>(got, want)) << PointText<m>(got);
            // Inside one section of an enclosing two-section region.
            TF2mAffinePoint<m> inner, other;
#pragma omp parallel sections num_threads(2)
            {
#pragma omp section
              s.parallel->Mul(*base, scalar, inner);
#pragma omp section
              s.serial->Mul(s.g, scalar, other);
            }
            EXPECT_TRUE(SamePoint<m>(inner, want)) << "nested, levels " << levels;
          }
        }
      }
    });
  }
}

// Several threads multiply different points on one parallel curve object.
TEST(F2mParallelLadderTest, ConcurrentMultiplicationsOnOneCurve) {
  NestingGuard guard;
  omp_set_max_active_levels(2);
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (!(row.dstu && row.m == 257)) continue;
    ForCurve(row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      std::mt19937_64 rng(99);
      constexpr int kJobs = 8;
      std::vector<TBigNum<m>> ks;
      std::vector<TF2mAffinePoint<m>> want(kJobs), got(kJobs);
      for (int i = 0; i < kJobs; ++i) {
        ks.push_back(RandomScalar<m>(rng));
        s.serial->Mul(s.g, ks[i], want[i]);
      }
#pragma omp parallel for num_threads(4)
      for (int i = 0; i < kJobs; ++i) s.parallel->Mul(s.g, ks[i], got[i]);
      for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(SamePoint<m>(got[i], want[i])) << i;
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
