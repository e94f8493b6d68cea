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

}  // namespace lumvarin
