// Binary curves y^2 + xy = x^3 + a x^2 + b over GF(2^m), with López–Dahab
// projective coordinates (x = X/Z, y = Y/Z^2; Z = 0 is the point at
// infinity). Every m of the library is odd, which compression, decompression
// and the quadratic solver rely on.
//
// Four classes, the point forms (FIPS 186-3 or DSTU 4145) times the ladder
// (serial or two threads per step):
//   TF2mEllipticCurveEquationW      FIPS 186-3 forms, serial ladder
//   TF2mEllipticCurveEquationWMx    FIPS 186-3 forms, two-thread ladder
//   TUAF2mEllipticCurveEquationW    DSTU 4145 forms, serial ladder
//   TUAF2mEllipticCurveEquationWMx  DSTU 4145 forms, two-thread ladder
// TF2mEllipticCurveEquationW holds all the arithmetic; the ladder variant
// overrides Mul, and TDstu4145Forms<Base> puts the DSTU 4145 forms of
// Compress, Decompress, RandomPoint and XModOrder over either ladder.
//
// The Montgomery ladder keeps only X and Z of the pairs (x = X/Z): with P0,
// P1 two points whose difference has the affine x-coordinate x,
//   P0 + P1:  Z = (X0 Z1 + X1 Z0)^2,  X = x Z + (X0 Z1)(X1 Z0)
//   2 P0:     X = X0^4 + b Z0^4,      Z = X0^2 Z0^2
// and y comes back at the end from the affine (x, y) of P, kP = (X1/Z1, .)
// and (k + 1)P = (X2/Z2, .) (López and Dahab):
//   x_k = X1 / Z1
//   y_k = (x + x_k) [(X1 + x Z1)(X2 + x Z2) + (x^2 + y) Z1 Z2] / (x Z1 Z2) + y
//
// A curve points to its coordinate field and its order field (the integers
// modulo the group order n) without owning them: they must outlive it.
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

template <unsigned m>
class IF2mPointKernels;

