// The prime curve makers pick the formulas compiled over the coordinate
// field's own class for the library's fields, and the formulas over the
// field interface (a field of a class they do not know) give the very same
// points, Jacobian coordinates included.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "crypto/ec/fp_curve.h"
#include "crypto/field/fp_field.h"
#include "tests/crypto/ec/fp_curve_fixture.h"
#include "tests/crypto/ec/group_fixture.h"

namespace lumvarin::test {
namespace {

// Every operation handed to another field object: a field class no maker
// knows, so the curve built over it calls through IField<N>.
template <unsigned N>
class CForwardingField final : public IField<N> {
 public:
  using Element = typename IField<N>::Element;
  // Keeps a reference and copies nothing, so the inner field must outlive this object and any
  // curve built over it.
  explicit CForwardingField(const IField<N>& inner) : f_(inner) {}

  const uint32_t* GetModulus() const noexcept override { return f_.GetModulus(); }
  int GetBitLength() const noexcept override { return f_.GetBitLength(); }
  void Reduce(const Element& x, Element& c) const noexcept override { f_.Reduce(x, c); }
  void MulWord(const Element& a, uint32_t w, Element& c) const noexcept override { f_.MulWord(a, w, c); }
  // Arguments are passed on by reference, so a call whose output is also an input reaches the
  // inner field with the same overlap.
  void Mul(const Element& a, const Element& b, Element& c) const noexcept override { f_.Mul(a, b, c); }
  void Sqr(const Element& a, Element& c) const noexcept override { f_.Sqr(a, c); }
  void Double(const Element& a, Element& c) const noexcept override { f_.Double(a, c); }
  void ShiftLeft(const Element& a, uint32_t k, Element& c) const noexcept override { f_.ShiftLeft(a, k, c); }
  void ShiftRight1(const Element& a, Element& c) const noexcept override { f_.ShiftRight1(a, c); }
  void ShiftRight(const Element& a, uint32_t k, Element& c) const noexcept override { f_.ShiftRight(a, k, c); }
  void AddWord(const Element& a, uint32_t w, Element& c) const noexcept override { f_.AddWord(a, w, c); }
  void Add(const Element& a, const Element& b, Element& c) const noexcept override { f_.Add(a, b, c); }
  void AddWordInPlace(uint32_t w, Element& a) const noexcept override { f_.AddWordInPlace(w, a); }
  // In the in-place forms the last argument is the one overwritten: b here, a in AddWordInPlace.
  void AddInPlace(const Element& a, Element& b) const noexcept override { f_.AddInPlace(a, b); }
  void SubWord(const Element& a, uint32_t w, Element& c) const noexcept override { f_.SubWord(a, w, c); }
  void Sub(const Element& a, const Element& b, Element& c) const noexcept override { f_.Sub(a, b, c); }
  void SubWordInPlace(uint32_t w, Element& a) const noexcept override { f_.SubWordInPlace(w, a); }
  void SubInPlace(const Element& a, Element& b) const noexcept override { f_.SubInPlace(a, b); }
  void Inverse(const Element& a, Element& c) const noexcept override { f_.Inverse(a, c); }
  bool Sqrt(const Element& a, Element& c) const noexcept override { return f_.Sqrt(a, c); }
  void RandomFromRand(Element& c) const noexcept override { f_.RandomFromRand(c); }
  // The status is handed back unchanged, so a generator failure reported by the inner field still
  // reaches the caller.
  Status Random(IRNG* rng, Element& c) const noexcept override { return f_.Random(rng, c); }
  void Neg(const Element& a, Element& c) const noexcept override { f_.Neg(a, c); }
  void NegInPlace(Element& a) const noexcept override { f_.NegInPlace(a); }
  void PowWord(const Element& a, uint32_t e, Element& c) const noexcept override { f_.PowWord(a, e, c); }
  void Pow(const Element& a, const Element& e, Element& c) const noexcept override { f_.Pow(a, e, c); }
  bool Trace(const Element& a) const noexcept override { return f_.Trace(a); }
  void HalfTrace(const Element& a, Element& c) const noexcept override { f_.HalfTrace(a, c); }

