// Member definitions of the prime curve classes, included by the files that
// instantiate them for every prime size and coordinate field class
// (fp_curve.cpp over IField<N>, fp_curve_barrett.cpp, fp_curve_word_sum.cpp).
// Over a field class every field call below is a direct, inlined call.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "crypto/core/bits.h"
#include "crypto/core/wipe.h"
#include "crypto/ec/fp_curve.h"
#include "crypto/ec/secret_scalar.h"
#include "crypto/field/fp_field.h"
#include "crypto/mp/parallel.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

// The coordinate field classes with formulas of their own.
template <unsigned N>
using TFpCurveBarrettField = TFpFieldBarrett<N>;
template <unsigned N>
using TFpCurveWordSumField = TFpFieldMersenne<N>;


namespace fp_curve_detail {

template <unsigned N>
using Num = TBigNum<N>;

// K numbers whose words are not cleared on construction: a number clears
// its whole double-width storage, which costs a good part of a short
// formula (at 521 bits, 176 bytes per temporary). Every formula below writes
// each of these temporaries through a field operation (all words a field
// operation reads) before it reads it. The bytes implicitly create the
// numbers (an implicit-lifetime type).
template <unsigned N, size_t K>
class TScratch {
 public:
  TScratch() noexcept {}
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;

  [[nodiscard]] Num<N>& operator[](size_t i) noexcept { return std::launder(reinterpret_cast<Num<N>*>(bytes_))[i]; }

 private:
  alignas(Num<N>) unsigned char bytes_[K * sizeof(Num<N>)];
};

template <unsigned N>
inline void AssignNum(FieldElement<N>& dst, const FieldElement<N>& src) noexcept {
  if (&dst != &src) std::memcpy(dst.words, src.words, 4 * Num<N>::kSingleWords);
}

template <unsigned N>
inline void SetOne(Num<N>& a) noexcept {
  std::memset(a.words, 0, 4 * Num<N>::kSingleWords);
  a.words[0] = 1;
}

// The Jacobian point (x, y, z) into r.
template <unsigned N>
inline void Store(TFpPrjPoint<N>& r, const Num<N>& x, const Num<N>& y, const Num<N>& z) noexcept {
  fp_curve_detail::AssignNum<N>(r.X, x);
  fp_curve_detail::AssignNum<N>(r.Y, y);
  fp_curve_detail::AssignNum<N>(r.Z, z);
}

// dst := mask ? src : dst over the element words, without a branch; two
// words at a time, since the secret ladder selects in every step.
template <unsigned N>
inline void SelectNum(uint32_t mask, const uint32_t* src, uint32_t* dst) noexcept {
  constexpr size_t W = TBigNum<N>::kSingleWords;
  const uint64_t wide = (uint64_t{mask} << 32) | mask;
  for (size_t i = 0; i + 1 < W; i += 2) {
    uint64_t a, b;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, dst + i, 8);
    b ^= (a ^ b) & wide;
    std::memcpy(dst + i, &b, 8);
  }
  if constexpr (W % 2 != 0) dst[W - 1] ^= (src[W - 1] ^ dst[W - 1]) & mask;
}

// (x, y, z) := the coordinates of src where mask is all ones.
template <unsigned N>
inline void SelectCoordinates(uint32_t mask, const TFpPrjPoint<N>& src, Num<N>& x, Num<N>& y, Num<N>& z) noexcept {
  SelectNum<N>(mask, src.X.words, x.words);
  SelectNum<N>(mask, src.Y.words, y.words);
  SelectNum<N>(mask, src.Z.words, z.words);
}

// H = qx Z1^2 - X1 and r = qy Z1^3 - Y1 of the mixed sum.
template <unsigned N, class Field>
inline void MixedDifferences(const Field& f, const TFpPrjPoint<N>& p, const Num<N>& qx, const Num<N>& qy,
                             Num<N>& h, Num<N>& rr) noexcept {
  TScratch<N, 1> tmp;
  Num<N>& t0 = tmp[0];
  f.Sqr(p.Z, t0);
  f.Mul(qx, t0, h);
  f.Mul(t0, p.Z, t0);
  f.Mul(qy, t0, rr);
  f.SubInPlace(p.X, h);
  f.SubInPlace(p.Y, rr);
}

