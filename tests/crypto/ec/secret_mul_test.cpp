// MulSecret, the multiplication for secret scalars: the same point as the
// public Mul for every scalar below n, on every binary curve and on prime
// curves of both families, and the fixed-chain inversion it ends with.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "crypto/ec/additive_group.h"
#include "crypto/ec/secret_scalar.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

template <unsigned m>
std::vector<TBigNum<m>> SecretScalars(const TBigNum<m>& n, std::mt19937_64& rng) {
  std::vector<TBigNum<m>> out = {ScalarWord<m>(1), ScalarWord<m>(2), ScalarWord<m>(3), OrderMinusOne<m>(n),
                                 RandomScalar<m>(rng, 128)};
  TBigNum<m> n2 = OrderMinusOne<m>(n);
  n2.words[0] -= 1;  // n - 2
  out.push_back(n2);
  for (int i = 0; i < 6; ++i) out.push_back(RandomScalarBelow<m>(rng, n));
  return out;
}

// On both classes of a curve set-up: MulSecret gives the serial Mul's point
// for every secret scalar, infinity for zero, and the same point with the
// result written over the operand.
template <unsigned m, class Setup>
void ExpectMulSecretMatchesMul(const Setup& s, std::mt19937_64& rng) {
  using Affine = std::remove_cvref_t<decltype(s.g)>;
  for (const auto& c : {CurveClass::kSerial, CurveClass::kParallel}) {
    const auto& curve = s.Get(c);
    for (const TBigNum<m>& scalar : SecretScalars<m>(s.n, rng)) {
      Affine expect, got;
      s.serial->Mul(s.g, scalar, expect);
      curve.MulSecret(s.g, scalar, got);
      EXPECT_TRUE(SamePoint<m>(got, expect)) << WordsHex(scalar.Single());
    }
    Affine zero;
    curve.MulSecret(s.g, TBigNum<m>{}, zero);
    EXPECT_TRUE(zero.IsInfinity());
    Affine in_place = s.g;  // r may be p
    curve.MulSecret(in_place, ScalarWord<m>(5), in_place);
    Affine five;
    s.serial->Mul(s.g, ScalarWord<m>(5), five);
    EXPECT_TRUE(SamePoint<m>(in_place, five));
  }
}

TEST(SecretMul, BinaryCurvesMatchTheLadder) {
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    SCOPED_TRACE(row.name);
    ForCurve(row, []<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      std::mt19937_64 rng(m);
      ExpectMulSecretMatchesMul<m>(s, rng);
    });
  }
}

TEST(SecretMul, FixedInverseIsTheInverse) {
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (row.name != "B-571" && !(row.dstu && (row.m == 163 || row.m == 257 || row.m == 431))) continue;
    SCOPED_TRACE(row.name);
    ForCurve(row, []<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      const auto& curve = dynamic_cast<const TF2mEllipticCurveEquationW<m>&>(*s.serial);
      std::mt19937_64 rng(m + 1);
      for (int i = 0; i < 8; ++i) {
        TBigPoly<m> a;
        const TBigNum<m> bits = RandomScalar<m>(rng, m);
        std::memcpy(a.words, bits.words, sizeof(uint32_t) * TBigPoly<m>::kDataWords);
        TBigPoly<m> want, got;
        s.field->Inverse(a, want);
        curve.InverseFixed(a, got);
        EXPECT_EQ(WordsHex(got.Single()), WordsHex(want.Single()));
      }
    });
  }
}

TEST(SecretMul, PrimeCurvesMatchTheirMul) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      TFpCurveSetup<N> s(r);
      std::mt19937_64 rng(N);
      ExpectMulSecretMatchesMul<N>(s, rng);
    });
  }
}

// Scalars for a fixed-time comb: the secret scalars and ones that leave the
// accumulator empty for most rows, end in zero indices, fill every tooth of
// a row, or leave the low rows empty.
template <unsigned N>
std::vector<TBigNum<N>> CombScalars(const TBigNum<N>& n, std::mt19937_64& rng) {
  using P = TCombParams<N>;
  std::vector<TBigNum<N>> scalars = SecretScalars<N>(n, rng);
  const int top = TopBitIndex(n.Single()) - 1;  // the highest bit every k < n may set
  scalars.push_back(ScalarBitSet<N>({top}));              // one index in the top row
  scalars.push_back(ScalarBitSet<N>({top, 0}));           // and one in the last
  scalars.push_back(ScalarBitSet<N>({P::kRows - 1}));     // the first row only
  TBigNum<N> row0;  // every tooth of row 0: bits t s + j d
  for (int b = 0; b < P::kCoveredBits; b += P::kRows) {
    if (b <= top) row0.words[b / 32] |= 1u << (b % 32);
  }
  scalars.push_back(row0);
  TBigNum<N> high = RandomScalarBelow<N>(rng, n);  // low rows all zero
  for (int b = 0; b <= top; ++b) {
    if (b % P::kRows < P::kRows / 2) high.words[b / 32] &= ~(1u << (b % 32));
  }
  scalars.push_back(high);
  return scalars;
}

