// Binary curves on the fifteen standard curves: the table's base points, the
// group order, the DSTU 4145 known answers (multiples of G, their compressed
// forms and the values that decompress to no point), and OpenSSL's GF(2^m)
// point arithmetic on random scalars for both the serial and the parallel
// ladder.
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/ec/f2m_curve.h"
#include "crypto/mp/shift.h"
#include "tests/crypto/ec/ec_fixture.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

constexpr CurveClass kClasses[] = {CurveClass::kSerial, CurveClass::kParallel};

const char* ClassName(CurveClass c) { return c == CurveClass::kSerial ? "serial" : "parallel"; }

TEST(F2mCurveTest, BasePointsOrdersAndRootOfB) {
  const std::vector<BinaryCurveRow> rows = BinaryCurveRows();
  ASSERT_EQ(rows.size(), 15u);
  for (const BinaryCurveRow& row : rows) {
    SCOPED_TRACE(row.name);
    ForCurve(row, []<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      ASSERT_TRUE(s.serial && s.parallel && s.field);
      for (CurveClass c : kClasses) {
        SCOPED_TRACE(ClassName(c));
        const auto& curve = s.Get(c);
        EXPECT_EQ(curve.GetField(), s.field.get());
        EXPECT_EQ(curve.GetOrderField(), s.order_field.get());
        EXPECT_EQ(kOk, curve.CheckOnCurve(s.g));

        // n G is the point at infinity, by the double-and-add path.
        TF2mAffinePoint<m> r1;
        r1.SetFormat(kECPointSingleValue);
        curve.Mul(s.g, s.n, r1);
        EXPECT_TRUE(r1.IsInfinity()) << PointText<m>(r1);
        EXPECT_EQ(r1.GetFormat(), kECPointFull);  // G's format byte

        // (n - 1) G = -G through the Z2 = 0 case; (n + 1) G = G through the ladder.
        TBigNum<m> k1 = s.n;
        k1.words[0] -= 1;  // no n of the table ends in a zero word
        curve.Mul(s.g, k1, r1);
        TF2mAffinePoint<m> neg = s.g;
        curve.Negate(neg);
        EXPECT_TRUE(SamePoint<m>(r1, neg)) << PointText<m>(r1);
        k1.words[0] += 2;
        curve.Mul(s.g, k1, r1);
        EXPECT_TRUE(SamePoint<m>(r1, s.g)) << PointText<m>(r1);

        // 2n G: a scalar above n is used with all its bits.
        TBigNum<m> k2 = s.n;
        ShiftLeftOne<TBigNum<m>::kSingleWords>(k2.Single(), k2.Single());
        curve.Mul(s.g, k2, r1);
        EXPECT_TRUE(r1.IsInfinity());
      }
      // sqrt(b)^2 = b.
      const auto* curve = static_cast<const TF2mEllipticCurveEquationW<m>*>(s.serial.get());
      TBigPoly<m> sq;
      s.field->Sqr(curve->SqrtB(), sq);
      EXPECT_TRUE(SameCoordinate<m>(sq, s.b));
      EXPECT_EQ(curve->A(), r.a);
    });
  }
}