// The rest of the mixed sum from H and r.
template <unsigned N, class Field>
inline void MixedSum(const Field& f, const TFpPrjPoint<N>& p, const Num<N>& h, const Num<N>& rr,
                     TFpPrjPoint<N>& r) noexcept {
  TScratch<N, 6> tmp;
  Num<N> &x3 = tmp[0], &y3 = tmp[1], &z3 = tmp[2], &h2 = tmp[3], &h3 = tmp[4], &v = tmp[5];
  f.Mul(h, p.Z, z3);
  f.Sqr(h, h2);
  f.Mul(p.X, h2, v);
  f.Sqr(rr, x3);
  f.Mul(h, h2, h3);
  f.SubInPlace(h3, x3);
  f.SubInPlace(v, x3);
  f.SubInPlace(v, x3);
  f.Mul(h3, p.Y, h3);
  f.SubInPlace(x3, v);
  f.Mul(v, rr, y3);
  f.SubInPlace(h3, y3);
  fp_curve_detail::Store<N>(r, x3, y3, z3);
}

}  // namespace fp_curve_detail

template <unsigned N, class Num, class Field>
TFpEllipticCurveEquationW<N, Num, Field>::TFpEllipticCurveEquationW(int32_t a, const Element& b,
                                                                    const IField<N>* field,
                                                                    const IField<N>* order_field) noexcept
    : Base(field, order_field), a_(a) {
  fp_curve_detail::AssignNum<N>(b_, b);
}

// ---- conversions and negation ---------------------------------------------

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::NormalizeFinite(const Projective& p, Affine& out) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 3> tmp;
  Element &zi = tmp[0], &zi2 = tmp[1], &x = tmp[2];
  f.Inverse(p.Z, zi);
  f.Sqr(zi, zi2);
  f.Mul(p.X, zi2, x);
  f.Mul(zi, zi2, zi);  // Z^-3
  f.Mul(p.Y, zi, out.y);
  fp_curve_detail::AssignNum<N>(out.x, x);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::NegateProjective(Projective& p) const noexcept {
  F().NegInPlace(p.Y);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::Negate(Affine& p) const noexcept {
  F().NegInPlace(p.y);
}

// ---- Jacobian arithmetic ---------------------------------------------------

// Any a: M = 3X^2 + a Z^4, S = 4XY^2, X3 = M^2 - 2S, Y3 = M(S - X3) - 8Y^4,
// Z3 = 2YZ. A point with Y = 0 gets Z3 = 0, the point at infinity.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::DoubleProjective(const Projective& p, Projective& r) const noexcept {
  if (p.IsInfinity()) {
    r.Reset();
    return;
  }
  DoubleJacobian(p, r);
}

// With a = -3 (every standard curve), M = 3(X - Z^2)(X + Z^2): one product
// in place of two squarings and a word product.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::DoubleJacobian(const Projective& p, Projective& r) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 9> tmp;
  Element &t0 = tmp[0], &s = tmp[1], &z2 = tmp[2], &az4 = tmp[3], &m = tmp[4], &x3 = tmp[5], &y3 = tmp[6], &z3 = tmp[7], &t = tmp[8];
  f.Sqr(p.Y, t0);  // Y^2
  f.Mul(p.X, t0, s);
  f.AddInPlace(s, s);
  f.AddInPlace(s, s);  // S = 4XY^2
  f.Sqr(p.Z, z2);
  if (a_ == -3) {
    f.Sub(p.X, z2, t);
    f.Add(p.X, z2, az4);
    f.Mul(t, az4, t);
    f.Add(t, t, m);
    f.AddInPlace(t, m);
  } else {
    f.Sqr(z2, az4);  // Z^4
    f.Sqr(p.X, t);
    f.Add(t, t, m);
    f.AddInPlace(t, m);  // 3X^2
    AddTimesA(az4, m);
  }
  f.Mul(p.Y, p.Z, z3);
  f.AddInPlace(z3, z3);
  f.Sqr(m, x3);
  f.Add(s, s, t);
  f.SubInPlace(t, x3);  // M^2 - 2S
  f.Sub(s, x3, t);
  f.Mul(m, t, m);
  f.Sqr(t0, t0);  // Y^4
  f.AddInPlace(t0, t0);
  f.AddInPlace(t0, t0);
  f.AddInPlace(t0, t0);
  f.Sub(m, t0, y3);
  fp_curve_detail::Store<N>(r, x3, y3, z3);
}

