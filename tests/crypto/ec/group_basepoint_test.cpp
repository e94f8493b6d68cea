// GenerateBasePoint: random points of order n become the generator (and the
// comb table follows), and its failure statuses.
#include <gtest/gtest.h>

#include "crypto/rng/test_rng.h"
#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

// Spreads the seed over four bytes, lowest first, so seed 258 becomes 2, 1, 0, 0 on any host. Init
// is checked with EXPECT because ASSERT returns without a value and cannot stand in a function
// that returns the generator.
RngPtr SimpleRand(uint32_t seed) {
  RngPtr rng(new CSimpleRand(MakeRngId(kRngTestSimple, 0)));
  const uint8_t bytes[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8),
                            static_cast<uint8_t>(seed >> 16), static_cast<uint8_t>(seed >> 24)};
  EXPECT_EQ(kOk, rng->Init(bytes, 4));
  return rng;
}

// The supply is finite, unlike that of a seeded generator: a test picks the exact bytes of the
// first draw, or gives too few to make a draw fail.
RngPtr ReplayRand(const std::vector<uint8_t>& bytes) {
  RngPtr rng(new CTestRand(MakeRngId(kRngTestReplay, 0)));
  EXPECT_EQ(kOk, rng->Init(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return rng;
}

// The curve with every operation forwarded except the on-curve test, which
// rejects every point.
template <unsigned m>
class TRejectingCurve final : public IEllipticCurveEquation<m, TBigPoly<m>> {
 public:
  using Base = IEllipticCurveEquation<m, TBigPoly<m>>;
  using typename Base::Affine;
  using typename Base::Projective;
  using typename Base::Scalar;
  using typename Base::Value;

  // The handle is taken by value, so the caller keeps its own; the failure test goes on using
  // s.serial after wrapping it.
  explicit TRejectingCurve(TF2mCurvePtr<m> inner) : c_(std::move(inner)) {}

  const IField<m>* GetField() const noexcept override { return c_->GetField(); }
  const IField<m>* GetOrderField() const noexcept override { return c_->GetOrderField(); }
  void ToAffine(const Projective& p, Affine& r) const noexcept override { c_->ToAffine(p, r); }
  void AddProjective(const Projective& p, const Projective& q, Projective& r) const noexcept override {
    c_->AddProjective(p, q, r);
  }
  void Add(const Affine& p, const Affine& q, Affine& r) const noexcept override { c_->Add(p, q, r); }
  void Sub(const Affine& p, const Affine& q, Affine& r) const noexcept override { c_->Sub(p, q, r); }
  void DoubleProjective(const Projective& p, Projective& r) const noexcept override { c_->DoubleProjective(p, r); }
  void Double(const Affine& p, Affine& r) const noexcept override { c_->Double(p, r); }
  void AddMixed(const Projective& p, const Affine& q, Projective& r) const noexcept override {
    c_->AddMixed(p, q, r);
  }
  void AddMixedNormalized(const Projective& p, const Projective& q, Projective& r) const noexcept override {
    c_->AddMixedNormalized(p, q, r);
  }
  void NegateProjective(Projective& p) const noexcept override { c_->NegateProjective(p); }
  void Negate(Affine& p) const noexcept override { c_->Negate(p); }
  int Compress(const Affine& p, Value& out, uint8_t mode) const noexcept override {
    return c_->Compress(p, out, mode);
  }
  Status Decompress(const Value& v, Affine& p, uint8_t mode) const noexcept override {
    return c_->Decompress(v, p, mode);
  }
  void RandomPoint(IRNG* rng, Affine& p) const noexcept override { c_->RandomPoint(rng, p); }
  // Both forms of the test reject, whichever the group asks. The arithmetic stays right, so a
  // group on this curve can still be built and multiply by its old generator.
  Status CheckOnCurve(const Affine&) const noexcept override { return kNotOnCurve; }
  Status CheckOnCurveProjective(const Projective&) const noexcept override { return kNotOnCurve; }
  void XModOrder(const Affine& p, Value& out) const noexcept override { c_->XModOrder(p, out); }
  void MulSmall(const Affine& p, uint32_t k, Affine& r) const noexcept override { c_->MulSmall(p, k, r); }
  void Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept override { c_->Mul(p, k, r); }
  void MulSecret(const Affine& p, const Scalar& k, Affine& r) const noexcept override { c_->MulSecret(p, k, r); }

 private:
  TF2mCurvePtr<m> c_;
};

// The parameter is a curve name; ForGroupCurve finds its row and calls the test body with the
// matching m and k.
class GroupBasePointTest : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Curves, GroupBasePointTest, testing::Values("DSTU 4145 m=257", "B-233"),
                         CurveParamName);

TEST_P(GroupBasePointTest, DrawnPointHasOrderNAndBecomesTheGenerator) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> s(row);
    // Seeded with m, so each run uses the same scalars and a failure can be repeated.
    std::mt19937_64 rng(m);
    int seed = 1;
    for (GroupClass c : kAllGroupClasses) {
      SCOPED_TRACE(GroupClassName(c));
      auto group = s.Make(c);
      ASSERT_NE(group, nullptr);
      RngPtr gen = SimpleRand(seed++);
      Affine out, before;
      // A secret table kept from the old generator would make the MulBaseSecret calls below return
      // multiples of the wrong point.
      group->MulBaseSecret(ScalarWord<m>(3), before);  // the secret table of the old generator is made
      ASSERT_EQ(kOk, group->GenerateBasePoint(gen.get(), s.n, out));
      EXPECT_FALSE(out.IsInfinity());
      EXPECT_EQ(kOk, s.serial->CheckOnCurve(out));
      // With n prime, a finite point that n takes to infinity has order exactly n, so this and the
      // check for infinity belong together.
      EXPECT_TRUE(s.Mul(out, s.n).IsInfinity());
      // The old generator would pass the checks above as well; only this one shows that a new
      // point was drawn.
      EXPECT_FALSE(SamePoint<m>(out, s.g));
      EXPECT_TRUE(SamePoint<m>(*group->GetGenerator(), out));
      // Every multiple of the generator, comb or not, public or secret, is
      // one of the new point.
      for (int i = 0; i < 3; ++i) {
        const auto scalar = RandomScalarBelow<m>(rng, s.n);
        Affine r, secret;
        // The expected points come from multiplying out itself through the setup, not through the
        // group, so a stale table cannot agree with them by accident.
        group->MulBase(scalar, r);
        group->MulBaseSecret(scalar, secret);
        EXPECT_TRUE(SamePoint<m>(r, s.Mul(out, scalar)));
        EXPECT_TRUE(SamePoint<m>(secret, s.Mul(out, scalar)));
      }
    }
  });
}