template <unsigned m, class Num = TBigPoly<m>>
class TF2mEllipticCurveEquationW
    : public TCurveEquationBase<m, Num, TF2mEllipticCurveEquationW<m, Num>> {
  static_assert(std::is_same_v<Num, TBigPoly<m>>, "binary curves have polynomial coordinates");
  using Base = TCurveEquationBase<m, Num, TF2mEllipticCurveEquationW<m, Num>>;
  friend Base;

 public:
  using typename Base::Affine;
  using typename Base::Element;
  using typename Base::Projective;
  using typename Base::Scalar;
  using typename Base::Value;
  using Coefficient = uint32_t;
  static constexpr size_t kWords = Element::kDataWords;     // can hold bits of an element
  static constexpr size_t kValueWords = kWords + 1;         // with the spare word
  using Base::kScalarWords;

  // a is 0 or 1; the first ceil(m/32) + 1 words of b are read. The square
  // root of b is computed here, once.
  TF2mEllipticCurveEquationW(uint32_t a, const Element& b, const IField<m>* field,
                             const IField<m>* order_field) noexcept;
  ~TF2mEllipticCurveEquationW() override = default;

  // The affine and the Lopez-Dahab sums, doublings and negations.
  void Add(const Affine& p, const Affine& q, Affine& r) const noexcept final;
  void Sub(const Affine& p, const Affine& q, Affine& r) const noexcept final;
  void Double(const Affine& p, Affine& r) const noexcept final;
  void DoubleProjective(const Projective& p, Projective& r) const noexcept final;
  void NegateProjective(Projective& p) const noexcept final;
  void Negate(Affine& p) const noexcept final;

  [[nodiscard]] Status CheckOnCurve(const Affine& p) const noexcept final;
  [[nodiscard]] Status CheckOnCurveProjective(const Projective& p) const noexcept final;

  // FIPS 186-3 forms: the selector bit is bit 0 of y/x, the single value is
  // 2x + bit, and XModOrder reduces x modulo n.
  [[nodiscard]] int Compress(const Affine& p, Value& out, uint8_t mode) const noexcept override;
  [[nodiscard]] Status Decompress(const Value& value, Affine& p, uint8_t mode) const noexcept override;
  void RandomPoint(IRNG* rng, Affine& p) const noexcept override;

  // The Montgomery ladder; k = n goes to MulDoubleAndAdd.
  void Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept override;
  // The ladder over FixedLengthScalar(k) on the calling thread (both
  // classes), RecoverY inverting by InverseFixed.
  void MulSecret(const Affine& p, const Scalar& k, Affine& r) const noexcept final;
  // r := k G for a secret 0 <= k < n from the packed signed comb table of G,
  // with the same field operations and memory accesses for every k; false,
  // r untouched, for an unusable table and for a k whose sums met equal
  // abscissas (improbable for a k drawn at random).
  [[nodiscard]] bool MulCombSecret(const SecretCombTable<Num>& table, const Scalar& k,
                                   Affine& r) const noexcept final;
  // c := a^(2^m - 2), the inverse of a (0 for 0), by one fixed chain of
  // squarings and products (Itoh-Tsujii): no step depends on a.
  void InverseFixed(const Element& a, Element& c) const noexcept;

  // k·P for a public k in López-Dahab coordinates: the ladder and the
  // recovery of y without Mul's final inversion (X = A, Z = D, Y = y D^2 +
  // (x D + A) T for the x = A / D, y = y + (x + A / D) T / D of RecoverY).
  // The same point as Mul; a caller that adds two products and converts once
  // saves an inversion per product.
  void MulProjective(const Affine& p, const Scalar& k, Projective& r) const noexcept;

  // The ladder's pieces. (xa, za) := (xa, za) + (xb, zb) for two points whose
  // difference has the affine x-coordinate x; (xb, zb) is only read:
  // za = (xa zb + xb za)^2, xa = x za + (xa zb)(xb za).
  void LadderAdd(const Element& x, Element& xa, Element& za, const Element& xb,
                 const Element& zb) const noexcept;
  // (x, z) := 2 (x, z): x = x^4 + b z^4, z = x^2 z^2.
  void LadderDouble(Element& x, Element& z) const noexcept;
  // From the affine (x, y) of P and the final pairs (x1, z1) = kP and
  // (x2, z2) = (k + 1)P: the affine kP in (x2, z2) by the formula above;
  // x1, z1 overwritten.
  void RecoverY(const Element& x, const Element& y, Element& x1, Element& z1, Element& x2,
                Element& z2) const noexcept {
    RecoverYWith<false>(x, y, x1, z1, x2, z2);
  }
  // Affine left-to-right double-and-add.
  void MulDoubleAndAdd(const Affine& p, const Scalar& k, Affine& r) const noexcept;

  [[nodiscard]] uint32_t A() const noexcept { return a_; }
  [[nodiscard]] const Element& B() const noexcept { return b_; }
  [[nodiscard]] const Element& SqrtB() const noexcept { return sqrt_b_; }

 protected:
  using Base::field_;
  using Base::order_field_;

  // The ladder around its bit loop loop(x, X1, Z1, X2, Z2, top), which
  // consumes bits top - 1 ... 0 of k and leaves the pairs in their places.
  template <class Loop>
  void LadderMul(const Affine& p, const Scalar& k, Affine& r, Loop&& loop) const noexcept;
  // Exchanges the pairs as bit i of k needs them (i = -1: back to their
  // places), so that a step always adds the second pair into the first and
  // doubles the second.
  static void LadderSelect(const Scalar& k, int i, uint32_t& swapped, Element& x1, Element& z1, Element& x2,
                           Element& z2) noexcept;
  // The pairs (x1, z1) = P and (x2, z2) = 2P, and the affine x, y of P.
  void LadderStart(const Affine& p, Element& x, Element& y, Element& x1, Element& z1, Element& x2,
                   Element& z2) const noexcept;
  // The steps over bits top - 1 ... 0 of k on the calling thread.
  void LadderSteps(const Scalar& k, int top, const Element& x, Element& x1, Element& z1, Element& x2,
                   Element& z2) const noexcept;
  // The special scalars 0, 1 and n; true when r is written.
  [[nodiscard]] bool MulSpecialCase(const Affine& p, const Scalar& k, int top, Affine& r) const noexcept;

  // The DSTU 4145 forms, for TDstu4145Forms.
  [[nodiscard]] int CompressDstu(const Affine& p, Value& out, uint8_t mode) const noexcept;
  [[nodiscard]] Status DecompressDstu(const Value& value, Affine& p, uint8_t mode) const noexcept;
  void RandomPointDstu(IRNG* rng, Affine& p) const noexcept;
  void XModOrderDstu(const Affine& p, Value& out) const noexcept;

 private:
  // What the shared base reads: the tested words, the affine form of a
  // finite point, and the sums it dispatches to.
  [[nodiscard]] static ConstWordSpan<kWords> ValueWords(const Element& v) noexcept { return v.Data(); }
  void NormalizeFinite(const Projective& p, Affine& r) const noexcept;
  void AddFinite(const Projective& p, const Projective& q, Projective& r) const noexcept;
  // z2 = Z^2, bz4 = b Z^4 and x2 = X^2 of p: the terms both the doubling and
  // the projective curve check start from.
  void ZAndXSquares(const Projective& p, Element& z2, Element& bz4, Element& x2) const noexcept;
  // The sum of a finite p and the finite affine (qx, qy) (Z = 1).
  void AddAffineCoordinates(const Projective& p, const Element& qx, const Element& qy,
                            Projective& r) const noexcept;
  // The same sum with the same operations for every input, equal
  // abscissas included; returns all ones when they were equal (r is then of
  // no use), else zero.
  [[nodiscard]] uint32_t AddMixedFixed(const Projective& p, const Element& qx, const Element& qy,
                                       Projective& r) const noexcept;
  // The terms U = X1 + qx Z1 and W = Y1 + qy Z1^2 of the sum, and the sum
  // from them.
  void MixedTerms(const Projective& p, const Element& qx, const Element& qy, Element& u,
                  Element& w) const noexcept;
  void MixedSum(const Projective& p, const Element& qx, const Element& qy, const Element& u, const Element& w,
                Projective& r) const noexcept;
  // The doubling without DoubleProjective's tests of X and Z.
  void DoubleFinite(const Projective& p, Projective& r) const noexcept;
  // RecoverY, inverting by InverseFixed when kFixed.
  template <bool kFixed>
  void RecoverYWith(const Element& x, const Element& y, Element& x1, Element& z1, Element& x2,
                    Element& z2) const noexcept;
  // The affine y for x != 0 from the root selection rule; kNotOnCurve when
  // the quadratic has no solution.
  template <bool kDstu>
  [[nodiscard]] Status SolveY(const Element& x, uint32_t selector, Element& y) const noexcept;
  template <bool kDstu>
  [[nodiscard]] int CompressAs(const Affine& p, Value& out, uint8_t mode) const noexcept;
  template <bool kDstu>
  void RandomPointAs(IRNG* rng, Affine& p) const noexcept;

  // All ones for a = 1, zero for a = 0: the form the point kernels take.
  [[nodiscard]] uint32_t AMask() const noexcept { return 0u - (a_ & 1u); }

  Element b_;
  Element sqrt_b_;
  uint32_t a_;
  // The field's López–Dahab steps, null where the field has none (its
  // software class): the doubling and the mixed sum then go through the
  // field's products one by one, with the same results.
  const IF2mPointKernels<m>* point_kernels_;
};

