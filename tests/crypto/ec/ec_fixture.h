// The fifteen standard binary curves for the curve tests: their table rows,
// the fields and curve objects built from them, an order field over OpenSSL
// BIGNUMs (the curve asks it only for the modulus, its bit length and a
// reduction), and the same curve as an OpenSSL EC_GROUP for differential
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
#include "tests/support/bn_bridge.h"
#include "tests/support/vectors.h"

namespace lumvarin::test {

struct BinaryCurveRow {
  std::string name;
  unsigned m;
  int k;  // 0 DSTU 4145 polynomial, 1 FIPS 186-3 polynomial
  bool dstu;
  uint32_t a;
  uint32_t h;
  std::vector<uint8_t> b, gx, gy, n, f;
};

inline std::vector<BinaryCurveRow> BinaryCurveRows() {
  std::vector<BinaryCurveRow> rows;
  for (const VectorRecord& r : LoadVectors("dstu4145-curves.txt")) {
    rows.push_back({"DSTU 4145 m=" + r.Text("M"), static_cast<unsigned>(r.Number("M")), 0, true,
                    static_cast<uint32_t>(r.Number("A")), static_cast<uint32_t>(r.Number("H")), r.Bytes("B_LE"),
                    r.Bytes("GX_LE"), r.Bytes("GY_LE"), r.Bytes("N_LE"), r.Bytes("F_LE")});
  }
  for (const VectorRecord& r : LoadVectors("fips186-curves.txt")) {
    if (r.Text("NAME").rfind("B-", 0) != 0) continue;
    rows.push_back({r.Text("NAME"), static_cast<unsigned>(r.Number("BITS")), 1, false,
                    static_cast<uint32_t>(r.Number("A")), static_cast<uint32_t>(r.Number("H")), r.Bytes("B_LE"),
                    r.Bytes("GX_LE"), r.Bytes("GY_LE"), r.Bytes("N_LE"), r.Bytes("MOD_LE")});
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

// The integers modulo n as far as a binary curve uses them.
template <unsigned m>
class TBnOrderField final : public IField<m> {
 public:
  using Element = typename IField<m>::Element;

  explicit TBnOrderField(const std::vector<uint8_t>& n_le) : n_(FromLittleEndianBytes<TBigNum<m>>(n_le)) {
    bn_ = ToBn(n_.Single());
    top_ = TopBitIndex(n_.Single());
  }

  const uint32_t* GetModulus() const noexcept override { return n_.words; }
  int GetBitLength() const noexcept override { return top_; }
  void Reduce(const Element& x, Element& c) const noexcept override {
    BnPtr v = ToBn(WordsAt<TBigNum<m>::kDoubleWords>(x.words));
    BnCtxPtr ctx = NewBnCtx();
    BN_mod(v.get(), v.get(), bn_.get(), ctx.get());
    c.Clear();
    EXPECT_TRUE(FromBn(v.get(), WordSpan<TBigNum<m>::kSingleWords>(c.words, TBigNum<m>::kSingleWords)));
    ++reductions;
  }

  mutable int reductions = 0;

  // Nothing else is the curve's to call.
#define LUMVARIN_UNUSED_OP(sig) \
  sig const noexcept override { ADD_FAILURE() << "order field: unexpected call"; }
  LUMVARIN_UNUSED_OP(void MulWord(const Element&, uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void Mul(const Element&, const Element&, Element&))
  LUMVARIN_UNUSED_OP(void Sqr(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void Double(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void ShiftLeft(const Element&, uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void ShiftRight1(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void ShiftRight(const Element&, uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void AddWord(const Element&, uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void Add(const Element&, const Element&, Element&))
  LUMVARIN_UNUSED_OP(void AddWordInPlace(uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void AddInPlace(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void SubWord(const Element&, uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void Sub(const Element&, const Element&, Element&))
  LUMVARIN_UNUSED_OP(void SubWordInPlace(uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void SubInPlace(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void Inverse(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void RandomFromRand(Element&))
  LUMVARIN_UNUSED_OP(void Neg(const Element&, Element&))
  LUMVARIN_UNUSED_OP(void NegInPlace(Element&))
  LUMVARIN_UNUSED_OP(void PowWord(const Element&, uint32_t, Element&))
  LUMVARIN_UNUSED_OP(void Pow(const Element&, const Element&, Element&))
  LUMVARIN_UNUSED_OP(void HalfTrace(const Element&, Element&))
#undef LUMVARIN_UNUSED_OP
  bool Sqrt(const Element&, Element&) const noexcept override {
    ADD_FAILURE() << "order field: unexpected call";
    return false;
  }
  Status Random(IRNG*, Element&) const noexcept override {
    ADD_FAILURE() << "order field: unexpected call";
    return kNotSupported;
  }
  bool Trace(const Element&) const noexcept override {
    ADD_FAILURE() << "order field: unexpected call";
    return false;
  }

 private:
  TBigNum<m> n_;
  BnPtr bn_;
  int top_;
};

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
        order(row.n),
        b(FromLittleEndianBytes<TBigPoly<m>>(row.b)),
        n(FromLittleEndianBytes<TBigNum<m>>(row.n)) {
    if constexpr (IsDstu4145CurveDegree(m)) {
      if (row.dstu) {
        serial = MakeUAF2mEllipticCurveEquationW<m>(row.a, b, field.get(), &order);
        parallel = MakeUAF2mEllipticCurveEquationWMx<m>(row.a, b, field.get(), &order);
      }
    }
    if (!row.dstu) {
      serial = MakeF2mEllipticCurveEquationW<m>(row.a, b, field.get(), &order);
      parallel = MakeF2mEllipticCurveEquationWMx<m>(row.a, b, field.get(), &order);
    }
    EXPECT_EQ(kOk, g.ImportXY(row.gx.data(), static_cast<uint32_t>(row.gx.size()), row.gy.data(),
                              static_cast<uint32_t>(row.gy.size())));
  }

  const Curve& Get(CurveClass c) const { return c == CurveClass::kSerial ? *serial : *parallel; }

  BinaryCurveRow row;
  std::shared_ptr<IField<m>> field;
  TBnOrderField<m> order;
  TBigPoly<m> b;
  TBigNum<m> n;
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
    LUMVARIN_F2M_FIELDS(LUMVARIN_CURVE_CASE)
#undef LUMVARIN_CURVE_CASE
    default:
      ADD_FAILURE() << "no field for " << row.name;
  }
}

template <unsigned m>
bool SameCoordinate(const TBigPoly<m>& a, const TBigPoly<m>& b) {
  return std::memcmp(a.words, b.words, 4 * TBigPoly<m>::kSingleWords) == 0;
}

template <unsigned m>
bool SamePoint(const TF2mAffinePoint<m>& a, const TF2mAffinePoint<m>& b) {
  return SameCoordinate<m>(a.x, b.x) && SameCoordinate<m>(a.y, b.y);
}

template <unsigned m>
std::string PointText(const TF2mAffinePoint<m>& p) {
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

struct EcGroupFree {
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;

inline BnPtr BnFromLe(const std::vector<uint8_t>& le) {
  return BnPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// The curve of the row with G, n and h set.
inline EcGroupPtr OpenSslGroup(const BinaryCurveRow& row) {
  BnCtxPtr ctx = NewBnCtx();
  BnPtr f = BnFromLe(row.f), a = NewBn(), b = BnFromLe(row.b);
  BN_set_word(a.get(), row.a);
  EcGroupPtr group(EC_GROUP_new_curve_GF2m(f.get(), a.get(), b.get(), ctx.get()));
  if (!group) return group;
  EcPointPtr g(EC_POINT_new(group.get()));
  BnPtr gx = BnFromLe(row.gx), gy = BnFromLe(row.gy), n = BnFromLe(row.n), h = NewBn();
  BN_set_word(h.get(), row.h);
  if (EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()) != 1 ||
      EC_GROUP_set_generator(group.get(), g.get(), n.get(), h.get()) != 1) {
    return nullptr;
  }
  return group;
}

template <unsigned m>
EcPointPtr ToOpenSsl(const EC_GROUP* group, const TF2mAffinePoint<m>& p) {
  EcPointPtr q(EC_POINT_new(group));
  if (p.IsInfinity()) {
    EC_POINT_set_to_infinity(group, q.get());
    return q;
  }
  BnPtr x = ToBn(p.x.Single()), y = ToBn(p.y.Single());
  EXPECT_EQ(1, EC_POINT_set_affine_coordinates(group, q.get(), x.get(), y.get(), nullptr));
  return q;
}

template <unsigned m>
TF2mAffinePoint<m> FromOpenSsl(const EC_GROUP* group, const EC_POINT* q) {
  TF2mAffinePoint<m> p;
  p.Reset();
  if (EC_POINT_is_at_infinity(group, q)) return p;
  BnPtr x = NewBn(), y = NewBn();
  EXPECT_EQ(1, EC_POINT_get_affine_coordinates(group, q, x.get(), y.get(), nullptr));
  EXPECT_TRUE(FromBn(x.get(), p.x.Single()));
  EXPECT_TRUE(FromBn(y.get(), p.y.Single()));
  return p;
}

}  // namespace lumvarin::test