// (X1, Y1, Z1) + (qx, qy, 1): U2 = qx Z1^2, S2 = qy Z1^3, H = U2 - X1,
// r = S2 - Y1; Z3 = Z1 H, X3 = r^2 - H^3 - 2 X1 H^2,
// Y3 = r (X1 H^2 - X3) - Y1 H^3.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::AddAffineCoordinates(const Projective& p, const Element& qx,
                                                             const Element& qy, Projective& r) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 2> tmp;
  Element &h = tmp[0], &rr = tmp[1];
  fp_curve_detail::MixedDifferences<N, Field>(f, p, qx, qy, h, rr);
  if (this->AddSameX(p, h, rr, r)) return;
  fp_curve_detail::MixedSum<N, Field>(f, p, h, rr, r);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::AddAffineGeneral(const Projective& p, const Element& qx, const Element& qy,
                                                         Projective& r) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 2> tmp;
  Element &h = tmp[0], &rr = tmp[1];
  fp_curve_detail::MixedDifferences<N, Field>(f, p, qx, qy, h, rr);
  fp_curve_detail::MixedSum<N, Field>(f, p, h, rr, r);
}

// U1 = X1 Z2^2, U2 = X2 Z1^2, S1 = Y1 Z2^3, S2 = Y2 Z1^3, H = U2 - U1,
// r = S2 - S1; Z3 = Z1 Z2 H, X3 = r^2 - H^3 - 2 U1 H^2,
// Y3 = r (U1 H^2 - X3) - S1 H^3.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::AddFinite(const Projective& p, const Projective& q,
                                                  Projective& r) const noexcept {
  AddJacobian<false>(p, q, r);
}

// In the ladder form the general sum is the point at infinity (Z3 = Z1 Z2 H
// = 0) for q = -p, and the other operand is selected where one is at
// infinity.
template <unsigned N, class Num, class Field>
template <bool kLadder>
void TFpEllipticCurveEquationW<N, Num, Field>::AddJacobian(const Projective& p, const Projective& q,
                                                    Projective& r) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 11> tmp;
  Element &t0 = tmp[0], &h = tmp[1], &rr = tmp[2], &u1 = tmp[3], &s1 = tmp[4];
  f.Sqr(p.Z, t0);
  f.Mul(q.X, t0, h);  // U2
  f.Mul(t0, p.Z, t0);
  f.Mul(q.Y, t0, rr);  // S2
  f.Sqr(q.Z, t0);
  f.Mul(p.X, t0, u1);
  f.Mul(t0, q.Z, t0);
  f.Mul(p.Y, t0, s1);
  f.SubInPlace(u1, h);
  f.SubInPlace(s1, rr);
  if constexpr (!kLadder) {
    if (this->AddSameX(p, h, rr, r)) return;
  }
  Element &x3 = tmp[5], &y3 = tmp[6], &z3 = tmp[7], &h2 = tmp[8], &h3 = tmp[9], &v = tmp[10];
  f.Mul(h, p.Z, z3);
  f.Mul(q.Z, z3, z3);
  f.Sqr(h, h2);
  f.Mul(u1, h2, v);
  f.Sqr(rr, x3);
  f.Mul(h, h2, h3);
  f.SubInPlace(h3, x3);
  f.SubInPlace(v, x3);
  f.SubInPlace(v, x3);
  f.SubInPlace(x3, v);
  f.Mul(v, rr, y3);
  f.Mul(h3, s1, h3);
  f.SubInPlace(h3, y3);
  if constexpr (kLadder) {
    const uint32_t p_infinite = ZeroMaskOf(p.Z.Single());
    const uint32_t q_infinite = ZeroMaskOf(q.Z.Single());
    fp_curve_detail::SelectCoordinates<N>(p_infinite, q, x3, y3, z3);
    fp_curve_detail::SelectCoordinates<N>(q_infinite, p, x3, y3, z3);
  }
  fp_curve_detail::Store<N>(r, x3, y3, z3);
}

// ---- affine arithmetic (one inversion each) --------------------------------

