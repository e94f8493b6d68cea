// The one test every public point that comes from outside passes before it is
// used: a peer's point for key agreement, a verification key, a point read
// from a card, a base point set by the caller.
//
// A point is accepted when
//   * its coordinates are canonical: on a binary curve no bit at or above m
//     is set anywhere in the storage (x + f(z) is refused, not reduced); on a
//     prime curve x and y are below p and nothing is set above them;
//   * it is a full point (both coordinates) and not the point at infinity;
//   * it satisfies the curve equation;
//   * n·P is the point at infinity, n the group's order.
// The point is only read. The curve, the group and the point must belong to
// one domain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "crypto/core/status.h"
#include "crypto/ec/additive_group.h"
#include "crypto/ec/curve_equation.h"
#include "crypto/ec/ec_point.h"
#include "crypto/mp/number.h"

namespace lumvarin {

namespace ecvalidate {

template <class Num>
struct IsPolynomial : std::false_type {};
template <unsigned M>
struct IsPolynomial<TBigPoly<M>> : std::true_type {};

// No bit at or above m is set in the whole storage of a binary coordinate.
template <unsigned m>
[[nodiscard]] inline bool CanonicalCoordinate(const TBigPoly<m>& c) noexcept {
  constexpr size_t kWord = m / 32;
  constexpr uint32_t kBit = m % 32;
  uint32_t high = c.words[kWord] >> kBit;
  for (size_t i = kWord + 1; i < TBigPoly<m>::kStorageWords; ++i) high |= c.words[i];
  return high == 0;
}

// c < p over the single width, and nothing set above it.
template <unsigned N>
[[nodiscard]] inline bool CanonicalBelow(const TBigNum<N>& c, const uint32_t* p) noexcept {
  constexpr size_t W = TBigNum<N>::kSingleWords;
  uint32_t high = 0;
  for (size_t i = W; i < TBigNum<N>::kStorageWords; ++i) high |= c.words[i];
  if (high != 0) return false;
  for (size_t i = W; i-- > 0;) {
    if (c.words[i] != p[i]) return c.words[i] < p[i];
  }
  return false;  // equal to p
}

}  // namespace ecvalidate

// Only the coordinates: canonical, full and finite. kPointInvalid otherwise.
// The cheap part of ValidatePublicPoint, for points the library made itself.
template <unsigned m, class Num>
[[nodiscard]] Status CheckPointCoordinates(const IEllipticCurveEquation<m, Num>& curve,
                                           const TAffineECPoint<m, Num>& p) noexcept {
  if (p.Format() != kECPointFull || p.IsInfinity()) return kPointInvalid;
  if constexpr (ecvalidate::IsPolynomial<Num>::value) {
    static_cast<void>(curve);
    if (!ecvalidate::CanonicalCoordinate<m>(p.x) || !ecvalidate::CanonicalCoordinate<m>(p.y)) {
      return kPointInvalid;
    }
  } else {
    const uint32_t* prime = curve.GetField()->GetModulus();
    if (!ecvalidate::CanonicalBelow<m>(p.x, prime) || !ecvalidate::CanonicalBelow<m>(p.y, prime)) {
      return kPointInvalid;
    }
  }
  return kOk;
}

// The checks that cost no scalar multiplication: the coordinates as above,
// the curve equation, and h·P not the point at infinity (h the cofactor), so
// that no point of an order dividing h (the point (0, sqrt b) of order 2 on
// a binary curve, for one) passes. Such points make forged signatures
// verify; a point of order k·n (k dividing h, k > 1) does not.
template <unsigned m, class Num>
[[nodiscard]] Status ScreenPublicPoint(const IEllipticCurveEquation<m, Num>& curve, uint32_t h,
                                       const TAffineECPoint<m, Num>& p) noexcept {
  if (const Status st = CheckPointCoordinates(curve, p); st != kOk) return st;
  if (curve.CheckOnCurve(p) != kOk) return kNotOnCurve;
  if (h > 1) {
    TAffineECPoint<m, Num> t;
    curve.MulSmall(p, h, t);
    if (t.IsInfinity()) return kPointInvalid;
    // The binary curves' affine sum reads x = 0 as infinity: (0, sqrt b) is
    // the point of order 2 there, so a multiple with x = 0 is one too.
    if constexpr (ecvalidate::IsPolynomial<Num>::value) {
      if (IsZero(t.x.Single())) return kPointInvalid;
    }
  }
  return kOk;
}

// kOk for a point of the group; kPointInvalid for non-canonical coordinates,
// a point that is not full, the point at infinity or a point whose order is
// not n; kNotOnCurve for a point off the curve.
template <unsigned m, class Num>
[[nodiscard]] Status ValidatePublicPoint(const IEllipticCurveEquation<m, Num>& curve,
                                         const IAdditiveGroup<m, TAffineECPoint<m, Num>>& group,
                                         const TAffineECPoint<m, Num>& p) noexcept {
  if (const Status st = CheckPointCoordinates(curve, p); st != kOk) return st;
  if (curve.CheckOnCurve(p) != kOk) return kNotOnCurve;
  if (!group.IsOfOrder(p)) return kPointInvalid;
  return kOk;
}

}  // namespace lumvarin
