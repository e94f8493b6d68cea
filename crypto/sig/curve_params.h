// Built-in curve tables: one row per curve, every number a little-endian
// byte string (a polynomial's bit i is bit i of the string).
#pragma once

#include <array>
#include <cstdint>

#include "crypto/mp/sizes.h"

namespace lumvarin {

struct CurveParamsRecord {
  uint32_t bits;            // m, or the prime's bit size
  int32_t a;                // coefficient a
  const uint8_t* b;
  uint32_t bLength;
  int32_t h;                // cofactor
  const uint8_t* gx;
  uint32_t gxLength;
  const uint8_t* gy;
  uint32_t gyLength;
  const uint8_t* n;         // order of the base point
  uint32_t nLength;
  const uint8_t* modulus;   // reduction polynomial with all its terms, or the prime
  uint32_t modulusLength;
};

// The polynomial-basis curves of DSTU 4145-2002, one row per DSTU 4145
// degree (crypto/mp/sizes.h) by increasing m.
inline constexpr int kDstu4145CurveCount = static_cast<int>(kDstu4145Degrees.size());
extern const std::array<CurveParamsRecord, kDstu4145CurveCount> DSTU4145CurveTable;

// The row of a field degree, or -1 when there is none.
[[nodiscard]] constexpr int Dstu4145CurveRow(int bits) noexcept {
  return IndexIn(kDstu4145Degrees, static_cast<unsigned>(bits));
}

// The FIPS 186-3 recommended curves: the prime rows are P-192, P-224, P-256,
// P-384, P-521 (a = -3, h = 1, modulus p), the binary rows B-163, B-233,
// B-283, B-409, B-571 (a = 1, h = 2, modulus the reduction polynomial).
inline constexpr int kFips1863PrimeCurveCount = static_cast<int>(kFips1863PrimeSizes.size());
inline constexpr int kFips1863BinaryCurveCount = static_cast<int>(kFips1863BinaryDegrees.size());
extern const std::array<CurveParamsRecord, kFips1863PrimeCurveCount> FIPS1863PrimeCurveTable;
extern const std::array<CurveParamsRecord, kFips1863BinaryCurveCount> FIPS1863BinaryCurveTable;

// The twisted RFC 5639 curves brainpoolP160t1 .. brainpoolP512t1, one row
// per size (a = -3, h = 1).
inline constexpr int kRfc5639CurveCount = static_cast<int>(kRfc5639Sizes.size());
extern const std::array<CurveParamsRecord, kRfc5639CurveCount> RFC5639CurveTable;

// The row of a curve size in each table, or -1 when there is none.
[[nodiscard]] constexpr int Fips1863PrimeCurveRow(int bits) noexcept {
  return IndexIn(kFips1863PrimeSizes, static_cast<unsigned>(bits));
}
[[nodiscard]] constexpr int Fips1863BinaryCurveRow(int bits) noexcept {
  return IndexIn(kFips1863BinaryDegrees, static_cast<unsigned>(bits));
}
[[nodiscard]] constexpr int Rfc5639CurveRow(int bits) noexcept {
  return IndexIn(kRfc5639Sizes, static_cast<unsigned>(bits));
}

}  // namespace lumvarin
