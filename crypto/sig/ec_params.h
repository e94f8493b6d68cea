// The elliptic-curve domain parameters as the signature objects see them:
// the coordinate field, the field of scalars modulo the order n, the curve,
// the group of points with its generator, and the stored constants. The
// pointers the getters return belong to the parameter object.
#pragma once

#include <cstdint>

#include "crypto/core/status.h"
#include "crypto/ec/additive_group.h"
#include "crypto/ec/curve_equation.h"
#include "crypto/ec/ec_point.h"
#include "crypto/field/ifield.h"
#include "crypto/mp/number.h"

namespace lumvarin {

class IRNG;

template <unsigned m, class Num>
class IECSystemParams {
 public:
  using Affine = TAffineECPoint<m, Num>;
  using Group = IAdditiveGroup<m, Affine>;
  using Curve = IEllipticCurveEquation<m, Num>;

  // Destroy: gives up the shares of the group, the curve and the two fields.
  virtual ~IECSystemParams() = default;
  [[nodiscard]] virtual unsigned GetBits() const noexcept = 0;
  [[nodiscard]] virtual uint8_t GetPrecompute() const noexcept = 0;
  [[nodiscard]] virtual int GetThreadMode() const noexcept = 0;
  [[nodiscard]] virtual bool HasClmul() const noexcept = 0;
  [[nodiscard]] virtual const IField<m>* GetField() const noexcept = 0;
  [[nodiscard]] virtual const IField<m>* GetOrderField() const noexcept = 0;
  // Writable: SetParam and GenerateBasePoint change it.
  [[nodiscard]] virtual Affine* GetBasePoint() noexcept = 0;
  // A random point of order n becomes the base point and the group's
  // generator.
  [[nodiscard]] virtual Status GenerateBasePoint(IRNG* rng) noexcept = 0;
  [[nodiscard]] virtual const Curve* GetCurve() const noexcept = 0;
  [[nodiscard]] virtual int GetA() const noexcept = 0;
  [[nodiscard]] virtual const Num* GetB() const noexcept = 0;
  [[nodiscard]] virtual int GetCofactor() const noexcept = 0;
  [[nodiscard]] virtual const Num* GetModulus() const noexcept = 0;
  [[nodiscard]] virtual const TBigNum<m>* GetOrder() const noexcept = 0;
  [[nodiscard]] virtual Group* GetGroup() const noexcept = 0;

 protected:
  IECSystemParams() = default;
  IECSystemParams(const IECSystemParams&) = delete;
  IECSystemParams& operator=(const IECSystemParams&) = delete;
};

}  // namespace lumvarin
