// The comb table of a precomputing group and k·G through it, against the
// curve's ladder and against OpenSSL.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/core/helper_thread.h"
#include "crypto/ec/binary_verify_sum.h"
#include "crypto/ec/comb.h"
#include "tests/crypto/ec/group_fixture.h"
#include "tests/support/team_shapes.h"

namespace lumvarin::test {
namespace {

class GroupCombTest : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Curves, GroupCombTest, testing::ValuesIn(kGroupCurveNames),
                         CurveParamName);

TEST_P(GroupCombTest, TableEntriesAreTheirMultiplesOfG) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using P = TCombParams<m>;
    constexpr int s = P::kRows, d = P::kToothSpacing;
    TGroupSetup<m, k> setup(row);
    auto group = setup.Make(GroupClass::kPre);
    ASSERT_NE(group, nullptr);
    const auto& table = dynamic_cast<const typename TGroupSetup<m, k>::Types::Pre&>(*group).GetCombTable();
    struct Entry {
      unsigned b, t;
      std::initializer_list<int> bits;
    };
    const Entry entries[] = {
        {1, 0, {0}},
        {1, 1, {s}},
        {1, 2, {2 * s}},
        {1, 3, {3 * s}},
        {2, 0, {d}},
        {3, 0, {0, d}},
        {128, 0, {7 * d}},
        {0xA5, 2, {2 * s, 2 * s + 2 * d, 2 * s + 5 * d, 2 * s + 7 * d}},
        {255, 3,
         {3 * s, 3 * s + d, 3 * s + 2 * d, 3 * s + 3 * d, 3 * s + 4 * d, 3 * s + 5 * d, 3 * s + 6 * d,
          3 * s + 7 * d}},
    };
    for (const Entry& e : entries) {
      SCOPED_TRACE(testing::Message() << "entry [" << e.b << "][" << e.t << "]");
      EXPECT_TRUE(SamePoint<m>(table.At(e.b, e.t), setup.MulG(ScalarBitSet<m>(e.bits))))
          << PointText<m>(table.At(e.b, e.t));
    }
    for (unsigned t = 0; t < 4; ++t) EXPECT_TRUE(table.At(0, t).IsInfinity());
    for (const auto& p : table.entries) ASSERT_EQ(p.GetFormat(), kECPointFull);
  });
}

// Entry i of sub-table t of the signed table is
// 2^(t·s)·(2^(7·d) + Σ_{j < 7} (2·bit j of i − 1)·2^(j·d))·G.
TEST_P(GroupCombTest, SignedTableEntriesAreTheirMultiplesOfG) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using P = TCombParams<m>;
    using T = typename TGroupSetup<m, k>::Types;
    constexpr int s = P::kRows, d = P::kToothSpacing;
    TGroupSetup<m, k> setup(row);
    auto group = setup.Make(GroupClass::kPre);
    ASSERT_NE(group, nullptr);
    const auto& table = dynamic_cast<const typename T::Pre&>(*group).GetCombTable();
    auto packed = std::make_unique<SecretCombTable<TBigPoly<m>>>();
    comb::PackSignedCombTable<m, typename T::Affine, typename T::Projective, typename T::Curve>(table, *setup.serial,
                                                                                              *packed);
    ASSERT_TRUE(packed->usable);
    for (const unsigned t : {0u, 1u, 3u}) {
      for (const unsigned i : {0u, 1u, 0x55u, 0x2au, 127u}) {
        SCOPED_TRACE(testing::Message() << "signed entry " << i << " of sub-table " << t);
        // plus: 2^(t s + 7 d) and 2^(t s + j d + 1) for the set bits j; minus: 2^(t s + j d), j < 7.
        std::vector<int> plus_bits{static_cast<int>(t) * s + 7 * d};
        TBigNum<m> minus;
        for (int j = 0; j < 7; ++j) {
          if ((i >> j) & 1u) plus_bits.push_back(static_cast<int>(t) * s + j * d + 1);
          const int b = static_cast<int>(t) * s + j * d;
          minus.words[b / 32] |= 1u << (b % 32);
        }
        TBigNum<m> scalar;
        for (int b : plus_bits) scalar.words[b / 32] |= 1u << (b % 32);
        uint32_t borrow = 0;
        for (size_t w = 0; w < TBigNum<m>::kSingleWords; ++w) {
          const uint64_t v = uint64_t{scalar.words[w]} - minus.words[w] - borrow;
          scalar.words[w] = static_cast<uint32_t>(v);
          borrow = static_cast<uint32_t>(v >> 63);
        }
        ASSERT_EQ(borrow, 0u);
        typename T::Affine entry;
        comb::SelectEntry<TBigPoly<m>::kDataWords>(*packed, i, t, entry.x.words, entry.y.words);
        EXPECT_TRUE(SamePoint<m>(entry, setup.MulG(scalar))) << PointText<m>(entry);
      }
    }
  });
}

