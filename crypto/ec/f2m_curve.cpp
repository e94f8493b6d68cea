#include "crypto/ec/f2m_curve.h"

#include <omp.h>

#include <cstring>
#include <new>

#include "crypto/core/wipe.h"
#include "crypto/ec/comb.h"
#include "crypto/ec/secret_scalar.h"
#include "crypto/field/f2m_field.h"
#include "crypto/mp/parallel.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

namespace {

template <unsigned m>
using Poly = TBigPoly<m>;

// Draws of x before RandomPoint gives up and returns (0, 0).
inline constexpr int kMaxRandomPointDraws = 128;

// Words of an element the binary field reads and writes: whole lanes plus one.
template <unsigned m>
inline constexpr size_t kFieldWords = TBigPoly<m>::kPolyWords;

// dst := the value words of src, the rest of dst's block cleared; dst may be src.
template <unsigned m>
inline void AssignValue(FieldElement<m>& dst, const FieldElement<m>& src) noexcept {
  constexpr size_t kValue = TBigPoly<m>::kSingleWords;
  if (&dst != &src) std::memcpy(dst.words, src.words, 4 * kValue);
  std::memset(dst.words + kValue, 0, 4 * (FieldElement<m>::kStorageWords - kValue));
}

template <unsigned m>
inline void SetOne(FieldElement<m>& a) noexcept {
  a.Clear();
  a.words[0] = 1;
}

// Exchanges a and b when swap is 1, leaves both when it is 0, with the same
// memory accesses either way.
template <unsigned m>
inline void ConditionalSwap(uint32_t swap, FieldElement<m>& a, FieldElement<m>& b) noexcept {
  const uint32_t mask = 0u - swap;
  for (size_t i = 0; i < kFieldWords<m>; ++i) {
    const uint32_t t = (a.words[i] ^ b.words[i]) & mask;
    a.words[i] ^= t;
    b.words[i] ^= t;
  }
}

// dst := src where mask is all ones, over the words the field writes.
template <unsigned m>
inline void Select(uint32_t mask, const FieldElement<m>& src, FieldElement<m>& dst) noexcept {
  for (size_t i = 0; i < kFieldWords<m>; ++i) dst.words[i] = (src.words[i] & mask) | (dst.words[i] & ~mask);
}

// a := 0 where mask is all ones.
template <unsigned m>
inline void ClearWhere(uint32_t mask, FieldElement<m>& a) noexcept {
  for (size_t i = 0; i < kFieldWords<m>; ++i) a.words[i] &= ~mask;
}

// All ones when every field word of a is zero, else zero, without a branch.
template <unsigned m>
[[nodiscard]] inline uint32_t ZeroElementMask(const FieldElement<m>& a) noexcept {
  uint32_t any = 0;
  for (size_t i = 0; i < kFieldWords<m>; ++i) any |= a.words[i];
  return ((any | (0u - any)) >> 31) - 1u;
}

// dst := src where mask is all ones, dst kept where it is zero, over the
// field words, with the same memory accesses either way.
template <unsigned m>
inline void SelectElement(uint32_t mask, const FieldElement<m>& src, FieldElement<m>& dst) noexcept {
  for (size_t i = 0; i < kFieldWords<m>; ++i) dst.words[i] ^= (dst.words[i] ^ src.words[i]) & mask;
}

}  // namespace

// ---- construction ----------------------------------------------------------

template <unsigned m, class Num>
TF2mEllipticCurveEquationW<m, Num>::TF2mEllipticCurveEquationW(uint32_t a, const Element& b,
                                                               const IField<m>* field,
                                                               const IField<m>* order_field) noexcept
    : Base(field, order_field), a_(a), point_kernels_(dynamic_cast<const IF2mPointKernels<m>*>(field)) {
  AssignValue<m>(b_, b);
  (void)field_->Sqrt(b_, sqrt_b_);  // always a root in characteristic 2
}

