// Arithmetic modulo the P-521 prime p = 2^521 - 1: the product and the
// square with the reduction fused in (below), and sums and differences on
// nine 64-bit limbs in inline assembly, all in registers.
//
// Sum: t = a + b + 1 (below 2^522); a + b >= p exactly when bit 521 of t is
// set, and then a + b - p is t without that bit; otherwise the sum is
// t - 1. Both are t - (1 - bit 521) cut to 521 bits. Difference: d = a - b;
// on a borrow a - b + p = d - 1 mod 2^521, so d minus the borrow, cut to
// 521 bits. Nothing branches on a value.
//
// Elements are the eighteen-word TBigNum<521> blocks of the prime field
// (words 0 ... 16, guard word 17 zero); a and b must be below p. Words
// 0 ... 17 of a and b are read and of c written; c may be a or b.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "crypto/field/limb_sums.h"

namespace lumvarin {
namespace p521 {

using Limb = unsigned long long;

// The end of both: a correction run over the nine limbs (op0, then op),
// the top limb cut to 521 bits, the limbs stored.
#define LUMVARIN_P521_CORRECT_AND_STORE(op0, op) \
  LUMVARIN_LIMBS_APPLY(9, op0, op)               \
  "andl $0x1FF, %k[d8]\n\t"                     \
  LUMVARIN_LIMBS_STORE_LAST(9, "c")

inline void AddMod(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  Limb LUMVARIN_LIMBS_NAMES(9) q;
  asm volatile(LUMVARIN_LIMBS_LOAD(9, "movq", "movq", "a")
               "stc\n\t"
               LUMVARIN_LIMBS_LOAD(9, "adcq", "adcq", "b")
               // q = 1 - bit 521 of a + b + 1
               "movq %[d8], %[q]\n\t"
               "shrq $9, %[q]\n\t"
               "andl $1, %k[q]\n\t"
               "xorl $1, %k[q]\n\t"
               LUMVARIN_P521_CORRECT_AND_STORE("subq %[q]", "sbbq $0")
               : LUMVARIN_LIMBS_OUT(9)[q] "=&r"(q)
               : [a] "r"(a), [b] "r"(b), [c] "r"(c)
               : "cc", "memory");
}

inline void SubMod(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  Limb LUMVARIN_LIMBS_NAMES(9) m;
  asm volatile(LUMVARIN_LIMBS_LOAD(9, "movq", "movq", "a")
               LUMVARIN_LIMBS_LOAD(9, "subq", "sbbq", "b")
               // m = -borrow: d + m (d - 1 on a borrow), cut to 521 bits
               "sbbq %[m], %[m]\n\t"
               LUMVARIN_P521_CORRECT_AND_STORE("addq %[m]", "adcq %[m]")
               : LUMVARIN_LIMBS_OUT(9)[m] "=&r"(m)
               : [a] "r"(a), [b] "r"(b), [c] "r"(c)
               : "cc", "memory");
}

#undef LUMVARIN_P521_CORRECT_AND_STORE

// Products modulo p in radix 2^58: an element is nine digits u_0 ... u_8 of
// 58 bits (u = sum u_i 2^(58 i)), so each digit product (below 2^117) and
// each column of nine of them fits a 128-bit accumulator without a carry
// chain. As 2^522 = 2 (mod p), the columns 9 ... 16 of the schoolbook
// product fold onto columns 0 ... 8 with weight 2, taken by doubling one
// factor of those products: the reduction costs no product of its own.
// Each column c_k (below 2^121) splits into its low 58 bits and the rest,
// which moves up one digit (from digit 8 doubled to digit 0) in parallel,
// without a serial carry pass; the nine sums, each below 2^63, are packed
// into 64-bit limbs as two interleaved sets that do not overlap and added in
// one carry chain (a value below 2^527). Its bits from 521 up, h, fold back
// and the canonical residue is l + h + t with t = [l + h >= p] found from
// the limbs directly, in a second chain, the bit 521 dropped.
// Plain C++ on 64 x 64 -> 128-bit products: no processor dispatch, no branch
// on a value. Limbs are loaded and stored as whole 64-bit words and the
// vectoriser is kept off these few functions: a vector load that spans two
// limbs just stored by the previous operation cannot be forwarded from the
// store queue and stalls.
#if defined(__clang__)
#define LUMVARIN_P521_SCALAR
#else
#define LUMVARIN_P521_SCALAR __attribute__((optimize("no-tree-vectorize")))
#endif

namespace detail {

using U128 = unsigned __int128;
inline constexpr uint64_t kDigitMask = (uint64_t{1} << 58) - 1;

inline uint64_t LoadLimb(const uint32_t* x) noexcept {
  uint64_t v;
  std::memcpy(&v, x, sizeof v);
  return v;
}

// Words 0 ... 16 of x (word 17, the guard word, is not read) as nine digits
// of a value congruent to x: the bits from 521 up (at most 23 of word 16)
// are added at digit 0 (2^521 = 1 mod p), so any 544-bit x is taken and
// every digit stays below 2^58 + 2^23.
[[gnu::always_inline]] LUMVARIN_P521_SCALAR inline void ToDigits(const uint32_t* x, uint64_t* u) noexcept {
  const uint64_t l0 = LoadLimb(x), l1 = LoadLimb(x + 2), l2 = LoadLimb(x + 4), l3 = LoadLimb(x + 6);
  const uint64_t l4 = LoadLimb(x + 8), l5 = LoadLimb(x + 10), l6 = LoadLimb(x + 12), l7 = LoadLimb(x + 14);
  const uint64_t top = x[16];
  u[0] = (l0 & kDigitMask) + (top >> 9);
  u[1] = ((l0 >> 58) | (l1 << 6)) & kDigitMask;
  u[2] = ((l1 >> 52) | (l2 << 12)) & kDigitMask;
  u[3] = ((l2 >> 46) | (l3 << 18)) & kDigitMask;
  u[4] = ((l3 >> 40) | (l4 << 24)) & kDigitMask;
  u[5] = ((l4 >> 34) | (l5 << 30)) & kDigitMask;
  u[6] = ((l5 >> 28) | (l6 << 36)) & kDigitMask;
  u[7] = ((l6 >> 22) | (l7 << 42)) & kDigitMask;
  u[8] = ((l7 >> 16) | (top << 48)) & ((uint64_t{1} << 57) - 1);
}

// The nine column sums (c_k below 2^121, c_8 below 2^120) to the canonical
// residue in words 0 ... 16 of r, word 17 zero.
[[gnu::always_inline]] LUMVARIN_P521_SCALAR inline void FromColumns(const U128* c, uint32_t* r) noexcept {
  // d_k = low 58 bits of c_k + the rest of c_(k-1); d_0 takes 2 (c_8 >> 58).
  uint64_t d[9];
  d[0] = (static_cast<uint64_t>(c[0]) & kDigitMask) + 2 * static_cast<uint64_t>(c[8] >> 58);
#pragma GCC unroll 8
  for (int k = 1; k < 9; ++k) d[k] = (static_cast<uint64_t>(c[k]) & kDigitMask) + static_cast<uint64_t>(c[k - 1] >> 58);
  // sum d_k 2^(58 k): the even and the odd k each fill disjoint bit ranges.
  using Limb = unsigned long long;
  const Limb e[9] = {d[0],       d[2] << 52, d[2] >> 12, d[4] << 40, d[4] >> 24,
                     d[6] << 28, d[6] >> 36, d[8] << 16, d[8] >> 48};
  const Limb o[9] = {d[1] << 58, d[1] >> 6, d[3] << 46, d[3] >> 18, d[5] << 34,
                     d[5] >> 30, d[7] << 22, d[7] >> 42, 0};
  Limb s[9];
  unsigned char carry = 0;
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) carry = _addcarry_u64(carry, e[i], o[i], &s[i]);
  // s = h 2^521 + l; l + h >= p exactly when the 521-bit complement of l,
  // whose limbs 1 ... 8 must then be zero, is at most h (below 2^6).
  const Limb h = s[8] >> 9;
  s[8] &= 0x1FF;
  Limb ones = s[1] & s[2] & s[3] & s[4] & s[5] & s[6] & s[7] & (s[8] | ~Limb{0x1FF});
  const Limb take = static_cast<Limb>(ones == ~Limb{0}) & static_cast<Limb>(~s[0] <= h);
  carry = _addcarry_u64(0, s[0], h + take, &s[0]);
#pragma GCC unroll 8
  for (int i = 1; i < 9; ++i) carry = _addcarry_u64(carry, s[i], 0, &s[i]);
  s[8] &= 0x1FF;
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) std::memcpy(r + 2 * i, &s[i], sizeof s[i]);  // word 17 = 0
}

[[gnu::always_inline]] inline U128 Prod(uint64_t x, uint64_t y) noexcept { return static_cast<U128>(x) * y; }

}  // namespace detail

