// Prime curves y^2 = x^3 + a x + b over GF(p) with a small signed a (-3 on
// every standard curve), in Jacobian coordinates: (X, Y, Z) stands for
// (X/Z^2, Y/Z^3) and Z = 0 is the point at infinity; affine (0, 0) is the
// affine point at infinity.
//
// Two classes:
//   TFpEllipticCurveEquationW    left-to-right double-and-add multiplication
//   TFpEllipticCurveEquationWMx  a Montgomery ladder whose every step runs its
//                                addition and its doubling as two OpenMP
//                                sections; everything else is shared
//
// a never becomes a field element: the doublings multiply or add by |a| as a
// 32-bit word. The formulas are written once over the coordinate field's
// class Field: over a concrete field class (final) every field operation is
// a direct call the compiler inlines; over IField<N> itself, for a field of
// no known class, the same code calls through the interface. The makers
// below pick the class from the field they are given. A curve points to its
// coordinate field and its order field without owning them: they must
// outlive it.
//
// The point operations compute into locals and write the result last, so an
// output may be the same object as any operand.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "crypto/core/parallel_threshold.h"
#include "crypto/core/status.h"
#include "crypto/ec/curve_base.h"
#include "crypto/ec/curve_equation.h"
#include "crypto/ec/ec_point.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"

namespace lumvarin {

template <unsigned N, class Num = TBigNum<N>, class Field = IField<N>>
class TFpEllipticCurveEquationW : public TCurveEquationBase<N, Num, TFpEllipticCurveEquationW<N, Num, Field>> {
  static_assert(std::is_same_v<Num, TBigNum<N>>, "prime curves have integer coordinates");
  static_assert(std::is_base_of_v<IField<N>, Field>, "the coordinate field is a prime field of the curve size");
  using Base = TCurveEquationBase<N, Num, TFpEllipticCurveEquationW<N, Num, Field>>;
  friend Base;

 public:
  using Coefficient = int32_t;
  using typename Base::Element;
  static constexpr size_t kWords = Element::kSingleWords;  // ceil(N/32) + 1
  using typename Base::Affine;
  using typename Base::Projective;
  using typename Base::Scalar;
  using typename Base::Value;

  // b is read over ceil(N/32) + 1 words and must be reduced modulo p; field
  // must be an object of class Field.
  TFpEllipticCurveEquationW(int32_t a, const Element& b, const IField<N>* field,
                            const IField<N>* order_field) noexcept;
  ~TFpEllipticCurveEquationW() override = default;

  // The Jacobian doubling and negation.
  void DoubleProjective(const Projective& p, Projective& r) const noexcept final;
  void NegateProjective(Projective& p) const noexcept final;
  // The affine sum, difference (p + (-q)), doubling and negation, one
  // inversion each.
  void Add(const Affine& p, const Affine& q, Affine& r) const noexcept final;
  void Sub(const Affine& p, const Affine& q, Affine& r) const noexcept final;
  void Double(const Affine& p, Affine& r) const noexcept final;
  void Negate(Affine& p) const noexcept final;

  // Mode 0: the single value 2x + (y mod 2), returning 0. Any other mode: x,
  // returning the prefix 2 + (y mod 2). Infinity: zero and 0 in both.
  [[nodiscard]] int Compress(const Affine& p, Value& out, uint8_t mode) const noexcept final;
  // Mode 0 reads the single value, any other mode reads x with the parity of
  // y in bit 0 of mode. x is not compared with p.
  [[nodiscard]] Status Decompress(const Value& value, Affine& p, uint8_t mode) const noexcept final;
  // A uniformly drawn x with a root, and a random one of its two points. A
  // failing generator, or one that gives no usable x in many draws, leaves p
  // at infinity instead of looping for ever.
  void RandomPoint(IRNG* rng, Affine& p) const noexcept final;
  [[nodiscard]] Status CheckOnCurve(const Affine& p) const noexcept final;
  [[nodiscard]] Status CheckOnCurveProjective(const Projective& p) const noexcept final;

  // Left-to-right double-and-add over every word of k.
  void Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept override;
  // The Montgomery ladder over FixedLengthScalar(k) with masked exchanges of
  // the two Jacobian points, on the calling thread (both classes): every
  // step the ladder form of AddJacobian and the doubling without the test for
  // infinity, so one sequence of field operations for every k; the affine
  // result by Z^(p-2).
  void MulSecret(const Affine& p, const Scalar& k, Affine& r) const noexcept final;
  // The comb over all 32 s scalar bits with masked table scans, per row a
  // doubling and four general mixed additions that never branch on the
  // point, and the affine result by Z^(p-2). The general addition is the sum
  // except when the accumulator equals plus or minus the entry, which cannot
  // happen for 0 < k < n: both are multiples of G by sums of disjoint sets of
  // bits of k (scaled alike), so both multipliers lie below n and differ. A
  // zero index and the empty accumulator at the start are taken by masked
  // selects.
  [[nodiscard]] bool MulCombSecret(const SecretCombTable<Num>& table, const Scalar& k,
                                   Affine& r) const noexcept final;

  [[nodiscard]] int32_t A() const noexcept { return a_; }
  [[nodiscard]] const Element& B() const noexcept { return b_; }

 protected:
  using Base::field_;
  using Base::order_field_;

  // The coordinate field as its own class.
  [[nodiscard]] const Field& F() const noexcept { return static_cast<const Field&>(*field_); }

