// The curve-equation interface: one elliptic curve and all point arithmetic
// on it. Binary curves implement it over TBigPoly<m> coordinates, prime
// curves over TBigNum<N>; scalars are TBigNum of the curve size in both.
//
// Conventions of every implementation:
//   * results go to the last argument, which may alias an operand unless an
//     operation says otherwise; the in-place negations update their operand;
//   * nothing checks that operands are reduced or lie on the curve, and only
//     the membership tests and Decompress report a status;
//   * the object never changes after construction and keeps every working
//     value in the caller's frame, so one curve serves several threads at once
//     as long as each call writes its own result;
//   * the format byte of a result is written only where a whole point is
//     copied, by Sub when x(P) = 0, and by Decompress.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/ec/comb.h"
#include "crypto/ec/ec_point.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"

namespace lumvarin {

class IRNG;

// The mode of Compress and Decompress: 0 the single-value form; any other
// value the prefix form, whose selector bit is mode & 1 on decompression.
inline constexpr uint8_t kCompressSingleValue = 0;
inline constexpr uint8_t kCompressPrefixed = 1;

template <unsigned m, class Num>
class IEllipticCurveEquation {
 public:
  using Affine = TAffineECPoint<m, Num>;
  using Projective = TPrjECPoint<m, Num>;
  using Scalar = TBigNum<m>;
  // A number of the curve size: compressed values and x modulo the order.
  // Both TBigPoly<m> and TBigNum<m> bind to it.
  using Value = FieldElement<m>;

  // Destroy.
  virtual ~IEllipticCurveEquation() = default;

  // The fields given to the constructor; the curve does not own them.
  [[nodiscard]] virtual const IField<m>* GetField() const noexcept = 0;
  [[nodiscard]] virtual const IField<m>* GetOrderField() const noexcept = 0;

  // r := p in affine coordinates; infinity gives the reset point. r must not
  // be part of p.
  virtual void ToAffine(const Projective& p, Affine& r) const noexcept = 0;
  // r := p + q; r may be p but not q.
  virtual void AddProjective(const Projective& p, const Projective& q, Projective& r) const noexcept = 0;
  virtual void Add(const Affine& p, const Affine& q, Affine& r) const noexcept = 0;
  virtual void Sub(const Affine& p, const Affine& q, Affine& r) const noexcept = 0;
  virtual void DoubleProjective(const Projective& p, Projective& r) const noexcept = 0;
  virtual void Double(const Affine& p, Affine& r) const noexcept = 0;
  // r := p + q for a finite affine q; r may be p.
  virtual void AddMixed(const Projective& p, const Affine& q, Projective& r) const noexcept = 0;
  // r := p + q for a finite q with Z = 1; r may be p but not q.
  virtual void AddMixedNormalized(const Projective& p, const Projective& q, Projective& r) const noexcept = 0;
  virtual void NegateProjective(Projective& p) const noexcept = 0;
  virtual void Negate(Affine& p) const noexcept = 0;

  // The compressed form of p in out; returns the prefix byte 2 or 3 in the
  // prefix form, 0 in the single-value form and for a point with x = 0.
  [[nodiscard]] virtual int Compress(const Affine& p, Value& out, uint8_t mode) const noexcept = 0;
  // The point with that compressed value, made full; kNotOnCurve when the
  // curve has no point with the x the value gives. value may be p.x.
  [[nodiscard]] virtual Status Decompress(const Value& value, Affine& p, uint8_t mode) const noexcept = 0;
  // A random point of the curve from a present, ready generator; p's format
  // byte is kept. The draws are bounded: a failing or stuck generator gives
  // (0, 0), the point at infinity, which is on no curve.
  virtual void RandomPoint(IRNG* rng, Affine& p) const noexcept = 0;
  // kOk on the curve, kNotOnCurve off it.
  [[nodiscard]] virtual Status CheckOnCurve(const Affine& p) const noexcept = 0;
  // kOk at infinity or on the curve, kNotOnCurve off it.
  [[nodiscard]] virtual Status CheckOnCurveProjective(const Projective& p) const noexcept = 0;
  // The x-coordinate as the signature schemes use it: reduced modulo the
  // order, or left as it is where the scheme says so.
  virtual void XModOrder(const Affine& p, Value& out) const noexcept = 0;
  // r := k p for a word k.
  virtual void MulSmall(const Affine& p, uint32_t k, Affine& r) const noexcept = 0;
  // r := k p with every word of k (never reduced modulo the order); r may be p.
  // For public scalars: its running time follows the scalar.
  virtual void Mul(const Affine& p, const Scalar& k, Affine& r) const noexcept = 0;
  // r := k p for a secret 0 <= k < n and a p of order n (n the order field's
  // modulus): a ladder of the same number of steps for every k (the bit
  // length of n plus one, FixedLengthScalar), operands chosen by masked
  // swaps, and the final inversion by a fixed exponentiation, so that the
  // time and the memory accesses do not depend on k. r may be p.
  virtual void MulSecret(const Affine& p, const Scalar& k, Affine& r) const noexcept = 0;
  // r := k G for a secret 0 <= k < n from the packed comb table of G, under
  // MulSecret's rule: the same steps for every k, every entry of a sub-table
  // read at every lookup. False, with r untouched, for a curve that has no
  // such evaluation, a table it cannot use, or a scalar it could not finish
  // in fixed steps: the caller then takes MulSecret.
  [[nodiscard]] virtual bool MulCombSecret(const SecretCombTable<Num>& table, const Scalar& k,
                                           Affine& r) const noexcept {
    static_cast<void>(table);
    static_cast<void>(k);
    static_cast<void>(r);
    return false;
  }

 protected:
  IEllipticCurveEquation() = default;
  IEllipticCurveEquation(const IEllipticCurveEquation&) = default;
  IEllipticCurveEquation& operator=(const IEllipticCurveEquation&) = default;
};

}  // namespace lumvarin