namespace detail {

[[gnu::always_inline]] LUMVARIN_P521_SCALAR inline void MulBody(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
    uint64_t x[9], y[9], y2[9];
  ToDigits(a, x);
  ToDigits(b, y);
#pragma GCC unroll 9
  for (int j = 0; j < 9; ++j) y2[j] = 2 * y[j];
  U128 col[9];
  // c_k = sum_{i <= k} x_i y_(k-i) + sum_{i > k} x_i 2 y_(k+9-i).
#pragma GCC unroll 9
  for (int k = 0; k < 9; ++k) {
    U128 s = 0;
#pragma GCC unroll 9
    for (int i = 0; i <= k; ++i) s += Prod(x[i], y[k - i]);
#pragma GCC unroll 9
    for (int i = k + 1; i < 9; ++i) s += Prod(x[i], y2[k + 9 - i]);
    col[k] = s;
  }
  FromColumns(col, c);
}

// The 36 cross products once (doubled by the factor 2 x_i, or 4 x_i where
// they also fold), the nine squares.
[[gnu::always_inline]] LUMVARIN_P521_SCALAR inline void SqrBody(const uint32_t* a, uint32_t* c) noexcept {
    uint64_t x[9], x2[9], x4[9];
  ToDigits(a, x);
#pragma GCC unroll 9
  for (int j = 0; j < 9; ++j) {
    x2[j] = 2 * x[j];
    x4[j] = 4 * x[j];
  }
  U128 col[9];
#pragma GCC unroll 9
  for (int k = 0; k < 9; ++k) {
    U128 s = 0;
    // Low pairs i < j, i + j = k.
#pragma GCC unroll 9
    for (int i = 0; 2 * i < k; ++i) s += Prod(x2[i], x[k - i]);
    if (k % 2 == 0) s += Prod(x[k / 2], x[k / 2]);
    // Folded pairs i < j, i + j = k + 9 (j <= 8).
#pragma GCC unroll 9
    for (int i = k + 1; 2 * i < k + 9; ++i) s += Prod(x4[i], x[k + 9 - i]);
    if (k % 2 == 1) s += Prod(x2[(k + 9) / 2], x[(k + 9) / 2]);
    col[k] = s;
  }
  FromColumns(col, c);
}

}  // namespace detail

