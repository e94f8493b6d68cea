// The standard binary curves' base points, computed with the field
// operations: y^2 + xy = x^3 + a x^2 + b, and y recovered from x through the
// quadratic z^2 + z = x + a + b / x^2 (y = x z).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/field/f2m_field.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {
namespace {

struct CurveRow {
  std::string name;
  unsigned m;
  int k;
  uint32_t a;
  std::vector<uint8_t> b, gx, gy, f;
};

std::vector<CurveRow> BinaryCurves() {
  std::vector<CurveRow> rows;
  for (const VectorRecord& r : LoadVectors("dstu4145-curves.txt")) {
    rows.push_back({"DSTU 4145 " + r.Text("M"), static_cast<unsigned>(r.Number("M")), 0,
                    static_cast<uint32_t>(r.Number("A")), r.Bytes("B_LE"), r.Bytes("GX_LE"), r.Bytes("GY_LE"),
                    r.Bytes("F_LE")});
  }
  for (const VectorRecord& r : LoadVectors("fips186-curves.txt")) {
    if (r.Text("NAME").rfind("B-", 0) != 0) continue;
    rows.push_back({r.Text("NAME"), static_cast<unsigned>(r.Number("BITS")), 1,
                    static_cast<uint32_t>(r.Number("A")), r.Bytes("B_LE"), r.Bytes("GX_LE"), r.Bytes("GY_LE"),
                    r.Bytes("MOD_LE")});
  }
  return rows;
}

template <unsigned m>
TBigPoly<m> FromLittleEndian(const std::vector<uint8_t>& bytes) {
  TBigPoly<m> p;
  EXPECT_LE(bytes.size(), 4 * (TF2mSizes<m>::s + 1));
  for (size_t i = 0; i < bytes.size(); ++i) p.words[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return p;
}

template <unsigned m>
bool SameElement(const TBigPoly<m>& x, const TBigPoly<m>& y) {
  return std::memcmp(x.words, y.words, 4 * (TF2mSizes<m>::s + 1)) == 0;
}

template <unsigned m, int k>
void CheckCurve(const CurveRow& row, const IField<m>& field, const char* cls) {
  SCOPED_TRACE(row.name + " " + cls);
  const auto f = FromLittleEndian<m>(row.f);
  // The table's polynomial is the one the reducer is written for.
  EXPECT_EQ(0, std::memcmp(field.GetModulus(), f.words, 4 * (TF2mSizes<m>::s + 1)));
  const auto b = FromLittleEndian<m>(row.b), x = FromLittleEndian<m>(row.gx), y = FromLittleEndian<m>(row.gy);

  // Left side y^2 + xy, right side x^3 + a x^2 + b.
  TBigPoly<m> lhs, xy, x2, rhs, ax2;
  field.Sqr(y, lhs);
  field.Mul(x, y, xy);
  field.AddInPlace(xy, lhs);
  field.Sqr(x, x2);
  field.Mul(x2, x, rhs);
  field.MulWord(x2, row.a, ax2);
  field.AddInPlace(ax2, rhs);
  field.AddInPlace(b, rhs);
  EXPECT_TRUE(SameElement<m>(lhs, rhs));

  // Point recovery: c = x + a + b / x^2 has trace 0, and x times a root of
  // z^2 + z = c is y (or y + x for the other root).
  TBigPoly<m> inv_x2, c, z, y_back;
  field.Inverse(x2, inv_x2);
  field.Mul(b, inv_x2, c);
  field.AddInPlace(x, c);
  field.AddWordInPlace(row.a, c);
  EXPECT_FALSE(field.Trace(c));
  const TQuadraticSolver<m> solver(&field);
  ASSERT_TRUE(solver.SolveQuadratic(c, z));
  field.Mul(z, x, y_back);
  if (!SameElement<m>(y_back, y)) field.AddInPlace(x, y_back);
  EXPECT_TRUE(SameElement<m>(y_back, y));
}

template <unsigned m, int k>
void CheckBothClasses(const CurveRow& row) {
  const auto f = FromLittleEndian<m>(row.f);
  CheckCurve<m, k>(row, TF2mFieldSoft<m, k>(f), "software");
  if (F2mCarrylessAvailable()) CheckCurve<m, k>(row, TF2mFieldClmul<m, k>(f), "carry-less");
}

// The exponent lists the reducers are generated from give the standards'
// polynomials, byte for byte in the tables' form.
TEST(F2mCurvesTest, ReductionPolynomialsAreTheStandards) {
  const std::vector<CurveRow> rows = BinaryCurves();
  ASSERT_EQ(rows.size(), 15u);
  for (const CurveRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes;
    switch (row.m * 2 + static_cast<unsigned>(row.k)) {
#define LUMVARIN_CURVE_CASE(M, K)                                                           \
  case M * 2 + K:                                                                           \
    bytes.assign(kReductionPolynomialBytes<M, K>.begin(), kReductionPolynomialBytes<M, K>.end()); \
    break;
      LUMVARIN_BINARY_FIELDS(LUMVARIN_CURVE_CASE)
#undef LUMVARIN_CURVE_CASE
      default:
        ADD_FAILURE() << "no field";
    }
    EXPECT_EQ(bytes, row.f);
  }
}

TEST(F2mCurvesTest, BasePointsSatisfyTheirCurves) {
  const std::vector<CurveRow> rows = BinaryCurves();
  ASSERT_EQ(rows.size(), 15u);
  for (const CurveRow& row : rows) {
    switch (row.m * 2 + static_cast<unsigned>(row.k)) {
#define LUMVARIN_CURVE_CASE(M, K) \
  case M * 2 + K:                 \
    CheckBothClasses<M, K>(row);  \
    break;
      LUMVARIN_BINARY_FIELDS(LUMVARIN_CURVE_CASE)
#undef LUMVARIN_CURVE_CASE
      default:
        ADD_FAILURE() << "no field for " << row.name;
    }
  }
}

}  // namespace
}  // namespace lumvarin::test
