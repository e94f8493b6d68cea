// ValidatePublicPoint, the test every point from outside passes: canonical
// coordinates, a full finite point, the curve equation and the order n, on a
// binary and on a prime curve. Also the bounded draws of RandomPoint and the
// null coordinate of ImportXY.
#include <gtest/gtest.h>

#include "crypto/ec/point_validation.h"
#include "crypto/rng/byte_source.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

// Every byte the generator gives is the same.
class ConstantRng final : public CByteSource {
 public:
  explicit ConstantRng(uint8_t value) : value_(value) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    std::memset(out, value_, length);
    return kOk;
  }

 private:
  uint8_t value_;
};

TEST(PointValidation, BinaryCurvePoints) {
  ForGroupCurve("DSTU 4145 m=257", []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> s(row);
    auto group = s.Make(GroupClass::kPlain);
    ASSERT_NE(group, nullptr);
    const TBigPoly<m> f = FromLittleEndianBytes<TBigPoly<m>>(row.f);
    auto with = [&](auto change) {
      Affine p = s.g;
      change(p);
      return p;
    };
    Affine order_two;  // (0, sqrt b)
    typename IEllipticCurveEquation<m, TBigPoly<m>>::Value zero;
    ASSERT_EQ(kOk, s.serial->Decompress(zero, order_two, kCompressPrefixed));
    ASSERT_EQ(kOk, s.serial->CheckOnCurve(order_two));
    // A curve point whose order is a multiple of n but not n (h = 4 here).
    Affine outside;
    for (uint32_t x = 2;; ++x) {
      typename IEllipticCurveEquation<m, TBigPoly<m>>::Value v;
      v.words[0] = x;
      if (s.serial->Decompress(v, outside, kCompressPrefixed) == kOk && !s.Mul(outside, s.n).IsInfinity()) break;
      ASSERT_LT(x, 200u);
    }
    Affine minus_g = s.g;
    s.serial->Negate(minus_g);
    struct Case {
      const char* what;
      Affine p;
      Status expect;
    };
    const Case cases[] = {
        {"G", s.g, kOk},
        {"-G", minus_g, kOk},
        {"3G", s.MulG(ScalarWord<m>(3)), kOk},
        {"x + f(z)", with([&](Affine& p) { for (size_t i = 0; i < TBigPoly<m>::kSingleWords; ++i) p.x.words[i] ^= f.words[i]; }), kPointInvalid},
        {"y + f(z)", with([&](Affine& p) { for (size_t i = 0; i < TBigPoly<m>::kSingleWords; ++i) p.y.words[i] ^= f.words[i]; }), kPointInvalid},
        {"520-bit x", with([](Affine& p) { p.x.words[519 / 32] |= 1u << (519 % 32); }), kPointInvalid},
        {"bit in the last storage word of y", with([](Affine& p) { p.y.words[TBigPoly<m>::kStorageWords - 1] = 1; }), kPointInvalid},
        {"infinity", with([](Affine& p) { p.Reset(); }), kPointInvalid},
        {"order 2", order_two, kPointInvalid},
        {"on the curve, outside the subgroup", outside, kPointInvalid},
        {"off the curve", with([](Affine& p) { p.y.words[1] ^= 4; }), kNotOnCurve},
        {"compressed form", with([](Affine& p) { p.SetFormat(kECPointPrefixEven); }), kPointInvalid},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, c.p), c.expect);
    }
    // The library's own field arithmetic reduces x + f(z) to x: without the
    // coordinate test the point would pass the curve equation.
    EXPECT_EQ(kOk, s.serial->CheckOnCurve(cases[3].p));
  });
}

TEST(PointValidation, PrimeCurvePoints) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    if (row.name != "P-256" && row.name != "P-521") continue;
    SCOPED_TRACE(row.name);
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      using Affine = TFpAffinePoint<N>;
      TFpCurveSetup<N> s(r);
      std::unique_ptr<IAdditiveGroup<N, Affine>> group(
          MakeAdditiveGroup<N, TBigNum<N>>(s.g, s.n, s.serial, 1, kPrecomputeNone, 0));
      ASSERT_NE(group, nullptr);
      auto plus_p = [&](TBigNum<N>& c) {
        uint64_t carry = 0;
        for (size_t i = 0; i < TBigNum<N>::kSingleWords; ++i) {
          const uint64_t v = uint64_t{c.words[i]} + s.p.words[i] + carry;
          c.words[i] = static_cast<uint32_t>(v);
          carry = v >> 32;
        }
      };
      Affine y_plus_p = s.g;
      plus_p(y_plus_p.y);
      Affine x_plus_p = s.g;
      plus_p(x_plus_p.x);
      Affine x_is_p = s.g;
      x_is_p.x = s.p;
      Affine off = s.g;
      off.y.words[0] ^= 2;
      Affine inf = s.g;
      inf.Reset();
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, s.g), kOk);
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, y_plus_p), kPointInvalid);
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, x_plus_p), kPointInvalid);
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, x_is_p), kPointInvalid);
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, off), kNotOnCurve);
      EXPECT_EQ(ValidatePublicPoint(*s.serial, *group, inf), kPointInvalid);
    });
  }
}

// A generator stuck on one byte value whose x has no curve point: the draws
// end with the point at infinity instead of running for ever, and the
// group reports the generator's failure.
TEST(PointValidation, RandomPointDrawsAreBounded) {
  ForGroupCurve("DSTU 4145 m=257", []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> s(row);
    int stuck = -1;
    for (int v = 1; v < 256 && stuck < 0; ++v) {
      typename IEllipticCurveEquation<m, TBigPoly<m>>::Value x;
      std::memset(x.words, v, (m + 7) / 8);
      x.words[m / 32] &= (1u << (m % 32)) - 1;
      Affine probe;
      if (s.serial->Decompress(x, probe, kCompressPrefixed) == kNotOnCurve) stuck = v;
    }
    ASSERT_GE(stuck, 0);
    ConstantRng rng(static_cast<uint8_t>(stuck));
    Affine p = s.g;
    s.serial->RandomPoint(&rng, p);
    EXPECT_TRUE(p.IsInfinity());
    for (GroupClass c : {GroupClass::kPlain, GroupClass::kPre}) {
      auto group = s.Make(c);
      Affine out = s.g;
      EXPECT_EQ(kEntropyFailed, group->GenerateBasePoint(&rng, s.n, out));
      EXPECT_TRUE(SamePoint<m>(out, s.g));
      EXPECT_TRUE(SamePoint<m>(*group->GetGenerator(), s.g));
    }
  });
}

TEST(PointValidation, ImportXYWithoutX) {
  TF2mAffinePoint<257> p;
  const uint8_t y[33] = {1};
  EXPECT_EQ(p.ImportXY(nullptr, 33, y, 33), kNullPointer);
  EXPECT_EQ(p.ImportXY(nullptr, 0, nullptr, 0), kNullPointer);
  EXPECT_EQ(p.ImportXY(y, 33, nullptr, 33), kNullPointer);
  EXPECT_EQ(p.ImportXY(y, 33, y, 33), kOk);
}

}  // namespace
}  // namespace lumvarin::test