TEST_P(GroupCombTest, ParallelBuildGivesTheSerialTable) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using T = typename TGroupSetup<m, k>::Types;
    TGroupSetup<m, k> setup(row);
    auto serial = setup.Make(GroupClass::kPre);
    ASSERT_NE(serial, nullptr);
    const auto& expected = dynamic_cast<const typename T::Pre&>(*serial).GetCombTable();
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      WithThreads(threads, [&] {
        auto parallel = setup.Make(GroupClass::kPreMx);
        ASSERT_NE(parallel, nullptr);
        const auto& table = dynamic_cast<const typename T::PreMx&>(*parallel).GetCombTable();
        for (size_t i = 0; i < table.entries.size(); ++i) {
          ASSERT_TRUE(SamePoint<m>(table.entries[i], expected.entries[i])) << "entry " << i;
          ASSERT_EQ(table.entries[i].GetFormat(), kECPointFull);
        }
      });
    }
  });
}

// The table as projective sums make it (each sub-table from the tooth
// points by mixed additions and one shared conversion): the reference of
// the affine sums that the builds take.
template <unsigned m, class Affine, class Curve>
std::unique_ptr<CombTable<Affine>> ProjectiveSumsTable(const Affine& g, const Curve& curve) {
  using Projective = TPrjECPoint<m, TBigPoly<m>>;
  auto table = std::make_unique<CombTable<Affine>>();
  comb::ResetCombIndexZero(*table);
  Affine bases[32];
  comb::BuildCombBases<m, Affine, Projective, Curve>(g, curve, bases);
  for (unsigned t = 0; t < 4; ++t) comb::BuildCombSubTable<m, Affine, Projective, Curve>(*table, bases, curve, t);
  return table;
}

template <unsigned m, class Affine>
void ExpectSameTable(const CombTable<Affine>& got, const CombTable<Affine>& want) {
  for (size_t i = 0; i < got.entries.size(); ++i) {
    ASSERT_TRUE(SamePoint<m>(got.entries[i], want.entries[i]))
        << "entry [" << i / 4 << "][" << i % 4 << "] " << PointText<m>(got.entries[i]) << " != "
        << PointText<m>(want.entries[i]);
    if (i >= 4) {
      ASSERT_EQ(got.entries[i].GetFormat(), kECPointFull) << "entry " << i;
    }
  }
}

std::atomic<bool> g_hold_helpers{false};