// A draw of x = 0, the point of order 2, vanishes under h and is drawn again.
TEST_P(GroupBasePointTest, OrderTwoDrawIsDrawnAgain) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> s(row);
    auto group = s.Make(GroupClass::kPlain);
    ASSERT_NE(group, nullptr);
    // One coordinate takes (m + 7) / 8 bytes: 33 for m = 257, 30 for m = 233.
    std::vector<uint8_t> bytes((m + 7) / 8, 0);  // x = 0 first
    std::mt19937_64 rng(3);
    // Enough for over a hundred further draws of that size, so the replay does not run dry while
    // unsuitable ones are passed over.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
    RngPtr gen = ReplayRand(bytes);
    typename TGroupSetup<m, k>::Affine out;
    ASSERT_EQ(kOk, group->GenerateBasePoint(gen.get(), s.n, out));
    EXPECT_FALSE(out.IsInfinity());
    EXPECT_TRUE(s.Mul(out, s.n).IsInfinity());
    // For m = 257 the replay holds 33 + 4096 bytes. Exactly 4096 left would mean that only the
    // zero x was read; fewer proves that a second draw took place.
    EXPECT_LT(dynamic_cast<CTestRand&>(*gen).Remaining(), bytes.size() - (m + 7) / 8);
  });
}