// The DSTU 4145 points file: k G, the compressed value and the prefixed form.
TEST(F2mCurveTest, Dstu4145PointsKnownAnswers) {
  const std::vector<BinaryCurveRow> rows = BinaryCurveRows();
  const std::vector<VectorRecord> points = LoadVectors("dstu4145-points.txt");
  ASSERT_FALSE(points.empty());
  int checked = 0, nopoints = 0;
  for (const VectorRecord& v : points) {
    const unsigned degree = static_cast<unsigned>(v.Number("M"));
    const BinaryCurveRow* row = nullptr;
    for (const auto& r : rows) {
      if (r.dstu && r.m == degree) row = &r;
    }
    ASSERT_NE(row, nullptr) << degree;
    SCOPED_TRACE(row->name + " COUNT " + v.Text("COUNT"));
    ForCurve(*row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      using Sizes = TECPointLengths<m, TBigPoly<m>>;
      for (CurveClass c : kClasses) {
        const auto& curve = s.Get(c);
        if (v.Has("NOPOINT_COMPRESSED")) {
          // Both forms name an x that has no point: -23, y and format untouched.
          const auto single = v.Bytes("NOPOINT_COMPRESSED");
          TF2mAffinePoint<m> p;
          ASSERT_EQ(kOk, p.Decode(single.data(), static_cast<uint32_t>(single.size()), 0));
          ASSERT_EQ(p.GetFormat(), kECPointSingleValue);
          p.y.words[0] = 0x5a;
          EXPECT_EQ(kNotOnCurve, curve.Decompress(p.x, p, static_cast<uint8_t>(p.GetFormat())));
          EXPECT_EQ(p.y.words[0], 0x5au);
          EXPECT_EQ(p.GetFormat(), kECPointSingleValue);
          const auto prefixed = v.Bytes("NOPOINT_PREFIXED");
          TF2mAffinePoint<m> q;
          ASSERT_EQ(kOk, q.Decode(prefixed.data(), static_cast<uint32_t>(prefixed.size()), kECPointWithPrefix));
          EXPECT_EQ(kNotOnCurve, curve.Decompress(q.x, q, static_cast<uint8_t>(q.GetFormat())));
          EXPECT_EQ(q.GetFormat(), prefixed[0]);
          if (c == CurveClass::kSerial) ++nopoints;
          continue;
        }
        const auto kx = v.Bytes("X"), ky = v.Bytes("Y");
        TF2mAffinePoint<m> expect;
        ASSERT_EQ(kOk, expect.ImportXY(kx.data(), static_cast<uint32_t>(kx.size()), ky.data(),
                                       static_cast<uint32_t>(ky.size())));
        EXPECT_EQ(kOk, curve.CheckOnCurve(expect));

        // K is big-endian hex.
        std::vector<uint8_t> kb = FromHex(std::string(v.Text("K").size() % 2, '0') + v.Text("K"));
        std::reverse(kb.begin(), kb.end());
        const auto scalar = FromLittleEndianBytes<TBigNum<m>>(kb);
        TF2mAffinePoint<m> r1;
        curve.Mul(s.g, scalar, r1);
        EXPECT_TRUE(SamePoint<m>(r1, expect)) << ClassName(c) << " " << PointText<m>(r1);

        // Compression, both forms.
        const auto compressed = v.Bytes("COMPRESSED");
        TBigNum<m> value;
        EXPECT_EQ(0, curve.Compress(expect, value, kCompressSingleValue));
        EXPECT_EQ(0, std::memcmp(value.words, compressed.data(), Sizes::L));
        const auto prefixed = v.Bytes("PREFIXED");
        EXPECT_EQ(prefixed[0], curve.Compress(expect, value, kCompressPrefixed));
        EXPECT_EQ(0, std::memcmp(value.words, prefixed.data() + 1, Sizes::L));

        // Decompression the way a key import does it: decode, then restore y
        // in place from the point's own x.
        TF2mAffinePoint<m> p;
        ASSERT_EQ(kOk, p.Decode(compressed.data(), static_cast<uint32_t>(compressed.size()), 0));
        ASSERT_EQ(kOk, curve.Decompress(p.x, p, static_cast<uint8_t>(p.GetFormat())));
        EXPECT_TRUE(SamePoint<m>(p, expect)) << PointText<m>(p);
        EXPECT_EQ(p.GetFormat(), kECPointFull);
        TF2mAffinePoint<m> q;
        ASSERT_EQ(kOk, q.Decode(prefixed.data(), static_cast<uint32_t>(prefixed.size()), kECPointWithPrefix));
        ASSERT_EQ(q.GetFormat(), prefixed[0]);
        ASSERT_EQ(kOk, curve.Decompress(q.x, q, static_cast<uint8_t>(q.GetFormat())));
        EXPECT_TRUE(SamePoint<m>(q, expect)) << PointText<m>(q);
        if (c == CurveClass::kSerial) ++checked;
      }
    });
  }
  EXPECT_GT(checked, 50);
  EXPECT_GE(nopoints, 20);
}