// Holds a helper that has seen an offer until the test lets it go (at most
// 5 s), so that the caller takes the offered half back.
void HoldHelperUp() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_hold_helpers.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The serial build and the split build, with its second half on a helper,
// taken back by a caller whose helper is held up, or run by the caller when
// helpers are forbidden, under every team shape: all give, entry for
// entry, the table of the projective sums.
TEST_P(GroupCombTest, EveryBuildGivesTheTableOfProjectiveSums) {
  TeamAtEverySize split(CombBuildSplit());
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using T = typename TGroupSetup<m, k>::Types;
    TGroupSetup<m, k> setup(row);
    const auto want = ProjectiveSumsTable<m>(setup.g, *setup.serial);
    auto serial = setup.Make(GroupClass::kPre);
    ASSERT_NE(serial, nullptr);
    ExpectSameTable<m>(dynamic_cast<const typename T::Pre&>(*serial).GetCombTable(), *want);
    auto check_parallel = [&] {
      auto parallel = setup.Make(GroupClass::kPreMx);
      ASSERT_NE(parallel, nullptr);
      ExpectSameTable<m>(dynamic_cast<const typename T::PreMx&>(*parallel).GetCombTable(), *want);
    };
    ForEachTeamShape(check_parallel);
    {
      SCOPED_TRACE("helpers held up");
      // A helper that looked at an earlier offer before the hook was set
      // could still claim a later one in the same slot: start from none.
      ASSERT_TRUE(StopHelperThreads());
      SetHelperClaimHookForTesting(HoldHelperUp);
      g_hold_helpers = true;
      const uint64_t claimed = GetHelperCounters().claimedByHelper;
      for (int i = 0; i < 3; ++i) check_parallel();
      EXPECT_EQ(GetHelperCounters().claimedByHelper, claimed) << "a held-up helper built a half";
      g_hold_helpers = false;
      SetHelperClaimHookForTesting(nullptr);
    }
    {
      SCOPED_TRACE("helpers forbidden");
      SetHelperThreadsAllowed(false);
      check_parallel();
      SetHelperThreadsAllowed(true);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2) {
      SCOPED_TRACE("a helper builds a half");
      // Tried for seconds, not a count of builds: on a loaded machine the
      // helper may not get a processor in time for many builds in a row.
      const uint64_t claimed = GetHelperCounters().claimedByHelper;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (GetHelperCounters().claimedByHelper == claimed && std::chrono::steady_clock::now() < end) {
        check_parallel();
      }
      EXPECT_GT(GetHelperCounters().claimedByHelper, claimed) << "no helper ever built a half";
    }
  });
}

// A generator whose tooth points reach the point at infinity (here one of
// order 2, (0, sqrt(b))) meets sums the affine formulas cannot take: the
// builds fall back to projective sums and still give their table.
TEST_P(GroupCombTest, GeneratorOfSmallOrderFallsBackToProjectiveSums) {
  TeamAtEverySize split(CombBuildSplit());
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    using Projective = TPrjECPoint<m, TBigPoly<m>>;
    using Curve = IEllipticCurveEquation<m, TBigPoly<m>>;
    TGroupSetup<m, k> setup(row);
    Affine g2;
    g2.SetFormatFull();
    ASSERT_TRUE(setup.field->Sqrt(setup.b, g2.y));
    ASSERT_EQ(setup.serial->CheckOnCurve(g2), kOk);
    const auto want = ProjectiveSumsTable<m>(g2, *setup.serial);
    EXPECT_TRUE(SamePoint<m>(want->At(1, 0), g2));
    EXPECT_TRUE(want->At(1, 1).IsInfinity());
    auto serial = std::make_unique<CombTable<Affine>>();
    BuildCombTable<m, Affine, Projective, Curve>(*serial, g2, *setup.serial);
    ExpectSameTable<m>(*serial, *want);
    auto parallel = std::make_unique<CombTable<Affine>>();
    BuildCombTableMx<m, Affine, Projective, Curve>(*parallel, g2, *setup.parallel);
    ExpectSameTable<m>(*parallel, *want);
  });
}

