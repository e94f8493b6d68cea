// Built-in curve tables: one row per curve, every number a little-endian
// byte string (a polynomial's bit i is bit i of the string).
#pragma once

#include <array>
#include <cstdint>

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

// The ten polynomial-basis curves of DSTU 4145-2002, rows 0 to 9 by
// increasing m: 163, 167, 173, 179, 191, 233, 257, 307, 367, 431.
inline constexpr int kDstu4145CurveCount = 10;
extern const std::array<CurveParamsRecord, kDstu4145CurveCount> DSTU4145CurveTable;

// The row of a field degree, or -1 when there is none.
[[nodiscard]] constexpr int Dstu4145CurveRow(int bits) noexcept {
  constexpr int kDegrees[kDstu4145CurveCount] = {163, 167, 173, 179, 191, 233, 257, 307, 367, 431};
  for (int i = 0; i < kDstu4145CurveCount; ++i) {
    if (kDegrees[i] == bits) return i;
  }
  return -1;
}

// The FIPS 186-3 recommended curves: rows 0 to 4 are P-192, P-224, P-256,
// P-384, P-521 (a = -3, h = 1, modulus p) and B-163, B-233, B-283, B-409,
// B-571 (a = 1, h = 2, modulus the reduction polynomial).
inline constexpr int kFips1863PrimeCurveCount = 5;
inline constexpr int kFips1863BinaryCurveCount = 5;
extern const std::array<CurveParamsRecord, kFips1863PrimeCurveCount> FIPS1863PrimeCurveTable;
extern const std::array<CurveParamsRecord, kFips1863BinaryCurveCount> FIPS1863BinaryCurveTable;

// The twisted RFC 5639 curves brainpoolP160t1 .. brainpoolP512t1, rows 0 to
// 6 by size (a = -3, h = 1).
inline constexpr int kRfc5639CurveCount = 7;
extern const std::array<CurveParamsRecord, kRfc5639CurveCount> RFC5639CurveTable;

// The row of a curve size in each table, or -1 when there is none.
[[nodiscard]] constexpr int Fips1863PrimeCurveRow(int bits) noexcept {
  constexpr int kSizes[kFips1863PrimeCurveCount] = {192, 224, 256, 384, 521};
  for (int i = 0; i < kFips1863PrimeCurveCount; ++i) {
    if (kSizes[i] == bits) return i;
  }
  return -1;
}
[[nodiscard]] constexpr int Fips1863BinaryCurveRow(int bits) noexcept {
  constexpr int kSizes[kFips1863BinaryCurveCount] = {163, 233, 283, 409, 571};
  for (int i = 0; i < kFips1863BinaryCurveCount; ++i) {
    if (kSizes[i] == bits) return i;
  }
  return -1;
}
[[nodiscard]] constexpr int Rfc5639CurveRow(int bits) noexcept {
  constexpr int kSizes[kRfc5639CurveCount] = {160, 192, 224, 256, 320, 384, 512};
  for (int i = 0; i < kRfc5639CurveCount; ++i) {
    if (kSizes[i] == bits) return i;
  }
  return -1;
}

}  // namespace lumvarin