  // What the shared base reads: the tested words and the sums it dispatches
  // to (below).
  [[nodiscard]] static ConstWordSpan<kWords> ValueWords(const Element& v) noexcept { return v.Single(); }
  // p + q for finite p and q.
  void AddFinite(const Projective& p, const Projective& q, Projective& r) const noexcept;
  // The Jacobian sum of p and q. The plain form takes the doubling or
  // infinity where the abscissas agree (AddFinite); the ladder form
  // (MulSecret's steps) is p + q for p != q, either possibly at infinity, on
  // the same field operations whatever the operands.
  template <bool kLadder>
  void AddJacobian(const Projective& p, const Projective& q, Projective& r) const noexcept;
  // r := x^3 + a x + b.
  void RightHandSide(const Element& x, Element& r) const noexcept;
  // v := v + a and v := v + a x, with a applied as a word of its sign.
  void AddA(Element& v) const noexcept;
  void AddTimesA(const Element& x, Element& v) const noexcept;
  // r := the third point, negated, of the line of slope lambda through (x1, y1)
  // and the point of abscissa x2.
  void AffineFromSlope(const Element& lambda, const Element& x1, const Element& y1, const Element& x2,
                       Affine& r) const noexcept;
  // The Jacobian sum of a finite p and the finite affine (qx, qy) (Z = 1).
  void AddAffineCoordinates(const Projective& p, const Element& qx, const Element& qy,
                            Projective& r) const noexcept;
  // out := the affine form of a finite p.
  void NormalizeFinite(const Projective& p, Affine& out) const noexcept;
  // The same with Z^-1 = Z^(p-2), whose steps follow the public prime only.
  void NormalizeFixed(const Projective& p, Affine& out) const noexcept;
  // The doubling without the test for infinity: Z = 0 gives Z = 0.
  void DoubleJacobian(const Projective& p, Projective& r) const noexcept;
  // The general mixed sum of p and (qx, qy, 1), whatever the operands: the
  // caller rules out the cases where it is not the sum.
  void AddAffineGeneral(const Projective& p, const Element& qx, const Element& qy, Projective& r) const noexcept;

  Element b_;
  int32_t a_;
};

// The smallest prime size at which each ladder step forks a team of two. A
// step (one Jacobian addition and one doubling) takes about 1 us at 256
// bits and 4 us at 521 bits, against a fork and join of 5 to 40 us per step
// on this machine under load: no size of the library pays, so the steps run
// their two sections in turn on the calling thread, with the same results;
// tests lower the threshold to run them on two threads.
[[nodiscard]] inline ParallelThreshold& PrimeLadderTeam() noexcept {
  static ParallelThreshold threshold{1u << 16};
  return threshold;
}

template <unsigned N, class Num = TBigNum<N>, class Field = IField<N>>
class TFpEllipticCurveEquationWMx final : public TFpEllipticCurveEquationW<N, Num, Field> {
 public:
  using Base = TFpEllipticCurveEquationW<N, Num, Field>;
  using typename Base::Affine;
  using typename Base::Projective;
  using typename Base::Scalar;

  using Base::Base;

  // The Montgomery ladder, one parallel region of two sections per bit from
  // the top set bit of k; the same point as the serial Mul for every k,
  // whatever the number of threads the runtime grants.
  void Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept override;

  // One ladder step (s = word & mask): section 0 adds the copy into the
  // point that is not doubled (R0 += C1 for s = 1, R1 += C0 for s = 0),
  // section 1 doubles the other one in place. Called inside a parallel region.
  void FpLadderStepSections(uint32_t word, uint32_t mask, const Projective& c1, const Projective& c0,
                            Projective& r1, Projective& r0) const noexcept;
};

template <unsigned N>
using TFpCurve = IEllipticCurveEquation<N, TBigNum<N>>;
template <unsigned N>
using TFpCurvePtr = std::shared_ptr<IEllipticCurveEquation<N, TBigNum<N>>>;

// The makers: the curve with its shared count in one 16-byte-aligned
// allocation, over the formulas of the field's own class when it is one of
// the library's prime field classes (the Barrett fields, the word-sum fields
// of the FIPS 186-3 primes), over IField<N> otherwise; null when memory runs
// out.
template <unsigned N>
[[nodiscard]] TFpCurvePtr<N> MakeFpEllipticCurveEquationW(int32_t a, const TBigNum<N>& b, const IField<N>* field,
                                                          const IField<N>* order_field) noexcept;
template <unsigned N>
[[nodiscard]] TFpCurvePtr<N> MakeFpEllipticCurveEquationWMx(int32_t a, const TBigNum<N>& b, const IField<N>* field,
                                                            const IField<N>* order_field) noexcept;

// The explicit instantiations for every prime curve size (crypto/mp/sizes.h),
// declared here (EXTERN = extern) for the interface-typed classes and the
// makers, made in fp_curve.cpp; those over the field classes are made in
// fp_curve_barrett.cpp and fp_curve_word_sum.cpp (fp_curve_impl.h).
#define LUMVARIN_FP_CURVE_TEMPLATES(EXTERN, N, FIELD)                     \
  EXTERN template class TFpEllipticCurveEquationW<N, TBigNum<N>, FIELD>; \
  EXTERN template class TFpEllipticCurveEquationWMx<N, TBigNum<N>, FIELD>;
#define LUMVARIN_FP_CURVE_EXTERN(N)                                 \
  LUMVARIN_FP_CURVE_TEMPLATES(extern, N, IField<N>)                 \
  extern template TFpCurvePtr<N> MakeFpEllipticCurveEquationW<N>(int32_t, const TBigNum<N>&, const IField<N>*, \
                                                                 const IField<N>*) noexcept;                  \
  extern template TFpCurvePtr<N> MakeFpEllipticCurveEquationWMx<N>(int32_t, const TBigNum<N>&, const IField<N>*, \
                                                                   const IField<N>*) noexcept;
LUMVARIN_PRIME_SIZES(LUMVARIN_FP_CURVE_EXTERN)
#undef LUMVARIN_FP_CURVE_EXTERN

}  // namespace lumvarin