// A group given h = 1 takes the other path: points drawn until one has order n.
TEST(GroupCofactorOneTest, DrawsUntilAPointHasOrderN) {
  // B-233 has cofactor 2, so only about half of its points have order n and a draw may well have
  // to be repeated.
  ForGroupCurve("B-233", []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> s(row);
    for (uint8_t pre : {kPrecomputeNone, kPrecomputeComb}) {
      std::unique_ptr<typename TGroupSetup<m, k>::Group> group(
          MakeAdditiveGroup<m, TBigPoly<m>>(s.g, s.n, s.serial, 1, pre, 0));
      ASSERT_NE(group, nullptr);
      RngPtr gen = SimpleRand(77 + pre);
      typename TGroupSetup<m, k>::Affine out;
      ASSERT_EQ(kOk, group->GenerateBasePoint(gen.get(), s.n, out));
      EXPECT_FALSE(out.IsInfinity());
      EXPECT_TRUE(s.Mul(out, s.n).IsInfinity());
      EXPECT_TRUE(SamePoint<m>(*group->GetGenerator(), out));
      typename TGroupSetup<m, k>::Affine r;
      // In the comb pass this also shows that the table was rebuilt for the new point.
      group->MulBase(ScalarWord<m>(3), r);
      EXPECT_TRUE(SamePoint<m>(r, s.Mul(out, ScalarWord<m>(3))));
    }
  });
}

TEST_P(GroupBasePointTest, FailuresLeaveTheGeneratorAndTable) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> s(row);
    TBigNum<m> not_order = s.n;
    // For a point P of order n, (n + 2)·P = 2·P, which is not infinity as n is odd; no drawn point
    // can pass as having this order.
    not_order.words[0] += 2;
    const auto rejecting = std::make_shared<TRejectingCurve<m>>(s.serial);
    for (GroupClass c : kAllGroupClasses) {
      SCOPED_TRACE(GroupClassName(c));
      // Decides both the flag for the group built by hand below and the status expected from it.
      const bool pre = c == GroupClass::kPre || c == GroupClass::kPreMx;
      auto group = s.Make(c);
      ASSERT_NE(group, nullptr);
      const auto three_g = s.MulG(ScalarWord<m>(3));
      // Run after each failure on the same group. The generator alone would not reveal a comb
      // table already rebuilt for a rejected point, so 3·G is computed through MulBase too.
      auto unchanged = [&] {
        EXPECT_TRUE(SamePoint<m>(*group->GetGenerator(), s.g));
        Affine r;
        group->MulBase(ScalarWord<m>(3), r);
        EXPECT_TRUE(SamePoint<m>(r, three_g));
      };
      // Starts as a known point, so that a write to it on a failing path shows.
      Affine out = s.g;
      {
        SCOPED_TRACE("not the order");
        RngPtr gen = SimpleRand(5);
        EXPECT_EQ(kBasePointFailed, group->GenerateBasePoint(gen.get(), not_order, out));
        EXPECT_TRUE(SamePoint<m>(out, s.g));  // the caller's point is left as it was
        unchanged();
      }
      {
        SCOPED_TRACE("no generator");
        EXPECT_EQ(kNotInitialised, group->GenerateBasePoint(nullptr, s.n, out));
        unchanged();
      }
      {
        SCOPED_TRACE("generator runs dry");
        // Three bytes cannot fill even the first coordinate, which needs 30 or 33.
        RngPtr gen = ReplayRand({1, 2, 3});
        EXPECT_EQ(kEntropyFailed, group->GenerateBasePoint(gen.get(), s.n, out));
        EXPECT_TRUE(SamePoint<m>(out, s.g));
        unchanged();
      }
      {
        SCOPED_TRACE("off the curve");
        // Built directly because the curve has to be replaced; the flag and the last argument
        // follow the class c.
        std::unique_ptr<typename TGroupSetup<m, k>::Group> rej(MakeAdditiveGroup<m, TBigPoly<m>>(
            s.g, s.n, rejecting, row.h, pre ? kPrecomputeComb : kPrecomputeNone,
            c == GroupClass::kMx || c == GroupClass::kPreMx ? 4 : 0));
        ASSERT_NE(rej, nullptr);
        RngPtr gen = SimpleRand(9);
        // Set again, since a failed EXPECT above does not stop the test and could leave another
        // point here.
        out = s.g;
        // The same rejection is reported differently: the comb classes return kBasePointFailed,
        // the others pass on the curve's own status.
        EXPECT_EQ(pre ? kBasePointFailed : kNotOnCurve, rej->GenerateBasePoint(gen.get(), s.n, out));
        EXPECT_TRUE(SamePoint<m>(out, s.g));
        EXPECT_TRUE(SamePoint<m>(*rej->GetGenerator(), s.g));
        Affine r;
        rej->MulBase(ScalarWord<m>(3), r);
        EXPECT_TRUE(SamePoint<m>(r, three_g));
      }
    }
  });
}

}  // namespace
}  // namespace lumvarin::test
