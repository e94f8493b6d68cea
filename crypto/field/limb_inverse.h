// Inversion modulo an odd modulus on 64-bit limbs by the binary extended
// Euclidean algorithm, for public values only: the steps follow the value.
//
// u = a, v = m, x1 = 1, x2 = 0 keep x1 a = u and x2 a = v (mod m). Each
// round strips all trailing zero bits of u and of v at once, dividing the
// coefficient by the same power of two modulo m in one step (adding the
// multiple k m, k = -x m^-1 mod 2^t, that makes it divisible), then
// subtracts the smaller of u, v from the larger and the matching
// coefficients modulo m. When u reaches zero, v is gcd(a, m) and x2 the
// inverse when that is 1.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/field/limb_sums.h"

namespace lumvarin {
namespace limb_inverse {

using Limb = uint64_t;

// -m^-1 mod 2^64 for an odd m0: Newton's iteration from m0 itself, which is
// its own inverse modulo 8, doubles the correct low bits five times.
[[nodiscard]] constexpr Limb NegInverse64(Limb m0) noexcept {
  Limb inv = m0;  // correct to 3 bits: m0 m0 = 1 mod 8 for odd m0
  for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
  return 0 - inv;
}

template <size_t K>
[[nodiscard]] inline bool IsZero(const Limb* a) noexcept {
  Limb any = 0;
  for (size_t i = 0; i < K; ++i) any |= a[i];
  return any == 0;
}

// a >= b
template <size_t K>
[[nodiscard]] inline bool NotBelow(const Limb* a, const Limb* b) noexcept {
  for (size_t i = K; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// a := a - b (no borrow out: a >= b).
template <size_t K>
inline void SubInPlace(Limb* a, const Limb* b) noexcept {
  static_cast<void>(limb_sums::Sub<K>(a, a, b));
}

// a := a - b mod m for a, b < m.
template <size_t K>
inline void SubModInPlace(Limb* a, const Limb* b, const Limb* m) noexcept {
  const Limb mask = 0 - static_cast<Limb>(limb_sums::Sub<K>(a, a, b));
  static_cast<void>(limb_sums::Add<K>(a, a, m, mask));
}

// a := a >> t for 0 < t < 64.
template <size_t K>
inline void ShiftRight(Limb* a, unsigned t) noexcept {
#pragma GCC unroll 16
  for (size_t i = 0; i + 1 < K; ++i) a[i] = (a[i] >> t) | (a[i + 1] << (64 - t));
  a[K - 1] >>= t;
}

// x := x / 2^t mod m for x < m, 0 < t < 64: (x + k m) / 2^t with
// k = x0 minv mod 2^t, exact, and below m since x + k m < 2^t m.
template <size_t K>
inline void HalveMod(Limb* x, unsigned t, const Limb* m, Limb minv) noexcept {
  using u128 = unsigned __int128;
  const Limb k = (x[0] * minv) & ((Limb{1} << t) - 1);
  Limb s[K + 1];
  Limb carry = 0;
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) {
    const u128 p = static_cast<u128>(k) * m[i] + x[i] + carry;
    s[i] = static_cast<Limb>(p);
    carry = static_cast<Limb>(p >> 64);
  }
  s[K] = carry;
#pragma GCC unroll 16
  for (size_t i = 0; i < K; ++i) x[i] = (s[i] >> t) | (s[i + 1] << (64 - t));
}

// Strips the trailing zero bits of a nonzero value, halving its coefficient
// as often modulo m.
template <size_t K>
inline void StripTwos(Limb* value, Limb* coefficient, const Limb* m, Limb minv) noexcept {
  while (value[0] == 0) {  // whole zero limbs: 63 bits, then 1
    ShiftRight<K>(value, 63);
    ShiftRight<K>(value, 1);
    HalveMod<K>(coefficient, 63, m, minv);
    HalveMod<K>(coefficient, 1, m, minv);
  }
  const unsigned t = static_cast<unsigned>(__builtin_ctzll(value[0]));
  if (t != 0) {
    ShiftRight<K>(value, t);
    HalveMod<K>(coefficient, t, m, minv);
  }
}

}  // namespace limb_inverse

// out := a^-1 mod m over K limbs, for an odd m > 1 and a < m; minv is
// limb_inverse::NegInverse64(m[0]). Returns false, with out zero, when a
// has no inverse (a = 0 or gcd(a, m) > 1). out may be a.
template <size_t K>
[[nodiscard]] bool InverseModOddLimbs(const uint64_t* a, const uint64_t* m, uint64_t minv, uint64_t* out) noexcept {
  using namespace limb_inverse;
  Limb u[K], v[K], x1[K] = {1}, x2[K] = {};
  for (size_t i = 0; i < K; ++i) {
    u[i] = a[i];
    v[i] = m[i];
  }
  while (!IsZero<K>(u)) {
    StripTwos<K>(u, x1, m, minv);  // v is odd here: m, then v - u never left even
    if (NotBelow<K>(u, v)) {
      SubInPlace<K>(u, v);
      SubModInPlace<K>(x1, x2, m);
    } else {
      SubInPlace<K>(v, u);
      SubModInPlace<K>(x2, x1, m);
      StripTwos<K>(v, x2, m, minv);
    }
  }
  Limb one[K] = {1};
  bool unit = true;
  for (size_t i = 0; i < K; ++i) unit = unit && v[i] == one[i];
  for (size_t i = 0; i < K; ++i) out[i] = unit ? x2[i] : 0;
  return unit;
}

// The same on the fields' 32-bit word blocks: c := a^-1 mod m, where a, m and
// c hold W words and the limbs read are the first K = (W + 1) / 2 (an odd W
// reads the zero guard word); c's guard word is cleared when the limbs do not
// reach it. Gives 0 when a has no inverse. For public values: the steps
// follow a.
template <size_t W>
inline void InverseModOddWords(const uint32_t* a, const uint32_t* m, uint64_t minv, uint32_t* c) noexcept {
  constexpr size_t K = (W + 1) / 2;
  uint64_t al[K], ml[K], out[K];
  std::memcpy(al, a, 8 * K);
  std::memcpy(ml, m, 8 * K);
  static_cast<void>(InverseModOddLimbs<K>(al, ml, minv, out));
  std::memcpy(c, out, 8 * K);
  if constexpr (2 * K == W) c[W] = 0;
}

}  // namespace lumvarin
