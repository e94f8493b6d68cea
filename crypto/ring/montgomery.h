// Montgomery products on 64-bit limbs.
//
// For an odd modulus n of kl limbs and R64 = 2^(64 kl), MontMulLimbs gives
// a b / R64 mod n by coarsely integrated operand scanning: each limb of b is
// multiplied in and one limb of the running sum is cancelled with
// m = t0 n0' mod 2^64 (n0' = -n^-1 mod 2^64), so the sum stays kl + 2 limbs
// long. MontRedcLimbs cancels the kl low limbs of a double-length value the
// same way (used after a square, whose cross products are formed once).
// Operands below n give a result below n after one conditional
// subtraction; more generally a b < n R64 suffices.
//
// The word-level radix R = 2^(32k) of a ring equals R64 when the modulus has
// an even number k of 32-bit words (every full-size modulus); for an odd k,
// R64 = 2^32 R and the rings convert (montgomery forms differ by 2^32).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/ring/limbs.h"

namespace lumvarin {
namespace ring_detail {

using u128 = unsigned __int128;

// -n0^-1 mod 2^64 for an odd n0 (Newton's iteration doubles the correct
// low bits each step: 5, 10, 20, 40, 80).
[[nodiscard]] constexpr Limb NegInverse64(Limb n0) noexcept {
  Limb x = (3 * n0) ^ 2;
  for (int i = 0; i < 4; ++i) x *= 2 - n0 * x;
  return ~x + 1;
}

// t[0 .. kl] (t[kl] 0 or 1) minus n when not below n, into out[0 .. kl).
template <size_t MaxL>
inline void FinalSubtract(Limb* out, const Limb* t, const Limb* n, size_t kl) noexcept {
  Limb d[MaxL];
  unsigned char borrow = 0;
  for (size_t j = 0; j < kl; ++j) {
    unsigned long long v;
    borrow = _subborrow_u64(borrow, t[j], n[j], &v);
    d[j] = v;
  }
  // Subtract when t >= n: the top limb covers the borrow.
  const bool keep = t[kl] == 0 && borrow != 0;
  std::memcpy(out, keep ? t : d, 8 * kl);
}

// out = a b / 2^(64 kl) mod n, kl <= MaxL. out may be a or b.
template <size_t MaxL>
inline void MontMulLimbs(Limb* out, const Limb* a, const Limb* b, const Limb* n, Limb n0inv, size_t kl) noexcept {
  Limb t[MaxL + 2];
  for (size_t j = 0; j < kl + 2; ++j) t[j] = 0;
  for (size_t i = 0; i < kl; ++i) {
    const Limb bi = b[i];
    Limb carry = 0;
    for (size_t j = 0; j < kl; ++j) {
      const u128 p = static_cast<u128>(a[j]) * bi + t[j] + carry;
      t[j] = static_cast<Limb>(p);
      carry = static_cast<Limb>(p >> 64);
    }
    u128 s = static_cast<u128>(t[kl]) + carry;
    t[kl] = static_cast<Limb>(s);
    t[kl + 1] = static_cast<Limb>(s >> 64);
    const Limb m = t[0] * n0inv;
    u128 p = static_cast<u128>(m) * n[0] + t[0];
    carry = static_cast<Limb>(p >> 64);
    for (size_t j = 1; j < kl; ++j) {
      p = static_cast<u128>(m) * n[j] + t[j] + carry;
      t[j - 1] = static_cast<Limb>(p);
      carry = static_cast<Limb>(p >> 64);
    }
    s = static_cast<u128>(t[kl]) + carry;
    t[kl - 1] = static_cast<Limb>(s);
    t[kl] = t[kl + 1] + static_cast<Limb>(s >> 64);
  }
  FinalSubtract<MaxL>(out, t, n, kl);
}

// out = t / 2^(64 kl) mod n for t of 2 kl limbs below n 2^(64 kl); t is
// overwritten. out may be t.
template <size_t MaxL>
inline void MontRedcLimbs(Limb* out, Limb* t, const Limb* n, Limb n0inv, size_t kl) noexcept {
  Limb top = 0;  // carries out of limb kl + i
  for (size_t i = 0; i < kl; ++i) {
    const Limb m = t[i] * n0inv;
    Limb carry = 0;
    for (size_t j = 0; j < kl; ++j) {
      const u128 p = static_cast<u128>(m) * n[j] + t[i + j] + carry;
      t[i + j] = static_cast<Limb>(p);
      carry = static_cast<Limb>(p >> 64);
    }
    // Add the row's carry and the previous overflow at limb kl + i.
    const u128 s = static_cast<u128>(t[i + kl]) + carry + top;
    t[i + kl] = static_cast<Limb>(s);
    top = static_cast<Limb>(s >> 64);
  }
  Limb hi[MaxL + 1];
  std::memcpy(hi, t + kl, 8 * kl);
  hi[kl] = top;
  FinalSubtract<MaxL>(out, hi, n, kl);
}

}  // namespace ring_detail
}  // namespace lumvarin
