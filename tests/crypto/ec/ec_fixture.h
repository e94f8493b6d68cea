// The fifteen standard binary curves for the curve tests: their table rows,
// the fields and curve objects built from them, and the same curve as an
// OpenSSL EC_GROUP for differential
// checks (OpenSSL's GF(2^m) curves are the same form y^2 + xy = x^3 + ax^2 + b).
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ec/f2m_curve.h"
#include "crypto/field/f2m_field.h"
#include "crypto/field/fp_field.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/ec_point_bridge.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {

// The columns of every curve file: b, the base point and the order,
// little-endian.
struct CurveColumns {
  std::vector<uint8_t> b, gx, gy, n;
};

inline CurveColumns CurveColumnsOf(const VectorRecord& r) {
  return {r.Bytes("B_LE"), r.Bytes("GX_LE"), r.Bytes("GY_LE"), r.Bytes("N_LE")};
}

struct BinaryCurveRow : CurveColumns {
  std::string name;
  unsigned m;
  int k;  // 0 DSTU 4145 polynomial, 1 FIPS 186-3 polynomial
  bool dstu;
  uint32_t a;
  uint32_t h;
  std::vector<uint8_t> f;
};

inline std::vector<BinaryCurveRow> BinaryCurveRows() {
  std::vector<BinaryCurveRow> rows;
  for (const VectorRecord& r : LoadVectors("dstu4145-curves.txt")) {
    rows.push_back({CurveColumnsOf(r), "DSTU 4145 m=" + r.Text("M"), static_cast<unsigned>(r.Number("M")), 0, true,
                    static_cast<uint32_t>(r.Number("A")), static_cast<uint32_t>(r.Number("H")), r.Bytes("F_LE")});
  }
  for (const VectorRecord& r : LoadVectors("fips186-curves.txt")) {
    if (r.Text("NAME").rfind("B-", 0) != 0) continue;
    rows.push_back({CurveColumnsOf(r), r.Text("NAME"), static_cast<unsigned>(r.Number("BITS")), 1, false,
                    static_cast<uint32_t>(r.Number("A")), static_cast<uint32_t>(r.Number("H")), r.Bytes("MOD_LE")});
  }
  return rows;
}

template <class T>
T FromLittleEndianBytes(const std::vector<uint8_t>& bytes) {
  T v;
  EXPECT_LE(bytes.size(), sizeof(v.words));
  std::memcpy(v.words, bytes.data(), std::min(bytes.size(), sizeof(v.words)));
  return v;
}

enum class CurveClass { kSerial, kParallel };

// One curve of the table with its fields, both flavours' objects and G.
template <unsigned m, int k>
struct TCurveSetup {
  using Affine = TF2mAffinePoint<m>;
  using Projective = TF2mPrjPoint<m>;
  using Curve = IEllipticCurveEquation<m, TBigPoly<m>>;

  explicit TCurveSetup(const BinaryCurveRow& row, bool carryless = F2mCarrylessAvailable())
      : row(row),
        field(MakeF2mField<m, k>(FromLittleEndianBytes<TBigPoly<m>>(row.f), carryless)),
        b(FromLittleEndianBytes<TBigPoly<m>>(row.b)),
        n(FromLittleEndianBytes<TBigNum<m>>(row.n)),
        order_field(MakeFpField<m>(n)) {
    if constexpr (IsDstu4145CurveDegree(m)) {
      if (row.dstu) {
        serial = MakeUAF2mEllipticCurveEquationW<m>(row.a, b, field.get(), order_field.get());
        parallel = MakeUAF2mEllipticCurveEquationWMx<m>(row.a, b, field.get(), order_field.get());
      }
    }
    if (!row.dstu) {
      serial = MakeF2mEllipticCurveEquationW<m>(row.a, b, field.get(), order_field.get());
      parallel = MakeF2mEllipticCurveEquationWMx<m>(row.a, b, field.get(), order_field.get());
    }
    EXPECT_EQ(kOk, g.ImportXY(row.gx.data(), static_cast<uint32_t>(row.gx.size()), row.gy.data(),
                              static_cast<uint32_t>(row.gy.size())));
  }

  const Curve& Get(CurveClass c) const { return c == CurveClass::kSerial ? *serial : *parallel; }

  BinaryCurveRow row;
  std::shared_ptr<IField<m>> field;
  TBigPoly<m> b;
  TBigNum<m> n;
  std::shared_ptr<IField<m>> order_field;
  TF2mCurvePtr<m> serial;
  TF2mCurvePtr<m> parallel;
  Affine g;
};

// Runs body.template operator()<m, k>(row) for the row's degree and polynomial.
template <class Body>
void ForCurve(const BinaryCurveRow& row, Body&& body) {
  switch (row.m * 2 + static_cast<unsigned>(row.k)) {
#define LUMVARIN_CURVE_CASE(M, K)              \
  case M * 2 + K:                              \
    body.template operator()<M, K>(row);       \
    break;
    LUMVARIN_BINARY_FIELDS(LUMVARIN_CURVE_CASE)
#undef LUMVARIN_CURVE_CASE
    default:
      ADD_FAILURE() << "no field for " << row.name;
  }
}

// Coordinates and affine points of either curve kind, compared on their
// value words, and a point as text for failure messages.
template <unsigned m, class Num>
bool SameCoordinate(const Num& a, const Num& b) {
  return std::memcmp(a.words, b.words, 4 * Num::kSingleWords) == 0;
}

template <unsigned m, class Num>
bool SamePoint(const TAffineECPoint<m, Num>& a, const TAffineECPoint<m, Num>& b) {
  return SameCoordinate<m>(a.x, b.x) && SameCoordinate<m>(a.y, b.y);
}

template <unsigned m, class Num>
std::string PointText(const TAffineECPoint<m, Num>& p) {
  return "(" + WordsHex(p.x.Single()) + ", " + WordsHex(p.y.Single()) + ")";
}

// A scalar of `bits` random bits (fewer when the top ones come out zero).
template <unsigned m>
TBigNum<m> RandomScalar(std::mt19937_64& rng, unsigned bits = m) {
  TBigNum<m> k;
  for (size_t i = 0; i < TBigNum<m>::kDataWords; ++i) k.words[i] = static_cast<uint32_t>(rng());
  if (bits % 32 != 0) k.words[bits / 32] &= (1u << (bits % 32)) - 1;
  for (size_t i = (bits + 31) / 32; i < TBigNum<m>::kStorageWords; ++i) k.words[i] = 0;
  return k;
}

// ---- OpenSSL peer ----------------------------------------------------------

// The curve of the row with G, n and h set.
inline EcGroupPtr OpenSslGroup(const BinaryCurveRow& row) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr f = BnFromLe(row.f), a = NewBn(), b = BnFromLe(row.b);
  BN_set_word(a.get(), row.a);
  EcGroupPtr group(EC_GROUP_new_curve_GF2m(f.get(), a.get(), b.get(), ctx.get()));
  return WithGenerator(std::move(group), row.gx, row.gy, row.n, row.h);
}

template <unsigned m>
EcPointPtr ToOpenSsl(const EC_GROUP* group, const TF2mAffinePoint<m>& p) {
  return PointToOpenSsl(group, p);
}

template <unsigned m>
TF2mAffinePoint<m> FromOpenSsl(const EC_GROUP* group, const EC_POINT* q) {
  return PointFromOpenSsl<TF2mAffinePoint<m>>(group, q);
}

}  // namespace lumvarin::test