// The smallest degree at which the ladder's steps run on two threads. A
// step's addition and doubling take about 0.2 us at m = 257 and 0.6 us at
// m = 431 with carry-less products, while joining two threads for each of
// the m steps cost 5 to 40 us per step on this machine under load
// (bench_ec_ladder: 2.3 ms per k·P at 257 against 70 us serial). No degree
// of the library pays, so the parallel class multiplies serially, with the
// same results; tests lower the threshold to run the two-thread steps.
[[nodiscard]] inline ParallelThreshold& BinaryLadderTeam() noexcept {
  static ParallelThreshold threshold{1u << 16};
  return threshold;
}

template <unsigned m, class Num = TBigPoly<m>>
class TF2mEllipticCurveEquationWMx : public TF2mEllipticCurveEquationW<m, Num> {
 public:
  using Base = TF2mEllipticCurveEquationW<m, Num>;
  using typename Base::Affine;
  using typename Base::Element;
  using typename Base::Scalar;

  using Base::Base;

  // The ladder with each step's addition and doubling as two OpenMP
  // sections on a team of two threads from BinaryLadderTeam() on, the
  // serial ladder below; the same result as the serial ladder for every
  // input, whatever the number of threads the runtime grants.
  void Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept override;

  // One step inside the ladder's parallel region: section 0 adds the copy
  // (xc, zc) of the doubled pair into (x1, z1), section 1 doubles (x2, z2);
  // returns when both are done.
  void LadderStepSections(const Element& xc, const Element& zc, const Element& x, Element& x1, Element& z1,
                          Element& x2, Element& z2) const noexcept;
};