// The verification sum takes the comb of both precomputing classes (the
// parallel one too, else its s·G falls back to the ladder and mode 1 verifies
// slower than mode 0 with the same result) and of no other class.
TEST_P(GroupCombTest, VerifySumFindsTheTableOfEveryCombClass) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using T = typename TGroupSetup<m, k>::Types;
    TGroupSetup<m, k> setup(row);
    for (GroupClass c : kAllGroupClasses) {
      SCOPED_TRACE(GroupClassName(c));
      auto group = setup.Make(c);
      ASSERT_NE(group, nullptr);
      const auto* found = BinaryCombTableOf<m>(*group);
      if (c == GroupClass::kPre) {
        EXPECT_EQ(found, &dynamic_cast<const typename T::Pre&>(*group).GetCombTable());
      } else if (c == GroupClass::kPreMx) {
        EXPECT_EQ(found, &dynamic_cast<const typename T::PreMx&>(*group).GetCombTable());
      } else {
        EXPECT_EQ(found, nullptr);
      }
    }
  });
}

// The verification sum k1·G + k2·Q is the affine sum of MulBase(k1) and the
// ladder's k2·Q, through the comb and through the ladder for k1 alike, at the
// scalars whose sums the formulas treat apart: equal summands (a doubling),
// opposite ones (infinity), Q at infinity, k2 = n, scalars with long runs of
// ones or zeros, and k1 wider than the comb.
TEST_P(GroupCombTest, VerifySumIsTheSumOfBothProducts) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Scalar = TBigNum<m>;
    using Affine = TAffineECPoint<m, TBigPoly<m>>;
    using P = TCombParams<m>;
    TGroupSetup<m, k> setup(row);
    const auto* curve = dynamic_cast<const TF2mEllipticCurveEquationW<m, TBigPoly<m>>*>(setup.serial.get());
    ASSERT_NE(curve, nullptr);
    std::mt19937_64 rng(m * 11 + k);
    const int bits = TopBitIndex(setup.n.Single()) + 1;
    auto minus = [&](const Scalar& a) {  // n - a for 0 < a < n
      Scalar r;
      SubWords<Scalar::kSingleWords>(r.Single(), setup.n.Single(), a.Single());
      return r;
    };
    Scalar low_ones;  // bits 0 .. bits - 2 set: one long run of ones
    for (int i = 0; i < bits - 1; ++i) low_ones.words[i / 32] |= 1u << (i % 32);
    const Scalar top_only = ScalarBitSet<m>({bits - 2});       // one long run of zeros
    const Scalar both_ends = ScalarBitSet<m>({0, bits - 2});  // zeros between two ones
    const Scalar r1 = RandomScalarBelow<m>(rng, setup.n);
    const Affine q = setup.MulG(RandomScalarBelow<m>(rng, setup.n));
    Affine infinity;
    infinity.Reset();
    struct Case {
      const char* name;
      Scalar k1, k2;
      Affine q;
    };
    const Case cases[] = {
        {"random", RandomScalarBelow<m>(rng, setup.n), RandomScalarBelow<m>(rng, setup.n), q},
        {"1, 1, G: a doubling", ScalarWord<m>(1), ScalarWord<m>(1), setup.g},
        {"1, n - 1, G: infinity", ScalarWord<m>(1), OrderMinusOne<m>(setup.n), setup.g},
        {"n - 1, 1, G: infinity", OrderMinusOne<m>(setup.n), ScalarWord<m>(1), setup.g},
        {"2, n - 2, G: infinity", ScalarWord<m>(2), minus(ScalarWord<m>(2)), setup.g},
        {"k, n - k, G: infinity", r1, minus(r1), setup.g},
        {"k, k, G: a doubling", r1, r1, setup.g},
        {"n - 1, n - 1", OrderMinusOne<m>(setup.n), OrderMinusOne<m>(setup.n), q},
        {"2, 2", ScalarWord<m>(2), ScalarWord<m>(2), q},
        {"run of ones", low_ones, low_ones, q},
        {"run of zeros", top_only, top_only, q},
        {"zeros between ones", both_ends, both_ends, q},
        {"k2 = n", r1, setup.n, q},
        {"Q at infinity", r1, RandomScalarBelow<m>(rng, setup.n), infinity},
        {"k1 wider than the comb", ScalarBitSet<m>({0, 7, P::kCoveredBits}), r1, q},
    };
    for (GroupClass c : {GroupClass::kPlain, GroupClass::kPre}) {
      auto group = setup.Make(c);
      ASSERT_NE(group, nullptr);
      for (const Case& t : cases) {
        SCOPED_TRACE(std::string(GroupClassName(c)) + " / " + t.name);
        Affine a, b, want, got;
        group->MulBase(t.k1, a);
        curve->Mul(t.q, t.k2, b);
        curve->Add(a, b, want);
        BinaryVerifySum<m>(*group, *curve, t.k1, t.k2, t.q, got);
        EXPECT_EQ(got.IsInfinity(), want.IsInfinity());
        EXPECT_TRUE(SamePoint<m>(got, want)) << PointText<m>(got) << " against " << PointText<m>(want);
      }
    }
  });
}

