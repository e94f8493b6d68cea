// The group maker's choice of class, what a group copies and shares, and the
// order test.
#include <gtest/gtest.h>

#include <typeinfo>

#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

// Both inputs are closed sets: the flag is 0 or 1, the mode 0, 1 or 4, and modes 1 and 4 give the
// same class. Flags 2 and 255 yield null even with mode 0, so the flag is not read as a plain true
// or false.
TEST(GroupMakeTest, FlagAndModeChooseTheClass) {
  ForGroupCurve("DSTU 4145 m=257", []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> s(row);
    using T = typename TGroupSetup<m, k>::Types;
    struct Case {
      uint8_t precompute;
      int32_t mode;
      const std::type_info* type;  // null: no group
    };
    const Case cases[] = {
        {0, 0, &typeid(typename T::Plain)}, {0, 1, &typeid(typename T::Mx)},  {0, 4, &typeid(typename T::Mx)},
        {1, 0, &typeid(typename T::Pre)},   {1, 1, &typeid(typename T::PreMx)}, {1, 4, &typeid(typename T::PreMx)},
        {0, 2, nullptr},  {0, 3, nullptr},  {0, 5, nullptr},  {0, -1, nullptr}, {1, 2, nullptr},
        {1, 3, nullptr},  {1, 5, nullptr},  {1, -1, nullptr}, {2, 0, nullptr},  {2, 1, nullptr},
        {255, 0, nullptr}, {255, 4, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "precompute " << int{c.precompute} << " mode " << c.mode);
      // The count is read afresh for each case: a refused call has to leave it as it was, and a
      // made group adds exactly one owner of the curve.
      const long uses = s.serial.use_count();
      typename TGroupSetup<m, k>::GroupPtr g(
          MakeAdditiveGroup<m, TBigPoly<m>>(s.g, s.n, s.serial, row.h, c.precompute, c.mode));
      if (c.type == nullptr) {
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(s.serial.use_count(), uses);
        // Leaving here keeps the null pointer away from typeid(*g), which throws std::bad_typeid
        // on null.
        continue;
      }
      ASSERT_NE(g, nullptr);
      // typeid on the dereferenced pointer gives the class of the object, not that of the
      // interface.
      EXPECT_EQ(typeid(*g), *c.type);
      EXPECT_EQ(s.serial.use_count(), uses + 1);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(g.get()) % 16, 0u);
      g.reset();
      EXPECT_EQ(s.serial.use_count(), uses);
    }
  });
}

TEST(GroupMakeTest, GeneratorAndOrderAreOwnCopies) {
  ForGroupCurve("B-233", []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> s(row);
    for (GroupClass c : {GroupClass::kPlain, GroupClass::kPre}) {
      SCOPED_TRACE(GroupClassName(c));
      // The group is built from this local copy, so that the caller's point can be changed below
      // while s.g keeps the expected coordinates.
      typename TGroupSetup<m, k>::Affine g = s.g;
      g.SetFormat(kECPointPrefixOdd);
      auto group = std::unique_ptr<typename TGroupSetup<m, k>::Group>(
          MakeAdditiveGroup<m, TBigPoly<m>>(g, s.n, s.serial, row.h, c == GroupClass::kPre ? 1 : 0, 0));
      ASSERT_NE(group, nullptr);
      EXPECT_TRUE(SamePoint<m>(*group->GetGenerator(), g));
      EXPECT_EQ(group->GetGenerator()->GetFormat(), kECPointPrefixOdd);
      EXPECT_EQ(0, std::memcmp(group->GetOrder()->words, s.n.words, 4 * TBigNum<m>::kSingleWords));
      // One flipped bit of x and another format in the caller's point would show through if the
      // group held a reference to it.
      g.x.words[0] ^= 1;
      g.SetFormat(kECPointFull);
      EXPECT_TRUE(SamePoint<m>(*group->GetGenerator(), s.g));
      EXPECT_EQ(group->GetGenerator()->GetFormat(), kECPointPrefixOdd);
    }
  });
}

TEST(GroupMakeTest, GroupKeepsItsCurveAlive) {
  ForGroupCurve("DSTU 4145 m=257", []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> s(row);
    // A weak pointer watches the curve without adding an owner that would keep it alive.
    std::weak_ptr<TF2mCurve<m>> watch = s.serial;
    auto group = s.Make(GroupClass::kPlain);
    ASSERT_NE(group, nullptr);
    // This has to come before the reset, since MulG goes through s.serial.
    const auto expected = s.MulG(ScalarWord<m>(12345));
    // From here the group's reference alone keeps the curve alive, so the multiplication below
    // runs on it and the last check sees it released.
    s.serial.reset();
    ASSERT_FALSE(watch.expired());
    typename TGroupSetup<m, k>::Affine r;
    group->MulBase(ScalarWord<m>(12345), r);
    EXPECT_TRUE(SamePoint<m>(r, expected));
    group.reset();
    EXPECT_TRUE(watch.expired());
  });
}

TEST(GroupMakeTest, IsOfOrder) {
  for (const char* name : kGroupCurveNames) {
    SCOPED_TRACE(name);
    ForGroupCurve(name, []<unsigned m, int k>(const BinaryCurveRow& row) {
      TGroupSetup<m, k> s(row);
      auto group = s.Make(GroupClass::kPlain);
      ASSERT_NE(group, nullptr);
      using Affine = typename TGroupSetup<m, k>::Affine;
      EXPECT_TRUE(group->IsOfOrder(s.g));
      EXPECT_TRUE(group->IsOfOrder(s.MulG(ScalarWord<m>(2))));
      // (n − 1)·G is −G, which has order n just like G.
      EXPECT_TRUE(group->IsOfOrder(s.MulG(OrderMinusOne<m>(s.n))));
      // (0, sqrt b) has order 2, and G plus it order 2n (the sum from OpenSSL).
      Affine two;
      two.Reset();
      ASSERT_TRUE(s.field->Sqrt(s.b, two.y));
      ASSERT_EQ(kOk, s.serial->CheckOnCurve(two));
      // As n is odd, n times a point of order 2 is that point again and not infinity.
      EXPECT_FALSE(group->IsOfOrder(two));
      EcGroupPtr peer = OpenSslGroup(row);
      ASSERT_NE(peer, nullptr);
      EcPointPtr sum(EC_POINT_new(peer.get()));
      ASSERT_EQ(1, EC_POINT_add(peer.get(), sum.get(), ToOpenSsl<m>(peer.get(), s.g).get(),
                                ToOpenSsl<m>(peer.get(), two).get(), nullptr));
      const Affine mixed = FromOpenSsl<m>(peer.get(), sum.get());
      ASSERT_EQ(kOk, s.serial->CheckOnCurve(mixed));
      // n·(G + T), with T the point of order 2, leaves T, so the order is not n.
      EXPECT_FALSE(group->IsOfOrder(mixed));
      // Doubling removes the part of order 2: 2·(G + T) = 2·G, which has order n again.
      EXPECT_TRUE(group->IsOfOrder(s.Mul(mixed, ScalarWord<m>(2))));
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