// MulBaseSecret of precomputing groups in thread modes 0 and 4 over setup s
// (the fixed-time comb where the curve has one) against the serial Mul.
template <unsigned N, class Num, class Setup>
void ExpectCombMatchesMul(const Setup& s, uint32_t h, std::mt19937_64& rng) {
  using Affine = TAffineECPoint<N, Num>;
  const std::vector<TBigNum<N>> scalars = CombScalars<N>(s.n, rng);
  for (const uint8_t mode : {uint8_t{0}, uint8_t{4}}) {
    std::unique_ptr<IAdditiveGroup<N, Affine>> group(
        MakeAdditiveGroup<N, Num>(s.g, s.n, s.serial, h, kPrecomputeComb, mode));
    ASSERT_NE(group, nullptr);
    for (const TBigNum<N>& scalar : scalars) {
      Affine expect, got;
      s.serial->Mul(s.g, scalar, expect);
      group->MulBaseSecret(scalar, got);
      EXPECT_TRUE(SamePoint<N>(got, expect)) << WordsHex(scalar.Single());
    }
    Affine zero;
    group->MulBaseSecret(TBigNum<N>{}, zero);
    EXPECT_TRUE(zero.IsInfinity());
  }
}

// The fixed-time comb of a precomputing prime group (the signing path of
// k·G) gives the public Mul's point on every prime curve and coordinate
// field.
TEST(SecretMul, PrimeCombMatchesMul) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      for (const bool word_sum : {false, true}) {
        if (word_sum && !(r.fips && TFpCurveSetup<N>::kHasWordSum)) continue;
        SCOPED_TRACE(r.name + (word_sum ? " word-sum" : " Barrett"));
        TFpCurveSetup<N> s(r, word_sum);
        std::mt19937_64 rng(N + 3);
        ExpectCombMatchesMul<N, TBigNum<N>>(s, 1, rng);
      }
    });
  }
}

// The signed comb itself, on a signed table packed from the comb table of G:
// it finishes in its fixed steps (true) for every scalar of CombScalars,
// odd and even, for 0 (the point at infinity) and n - 1, n - 2 (k' = 1, 2),
// with the serial Mul's point; an unusable table is refused with the result
// untouched.
template <unsigned m, class Setup>
void ExpectSignedCombRuns(const Setup& s, std::mt19937_64& rng) {
  using Affine = TAffineECPoint<m, TBigPoly<m>>;
  using Projective = TPrjECPoint<m, TBigPoly<m>>;
  using Curve = IEllipticCurveEquation<m, TBigPoly<m>>;
  auto table = std::make_unique<CombTable<Affine>>();
  for (auto& p : table->entries) p.SetFormatFull();
  BuildCombTable<m, Affine, Projective, Curve>(*table, s.g, *s.serial);
  auto packed = std::make_unique<SecretCombTable<TBigPoly<m>>>();
  comb::PackSignedCombTable<m, Affine, Projective, Curve>(*table, *s.serial, *packed);
  ASSERT_TRUE(packed->usable);
  std::vector<TBigNum<m>> scalars = CombScalars<m>(s.n, rng);
  scalars.push_back(TBigNum<m>{});
  for (const TBigNum<m>& scalar : scalars) {
    Affine expect, got;
    s.serial->Mul(s.g, scalar, expect);
    EXPECT_TRUE(s.serial->MulCombSecret(*packed, scalar, got)) << WordsHex(scalar.Single());
    EXPECT_TRUE(SamePoint<m>(got, expect)) << WordsHex(scalar.Single());
  }
  packed->usable = false;
  Affine untouched = s.g;
  EXPECT_FALSE(s.serial->MulCombSecret(*packed, ScalarWord<m>(3), untouched));
  EXPECT_TRUE(SamePoint<m>(untouched, s.g));
}

// MulBaseSecret of precomputing groups and the signed comb on its own table
// on every binary curve, with the carry-less field (whose point steps run in
// registers) and with the software one (the steps through the field's
// products).
TEST(SecretMul, BinaryCombMatchesMul) {
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    ForCurve(row, []<unsigned m, int k>(const BinaryCurveRow& r) {
      for (const bool carryless : {true, false}) {
        if (carryless && !F2mCarrylessAvailable()) continue;
        SCOPED_TRACE(r.name + (carryless ? " carry-less" : " software"));
        TCurveSetup<m, k> s(r, carryless);
        std::mt19937_64 rng(m + 5);
        ExpectCombMatchesMul<m, TBigPoly<m>>(s, r.h, rng);
        ExpectSignedCombRuns<m>(s, rng);
      }
    });
  }
}

// The scalar the ladder runs over: always one bit longer than n, and equal
// to k modulo n.
TEST(SecretMul, FixedLengthScalarHasOneLength) {
  ForGroupCurve("DSTU 4145 m=257", []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> s(row);
    const int nTop = TopBitIndex(s.n.Single());
    std::mt19937_64 rng(5);
    for (const TBigNum<m>& scalar : SecretScalars<m>(s.n, rng)) {
      TBigNum<m> fixed;
      FixedLengthScalar<m>(scalar, s.n.words, nTop, fixed);
      EXPECT_EQ(TopBitIndex(fixed.Single()), nTop + 1);
      TBigNum<m> back = fixed;  // fixed - n or fixed - 2n is k
      SubWordsInPlace(back.Single(), AsConst<TBigNum<m>::kSingleWords>(s.n.Single()));
      if (CompareWords(back.Single(), s.n.Single()) >= 0) {
        SubWordsInPlace(back.Single(), AsConst<TBigNum<m>::kSingleWords>(s.n.Single()));
      }
      EXPECT_EQ(WordsHex(back.Single()), WordsHex(scalar.Single()));
    }
  });
}

}  // namespace
}  // namespace lumvarin::test
