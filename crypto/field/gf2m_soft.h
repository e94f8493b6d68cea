// Carry-less (GF(2)[x]) products and squares of binary polynomials without
// the processor's carry-less multiply: 64-bit limbs multiplied through the
// integer multiplier with the bits spread apart, squares by shifts and masks.
// No table is indexed and no branch taken by operand bits, so the kernels
// serve secret operands. They do not reduce; the binary field hands their
// double-width output to its reducer.
//
// A value is a little-endian array of 32-bit words (bit j the coefficient of
// x^j); limb i is words 2i (low half) and 2i+1 (high half).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumvarin {
namespace gf2m {

struct Limb128 {
  uint64_t lo, hi;
};

[[nodiscard]] inline uint64_t LoadLimb(const uint32_t* words, size_t i) noexcept {
  uint64_t v;
  std::memcpy(&v, words + 2 * i, sizeof v);
  return v;
}

inline void StoreLimb(uint32_t* words, size_t i, uint64_t v) noexcept {
  std::memcpy(words + 2 * i, &v, sizeof v);
}

// Five classes of bits spaced five apart: class c holds the bits at
// positions c, c + 5, c + 10, ... of a 128-bit value.
inline constexpr uint64_t kClassLo[5] = {0x1084210842108421u, 0x2108421084210842u, 0x4210842108421084u,
                                         0x8421084210842108u, 0x0842108421084210u};
inline constexpr uint64_t kClassHi[5] = {0x2108421084210842u, 0x4210842108421084u, 0x8421084210842108u,
                                         0x0842108421084210u, 0x1084210842108421u};

// The carry-less product of two limbs through the integer multiplier, with
// no table and no branch, so its time and memory accesses do not depend on
// the operands. Each operand is split into its five classes (at most 13 set
// bits each); in the integer product of class i by class j every column
// counts at most 13 pairs, so the carries stay in the four zero bits above
// it and the column's low bit, at a position of class i + j (mod 5), is the
// XOR of the pairs. Summing the products by the class of their columns and
// keeping each sum's own class gives the carry-less product.
[[nodiscard]] inline Limb128 MulLimbs(uint64_t x, uint64_t y) noexcept {
  uint64_t xc[5], yc[5];
#pragma GCC unroll 5
  for (unsigned c = 0; c < 5; ++c) {
    xc[c] = x & kClassLo[c];
    yc[c] = y & kClassLo[c];
  }
  unsigned __int128 z[5] = {};
#pragma GCC unroll 5
  for (unsigned i = 0; i < 5; ++i) {
#pragma GCC unroll 5
    for (unsigned j = 0; j < 5; ++j) z[(i + j) % 5] ^= static_cast<unsigned __int128>(xc[i]) * yc[j];
  }
  Limb128 r{0, 0};
#pragma GCC unroll 5
  for (unsigned c = 0; c < 5; ++c) {
    r.lo |= static_cast<uint64_t>(z[c]) & kClassLo[c];
    r.hi |= static_cast<uint64_t>(z[c] >> 64) & kClassHi[c];
  }
  return r;
}

// Limbs 0 .. 2n-1 of t = a * b (n-limb operands, all 64n bits taken as they
// stand) and limb 2n of t = 0. Columns are summed in a 128-bit accumulator,
// lowest first. t must not overlap a or b.
template <size_t n>
inline void MulPoly(uint32_t* t, const uint32_t* a, const uint32_t* b) noexcept {
  uint64_t al[n], bl[n];
  for (size_t j = 0; j < n; ++j) {
    al[j] = LoadLimb(a, j);
    bl[j] = LoadLimb(b, j);
  }
  Limb128 acc{0, 0};
  for (size_t i = 0; i + 1 < 2 * n; ++i) {
    const size_t lo = i + 1 > n ? i + 1 - n : 0;
    const size_t hi = i < n - 1 ? i : n - 1;
    for (size_t j = lo; j <= hi; ++j) {
      const Limb128 p = MulLimbs(al[j], bl[i - j]);
      acc.lo ^= p.lo;
      acc.hi ^= p.hi;
    }
    StoreLimb(t, i, acc.lo);
    acc.lo = acc.hi;
    acc.hi = 0;
  }
  StoreLimb(t, 2 * n - 1, acc.lo);
  StoreLimb(t, 2 * n, 0);
}

// Limbs 0 .. n of t = a * w (w a polynomial of degree < 32), limb n+1 = 0.
// Returns t.
template <size_t n>
inline uint32_t* MulPolyByWord(uint32_t* t, const uint32_t* a, uint32_t w) noexcept {
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const Limb128 r = MulLimbs(LoadLimb(a, i), w);
    StoreLimb(t, i, r.lo ^ carry);
    carry = r.hi;
  }
  StoreLimb(t, n, carry);
  StoreLimb(t, n + 1, 0);
  return t;
}

// The square of a 32-bit word: its bits spread to the even positions by
// shifts and masks (no table, so no access depends on the bits).
[[nodiscard]] inline uint64_t SpreadWord(uint32_t u) noexcept {
  uint64_t v = u;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFu;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFu;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Fu;
  v = (v | (v << 2)) & 0x3333333333333333u;
  v = (v | (v << 1)) & 0x5555555555555555u;
  return v;
}

// Words 0 .. 2s-1 of t = the square of words 0 .. s-1 of a; nothing else of t
// is written. t must not overlap a.
template <size_t s>
inline void SqrPoly(uint32_t* t, const uint32_t* a) noexcept {
#pragma GCC unroll 20
  for (size_t i = 0; i < s; ++i) {
    // Words 2i and 2i+1 in one store: the reducer reads them as one limb.
    StoreLimb(t, i, SpreadWord(a[i]));
  }
}

}  // namespace gf2m
}  // namespace lumvarin
