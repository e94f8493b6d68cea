// Carry-less (GF(2)[x]) products and squares of binary polynomials without
// the processor's carry-less multiply: 64-bit limbs, a 4-bit window over one
// limb and a 16-entry table of multiples of the other. The kernels do not
// reduce; the binary field hands their double-width output to its reducer.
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

// Multiples x' * k (k read as a polynomial of degree < 4) of a limb whose top
// three bits are cleared, so that every entry fits in 64 bits.
struct WindowTable {
  uint64_t entry[16];
  uint64_t top;  // bits 61..63 of the table operand, at bits 0..2

  WindowTable() = default;
  explicit WindowTable(uint64_t x) noexcept { Build(x); }

  void Build(uint64_t x) noexcept {
    const uint64_t x1 = x & ((uint64_t{1} << 61) - 1);
    const uint64_t x2 = x1 << 1, x4 = x1 << 2, x8 = x1 << 3;
    entry[0] = 0;
    entry[1] = x1;
    entry[2] = x2;
    entry[3] = x2 ^ x1;
    entry[4] = x4;
    entry[5] = x4 ^ x1;
    entry[6] = x4 ^ x2;
    entry[7] = x4 ^ x2 ^ x1;
    entry[8] = x8;
    entry[9] = x8 ^ x1;
    entry[10] = x8 ^ x2;
    entry[11] = x8 ^ x2 ^ x1;
    entry[12] = x8 ^ x4;
    entry[13] = x8 ^ x4 ^ x1;
    entry[14] = x8 ^ x4 ^ x2;
    entry[15] = x8 ^ x4 ^ x2 ^ x1;
    top = x >> 61;
  }

  // The top bits of the table operand times y, added without branches:
  // y * x^(61+i) for each set bit i.
  void AddTopBits(uint64_t y, Limb128& r) const noexcept {
    for (unsigned i = 0; i < 3; ++i) {
      const uint64_t mask = uint64_t{0} - ((top >> i) & 1);
      r.lo ^= (y << (61 + i)) & mask;
      r.hi ^= (y >> (3 - i)) & mask;
    }
  }

  // (table operand) * y over all sixteen windows of y.
  [[nodiscard]] Limb128 Mul(uint64_t y) const noexcept {
    Limb128 r{entry[y & 15], 0};
#pragma GCC unroll 16
    for (unsigned k = 1; k < 16; ++k) {
      const uint64_t e = entry[(y >> (4 * k)) & 15];
      r.lo ^= e << (4 * k);
      r.hi ^= e >> (64 - 4 * k);
    }
    AddTopBits(y, r);
    return r;
  }
};

// Limbs 0 .. 2n-1 of t = a * b (n-limb operands, all 64n bits taken as they
// stand) and limb 2n of t = 0. Columns are summed in a 128-bit accumulator,
// lowest first. t must not overlap a or b.
template <size_t n>
inline void MulPoly(uint32_t* t, const uint32_t* a, const uint32_t* b) noexcept {
  // One table per limb of a, each serving the n products of its column span.
  WindowTable tables[n];
  uint64_t bl[n];
  for (size_t j = 0; j < n; ++j) {
    tables[j].Build(LoadLimb(a, j));
    bl[j] = LoadLimb(b, j);
  }
  Limb128 acc{0, 0};
  for (size_t i = 0; i + 1 < 2 * n; ++i) {
    const size_t lo = i + 1 > n ? i + 1 - n : 0;
    const size_t hi = i < n - 1 ? i : n - 1;
    for (size_t j = lo; j <= hi; ++j) {
      const Limb128 p = tables[j].Mul(bl[i - j]);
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
  unsigned window[8];
  for (unsigned k = 0; k < 8; ++k) window[k] = (w >> (4 * k)) & 15;
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const WindowTable table(LoadLimb(a, i));
    Limb128 r{table.entry[window[0]], 0};
#pragma GCC unroll 8
    for (unsigned k = 1; k < 8; ++k) {
      const uint64_t e = table.entry[window[k]];
      r.lo ^= e << (4 * k);
      r.hi ^= e >> (64 - 4 * k);
    }
    table.AddTopBits(w, r);
    StoreLimb(t, i, r.lo ^ carry);
    carry = r.hi;
  }
  StoreLimb(t, n, carry);
  StoreLimb(t, n + 1, 0);
  return t;
}

// Entry k: the bits of k spread to the even positions, in the top byte.
inline constexpr uint32_t kSpreadWordTable[16] = {
    0x00000000, 0x01000000, 0x04000000, 0x05000000, 0x10000000, 0x11000000,
    0x14000000, 0x15000000, 0x40000000, 0x41000000, 0x44000000, 0x45000000,
    0x50000000, 0x51000000, 0x54000000, 0x55000000};

// The square of one 16-bit half: four nibbles spread to four bytes.
[[nodiscard]] inline uint32_t SpreadHalf(uint32_t h) noexcept {
  const uint32_t* e = kSpreadWordTable;
  return (e[h & 15] >> 24) | (e[(h >> 4) & 15] >> 16) | (e[(h >> 8) & 15] >> 8) | e[(h >> 12) & 15];
}

// Words 0 .. 2s-1 of t = the square of words 0 .. s-1 of a; nothing else of t
// is written. t must not overlap a.
template <size_t s>
inline void SqrPoly(uint32_t* t, const uint32_t* a) noexcept {
#pragma GCC unroll 20
  for (size_t i = 0; i < s; ++i) {
    // Words 2i and 2i+1 in one store: the reducer reads them as one limb.
    const uint32_t u = a[i];
    StoreLimb(t, i, SpreadHalf(u & 0xFFFF) | uint64_t{SpreadHalf(u >> 16)} << 32);
  }
}

}  // namespace gf2m
}  // namespace lumvarin