// The sum of (x1, y1) and a point of abscissa x2 on the line of slope lambda
// through both: x3 = lambda^2 - x1 - x2, y3 = lambda (x1 - x3) - y1. r may
// alias either point.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::AffineFromSlope(const Element& lambda, const Element& x1, const Element& y1,
                                                        const Element& x2, Affine& r) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 3> tmp;
  Element &x3 = tmp[0], &y3 = tmp[1], &t = tmp[2];
  f.Sqr(lambda, x3);
  f.SubInPlace(x1, x3);
  f.SubInPlace(x2, x3);
  f.Sub(x1, x3, t);
  f.Mul(t, lambda, t);
  f.Sub(t, y1, y3);
  fp_curve_detail::AssignNum<N>(r.x, x3);
  fp_curve_detail::AssignNum<N>(r.y, y3);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::Add(const Affine& p, const Affine& q, Affine& r) const noexcept {
  if (p.IsInfinity()) {
    CopyAffinePoint(r, q);
    return;
  }
  if (q.IsInfinity()) {
    CopyAffinePoint(r, p);
    return;
  }
  const Field& f = F();
  fp_curve_detail::TScratch<N, 3> tmp;
  Element &t0 = tmp[0], &t1 = tmp[1], &lambda = tmp[2];
  if (!EqualWords(p.x.Single(), q.x.Single())) {
    f.Sub(p.x, q.x, t0);
    f.Sub(p.y, q.y, t1);
    f.Inverse(t0, t0);
    f.Mul(t1, t0, lambda);
  } else {
    // q = p is the tangent (none for y = 0); q = -p sums to infinity.
    if (EqualWords(p.y.Single(), q.y.Single())) {
      Double(q, r);
    } else {
      r.Reset();
    }
    return;
  }
  AffineFromSlope(lambda, q.x, q.y, p.x, r);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::Sub(const Affine& p, const Affine& q, Affine& r) const noexcept {
  Affine minus_q;
  CopyAffinePoint(minus_q, q);
  Negate(minus_q);
  Add(p, minus_q, r);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::Double(const Affine& p, Affine& r) const noexcept {
  // Covers the point at infinity (0, 0) and the points of order two.
  if (IsZero(p.y.Single())) {
    r.Reset();
    return;
  }
  const Field& f = F();
  fp_curve_detail::TScratch<N, 4> tmp;
  Element &t0 = tmp[0], &t1 = tmp[1], &t2 = tmp[2], &lambda = tmp[3];
  f.Add(p.y, p.y, t0);
  f.Inverse(t0, t0);
  f.Sqr(p.x, t1);
  f.Add(t1, t1, t2);
  f.AddInPlace(t1, t2);
  AddA(t2);  // 3x^2 + a
  f.Mul(t0, t2, lambda);
  AffineFromSlope(lambda, p.x, p.y, p.x, r);
}

// ---- scalar multiplication -------------------------------------------------

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept {
  const int top = TopBitIndex(k.Single());
  if (this->MulTrivial(p, top, r)) return;
  Projective acc;
  acc.Reset();
  for (int i = top; i >= 0; --i) {
    DoubleProjective(acc, acc);
    if (ScalarBit(k.words, i)) this->AddMixed(acc, p, acc);
  }
  this->ToAffine(acc, r);
}

namespace fp_curve_detail {

// Exchanges a and b when swap is 1, with the same memory accesses either way.
template <unsigned N>
inline void ConditionalSwapPoint(uint32_t swap, TFpPrjPoint<N>& a, TFpPrjPoint<N>& b) noexcept {
  const uint32_t mask = 0u - swap;
  constexpr size_t W = TBigNum<N>::kSingleWords;
  for (size_t i = 0; i < W; ++i) {
    uint32_t t = (a.X.words[i] ^ b.X.words[i]) & mask;
    a.X.words[i] ^= t;
    b.X.words[i] ^= t;
    t = (a.Y.words[i] ^ b.Y.words[i]) & mask;
    a.Y.words[i] ^= t;
    b.Y.words[i] ^= t;
    t = (a.Z.words[i] ^ b.Z.words[i]) & mask;
    a.Z.words[i] ^= t;
    b.Z.words[i] ^= t;
  }
}

}  // namespace fp_curve_detail

// R1 - R0 = P throughout. The two are never equal, but either may be the
// point at infinity in the last steps (R0 for k = 0 and 1, R1 for k = n - 2
// and n - 1, as the fixed-length scalar passes a multiple of n) and R1 + R0
// may be (for k = 0, 1, n - 2 and n - 1 again): the ladder form of the sum
// and the doubling take those on the same field operations as every other
// step. The first step reads R0 = P with Z = 1 or R1 = 2P, as the top bit
// below the fixed one says; the general sum treats both alike. The affine
// form of R0 at infinity comes out as (0, 0), Z^(p-2) being 0.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::MulSecret(const Affine& p, const Scalar& k, Affine& r) const noexcept {
  const int top = order_field_->GetBitLength() + 1;
  Scalar fixed;
  FixedLengthScalar<N>(k, order_field_->GetModulus(), top - 1, fixed);
  Projective r0, r1;
  AffineToProjective(r0, p);
  DoubleJacobian(r0, r1);
  uint32_t swapped = 0;
  for (int i = top - 1; i >= 0; --i) {
    const uint32_t bit = ScalarBit(fixed.words, i);
    fp_curve_detail::ConditionalSwapPoint<N>(bit ^ swapped, r0, r1);
    swapped = bit;
    AddJacobian<true>(r1, r0, r1);
    DoubleJacobian(r0, r0);
  }
  fp_curve_detail::ConditionalSwapPoint<N>(swapped, r0, r1);
  NormalizeFixed(r0, r);
  WipeObject(fixed);
  Wipe(&r0, sizeof(r0));
  Wipe(&r1, sizeof(r1));
}

namespace fp_curve_detail {

// c := z^(p - 2) = z^-1 for the field's prime p, by 4-bit windows of the
// exponent: the squarings and products follow p alone, never z.
template <unsigned N, class Field>
void InvertByFixedPower(const Field& f, const TBigNum<N>& z, TBigNum<N>& c) noexcept {
  constexpr size_t E = TBigNum<N>::kSingleWords;
  TBigNum<N> e;
  const uint32_t* prime = f.GetModulus();
  uint32_t borrow = 2;
  for (size_t i = 0; i < E; ++i) {
    const uint64_t v = uint64_t{prime[i]} - borrow;
    e.words[i] = static_cast<uint32_t>(v);
    borrow = static_cast<uint32_t>(v >> 63);
  }
  TScratch<N, 16> powers;  // z^0 is never used
  fp_curve_detail::AssignNum<N>(powers[1], z);
  f.Sqr(z, powers[2]);
  for (int i = 3; i < 16; ++i) f.Mul(powers[i - 1], z, powers[i]);
  auto digit = [&](int d) { return (e.words[d / 8] >> (4 * (d % 8))) & 15u; };
  int d = TopBitIndex(e.Single()) / 4;
  TBigNum<N> acc;
  fp_curve_detail::AssignNum<N>(acc, powers[digit(d)]);  // the top digit is not zero
  for (--d; d >= 0; --d) {
    for (int i = 0; i < 4; ++i) f.Sqr(acc, acc);
    if (const uint32_t w = digit(d); w != 0) f.Mul(acc, powers[w], acc);
  }
  fp_curve_detail::AssignNum<N>(c, acc);
  Wipe(&powers, sizeof(powers));
  Wipe(&acc, sizeof(acc));
}

// All ones when v is zero, else zero (v below 2^31).
[[nodiscard]] inline uint32_t ZeroMask(uint32_t v) noexcept { return 0u - ((v - 1u) >> 31); }

}  // namespace fp_curve_detail

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::NormalizeFixed(const Projective& p, Affine& out) const noexcept {
  const Field& f = F();
  fp_curve_detail::TScratch<N, 3> tmp;
  Element &zi = tmp[0], &zi2 = tmp[1], &x = tmp[2];
  fp_curve_detail::InvertByFixedPower<N, Field>(f, p.Z, zi);
  f.Sqr(zi, zi2);
  f.Mul(p.X, zi2, x);
  f.Mul(zi, zi2, zi);
  f.Mul(p.Y, zi, out.y);
  fp_curve_detail::AssignNum<N>(out.x, x);
  Wipe(&zi, sizeof(zi));
  Wipe(&zi2, sizeof(zi2));
  Wipe(&x, sizeof(x));
}

template <unsigned N, class Num, class Field>
bool TFpEllipticCurveEquationW<N, Num, Field>::MulCombSecret(const SecretCombTable<Num>& table,
                                                      const Scalar& k, Affine& r) const noexcept {
  using P = TCombParams<N>;
  constexpr size_t kWords = Element::kDataWords;
  Projective acc, sum;
  acc.Reset();
  Element qx, qy, one;  // the lookups leave the guard words zero
  fp_curve_detail::SetOne<N>(one);
  uint32_t empty = ~0u;  // all ones while acc is the point at infinity
  for (int row = P::kRows - 1; row >= 0; --row) {
    DoubleJacobian(acc, acc);
    for (int t = P::kSubTables - 1; t >= 0; --t) {
      const unsigned idx = comb::CombIndex<N>(k.words, P::kCoveredBits - 1, row, t);
      comb::SelectEntry<kWords>(table, idx, static_cast<unsigned>(t), qx.words, qy.words);
      AddAffineGeneral(acc, qx, qy, sum);
      // acc := idx = 0 ? acc : (empty ? (qx, qy, 1) : sum)
      const uint32_t skip = fp_curve_detail::ZeroMask(idx);
      fp_curve_detail::SelectNum<N>(empty, qx.words, sum.X.words);
      fp_curve_detail::SelectNum<N>(empty, qy.words, sum.Y.words);
      fp_curve_detail::SelectNum<N>(empty, one.words, sum.Z.words);
      fp_curve_detail::SelectCoordinates<N>(~skip, sum, acc.X, acc.Y, acc.Z);
      empty &= skip;
    }
  }
  // For k = 0 acc is still the reset point, whose Z = 0 gives (0, 0).
  NormalizeFixed(acc, r);
  Wipe(&acc, sizeof(acc));
  Wipe(&sum, sizeof(sum));
  Wipe(&qx, sizeof(qx));
  Wipe(&qy, sizeof(qy));
  return true;
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationWMx<N, Num, Field>::FpLadderStepSections(uint32_t word, uint32_t mask, const Projective& c1,
                                                               const Projective& c0, Projective& r1,
                                                               Projective& r0) const noexcept {
  const bool bit = (word & mask) != 0;
#pragma omp sections
  {
#pragma omp section
    {
      if (bit) {
        this->AddProjective(r0, c1, r0);
      } else {
        this->AddProjective(r1, c0, r1);
      }
    }
#pragma omp section
    {
      if (bit) {
        this->DoubleProjective(r1, r1);
      } else {
        this->DoubleProjective(r0, r0);
      }
    }
  }
}

// R1 - R0 = P throughout. The addition reads a copy of the point the doubling
// overwrites, so the sections share nothing they write and either order (or
// both at once) gives the serial result.
template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationWMx<N, Num, Field>::Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept {
  const int top = TopBitIndex(k.Single());
  if (this->MulTrivial(p, top, r)) return;
  Projective r0, r1, c0, c1;
  r0.Reset();
  AffineToProjective(r1, p);
  const bool team = PrimeLadderTeam().Pays(N);
  for (int i = top; i >= 0; --i) {
    const uint32_t word = k.words[i / 32];
    const uint32_t mask = 1u << (i % 32);
    if (word & mask) {
      CopyProjectivePoint(c1, r1);
    } else {
      CopyProjectivePoint(c0, r0);
    }
    // Outside a parallel region the two sections run one after the other on
    // this thread: the same result without a fork per bit.
#pragma omp parallel num_threads(2) if (team && TeamsAllowed())
    FpLadderStepSections(word, mask, c1, c0, r1, r0);
  }
  this->ToAffine(r0, r);
}

// ---- encodings and validation ----------------------------------------------

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::RightHandSide(const Element& x, Element& r) const noexcept {
  const Field& f = F();
  Element t;
  f.Sqr(x, t);
  f.Mul(x, t, r);
  f.AddInPlace(b_, r);
  AddTimesA(x, r);
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::AddA(Element& v) const noexcept {
  if (a_ < 0) {
    F().SubWordInPlace(static_cast<uint32_t>(-static_cast<int64_t>(a_)), v);
  } else if (a_ > 0) {
    F().AddWordInPlace(static_cast<uint32_t>(a_), v);
  }
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::AddTimesA(const Element& x, Element& v) const noexcept {
  Element t;
  if (a_ < 0) {
    F().MulWord(x, static_cast<uint32_t>(-static_cast<int64_t>(a_)), t);
    F().SubInPlace(t, v);
  } else if (a_ > 0) {
    F().MulWord(x, static_cast<uint32_t>(a_), t);
    F().AddInPlace(t, v);
  }
}

template <unsigned N, class Num, class Field>
int TFpEllipticCurveEquationW<N, Num, Field>::Compress(const Affine& p, Value& out, uint8_t mode) const noexcept {
  if (p.IsInfinity()) {
    std::memset(out.words, 0, 4 * kWords);
    return 0;
  }
  const uint32_t y_bit = p.y.words[0] & 1u;
  if (mode != kCompressSingleValue) {
    fp_curve_detail::AssignNum<N>(out, p.x);
    return static_cast<int>(kECPointPrefixEven + y_bit);
  }
  ShiftLeftOne(out.template Prefix<kWords>(), p.x.Single());
  out.words[0] |= y_bit;
  return 0;
}

template <unsigned N, class Num, class Field>
Status TFpEllipticCurveEquationW<N, Num, Field>::Decompress(const Value& value, Affine& p, uint8_t mode) const noexcept {
  uint32_t y_bit;
  if (mode == kCompressSingleValue) {
    y_bit = value.words[0] & 1u;  // before p.x, which may be value, is written
    ShiftRightOne(p.x.Single(), value.template Prefix<kWords>());
  } else {
    y_bit = mode & 1u;
    fp_curve_detail::AssignNum<N>(p.x, value);
  }
  Element rhs;
  RightHandSide(p.x, rhs);
  if (!F().Sqrt(rhs, p.y)) return kNotOnCurve;
  if ((p.y.words[0] & 1u) != y_bit) F().NegInPlace(p.y);
  p.SetFormatFull();
  return kOk;
}

template <unsigned N, class Num, class Field>
void TFpEllipticCurveEquationW<N, Num, Field>::RandomPoint(IRNG* rng, Affine& p) const noexcept {
  // About half of all x have a root; a generator that misses this often is
  // broken, and the caller's membership test catches the point at infinity.
  constexpr int kMaxDraws = 512;
  Element rhs;
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    if (F().Random(rng, p.x) != kOk) break;
    RightHandSide(p.x, rhs);
    if (IsZero(rhs.Single())) {
      std::memset(p.y.words, 0, 4 * kWords);
      return;
    }
    if (!F().Sqrt(rhs, p.y)) continue;
    if (rng->GetBit() & 1u) F().NegInPlace(p.y);
    return;
  }
  p.Reset();
}

template <unsigned N, class Num, class Field>
Status TFpEllipticCurveEquationW<N, Num, Field>::CheckOnCurve(const Affine& p) const noexcept {
  const Field& f = F();
  Element lhs, rhs;
  f.Sqr(p.y, lhs);
  RightHandSide(p.x, rhs);  // b at x = 0, so (0, 0) is never on the curve
  return EqualWords(lhs.Single(), rhs.Single()) ? kOk : kNotOnCurve;
}

// Y^2 = X^3 + a X Z^4 + b Z^6.
template <unsigned N, class Num, class Field>
Status TFpEllipticCurveEquationW<N, Num, Field>::CheckOnCurveProjective(const Projective& p) const noexcept {
  if (p.IsInfinity()) return kOk;
  const Field& f = F();
  fp_curve_detail::TScratch<N, 5> tmp;
  Element &z2 = tmp[0], &z4 = tmp[1], &z6 = tmp[2], &s = tmp[3], &t = tmp[4];
  f.Sqr(p.Z, z2);
  f.Sqr(z2, z4);
  f.Mul(z4, z2, z6);
  f.Sqr(p.X, s);
  f.Mul(s, p.X, s);
  f.Mul(b_, z6, t);
  f.AddInPlace(t, s);
  f.Mul(z4, p.X, t);
  AddTimesA(t, s);
  f.Sqr(p.Y, t);
  return EqualWords(t.Single(), s.Single()) ? kOk : kNotOnCurve;
}

}  // namespace lumvarin