// Every class's MulBase gives the ladder's k·G.
TEST_P(GroupCombTest, MulBaseEqualsTheLadder) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Scalar = TBigNum<m>;
    using P = TCombParams<m>;
    TGroupSetup<m, k> setup(row);
    std::mt19937_64 rng(m * 7 + k);
    std::vector<std::pair<std::string, Scalar>> scalars = {
        {"0", Scalar{}},
        {"1", ScalarWord<m>(1)},
        {"2", ScalarWord<m>(2)},
        {"n-1", OrderMinusOne<m>(setup.n)},
        {"n", setup.n},
        {"top comb bit", ScalarBitSet<m>({P::kCoveredBits - 1})},
    };
    Scalar all;  // every tooth set: bits 0 .. 32s - 1, above m too
    for (int i = 0; i < P::kCoveredBits; ++i) all.words[i / 32] |= 1u << (i % 32);
    scalars.push_back({"all comb bits", all});
    // Wider than the comb: the spare word of the scalar.
    scalars.push_back({"beyond the comb", ScalarBitSet<m>({0, 5, P::kCoveredBits, 32 * (int)Scalar::kSingleWords - 1})});
    for (int i = 0; i < 12; ++i) scalars.push_back({"random", RandomScalarBelow<m>(rng, setup.n)});
    for (int i = 0; i < 3; ++i) scalars.push_back({"random full width", RandomScalar<m>(rng, P::kCoveredBits)});

    std::unique_ptr<typename TGroupSetup<m, k>::Group> groups[4];
    for (GroupClass c : kAllGroupClasses) {
      groups[static_cast<int>(c)] = setup.Make(c);
      ASSERT_NE(groups[static_cast<int>(c)], nullptr);
    }
    for (const auto& [what, scalar] : scalars) {
      SCOPED_TRACE(what + " " + WordsHex(scalar.Single()));
      const auto expected = setup.MulG(scalar);
      for (GroupClass c : kAllGroupClasses) {
        SCOPED_TRACE(GroupClassName(c));
        typename TGroupSetup<m, k>::Affine r;
        r.SetFormat(kECPointPrefixEven);
        groups[static_cast<int>(c)]->MulBase(scalar, r);
        EXPECT_TRUE(SamePoint<m>(r, expected)) << PointText<m>(r) << " != " << PointText<m>(expected);
        // The comb writes coordinates only; the ladder copies G whole for k = 1.
        if (c == GroupClass::kPre || c == GroupClass::kPreMx) {
          EXPECT_EQ(r.GetFormat(), kECPointPrefixEven);
        }
      }
    }
    // n − 1 gives −G, n the point at infinity.
    typename TGroupSetup<m, k>::Affine r, neg = setup.g;
    setup.serial->Negate(neg);
    groups[2]->MulBase(OrderMinusOne<m>(setup.n), r);
    EXPECT_TRUE(SamePoint<m>(r, neg));
    groups[2]->MulBase(setup.n, r);
    EXPECT_TRUE(r.IsInfinity());
  });
}

