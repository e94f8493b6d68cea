// The twelve standard prime curves (FIPS 186-3 P-192..P-521, RFC 5639
// brainpoolP160t1..P512t1) for the prime-curve tests: their table rows, the
// fields and both curve classes built from them, and the same curve as an
// OpenSSL EC_GROUP made with EC_GROUP_new_curve_GFp for differential checks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ec/fp_curve.h"
#include "crypto/field/fp_field.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"
#include "tests/crypto/ec/ec_fixture.h"
#include "tests/crypto/field/fp_support.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {

struct PrimeCurveRow : CurveColumns {
  std::string name;
  unsigned bits;
  bool fips;
  int32_t a;
  std::vector<uint8_t> p;
};

inline std::vector<PrimeCurveRow> PrimeCurveRows() {
  std::vector<PrimeCurveRow> rows;
  for (const VectorRecord& r : LoadVectors("fips186-curves.txt")) {
    if (r.Text("NAME").rfind("P-", 0) != 0) continue;
    rows.push_back({CurveColumnsOf(r), r.Text("NAME"), static_cast<unsigned>(r.Number("BITS")), true,
                    std::stoi(r.Text("A")), r.Bytes("MOD_LE")});
  }
  for (const VectorRecord& r : LoadVectors("rfc5639-curves.txt")) {
    rows.push_back({CurveColumnsOf(r), r.Text("NAME"), static_cast<unsigned>(r.Number("BITS")), false,
                    std::stoi(r.Text("A")), r.Bytes("P_LE")});
  }
  return rows;
}

// Runs body.template operator()<N>(row) for the row's size.
template <class Body>
void ForPrimeCurve(const PrimeCurveRow& row, Body&& body) {
  switch (row.bits) {
#define LUMVARIN_PRIME_CURVE_CASE(N)   \
  case N:                              \
    body.template operator()<N>(row);  \
    break;
    LUMVARIN_PRIME_SIZES(LUMVARIN_PRIME_CURVE_CASE)
#undef LUMVARIN_PRIME_CURVE_CASE
    default:
      ADD_FAILURE() << "no curve size for " << row.name;
  }
}

// One curve of the table with its fields, both classes and G. The FIPS
// curves can take their coordinate field in the word-sum form.
template <unsigned N>
struct TFpCurveSetup {
  using Affine = TFpAffinePoint<N>;
  using Projective = TFpPrjPoint<N>;
  using Curve = IEllipticCurveEquation<N, TBigNum<N>>;

  explicit TFpCurveSetup(const PrimeCurveRow& row, bool word_sum = false)
      : row(row),
        p(FromLittleEndianBytes<TBigNum<N>>(row.p)),
        n(FromLittleEndianBytes<TBigNum<N>>(row.n)),
        b(FromLittleEndianBytes<TBigNum<N>>(row.b)),
        field(MakeCoordinateField(p, word_sum)),
        order(MakeFpField<N>(n)) {
    serial = MakeFpEllipticCurveEquationW<N>(row.a, b, field.get(), order.get());
    parallel = MakeFpEllipticCurveEquationWMx<N>(row.a, b, field.get(), order.get());
    EXPECT_EQ(kOk, g.ImportXY(row.gx.data(), static_cast<uint32_t>(row.gx.size()), row.gy.data(),
                              static_cast<uint32_t>(row.gy.size())));
  }

  const Curve& Get(CurveClass c) const { return c == CurveClass::kSerial ? *serial : *parallel; }

  static constexpr bool kHasWordSum = FpHarness<N>::kHasWordSum;

  static std::shared_ptr<IField<N>> MakeCoordinateField(const TBigNum<N>& prime, bool word_sum) {
    if constexpr (kHasWordSum) {
      if (word_sum) return MakeMersenneFpField<N>(prime);
    }
    return MakeFpField<N>(prime);
  }

  PrimeCurveRow row;
  TBigNum<N> p, n, b;
  std::shared_ptr<IField<N>> field;
  std::shared_ptr<IField<N>> order;
  TFpCurvePtr<N> serial;
  TFpCurvePtr<N> parallel;
  Affine g;
};

// The curve of the row as a generic prime curve of OpenSSL, with G, n, h = 1.
inline EcGroupPtr OpenSslPrimeGroup(const PrimeCurveRow& row) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr p = BnFromLe(row.p), a = NewBn(), b = BnFromLe(row.b);
  BN_copy(a.get(), p.get());
  BN_sub_word(a.get(), static_cast<BN_ULONG>(-row.a));  // the rows all have a < 0
  EcGroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
  return WithGenerator(std::move(group), row.gx, row.gy, row.n, 1);
}

template <unsigned N>
EcPointPtr ToOpenSsl(const EC_GROUP* group, const TFpAffinePoint<N>& p) {
  return PointToOpenSsl(group, p);
}

template <unsigned N>
TFpAffinePoint<N> FromOpenSsl(const EC_GROUP* group, const EC_POINT* q) {
  return PointFromOpenSsl<TFpAffinePoint<N>>(group, q);
}

// Prime-field numbers compared on their value words.
template <unsigned N>
bool SameNumber(const TBigNum<N>& a, const TBigNum<N>& b) {
  return SameCoordinate<N>(a, b);
}

// A deterministic generator over mt19937_64 for random points; `fail` makes
// Generate report an error, as a generator whose source broke would.
class CMtRng final : public CByteSource {
 public:
  explicit CMtRng(uint64_t seed, bool fail = false) : rng_(seed), fail_(fail) {}
  ~CMtRng() = default;

  [[nodiscard]] Status IsReady() const override { return fail_ ? kNotInitialised : kOk; }
  uint8_t GetBit() override { return fail_ ? 0 : static_cast<uint8_t>(rng_() & 1u); }
  uint8_t GetByte() override { return fail_ ? 0 : static_cast<uint8_t>(rng_()); }
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override {
    if (fail_) return kNotInitialised;
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(rng_());
    ++generated;
    return kOk;
  }
  int generated = 0;

 private:
  std::mt19937_64 rng_;
  bool fail_;
};

}  // namespace lumvarin::test