// ---- point arithmetic ------------------------------------------------------

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::NormalizeFinite(const Projective& p, Affine& r) const noexcept {
  const IField<m>& f = *field_;
  Element t;
  f.Inverse(p.Z, t);
  f.Mul(p.X, t, r.x);
  f.Sqr(t, t);
  f.Mul(p.Y, t, r.y);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::Add(const Affine& p, const Affine& q, Affine& r) const noexcept {
  if (IsZero(p.x.Data())) {
    CopyAffinePoint(r, q);
    return;
  }
  if (IsZero(q.x.Data())) {
    CopyAffinePoint(r, p);
    return;
  }
  const IField<m>& f = *field_;
  Element lambda, x3, t, s;
  const bool chord = !EqualWords(p.x.Data(), q.x.Data());
  if (chord) {
    f.Add(p.x, q.x, t);
    f.Add(p.y, q.y, s);
    f.Inverse(t, t);
    f.Mul(s, t, lambda);
  } else {
    if (!EqualWords(p.y.Data(), q.y.Data())) {  // q = -p
      r.Reset();
      return;
    }
    f.Inverse(p.x, lambda);  // p = q: the tangent slope x + y/x
    f.Mul(lambda, p.y, lambda);
    f.AddInPlace(p.x, lambda);
  }
  f.Sqr(lambda, x3);
  f.AddInPlace(lambda, x3);
  if (chord) {
    f.AddInPlace(p.x, x3);
    f.AddInPlace(q.x, x3);
  }
  f.AddWordInPlace(a_, x3);
  // y3 = lambda (x2 + x3) + x3 + y2, from the second operand.
  f.Add(q.x, x3, t);
  f.Mul(t, lambda, t);
  f.Add(t, x3, s);
  f.Add(q.y, s, r.y);
  AssignValue<m>(r.x, x3);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::Sub(const Affine& p, const Affine& q, Affine& r) const noexcept {
  const IField<m>& f = *field_;
  if (IsZero(p.x.Data())) {  // r = -q
    f.Add(q.x, q.y, r.y);
    AssignValue<m>(r.x, q.x);
    r.SetFormatFull();
    return;
  }
  if (IsZero(q.x.Data())) {
    CopyAffinePoint(r, p);
    return;
  }
  Affine neg;
  AssignValue<m>(neg.x, q.x);
  f.Add(q.x, q.y, neg.y);
  this->Add(p, neg, r);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::Double(const Affine& p, Affine& r) const noexcept {
  if (IsZero(p.x.Data())) {  // the point with x = 0 has order 2
    r.Reset();
    return;
  }
  const IField<m>& f = *field_;
  Element lambda, x3, t;
  f.Inverse(p.x, lambda);
  f.Mul(lambda, p.y, lambda);
  f.AddInPlace(p.x, lambda);
  f.Sqr(lambda, x3);
  f.AddInPlace(lambda, x3);
  f.AddWordInPlace(a_, x3);
  f.Add(p.x, x3, t);
  f.Mul(t, lambda, t);
  f.AddInPlace(x3, t);
  f.Add(p.y, t, r.y);
  AssignValue<m>(r.x, x3);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::ZAndXSquares(const Projective& p, Element& z2, Element& bz4,
                                                      Element& x2) const noexcept {
  const IField<m>& f = *field_;
  f.Sqr(p.Z, z2);
  f.Sqr(z2, bz4);
  f.Mul(bz4, b_, bz4);
  f.Sqr(p.X, x2);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::DoubleProjective(const Projective& p, Projective& r) const noexcept {
  if (IsZero(p.X.Data()) || IsZero(p.Z.Data())) {
    r.Reset();
    return;
  }
  DoubleFinite(p, r);
}

// Z3 = X^2 Z^2, X3 = X^4 + b Z^4, Y3 = (Y^2 + b Z^4 + a Z3) X3 + b Z^4 Z3;
// Z = 0 gives Z3 = 0, and the reset point (1, 1, 0) stays itself.
template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::DoubleFinite(const Projective& p, Projective& r) const noexcept {
  if (point_kernels_ != nullptr) {
    point_kernels_->DoublePoint(p.X.words, p.Y.words, p.Z.words, b_.words, AMask(), r.X.words, r.Y.words, r.Z.words);
    return;
  }
  const IField<m>& f = *field_;
  Element t1, t2, t3, t4;
  ZAndXSquares(p, t1, t2, t3);
  f.Mul(t1, t3, r.Z);
  f.Sqr(t3, r.X);
  f.AddInPlace(t2, r.X);
  f.Sqr(p.Y, t4);
  f.AddInPlace(t2, t4);
  if (a_ != 0) f.AddInPlace(r.Z, t4);
  f.Mul(t4, r.X, r.Y);
  f.Mul(t2, r.Z, t4);
  f.AddInPlace(t4, r.Y);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::AddFinite(const Projective& p, const Projective& q,
                                                   Projective& r) const noexcept {
  const IField<m>& f = *field_;
  Element t1, t2, u, t4, t5, w, t7, t8, c, d, t11, t12;
  f.Mul(q.X, p.Z, t1);
  f.Mul(p.X, q.Z, t2);
  f.Add(t1, t2, u);
  f.Sqr(p.Z, t4);
  f.Mul(t4, q.Y, t4);
  f.Sqr(q.Z, t5);
  f.Mul(t5, p.Y, t5);
  f.Add(t4, t5, w);
  if (this->AddSameX(p, u, w, r)) return;
  f.Sqr(t1, t7);
  f.Sqr(t2, t8);
  f.Add(t7, t8, c);
  f.Mul(w, u, d);
  f.Add(t5, t8, t11);
  f.Mul(t11, t1, t11);
  f.Add(t4, t7, t12);
  f.Mul(t12, t2, r.X);
  f.AddInPlace(t11, r.X);
  f.Mul(p.Z, q.Z, r.Z);
  f.Mul(r.Z, c, r.Z);
  f.Mul(t1, d, t11);
  f.Mul(t4, c, t12);
  f.Add(t11, t12, r.Y);
  f.Mul(r.Y, c, r.Y);
  f.Add(d, r.Z, t11);
  f.Mul(t11, r.X, t11);
  f.AddInPlace(t11, r.Y);
}

// (X1, Y1, Z1) + (x2, y2, 1): U = X1 + x2 Z1, W = Y1 + y2 Z1^2, C = Z1 U;
// Z3 = C^2, X3 = C (U^2 + W) + W^2 + a Z3,
// Y3 = (W C + Z3)(X3 + x2 Z3) + (x2 + y2) Z3^2. U = 0 is a doubling
// (W = 0) or the point at infinity.
template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::AddAffineCoordinates(const Projective& p, const Element& qx,
                                                              const Element& qy, Projective& r) const noexcept {
  if (point_kernels_ != nullptr) {
    Projective sum;
    if (point_kernels_->AddMixed(p.X.words, p.Y.words, p.Z.words, qx.words, qy.words, AMask(), sum.X.words,
                                 sum.Y.words, sum.Z.words) == 0) {
      CopyProjectivePoint(r, sum);
      return;
    }
    // Equal abscissas: the doubling or infinity of the steps below.
  }
  Element u, w;
  MixedTerms(p, qx, qy, u, w);
  if (this->AddSameX(p, u, w, r)) return;
  MixedSum(p, qx, qy, u, w, r);
}

template <unsigned m, class Num>
uint32_t TF2mEllipticCurveEquationW<m, Num>::AddMixedFixed(const Projective& p, const Element& qx,
                                                           const Element& qy, Projective& r) const noexcept {
  if (point_kernels_ != nullptr) {
    return point_kernels_->AddMixed(p.X.words, p.Y.words, p.Z.words, qx.words, qy.words, AMask(), r.X.words,
                                    r.Y.words, r.Z.words);
  }
  Element u, w;
  MixedTerms(p, qx, qy, u, w);
  const uint32_t same = ZeroElementMask<m>(u);
  MixedSum(p, qx, qy, u, w, r);
  Wipe(&u, sizeof(u));
  Wipe(&w, sizeof(w));
  return same;
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::MixedTerms(const Projective& p, const Element& qx, const Element& qy,
                                                    Element& u, Element& w) const noexcept {
  const IField<m>& f = *field_;
  f.Mul(qx, p.Z, u);
  f.AddInPlace(p.X, u);
  f.Sqr(p.Z, w);
  f.Mul(w, qy, w);
  f.AddInPlace(p.Y, w);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::MixedSum(const Projective& p, const Element& qx, const Element& qy,
                                                  const Element& u, const Element& w, Projective& r) const noexcept {
  const IField<m>& f = *field_;
  Element c, t, g, s;
  f.Mul(p.Z, u, c);
  f.Sqr(c, r.Z);
  f.Sqr(u, t);
  f.AddInPlace(w, t);
  f.Mul(t, c, r.X);
  f.Sqr(w, t);
  f.AddInPlace(t, r.X);
  if (a_ != 0) f.AddInPlace(r.Z, r.X);
  f.Mul(qx, r.Z, g);
  f.AddInPlace(r.X, g);
  f.Mul(w, c, r.Y);
  f.AddInPlace(r.Z, r.Y);
  f.Mul(r.Y, g, r.Y);
  f.Add(qx, qy, t);
  f.Sqr(r.Z, s);
  f.Mul(t, s, t);
  f.AddInPlace(t, r.Y);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::NegateProjective(Projective& p) const noexcept {
  Element t;
  field_->Mul(p.Z, p.X, t);
  field_->AddInPlace(t, p.Y);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::Negate(Affine& p) const noexcept {
  field_->AddInPlace(p.x, p.y);
}

// ---- membership ------------------------------------------------------------

template <unsigned m, class Num>
Status TF2mEllipticCurveEquationW<m, Num>::CheckOnCurve(const Affine& p) const noexcept {
  const IField<m>& f = *field_;
  Element t1, t2, t3;
  if (IsZero(p.x.Data())) {
    f.Sqr(p.y, t1);
    return EqualWords(t1.Data(), b_.Data()) ? kOk : kNotOnCurve;
  }
  f.Sqr(p.x, t1);
  f.Mul(p.x, t1, t2);
  f.AddInPlace(b_, t2);
  if (a_ != 0) f.AddInPlace(t1, t2);
  f.Sqr(p.y, t3);
  f.Mul(p.x, p.y, t1);
  f.AddInPlace(t1, t3);
  return EqualWords(t2.Data(), t3.Data()) ? kOk : kNotOnCurve;
}

template <unsigned m, class Num>
Status TF2mEllipticCurveEquationW<m, Num>::CheckOnCurveProjective(const Projective& p) const noexcept {
  if (p.IsInfinity()) return kOk;
  const IField<m>& f = *field_;
  Element t1, t2, t3, t4;
  ZAndXSquares(p, t1, t2, t3);
  f.Mul(p.X, t3, t4);
  f.Mul(p.Z, t4, t4);  // X^3 Z
  f.AddInPlace(t2, t4);
  if (a_ != 0) {
    f.Mul(t3, t1, t3);  // X^2 Z^2
    f.AddInPlace(t3, t4);
  }
  f.Sqr(p.Y, t1);
  f.Mul(p.X, p.Y, t3);
  f.Mul(t3, p.Z, t3);
  f.AddInPlace(t1, t3);
  return EqualWords(t3.Data(), t4.Data()) ? kOk : kNotOnCurve;
}

// ---- scalar multiplication -------------------------------------------------

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::LadderAdd(const Element& x, Element& xa, Element& za, const Element& xb,
                                                   const Element& zb) const noexcept {
  const IField<m>& f = *field_;
  Element t;
  f.Mul(xa, zb, xa);
  f.Mul(za, xb, za);
  f.Mul(xa, za, t);
  f.AddInPlace(xa, za);
  f.Sqr(za, za);
  f.Mul(x, za, xa);
  f.AddInPlace(t, xa);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::LadderDouble(Element& x, Element& z) const noexcept {
  const IField<m>& f = *field_;
  Element t;
  f.Sqr(x, x);
  f.Sqr(z, t);
  f.Mul(t, x, z);
  f.Sqr(x, x);
  f.Sqr(t, t);
  f.Mul(t, b_, t);
  f.AddInPlace(t, x);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::InverseFixed(const Element& a, Element& c) const noexcept {
  if (const auto* kernel = dynamic_cast<const IF2mCurveKernels<m>*>(field_)) {
    kernel->InverseFixedTime(a.words, c.words);
    return;
  }
  const IField<m>& f = *field_;
  // beta_k = a^(2^k - 1): beta_2k = beta_k^(2^k) beta_k, beta_k+1 = beta_k^2 a,
  // along the bits of m - 1 (a constant of the curve).
  constexpr unsigned e = m - 1;
  Element beta, t;
  AssignValue<m>(beta, a);
  unsigned k = 1;
  for (int i = HighestSetBit(e) - 1; i >= 0; --i) {
    AssignValue<m>(t, beta);
    for (unsigned j = 0; j < k; ++j) f.Sqr(t, t);
    f.Mul(t, beta, beta);
    k *= 2;
    if ((e >> i) & 1u) {
      f.Sqr(beta, beta);
      f.Mul(beta, a, beta);
      k += 1;
    }
  }
  f.Sqr(beta, c);  // a^(2^m - 2)
  Wipe(&beta, sizeof(beta));
  Wipe(&t, sizeof(t));
}

template <unsigned m, class Num>
template <bool kFixed>
void TF2mEllipticCurveEquationW<m, Num>::RecoverYWith(const Element& x, const Element& y, Element& x1,
                                                      Element& z1, Element& x2, Element& z2) const noexcept {
  const IField<m>& f = *field_;
  // kP at infinity (Z1 = 0) gives (0, 0); (k + 1)P at infinity (Z2 = 0)
  // gives kP = -P = (x, x + y). The secret form runs the general formula
  // for those too (the inverse of 0 comes out 0) and selects their points
  // by masks, so its field operations are the same for every k.
  uint32_t infinite = 0, minus_p = 0;
  if constexpr (kFixed) {
    infinite = ZeroMaskOf(z1.Data());
    minus_p = ZeroMaskOf(z2.Data()) & ~infinite;
  } else {
    if (IsZero(z1.Data())) {
      x2.Clear();
      z2.Clear();
      return;
    }
    if (IsZero(z2.Data())) {
      AssignValue<m>(x2, x);
      f.Add(x, y, z2);
      return;
    }
  }
  Element t1, t2;
  f.Mul(z1, z2, t1);
  f.Mul(z1, x, z1);
  f.AddInPlace(x1, z1);  // X1 + x Z1
  f.Mul(z2, x, z2);
  f.Mul(x1, z2, x1);     // X1 x Z2
  f.AddInPlace(x2, z2);  // X2 + x Z2
  f.Mul(z2, z1, z2);
  f.Sqr(x, t2);
  f.AddInPlace(y, t2);
  f.Mul(t2, t1, t2);
  f.AddInPlace(z2, t2);
  f.Mul(t1, x, t1);
  if constexpr (kFixed) {
    InverseFixed(t1, t1);  // 1 / (x Z1 Z2)
  } else {
    f.Inverse(t1, t1);
  }
  f.Mul(t2, t1, t2);
  f.Mul(x1, t1, x2);     // x of kP
  f.Add(x, x2, z2);
  f.Mul(z2, t2, z2);
  f.AddInPlace(y, z2);
  if constexpr (kFixed) {
    f.Add(x, y, t1);  // y of -P
    Select<m>(minus_p, x, x2);
    Select<m>(minus_p, t1, z2);
    ClearWhere<m>(infinite, x2);
    ClearWhere<m>(infinite, z2);
    Wipe(&t1, sizeof(t1));
    Wipe(&t2, sizeof(t2));
  }
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::MulDoubleAndAdd(const Affine& p, const Scalar& k,
                                                         Affine& r) const noexcept {
  const int top = TopBitIndex(k.Single());
  if (this->MulTrivial(p, top, r)) return;
  Affine q;
  q.Reset();
  for (int i = top; i >= 0; --i) {
    this->Double(q, q);
    if (ScalarBit(k.words, i) != 0) this->Add(q, p, q);
  }
  CopyAffinePoint(r, q);
}

template <unsigned m, class Num>
bool TF2mEllipticCurveEquationW<m, Num>::MulSpecialCase(const Affine& p, const Scalar& k, int top,
                                                        Affine& r) const noexcept {
  if (this->MulTrivial(p, top, r)) return true;
  if (order_field_ != nullptr && order_field_->GetBitLength() == top &&
      CompareWords(k.Single(), WordsAt<kScalarWords>(order_field_->GetModulus())) == 0) {
    MulDoubleAndAdd(p, k, r);
    return true;
  }
  return false;
}

// The pairs (X1, Z1) = jP and (X2, Z2) = (j + 1)P after the bits above i.
// A set bit adds into the first pair and doubles the second, a clear bit the
// other way round; the roles are exchanged by a masked swap rather than a
// branch, so which pair is worked on does not show in the memory accesses.
// After the swap the step always adds (X2, Z2) into (X1, Z1) and doubles
// (X2, Z2). `swapped` tracks the exchange across steps.
template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::LadderSelect(const Scalar& k, int i, uint32_t& swapped, Element& x1,
                                                      Element& z1, Element& x2, Element& z2) noexcept {
  const uint32_t want = i >= 0 ? ScalarBit(k.words, i) ^ 1u : 0u;
  ConditionalSwap<m>(want ^ swapped, x1, x2);
  ConditionalSwap<m>(want ^ swapped, z1, z2);
  swapped = want;
}

template <unsigned m, class Num>
template <class Loop>
void TF2mEllipticCurveEquationW<m, Num>::LadderMul(const Affine& p, const Scalar& k, Affine& r,
                                                   Loop&& loop) const noexcept {
  const int top = TopBitIndex(k.Single());
  if (MulSpecialCase(p, k, top, r)) return;
  Element x, y, x1, z1, x2, z2;
  LadderStart(p, x, y, x1, z1, x2, z2);
  loop(static_cast<const Element&>(x), x1, z1, x2, z2, top);
  RecoverY(x, y, x1, z1, x2, z2);
  AssignValue<m>(r.x, x2);
  AssignValue<m>(r.y, z2);
  Wipe(&x1, sizeof(x1));
  Wipe(&z1, sizeof(z1));
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept {
  LadderMul(p, k, r, [this, &k](const Element& x, Element& x1, Element& z1, Element& x2, Element& z2, int top) {
    LadderSteps(k, top, x, x1, z1, x2, z2);
  });
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::MulProjective(const Affine& p, const Scalar& k,
                                                       Projective& r) const noexcept {
  const int top = TopBitIndex(k.Single());
  // The special scalars, and x(P) = 0 (the point of order 2, where D below
  // vanishes for every k and Mul's inversion of 0 decides the result), take
  // Mul and carry its point over.
  Affine special;
  if (IsZero(p.x.Data()) || MulSpecialCase(p, k, top, special)) {
    if (IsZero(p.x.Data())) Mul(p, k, special);
    if (special.IsInfinity()) {
      r.Reset();
      return;
    }
    AssignValue<m>(r.X, special.x);
    AssignValue<m>(r.Y, special.y);
    SetOne<m>(r.Z);
    return;
  }
  const IField<m>& f = *field_;
  Element x, y, x1, z1, x2, z2;
  LadderStart(p, x, y, x1, z1, x2, z2);
  LadderSteps(k, top, x, x1, z1, x2, z2);
  if (IsZero(z1.Data())) {  // kP is the point at infinity
    r.Reset();
    return;
  }
  if (IsZero(z2.Data())) {  // (k + 1)P is infinity, so kP = -P
    AssignValue<m>(r.X, x);
    f.Add(x, y, r.Y);
    SetOne<m>(r.Z);
    return;
  }
  Element d, t;
  f.Mul(z1, z2, d);      // Z1 Z2
  f.Mul(z1, x, z1);
  f.AddInPlace(x1, z1);  // X1 + x Z1
  f.Mul(z2, x, z2);
  f.Mul(x1, z2, r.X);    // A = X1 x Z2
  f.AddInPlace(x2, z2);  // X2 + x Z2
  f.Mul(z2, z1, z2);
  f.Sqr(x, t);
  f.AddInPlace(y, t);
  f.Mul(t, d, t);
  f.AddInPlace(z2, t);   // t = T = (X1 + x Z1)(X2 + x Z2) + (x^2 + y) Z1 Z2
  f.Mul(d, x, r.Z);      // D = x Z1 Z2
  f.Mul(x, r.Z, z1);
  f.AddInPlace(r.X, z1);  // x D + A
  f.Mul(z1, t, z1);
  f.Sqr(r.Z, x2);
  f.Mul(y, x2, r.Y);
  f.AddInPlace(z1, r.Y);  // y D^2 + (x D + A) T
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::LadderStart(const Affine& p, Element& x, Element& y, Element& x1,
                                                     Element& z1, Element& x2, Element& z2) const noexcept {
  const IField<m>& f = *field_;
  AssignValue<m>(x, p.x);
  AssignValue<m>(y, p.y);
  AssignValue<m>(x1, p.x);
  SetOne<m>(z1);
  f.Sqr(x, z2);
  f.Sqr(z2, x2);
  f.AddInPlace(b_, x2);  // 2P = (x^4 + b, x^2)
}

// The field's own ladder kernel when it has one, else the steps here.
template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::LadderSteps(const Scalar& k, int top, const Element& x, Element& x1,
                                                     Element& z1, Element& x2, Element& z2) const noexcept {
  if (const auto* kernel = dynamic_cast<const IF2mCurveKernels<m>*>(field_)) {
    kernel->LadderSteps(x.words, sqrt_b_.words, k.words, top, x1.words, z1.words, x2.words, z2.words);
    return;
  }
  uint32_t swapped = 0;
  for (int i = top - 1; i >= 0; --i) {
    LadderSelect(k, i, swapped, x1, z1, x2, z2);
    LadderAdd(x, x1, z1, x2, z2);
    LadderDouble(x2, z2);
  }
  LadderSelect(k, -1, swapped, x1, z1, x2, z2);
}

// The pairs start as (P, 2P) for the top bit of the fixed-length scalar,
// which is always set, and the loop runs its nTop + 1 remaining bits. kP or
// (k + 1)P at infinity, which a point of order n meets for k = 0 and
// k = n - 1 alone, are taken by RecoverY's masked selects, not by branches.
template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::MulSecret(const Affine& p, const Scalar& k, Affine& r) const noexcept {
  const int top = order_field_->GetBitLength() + 1;
  Scalar fixed;
  FixedLengthScalar<m>(k, order_field_->GetModulus(), top - 1, fixed);
  Element x, y, x1, z1, x2, z2;
  LadderStart(p, x, y, x1, z1, x2, z2);
  LadderSteps(fixed, top, x, x1, z1, x2, z2);
  RecoverYWith<true>(x, y, x1, z1, x2, z2);
  AssignValue<m>(r.x, x2);
  AssignValue<m>(r.y, z2);
  WipeObject(fixed);
  Wipe(&x1, sizeof(x1));
  Wipe(&z1, sizeof(z1));
  Wipe(&x2, sizeof(x2));
  Wipe(&z2, sizeof(z2));
}

// The signed comb for secret scalars (comb.h): k' = k for an odd k, n − k
// for an even one (n is odd), chosen by masks, and the result negated back
// for an even k; every tooth of every row is read, every lookup scans its
// whole sub-table and negates the entry under a mask, every lookup but the
// first (which starts the sum) is a mixed sum, and every row but the first
// begins with a doubling. k = 0 runs as k' = n and its result is masked to
// (0, 0). A sum of two points of one abscissa (acc = ±entry, which a scalar
// drawn at random meets with a probability near 2^-250) is noted by a mask
// and makes the call return false, r untouched, for the caller's ladder.
template <unsigned m, class Num>
bool TF2mEllipticCurveEquationW<m, Num>::MulCombSecret(const SecretCombTable<Num>& table, const Scalar& k,
                                                      Affine& r) const noexcept {
  using P = TCombParams<m>;
  constexpr size_t kWords = Element::kDataWords;
  if (!table.usable) return false;
  // odd := k odd ? k : n − k; even is all ones for an even k.
  const uint32_t* n = order_field_->GetModulus();
  Scalar odd, digits;
  const uint32_t even = (k.words[0] & 1u) - 1u;
  uint32_t borrow = 0, any = 0;
  for (size_t i = 0; i < kScalarWords; ++i) {
    const uint64_t d = uint64_t{n[i]} - k.words[i] - borrow;
    borrow = static_cast<uint32_t>(d >> 63);
    odd.words[i] = (static_cast<uint32_t>(d) & even) | (k.words[i] & ~even);
    any |= k.words[i];
  }
  // k = 0 runs as k' = n, whose sums end at infinity; its result is the
  // point at infinity by a mask instead.
  const uint32_t zero = ((any | (0u - any)) >> 31) - 1u;
  comb::SignedCombDigits<m, kScalarWords>(odd.words, digits.words);
  Projective acc, sum;
  Element qx, qy;
  qx.Clear();  // the lookups write the data words; the rest stays zero
  qy.Clear();
  uint32_t same_x = 0;  // all ones once a sum met equal abscissas
  for (int row = P::kRows - 1; row >= 0; --row) {
    if (row != P::kRows - 1) DoubleFinite(acc, acc);
    for (int t = P::kSubTables - 1; t >= 0; --t) {
      uint32_t negate;
      const unsigned idx = comb::SignedCombIndex<m>(digits.words, row, t, negate);
      comb::SelectEntry<kWords>(table, idx, static_cast<unsigned>(t), qx.words, qy.words);
      for (size_t i = 0; i < kWords; ++i) qy.words[i] ^= qx.words[i] & negate;  // -(x, y) = (x, x + y)
      if (row == P::kRows - 1 && t == P::kSubTables - 1) {
        AssignValue<m>(acc.X, qx);
        AssignValue<m>(acc.Y, qy);
        SetOne<m>(acc.Z);
        continue;
      }
      same_x |= AddMixedFixed(acc, qx, qy, sum);
      CopyProjectivePoint(acc, sum);
    }
  }
  const bool done = (same_x & ~zero) == 0;
  if (done) {
    const IField<m>& f = *field_;
    Element zi, x, y;
    InverseFixed(acc.Z, zi);
    f.Mul(acc.X, zi, x);
    f.Sqr(zi, zi);
    f.Mul(acc.Y, zi, y);
    for (size_t i = 0; i < kWords; ++i) {
      y.words[i] ^= x.words[i] & even;  // −k'·G for an even k
      x.words[i] &= ~zero;
      y.words[i] &= ~zero;
    }
    AssignValue<m>(r.x, x);
    AssignValue<m>(r.y, y);
    Wipe(&zi, sizeof(zi));
    Wipe(&x, sizeof(x));
    Wipe(&y, sizeof(y));
  }
  WipeObject(odd);
  WipeObject(digits);
  Wipe(&acc, sizeof(acc));
  Wipe(&sum, sizeof(sum));
  Wipe(&qx, sizeof(qx));
  Wipe(&qy, sizeof(qy));
  return done;
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationWMx<m, Num>::LadderStepSections(const Element& xc, const Element& zc,
                                                              const Element& x, Element& x1, Element& z1,
                                                              Element& x2, Element& z2) const noexcept {
#pragma omp sections
  {
#pragma omp section
    this->LadderAdd(x, x1, z1, xc, zc);
#pragma omp section
    this->LadderDouble(x2, z2);
  }
}

// The addition reads a copy of the pair the doubling overwrites, so the two
// sections share nothing they write and the pairs come out as in the serial
// order, whatever the number of threads. One team of two serves the whole
// ladder: each step is a single construct (the exchange and the copy, on one
// thread) and the two sections, each closed by the team's barrier, so the
// steps are joined one by one without starting a team per bit.
template <unsigned m, class Num>
void TF2mEllipticCurveEquationWMx<m, Num>::Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept {
  if (!BinaryLadderTeam().Pays(m)) {
    Base::Mul(p, k, r);
    return;
  }
  this->LadderMul(p, k, r, [this, &k](const Element& x, Element& x1, Element& z1, Element& x2, Element& z2,
                                      int top) {
    uint32_t swapped = 0;
    Element xc, zc;
#pragma omp parallel num_threads(2) shared(swapped, xc, zc) if (TeamsAllowed())
    for (int i = top - 1; i >= 0; --i) {
#pragma omp single
      {
        Base::LadderSelect(k, i, swapped, x1, z1, x2, z2);
        std::memcpy(xc.words, x2.words, sizeof(xc.words));
        std::memcpy(zc.words, z2.words, sizeof(zc.words));
      }
      LadderStepSections(xc, zc, x, x1, z1, x2, z2);
    }
    Base::LadderSelect(k, -1, swapped, x1, z1, x2, z2);
    Wipe(&xc, sizeof(xc));
    Wipe(&zc, sizeof(zc));
  });
}

// ---- compression -----------------------------------------------------------

template <unsigned m, class Num>
template <bool kDstu>
Status TF2mEllipticCurveEquationW<m, Num>::SolveY(const Element& x, uint32_t selector,
                                                  Element& y) const noexcept {
  const IField<m>& f = *field_;
  Element t, u, w, z;
  f.Sqr(x, t);
  f.Mul(t, x, u);
  f.AddInPlace(b_, u);
  if (a_ != 0) f.AddInPlace(t, u);  // u = x^3 + a x^2 + b
  f.Inverse(t, t);
  f.Mul(t, u, w);  // w = x + a + b / x^2
  if (!TQuadraticSolver<m>(field_).SolveQuadratic(w, z)) return kNotOnCurve;
  // z and z + 1 are the two roots; y = x z.
  if constexpr (kDstu) {
    if (static_cast<uint32_t>(f.Trace(z)) != selector) z.words[0] ^= 1u;
  } else {
    z.words[0] = (z.words[0] & ~1u) | selector;
  }
  f.Mul(x, z, y);
  return kOk;
}

template <unsigned m, class Num>
template <bool kDstu>
int TF2mEllipticCurveEquationW<m, Num>::CompressAs(const Affine& p, Value& out, uint8_t mode) const noexcept {
  if (IsZero(p.x.Data())) {
    out.Clear();
    return 0;
  }
  const IField<m>& f = *field_;
  Element q;
  f.Inverse(p.x, q);
  f.Mul(q, p.y, q);  // y / x
  const uint32_t b = q.words[0] & 1u;
  if (mode != kCompressSingleValue) {
    AssignValue<m>(out, p.x);
    return 2 + static_cast<int>(b);
  }
  if constexpr (kDstu) {
    const uint32_t tr = f.Trace(q) ? 1u : 0u;
    AssignValue<m>(out, p.x);
    out.words[0] = (out.words[0] & ~1u) | tr;
  } else {
    ShiftLeftOne<kValueWords>(WordsAt<kValueWords>(out.words), WordsAt<kValueWords>(p.x.words));
    out.words[0] |= b;
  }
  return 0;
}

template <unsigned m, class Num>
int TF2mEllipticCurveEquationW<m, Num>::Compress(const Affine& p, Value& out, uint8_t mode) const noexcept {
  return CompressAs<false>(p, out, mode);
}

template <unsigned m, class Num>
int TF2mEllipticCurveEquationW<m, Num>::CompressDstu(const Affine& p, Value& out, uint8_t mode) const noexcept {
  return CompressAs<true>(p, out, mode);
}

template <unsigned m, class Num>
Status TF2mEllipticCurveEquationW<m, Num>::Decompress(const Value& value, Affine& p,
                                                      uint8_t mode) const noexcept {
  if (mode == kCompressSingleValue) {
    const uint32_t b = value.words[0] & 1u;
    ShiftRightOne<kValueWords>(WordsAt<kValueWords>(p.x.words), WordsAt<kValueWords>(value.words));
    std::memset(p.x.words + kValueWords, 0, 4 * (Element::kStorageWords - kValueWords));
    if (!IsZero(p.x.Data())) {
      const Status s = SolveY<false>(p.x, b, p.y);
      if (s != kOk) return s;
      p.SetFormatFull();
      return kOk;
    }
  } else if (!IsZero(value.template Prefix<kWords>())) {
    AssignValue<m>(p.x, value);
    const Status s = SolveY<false>(p.x, mode & 1u, p.y);
    if (s != kOk) return s;
    p.SetFormatFull();
    return kOk;
  } else {
    p.x.Clear();
  }
  AssignValue<m>(p.y, sqrt_b_);  // (0, sqrt b), the only point with x = 0
  p.SetFormatFull();
  return kOk;
}

template <unsigned m, class Num>
Status TF2mEllipticCurveEquationW<m, Num>::DecompressDstu(const Value& value, Affine& p,
                                                          uint8_t mode) const noexcept {
  if (IsZero(value.template Prefix<kWords>())) {
    p.x.Clear();
    AssignValue<m>(p.y, sqrt_b_);
    p.SetFormatFull();
    return kOk;
  }
  Status s;
  if (mode == kCompressSingleValue) {
    // Bit 0 carries Tr(y/x); the x of a point of the prime-order subgroup has
    // Tr(x) = Tr(a) = a, which fixes bit 0 of x.
    const uint32_t k = value.words[0] & 1u;
    AssignValue<m>(p.x, value);
    p.x.words[0] &= ~1u;
    if (field_->Trace(p.x) != (a_ == 1)) p.x.words[0] |= 1u;
    s = SolveY<true>(p.x, k, p.y);
  } else {
    AssignValue<m>(p.x, value);
    s = SolveY<false>(p.x, mode & 1u, p.y);
  }
  if (s != kOk) return s;
  p.SetFormatFull();
  return kOk;
}

// ---- random points and x modulo the order ----------------------------------

template <unsigned m, class Num>
template <bool kDstu>
void TF2mEllipticCurveEquationW<m, Num>::RandomPointAs(IRNG* rng, Affine& p) const noexcept {
  const IField<m>& f = *field_;
  Element t, u, w;
  // About half of all x give a point; a generator that misses this often is
  // stuck, and the draws end with no point rather than running for ever.
  for (int draw = 0; draw < kMaxRandomPointDraws; ++draw) {
    if (f.Random(rng, p.x) != kOk) {
      // A failing generator yields no point: (0, 0) is on no curve, so the
      // caller's checks see it.
      p.Reset();
      return;
    }
    if (IsZero(p.x.Data())) {
      AssignValue<m>(p.y, sqrt_b_);
      return;
    }
    f.Sqr(p.x, t);
    f.Mul(p.x, t, u);
    f.AddInPlace(b_, u);
    if (a_ != 0) f.AddInPlace(t, u);
    if (IsZero(u.Data())) {  // y^2 + xy = 0: y = 0
      p.y.Clear();
      return;
    }
    f.Inverse(t, t);
    f.Mul(u, t, w);
    if (!TQuadraticSolver<m>(field_).SolveQuadratic(w, p.y)) continue;
    if constexpr (!kDstu) p.y.words[0] ^= rng->GetBit() & 1u;
    f.Mul(p.y, p.x, p.y);
    return;
  }
  p.Reset();
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::RandomPoint(IRNG* rng, Affine& p) const noexcept {
  RandomPointAs<false>(rng, p);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::RandomPointDstu(IRNG* rng, Affine& p) const noexcept {
  RandomPointAs<true>(rng, p);
}

template <unsigned m, class Num>
void TF2mEllipticCurveEquationW<m, Num>::XModOrderDstu(const Affine& p, Value& out) const noexcept {
  AssignValue<m>(out, p.x);
}

#define LUMVARIN_F2M_CURVE_INSTANCE(M) LUMVARIN_F2M_CURVE_TEMPLATES(, M)
LUMVARIN_BINARY_DEGREES(LUMVARIN_F2M_CURVE_INSTANCE)
#undef LUMVARIN_F2M_CURVE_INSTANCE
#define LUMVARIN_DSTU4145_CURVE_INSTANCE(M) LUMVARIN_DSTU4145_CURVE_TEMPLATES(, M)
LUMVARIN_DSTU4145_DEGREES(LUMVARIN_DSTU4145_CURVE_INSTANCE)
#undef LUMVARIN_DSTU4145_CURVE_INSTANCE

}  // namespace lumvarin