// The DSTU 4145 forms over a ladder class Base (TF2mEllipticCurveEquationW
// or its two-thread variant).
template <class Base>
class TDstu4145Forms final : public Base {
 public:
  using typename Base::Affine;
  using typename Base::Value;
  using Base::Base;

  // The DSTU 4145 compressed point: x with bit 0 replaced by Tr(y/x).
  [[nodiscard]] int Compress(const Affine& p, Value& out, uint8_t mode) const noexcept override {
    return this->CompressDstu(p, out, mode);
  }
  [[nodiscard]] Status Decompress(const Value& value, Affine& p, uint8_t mode) const noexcept override {
    return this->DecompressDstu(value, p, mode);
  }
  // The point of the root the quadratic solver gives; no extra random bit.
  void RandomPoint(IRNG* rng, Affine& p) const noexcept override { this->RandomPointDstu(rng, p); }
  // x itself, unreduced: DSTU 4145 uses it as a field element.
  void XModOrder(const Affine& p, Value& out) const noexcept override { this->XModOrderDstu(p, out); }
};

template <unsigned m, class Num = TBigPoly<m>>
using TUAF2mEllipticCurveEquationW = TDstu4145Forms<TF2mEllipticCurveEquationW<m, Num>>;
template <unsigned m, class Num = TBigPoly<m>>
using TUAF2mEllipticCurveEquationWMx = TDstu4145Forms<TF2mEllipticCurveEquationWMx<m, Num>>;

template <unsigned m>
using TF2mCurve = IEllipticCurveEquation<m, TBigPoly<m>>;
template <unsigned m>
using TF2mCurvePtr = std::shared_ptr<IEllipticCurveEquation<m, TBigPoly<m>>>;

// The makers (MakeCurveEquation over each class): the curve with its shared
// count in one 16-byte-aligned allocation, null when memory runs out.
template <unsigned m>
inline constexpr auto MakeF2mEllipticCurveEquationW = &MakeCurveEquation<TF2mEllipticCurveEquationW<m>>;
template <unsigned m>
inline constexpr auto MakeF2mEllipticCurveEquationWMx = &MakeCurveEquation<TF2mEllipticCurveEquationWMx<m>>;
template <unsigned m>
inline constexpr auto MakeUAF2mEllipticCurveEquationW = &MakeCurveEquation<TUAF2mEllipticCurveEquationW<m>>;
template <unsigned m>
inline constexpr auto MakeUAF2mEllipticCurveEquationWMx = &MakeCurveEquation<TUAF2mEllipticCurveEquationWMx<m>>;

// The FIPS 186-3 classes exist for every binary degree, the DSTU 4145
// classes for the DSTU 4145 degrees (crypto/mp/sizes.h).
[[nodiscard]] constexpr bool IsDstu4145CurveDegree(unsigned m) noexcept { return IsListed(kDstu4145Degrees, m); }

// The explicit instantiations, declared here (EXTERN = extern) and made in
// f2m_curve.cpp (EXTERN empty).
#define LUMVARIN_F2M_CURVE_TEMPLATES(EXTERN, M)                  \
  EXTERN template class TF2mEllipticCurveEquationW<M, TBigPoly<M>>; \
  EXTERN template class TF2mEllipticCurveEquationWMx<M, TBigPoly<M>>;
#define LUMVARIN_DSTU4145_CURVE_TEMPLATES(EXTERN, M)                                 \
  EXTERN template class TDstu4145Forms<TF2mEllipticCurveEquationW<M, TBigPoly<M>>>; \
  EXTERN template class TDstu4145Forms<TF2mEllipticCurveEquationWMx<M, TBigPoly<M>>>;

#define LUMVARIN_F2M_CURVE_EXTERN(M) LUMVARIN_F2M_CURVE_TEMPLATES(extern, M)
LUMVARIN_BINARY_DEGREES(LUMVARIN_F2M_CURVE_EXTERN)
#undef LUMVARIN_F2M_CURVE_EXTERN
#define LUMVARIN_DSTU4145_CURVE_EXTERN(M) LUMVARIN_DSTU4145_CURVE_TEMPLATES(extern, M)
LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_CURVE_EXTERN)
#undef LUMVARIN_DSTU4145_CURVE_EXTERN

}  // namespace lumvarin
