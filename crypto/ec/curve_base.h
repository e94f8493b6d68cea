// What the binary and the prime curve classes share around their own
// formulas: the borrowed fields, the cases at the point at infinity and at
// equal abscissas, small and trivial scalars, x modulo the order, and one
// maker for every class.
//
// Curve is the class deriving from TCurveEquationBase; the base calls its
// formulas directly (no virtual call) and Curve names the base a friend.
// Curve provides
//   Coefficient                        the type of a (uint32_t or int32_t)
//   ValueWords(v)                      the words of v that zero and one tests read
//   NormalizeFinite(p, r)              the affine form of a finite p
//   AddFinite(p, q, r)                 p + q for finite p, q, with q not normalized
//   AddAffineCoordinates(p, qx, qy, r) p + (qx, qy, 1) for a finite p
//   Double, DoubleProjective           the doublings
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "crypto/core/bits.h"
#include "crypto/core/make_shared.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/ec/curve_equation.h"
#include "crypto/ec/ec_point.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {

template <unsigned m, class Num, class Curve>
class TCurveEquationBase : public TMemAligner<16>, public IEllipticCurveEquation<m, Num> {
 public:
  using Interface = IEllipticCurveEquation<m, Num>;
  using typename Interface::Affine;
  using typename Interface::Projective;
  using typename Interface::Scalar;
  using typename Interface::Value;
  using Element = Num;
  static constexpr unsigned kBits = m;
  static constexpr size_t kScalarWords = Scalar::kSingleWords;

  [[nodiscard]] const IField<m>* GetField() const noexcept final { return field_; }
  [[nodiscard]] const IField<m>* GetOrderField() const noexcept final { return order_field_; }

  void ToAffine(const Projective& p, Affine& r) const noexcept final {
    if (p.IsInfinity()) {
      r.Reset();
      return;
    }
    Self().NormalizeFinite(p, r);
  }

  void AddProjective(const Projective& p, const Projective& q, Projective& r) const noexcept final {
    // A point with Z = 1 is finite, so this comes before the infinity tests.
    if (IsOne(Curve::ValueWords(q.Z))) {
      AddMixedNormalized(p, q, r);
      return;
    }
    if (AddProjectiveAtInfinity(p, q, r)) return;
    Self().AddFinite(p, q, r);
  }

  void AddMixed(const Projective& p, const Affine& q, Projective& r) const noexcept final {
    AddZOne(p, q, q.x, q.y, r);
  }
  void AddMixedNormalized(const Projective& p, const Projective& q, Projective& r) const noexcept final {
    AddZOne(p, q, q.X, q.Y, r);
  }

  void MulSmall(const Affine& p, uint32_t k, Affine& r) const noexcept final {
    const int top = HighestSetBit(k);
    if (MulTrivial(p, top, r)) return;
    if (k == 2) {
      Self().Double(p, r);
      return;
    }
    Projective acc;
    acc.Reset();
    for (int i = top; i >= 0; --i) {
      Self().DoubleProjective(acc, acc);
      if ((k >> i) & 1u) AddMixed(acc, p, acc);
    }
    ToAffine(acc, r);
  }

  // x itself when it lies below n, else x reduced modulo n; the words of
  // out above the value are cleared. out may be p.x.
  void XModOrder(const Affine& p, Value& out) const noexcept override {
    Scalar wide;  // x extended with zero words to the width the reduction takes
    std::memcpy(wide.words, p.x.words, 4 * Element::kSingleWords);
    const bool below = CompareWords(wide.Single(), WordsAt<kScalarWords>(order_field_->GetModulus())) < 0;
    out.Clear();
    if (below) {
      std::memcpy(out.words, wide.words, 4 * Element::kSingleWords);
    } else {
      order_field_->Reduce(wide, out);
    }
  }

 protected:
  TCurveEquationBase(const IField<m>* field, const IField<m>* order_field) noexcept
      : field_(field), order_field_(order_field) {}

  // The scalars 0 (top < 0) and 1 (top = 0), top being the index of the top
  // set bit; true when r is written.
  static bool MulTrivial(const Affine& p, int top, Affine& r) noexcept {
    if (top < 0) {
      r.Reset();
      return true;
    }
    if (top == 0) {
      CopyAffinePoint(r, p);
      return true;
    }
    return false;
  }

  // The sum of p and a point of the same abscissa, from the difference w of
  // the ordinates as the formulas scale it: 2p when w = 0, else the point at
  // infinity. False, r untouched, when the abscissas differ (u != 0).
  [[nodiscard]] bool AddSameX(const Projective& p, const Element& u, const Element& w,
                              Projective& r) const noexcept {
    if (!IsZero(Curve::ValueWords(u))) return false;
    if (IsZero(Curve::ValueWords(w))) {
      Self().DoubleProjective(p, r);
    } else {
      r.Reset();
    }
    return true;
  }

  const IField<m>* field_;
  const IField<m>* order_field_;

 private:
  [[nodiscard]] const Curve& Self() const noexcept { return static_cast<const Curve&>(*this); }

  // p + q for a finite q with Z = 1, given as an affine or a normalized
  // projective point with coordinates (qx, qy).
  template <class Point>
  void AddZOne(const Projective& p, const Point& q, const Element& qx, const Element& qy,
               Projective& r) const noexcept {
    if (!p.IsInfinity()) {
      Self().AddAffineCoordinates(p, qx, qy, r);
    } else if constexpr (std::is_same_v<Point, Affine>) {
      AffineToProjective(r, q);
    } else {
      CopyProjectivePoint(r, q);
    }
  }
};

// The curve class Curve with its shared count in one 16-byte-aligned
// allocation; null when memory runs out. The fields are borrowed and must
// outlive the curve.
template <class Curve>
[[nodiscard]] std::shared_ptr<typename Curve::Interface> MakeCurveEquation(
    typename Curve::Coefficient a, const typename Curve::Element& b, const IField<Curve::kBits>* field,
    const IField<Curve::kBits>* order_field) noexcept {
  return MakeSharedNoThrow<Curve>(a, b, field, order_field);
}

}  // namespace lumvarin