// The same code built twice: with BMI2 the compiler takes MULX for the
// 64 x 64-bit products (no fixed RAX/RDX, fewer moves), chosen at run time.
LUMVARIN_P521_SCALAR inline void MulModPlain(const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  detail::MulBody(a, b, c);
}
LUMVARIN_P521_SCALAR inline void SqrModPlain(const uint32_t* a, uint32_t* c) noexcept { detail::SqrBody(a, c); }
LUMVARIN_P521_SCALAR __attribute__((target("bmi2"))) inline void MulModMulx(const uint32_t* a, const uint32_t* b,
                                                                             uint32_t* c) noexcept {
  detail::MulBody(a, b, c);
}
LUMVARIN_P521_SCALAR __attribute__((target("bmi2"))) inline void SqrModMulx(const uint32_t* a, uint32_t* c) noexcept {
  detail::SqrBody(a, c);
}

// c = a b mod p and c = a^2 mod p for any 544-bit a and b (words 0 ... 16
// read); words 0 ... 17 of c written, c may be an operand. mulx: the
// processor has BMI2.
inline void MulMod(bool mulx, const uint32_t* a, const uint32_t* b, uint32_t* c) noexcept {
  if (mulx) {
    MulModMulx(a, b, c);
  } else {
    MulModPlain(a, b, c);
  }
}
inline void SqrMod(bool mulx, const uint32_t* a, uint32_t* c) noexcept {
  if (mulx) {
    SqrModMulx(a, c);
  } else {
    SqrModPlain(a, c);
  }
}

#undef LUMVARIN_P521_SCALAR

}  // namespace p521
}  // namespace lumvarin