// Random scalars against OpenSSL's EC_POINT_mul, then the sums and doubles of
// the products against EC_POINT_add and EC_POINT_dbl.
TEST(F2mCurveTest, MatchesOpenSslOnRandomScalars) {
  std::mt19937_64 rng(0xEC2);
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (row.dstu && row.m != 163 && row.m != 257 && row.m != 431) continue;
    SCOPED_TRACE(row.name);
    ForCurve(row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> s(r);
      EcGroupPtr group = OpenSslGroup(r);
      ASSERT_TRUE(group);
      BnCtxPtr ctx = NewBnCtx();
      for (int i = 0; i < 6; ++i) {
        // Full-width scalars, short ones, and one with bits in the spare word.
        const unsigned bits = i == 4 ? 40 : i == 5 ? 32 * TBigNum<m>::kSingleWords : m;
        const TBigNum<m> k1 = RandomScalar<m>(rng, bits), k2 = RandomScalar<m>(rng);
        BnPtr b1 = ToBn(k1.Single()), b2 = ToBn(k2.Single());
        EcPointPtr e1(EC_POINT_new(group.get())), e2(EC_POINT_new(group.get())),
            sum(EC_POINT_new(group.get())), dbl(EC_POINT_new(group.get()));
        ASSERT_EQ(1, EC_POINT_mul(group.get(), e1.get(), b1.get(), nullptr, nullptr, ctx.get()));
        ASSERT_EQ(1, EC_POINT_mul(group.get(), e2.get(), b2.get(), nullptr, nullptr, ctx.get()));
        ASSERT_EQ(1, EC_POINT_add(group.get(), sum.get(), e1.get(), e2.get(), ctx.get()));
        ASSERT_EQ(1, EC_POINT_dbl(group.get(), dbl.get(), e1.get(), ctx.get()));
        const auto want1 = FromOpenSsl<m>(group.get(), e1.get());
        const auto want2 = FromOpenSsl<m>(group.get(), e2.get());
        const auto want_sum = FromOpenSsl<m>(group.get(), sum.get());
        const auto want_dbl = FromOpenSsl<m>(group.get(), dbl.get());
        for (CurveClass c : kClasses) {
          SCOPED_TRACE(ClassName(c));
          const auto& curve = s.Get(c);
          TF2mAffinePoint<m> p1, p2, r1;
          curve.Mul(s.g, k1, p1);
          curve.Mul(s.g, k2, p2);
          ASSERT_TRUE(SamePoint<m>(p1, want1)) << PointText<m>(p1) << " want " << PointText<m>(want1);
          ASSERT_TRUE(SamePoint<m>(p2, want2));
          curve.Add(p1, p2, r1);
          EXPECT_TRUE(SamePoint<m>(r1, want_sum));
          curve.Double(p1, r1);
          EXPECT_TRUE(SamePoint<m>(r1, want_dbl));

          // A product of a product, with the result over the operand.
          TF2mAffinePoint<m> chained = p1;
          curve.Mul(chained, k2, chained);
          EcPointPtr e12(EC_POINT_new(group.get()));
          ASSERT_EQ(1, EC_POINT_mul(group.get(), e12.get(), nullptr, e1.get(), b2.get(), ctx.get()));
          EXPECT_TRUE(SamePoint<m>(chained, FromOpenSsl<m>(group.get(), e12.get())));

          // The projective forms agree with the affine ones.
          TF2mPrjPoint<m> q1, q2, acc;
          AffineToProjective(q1, p1);
          AffineToProjective(q2, p2);
          s.field->Sqr(p2.x, q2.Z);  // rescale q2 by an arbitrary Z = x2^2
          s.field->Mul(q2.X, q2.Z, q2.X);
          TBigPoly<m> z2;
          s.field->Sqr(q2.Z, z2);
          s.field->Mul(q2.Y, z2, q2.Y);
          EXPECT_EQ(kOk, curve.CheckOnCurveProjective(q2));
          curve.AddProjective(q1, q2, acc);
          curve.ToAffine(acc, r1);
          EXPECT_TRUE(SamePoint<m>(r1, want_sum)) << "AddProjective";
          curve.AddMixed(q2, p1, acc);
          curve.ToAffine(acc, r1);
          EXPECT_TRUE(SamePoint<m>(r1, want_sum)) << "AddMixed";
          curve.AddMixedNormalized(q2, q1, acc);
          curve.ToAffine(acc, r1);
          EXPECT_TRUE(SamePoint<m>(r1, want_sum)) << "AddMixedNormalized";
          curve.DoubleProjective(q1, acc);
          curve.ToAffine(acc, r1);
          EXPECT_TRUE(SamePoint<m>(r1, want_dbl)) << "DoubleProjective";
        }
      }
      // MulSmall against OpenSSL, the cofactor-sized and the largest words.
      for (uint32_t w : {3u, 4u, 5u, 0x10001u, 0xFFFFFFFFu}) {
        TF2mAffinePoint<m> r1;
        s.serial->MulSmall(s.g, w, r1);
        BnPtr bw = NewBn();
        BN_set_word(bw.get(), w);
        EcPointPtr e(EC_POINT_new(group.get()));
        ASSERT_EQ(1, EC_POINT_mul(group.get(), e.get(), bw.get(), nullptr, nullptr, ctx.get()));
        EXPECT_TRUE(SamePoint<m>(r1, FromOpenSsl<m>(group.get(), e.get()))) << w;
      }
    });
  }
}

// The carry-less and the software field give the same curve, for the public
// and the fixed-time (secret) multiplication, on full-width, short and the
// last scalars.
TEST(F2mCurveTest, SoftwareFieldGivesTheSameProducts) {
  if (!F2mCarrylessAvailable()) GTEST_SKIP() << "no carry-less multiply";
  std::mt19937_64 rng(7);
  for (const BinaryCurveRow& row : BinaryCurveRows()) {
    if (row.m != 163 && row.m != 257 && row.m != 431 && row.m != 571) continue;
    ForCurve(row, [&]<unsigned m, int k>(const BinaryCurveRow& r) {
      TCurveSetup<m, k> clmul(r, true), soft(r, false);
      TBigNum<m> last = clmul.n;
      last.words[0] -= 2;  // n - 2: the orders are odd, no borrow
      const unsigned below_n = static_cast<unsigned>(clmul.order_field->GetBitLength());  // bits of n, less one
      for (const TBigNum<m>& scalar : {RandomScalar<m>(rng, below_n), RandomScalar<m>(rng, 40), last}) {
        TF2mAffinePoint<m> a, b, c, d;
        clmul.serial->Mul(clmul.g, scalar, a);
        soft.serial->Mul(soft.g, scalar, b);
        EXPECT_TRUE(SamePoint<m>(a, b)) << r.name;
        clmul.serial->MulSecret(clmul.g, scalar, c);
        soft.serial->MulSecret(soft.g, scalar, d);
        EXPECT_TRUE(SamePoint<m>(c, a)) << r.name;
        EXPECT_TRUE(SamePoint<m>(d, a)) << r.name;
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
