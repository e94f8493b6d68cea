// The multiplications for secret scalars make the same field calls, on
// buffers in the same roles, for every scalar below n: a recording field
// under the curve gives one trace for scalars that differ in every bit, for
// 0, 1 and n - 1 (where the ladder's points reach infinity), for small ones
// and for ones with the top bits set. The results are also checked against
// the public Mul over the real field, so the double is seen to pass every
// value through.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ec/additive_group.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"
#include "tests/support/recording_field.h"

namespace lumvarin::test {
namespace {

using Trace = std::vector<std::string>;

// Scalars below n that share nothing but their length: 0, 1, n - 1, a
// random one and its complement over bits 0 .. t - 1 (t the top bit of n),
// the two alternating patterns over those bits, and a 64-bit one.
template <unsigned m>
std::vector<std::pair<std::string, TBigNum<m>>> TraceScalars(const TBigNum<m>& n, std::mt19937_64& rng) {
  const int t = TopBitIndex(n.Single());
  TBigNum<m> evens, odds;
  for (int b = 0; b < t; ++b) (b % 2 == 0 ? evens : odds).words[b / 32] |= 1u << (b % 32);
  const TBigNum<m> random = RandomScalarBelow<m>(rng, n);
  TBigNum<m> flipped = random;
  for (int b = 0; b < t; ++b) flipped.words[b / 32] ^= 1u << (b % 32);
  return {{"0", TBigNum<m>{}},
          {"1", ScalarWord<m>(1)},
          {"n - 1", OrderMinusOne<m>(n)},
          {"random", random},
          {"random, bits below t flipped", flipped},
          {"even bits", evens},
          {"odd bits", odds},
          {"64 bits", RandomScalar<m>(rng, 64)}};
}

void ExpectSameTrace(const Trace& want, const Trace& got) {
  if (got == want) return;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  ADD_FAILURE() << got.size() << " field calls against " << want.size() << "; first difference at call " << i
                << ": '" << (i < got.size() ? got[i] : "(end)") << "' against '"
                << (i < want.size() ? want[i] : "(end)") << "'";
}

// Runs mul(k, out) for every trace scalar under the recording field rec:
// each gives the reference point and the trace of the first scalar, which
// holds at least one product per bit of n.
template <unsigned m, class Affine, class Field, class Mul, class Reference>
void ExpectOneTraceForAllScalars(Field& rec, const TBigNum<m>& n, Mul&& mul, Reference&& reference) {
  std::mt19937_64 rng(m);
  Trace first;
  for (const auto& [what, k] : TraceScalars<m>(n, rng)) {
    SCOPED_TRACE("k = " + what);
    Affine got, want;
    rec.Start();
    mul(k, got);
    const Trace trace = rec.Trace();
    reference(k, want);
    EXPECT_TRUE(SamePoint<m>(got, want)) << PointText<m>(got) << " against " << PointText<m>(want);
    if (first.empty()) {
      first = trace;
      size_t products = 0;
      for (const std::string& line : trace) products += line.rfind("Mul ", 0) == 0 ? 1 : 0;
      EXPECT_GE(products, static_cast<size_t>(TopBitIndex(n.Single()) + 1));
    } else {
      ExpectSameTrace(first, trace);
    }
  }
}

enum class SecretPath { kLadder, kComb };

// One trace for every scalar of k·G on curve (over the recording field rec):
// through the comb of a precomputing group for kComb, where the comb must
// then run rather than the ladder behind it (a fraction of the ladder's
// field calls), else through the curve's ladder; serial gives the points.
template <unsigned N, class Num, class Field, class CurvePtr, class Serial>
void ExpectOneSecretTrace(Field& rec, SecretPath path, const CurvePtr& curve, const TAffineECPoint<N, Num>& g,
                          const TBigNum<N>& n, uint32_t h, const Serial& serial) {
  using Affine = TAffineECPoint<N, Num>;
  std::unique_ptr<IAdditiveGroup<N, Affine>> group;
  if (path == SecretPath::kComb) {
    group.reset(MakeAdditiveGroup<N, Num>(g, n, curve, h, kPrecomputeComb, 0));
    ASSERT_NE(group, nullptr);
    // The first secret call makes the group's secret table, from G alone.
    TAffineECPoint<N, Num> warm;
    group->MulBaseSecret(ScalarWord<N>(1), warm);
  }
  auto secret = [&](const TBigNum<N>& k, Affine& out) {
    if (group) {
      group->MulBaseSecret(k, out);
    } else {
      curve->MulSecret(g, k, out);
    }
  };
  ExpectOneTraceForAllScalars<N, Affine>(rec, n, secret,
                                         [&](const TBigNum<N>& k, Affine& out) { serial.Mul(g, k, out); });
  if (!group) return;
  Affine out;
  rec.Start();
  curve->MulSecret(g, OrderMinusOne<N>(n), out);
  const size_t ladder = rec.Trace().size();
  rec.Start();
  secret(OrderMinusOne<N>(n), out);
  EXPECT_LT(3 * rec.Trace().size(), ladder);
}

struct PrimeTraceCase {
  const char* curve;
  bool word_sum;
  SecretPath path;
};

// Both prime coordinate field classes, on the ladder (MulSecret, the k·G of
// groups without a table) and on the comb of a precomputing group.
TEST(SecretTrace, PrimeCurvesGiveOneTrace) {
  const PrimeTraceCase cases[] = {
      {"P-256", true, SecretPath::kLadder},
      {"brainpoolP256t1", false, SecretPath::kLadder},
      {"P-256", true, SecretPath::kComb},
      {"brainpoolP256t1", false, SecretPath::kComb},
  };
  for (const PrimeTraceCase& c : cases) {
    SCOPED_TRACE(std::string(c.curve) + (c.word_sum ? " word-sum" : " Barrett") +
                 (c.path == SecretPath::kLadder ? " ladder" : " comb"));
    bool found = false;
    for (const PrimeCurveRow& row : PrimeCurveRows()) {
      if (row.name != c.curve) continue;
      found = true;
      ForPrimeCurve(row, [&c]<unsigned N>(const PrimeCurveRow& r) {
        TFpCurveSetup<N> s(r, c.word_sum);
        ASSERT_EQ(s.kHasWordSum && r.fips, c.word_sum);
        TRecordingField<N> rec(*s.field);
        const TFpCurvePtr<N> curve = MakeFpEllipticCurveEquationW<N>(r.a, s.b, &rec, s.order.get());
        ASSERT_NE(curve, nullptr);
        ExpectOneSecretTrace<N, TBigNum<N>>(rec, c.path, curve, s.g, s.n, 1, *s.serial);
      });
    }
    EXPECT_TRUE(found);
  }
}

// The binary ladder (MulSecret) and the binary comb of a precomputing group
// over the field's generic operations (a recording field has no kernels of
// its own), each with its conversion to affine form.
TEST(SecretTrace, BinaryCurvesGiveOneTrace) {
  for (const SecretPath path : {SecretPath::kLadder, SecretPath::kComb}) {
    SCOPED_TRACE(path == SecretPath::kLadder ? "ladder" : "comb");
    ForGroupCurve("DSTU 4145 m=257", [path]<unsigned m, int k>(const BinaryCurveRow& row) {
      TCurveSetup<m, k> s(row);
      TRecordingField<m> rec(*s.field);
      const TF2mCurvePtr<m> curve = MakeUAF2mEllipticCurveEquationW<m>(row.a, s.b, &rec, s.order_field.get());
      ASSERT_NE(curve, nullptr);
      ExpectOneSecretTrace<m, TBigPoly<m>>(rec, path, curve, s.g, s.n, row.h, *s.serial);
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