TEST_P(GroupCombTest, ParallelCombWithAnyTeam) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> setup(row);
    auto group = setup.Make(GroupClass::kPreMx);
    ASSERT_NE(group, nullptr);
    std::mt19937_64 rng(m);
    for (int threads : {1, 2, 5, 32}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      WithThreads(threads, [&] {
        for (int i = 0; i < 4; ++i) {
          const auto scalar = RandomScalarBelow<m>(rng, setup.n);
          typename TGroupSetup<m, k>::Affine r;
          group->MulBase(scalar, r);
          EXPECT_TRUE(SamePoint<m>(r, setup.MulG(scalar)));
        }
      });
    }
  });
}

// One group shared by two threads (as the keys of one parameter object
// share it): every k·G each thread computes is right, whatever the other
// thread does at the same time. Both comb classes and the plain ones.
// MulBase and MulBaseSecret in turn from two threads on a fresh group: the
// first secret calls of both threads meet while the secret table is made.
TEST_P(GroupCombTest, SharedGroupOnTwoThreads) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    using Affine = typename TGroupSetup<m, k>::Affine;
    TGroupSetup<m, k> setup(row);
    constexpr int kCalls = 100;
    std::mt19937_64 rng(m * 7);
    std::vector<TBigNum<m>> scalars[2];
    std::vector<Affine> expected[2];
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < kCalls; ++i) {
        scalars[t].push_back(RandomScalarBelow<m>(rng, setup.n));
        expected[t].push_back(setup.MulG(scalars[t].back()));
      }
    }
    for (GroupClass c : kAllGroupClasses) {
      SCOPED_TRACE(GroupClassName(c));
      auto group = setup.Make(c);
      ASSERT_NE(group, nullptr);
      int wrong[2] = {0, 0};
      auto work = [&](int t) {
        for (int i = 0; i < kCalls; ++i) {
          Affine r;
          if (i % 2 == 0) {
            group->MulBaseSecret(scalars[t][i], r);
          } else {
            group->MulBase(scalars[t][i], r);
          }
          if (!SamePoint<m>(r, expected[t][i])) ++wrong[t];
        }
      };
      std::thread a(work, 0), b(work, 1);
      a.join();
      b.join();
      EXPECT_EQ(wrong[0], 0);
      EXPECT_EQ(wrong[1], 0);
    }
  });
}

TEST_P(GroupCombTest, MulBaseMatchesOpenSsl) {
  ForGroupCurve(GetParam(), []<unsigned m, int k>(const BinaryCurveRow& row) {
    TGroupSetup<m, k> setup(row);
    EcGroupPtr peer = OpenSslGroup(row);
    ASSERT_NE(peer, nullptr);
    BnCtxPtr ctx = NewBnCtx();
    std::mt19937_64 rng(m ^ 0x5eed);
    for (GroupClass c : {GroupClass::kPre, GroupClass::kPreMx}) {
      SCOPED_TRACE(GroupClassName(c));
      auto group = setup.Make(c);
      ASSERT_NE(group, nullptr);
      for (int i = 0; i < 8; ++i) {
        const auto scalar = RandomScalarBelow<m>(rng, setup.n);
        typename TGroupSetup<m, k>::Affine r;
        group->MulBase(scalar, r);
        EcPointPtr q(EC_POINT_new(peer.get()));
        BnPtr kb = ToBn(scalar.Single());
        ASSERT_EQ(1, EC_POINT_mul(peer.get(), q.get(), kb.get(), nullptr, nullptr, ctx.get()));
        EXPECT_TRUE(SamePoint<m>(r, FromOpenSsl<m>(peer.get(), q.get()))) << WordsHex(scalar.Single());
      }
    }
  });
}

}  // namespace
}  // namespace lumvarin::test