 private:
  const IField<N>& f_;
};

// Compares raw coordinates, which is stricter than comparing points: (X, Y, Z) and (4X, 8Y, 2Z)
// are the same Jacobian point but differ here. Two curve classes pass only if their formulas give
// the same scaling of Z as well.
template <unsigned N>
bool SameJacobian(const TFpPrjPoint<N>& a, const TFpPrjPoint<N>& b) {
  return SameNumber<N>(a.X, b.X) && SameNumber<N>(a.Y, b.Y) && SameNumber<N>(a.Z, b.Z);
}

// For each row and each available form of the coordinate field, first checks by dynamic_cast which
// class the makers returned, then builds the same curve over a forwarding wrapper and runs both on
// equal inputs.
TEST(FpCurveFieldClass, MakersTakeTheFieldClassAndTheInterfaceFormulasAgree) {
  for (const PrimeCurveRow& row : PrimeCurveRows()) {
    ForPrimeCurve(row, []<unsigned N>(const PrimeCurveRow& r) {
      for (const bool word_sum : {false, true}) {
        // The size alone is not enough to allow the word-sum form: a brainpool prime can share its
        // bit length with a FIPS prime without having its special shape, hence the test of the
        // row's fips flag.
        if (word_sum && !(r.fips && TFpCurveSetup<N>::kHasWordSum)) continue;
        SCOPED_TRACE(r.name + (word_sum ? " word-sum field" : " Barrett field"));
        TFpCurveSetup<N> s(r, word_sum);
        using Num = TBigNum<N>;
        using Barrett = TFpField<N, TBarrettReducer<N, Num>>;
        // The class the maker chose, from the field class.
        using BarrettCurve = TFpEllipticCurveEquationW<N, Num, Barrett>;
        using BarrettCurveMx = TFpEllipticCurveEquationWMx<N, Num, Barrett>;
        // The cast gives null for any other class. Comparing the result with !word_sum therefore
        // checks both directions: the Barrett class must appear for the Barrett field and must not
        // appear for the word-sum field.
        const bool barrett_class = dynamic_cast<const BarrettCurve*>(s.serial.get()) != nullptr;
        const bool barrett_mx = dynamic_cast<const BarrettCurveMx*>(s.parallel.get()) != nullptr;
        EXPECT_EQ(!word_sum, barrett_class);
        EXPECT_EQ(!word_sum, barrett_mx);
        // The branch is resolved at compile time, so the word-sum types are instantiated only for
        // sizes that have such a field.
        if constexpr (TFpCurveSetup<N>::kHasWordSum) {
          using WordSum = TFpField<N, TMersenneReducer<N, 0>>;
          using WordSumCurve = TFpEllipticCurveEquationW<N, Num, WordSum>;
          using WordSumCurveMx = TFpEllipticCurveEquationWMx<N, Num, WordSum>;
          EXPECT_EQ(word_sum, dynamic_cast<const WordSumCurve*>(s.serial.get()) != nullptr);
          EXPECT_EQ(word_sum, dynamic_cast<const WordSumCurveMx*>(s.parallel.get()) != nullptr);
        }

        // Wraps the very field used by s, so the arithmetic is identical and only the class seen
        // by the makers changes. It is declared before the curves that receive its address and so
        // is destroyed after them.
        const CForwardingField<N> forwarding(*s.field);
        const TFpCurvePtr<N> plain = MakeFpEllipticCurveEquationW<N>(r.a, s.b, &forwarding, s.order.get());
        const TFpCurvePtr<N> plain_mx = MakeFpEllipticCurveEquationWMx<N>(r.a, s.b, &forwarding, s.order.get());
        ASSERT_NE(nullptr, plain);
        ASSERT_NE(nullptr, plain_mx);
        using InterfaceCurve = TFpEllipticCurveEquationW<N, Num, IField<N>>;
        using InterfaceCurveMx = TFpEllipticCurveEquationWMx<N, Num, IField<N>>;
        EXPECT_NE(nullptr, dynamic_cast<const InterfaceCurve*>(plain.get()));
        EXPECT_NE(nullptr, dynamic_cast<const InterfaceCurveMx*>(plain_mx.get()));

        // Adding word_sum gives the two field forms of one size different scalars: for N = 256 the
        // seeds are 1792 and 1793.
        std::mt19937_64 rng(N * 7 + word_sum);
        const auto& typed = *s.serial;
        const auto& iface = *plain;
        for (int round = 0; round < 3; ++round) {
          const Num k1 = RandomScalarBelow<N>(rng, s.n), k2 = RandomScalarBelow<N>(rng, s.n);
          TFpAffinePoint<N> p, q, a, b;
          typed.Mul(s.g, k1, p);
          iface.Mul(s.g, k1, a);
          EXPECT_TRUE(SamePoint<N>(p, a)) << PointText<N>(p) << " " << PointText<N>(a);
          typed.MulSecret(s.g, k2, q);
          iface.MulSecret(s.g, k2, b);
          EXPECT_TRUE(SamePoint<N>(q, b));
          // b is reused, so this compares the parallel class's Mul with the serial class's
          // MulSecret for the same k2.
          plain_mx->Mul(s.g, k2, b);
          EXPECT_TRUE(SamePoint<N>(q, b));
          // The Jacobian formulas, unnormalized: doubling, mixed and general
          // sums (P + P through the general sum takes the doubling).
          TFpPrjPoint<N> jp, jq, t1, t2;
          // With p = P and q = Q, jq becomes 2P and then 2P + Q. Both classes then start from this
          // one jq, so a difference in t1 and t2 can come only from their own formulas.
          AffineToProjective(jp, p);
          typed.DoubleProjective(jp, jq);
          typed.AddMixed(jq, q, jq);  // Z != 1 from here on
          // Doubles a point with Z != 1, giving 4P + 2Q in both classes.
          typed.DoubleProjective(jq, t1);
          iface.DoubleProjective(jq, t2);
          EXPECT_TRUE(SameJacobian<N>(t1, t2));
          // Writes the sum over its first operand, which also exercises overlapping input and
          // output; the result is 6P + 3Q.
          typed.AddProjective(t1, jq, t1);
          iface.AddProjective(t2, jq, t2);
          EXPECT_TRUE(SameJacobian<N>(t1, t2));
          // Both operands are the same object, so the general addition has to notice equal points
          // and double, giving 4P + 2Q again.
          typed.AddProjective(jq, jq, t1);
          iface.AddProjective(jq, jq, t2);
          EXPECT_TRUE(SameJacobian<N>(t1, t2));
          // Adds the affine P in place to a point with Z != 1, ending at 5P + 2Q.
          typed.AddMixed(t1, p, t1);
          iface.AddMixed(t2, p, t2);
          EXPECT_TRUE(SameJacobian<N>(t1, t2));
          // Agreement alone would not reveal an error common to both classes, so the final
          // Jacobian point is also tested against the curve equation.
          EXPECT_EQ(kOk, iface.CheckOnCurveProjective(t2));
          // The affine formulas and the encodings.
          typed.Add(p, q, a);
          iface.Add(p, q, b);
          EXPECT_TRUE(SamePoint<N>(a, b));
          typed.Double(p, a);
          iface.Double(p, b);
          EXPECT_TRUE(SamePoint<N>(a, b));
          TFpAffinePoint<N> back;
          typename IEllipticCurveEquation<N, Num>::Value v;
          // One class encodes and the other decodes, so the two must agree on the meaning of the
          // prefix and on which square root it selects. The returned prefix has to be passed
          // along, since v holds only x.
          const int prefix = typed.Compress(q, v, kCompressPrefixed);
          EXPECT_EQ(kOk, iface.Decompress(v, back, static_cast<uint8_t>(prefix)));
          EXPECT_TRUE(SamePoint<N>(q, back));
        }
      }
    });
  }
}

}  // namespace
}  // namespace lumvarin::test
