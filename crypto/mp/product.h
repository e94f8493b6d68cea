// Serial products by product scanning: the result is built one column of
// word products at a time, least significant first, and each result word is
// final once its column is summed.
//
// Operands of K significant words (a single-width number of K + 1 words; the
// guard word is never read) give a double-width result of 2K + 1 words: the
// exact product in words 0 ... 2K - 1 and zero in word 2K. Every result word
// is written, none is read; the result must not share storage with an
// operand. The two factors may be the same array.
//
// The columns are formed over 64-bit limbs (pairs of 32-bit words) with
// 128-bit word products and a three-limb column accumulator: the same exact
// column sums at a quarter of the word multiplications. The operands are
// first copied into limb arrays (the odd top word of an odd K padded with
// zero), so nothing past word K - 1 is touched.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/mp/number.h"

namespace lumvarin {
namespace mp_detail {

using Limb = uint64_t;

// Limbs of a K-word operand.
template <size_t K>
inline constexpr size_t kLimbs = (K + 1) / 2;

// A column sum: up to 512 products of 128 bits fit easily in three limbs.
struct ColumnSum {
  Limb lo = 0, hi = 0, top = 0;
};

// (top:hi:lo) += x * y. Written as one mul/add/adc/adc group so the column
// sum stays in registers across the inner loop.
inline void MulAdd(Limb& lo, Limb& hi, Limb& top, Limb x, Limb y) noexcept {
  Limb rdx;
  asm("mulq %[y]\n\t"
      "addq %%rax, %[lo]\n\t"
      "adcq %%rdx, %[hi]\n\t"
      "adcq $0, %[top]"
      : "+a"(x), "=&d"(rdx), [lo] "+r"(lo), [hi] "+r"(hi), [top] "+r"(top)
      : [y] "rm"(y)
      : "cc");
}

inline void MulAdd(ColumnSum& s, Limb x, Limb y) noexcept { MulAdd(s.lo, s.hi, s.top, x, y); }

// s += (c0 + 2^64 c1)
inline void AddCarry(ColumnSum& s, Limb c0, Limb c1) noexcept {
  unsigned long long lo, hi, top;
  unsigned char c = _addcarry_u64(0, s.lo, c0, &lo);
  c = _addcarry_u64(c, s.hi, c1, &hi);
  _addcarry_u64(c, s.top, 0, &top);
  s.lo = lo;
  s.hi = hi;
  s.top = top;
}

inline void Double(ColumnSum& s) noexcept {
  s.top = (s.top << 1) | (s.hi >> 63);
  s.hi = (s.hi << 1) | (s.lo >> 63);
  s.lo <<= 1;
}

template <size_t K>
inline void LoadLimbs(Limb* out, const uint32_t* in) noexcept {
  out[kLimbs<K> - 1] = 0;
  std::memcpy(out, in, 4 * K);
}

inline void StoreLimb(uint32_t* out, Limb v) noexcept { std::memcpy(out, &v, sizeof v); }

// Column c of a*b over L limbs (without the incoming carry).
template <size_t L>
inline ColumnSum MulColumn(const Limb* a, const Limb* b, size_t c) noexcept {
  Limb lo = 0, hi = 0, top = 0;
  const size_t first = c < L ? 0 : c - L + 1;
  const size_t last = c < L ? c : L - 1;
  const Limb* ai = a + first;
  const Limb* bj = b + (c - first);
  size_t n = last - first + 1;
  for (; n >= 4; n -= 4, ai += 4, bj -= 4) {
    MulAdd(lo, hi, top, ai[0], bj[0]);
    MulAdd(lo, hi, top, ai[1], bj[-1]);
    MulAdd(lo, hi, top, ai[2], bj[-2]);
    MulAdd(lo, hi, top, ai[3], bj[-3]);
  }
  for (; n != 0; --n, ++ai, --bj) MulAdd(lo, hi, top, ai[0], bj[0]);
  return ColumnSum{lo, hi, top};
}

// Column c of a^2: each cross product once, doubled, then the diagonal.
template <size_t L>
inline ColumnSum SqrColumn(const Limb* a, size_t c) noexcept {
  Limb lo = 0, hi = 0, top = 0;
  size_t i = c < L ? 0 : c - L + 1;
  size_t j = c - i;
  for (; i + 7 <= j; i += 4, j -= 4) {  // four pairs, all with i < j
    MulAdd(lo, hi, top, a[i], a[j]);
    MulAdd(lo, hi, top, a[i + 1], a[j - 1]);
    MulAdd(lo, hi, top, a[i + 2], a[j - 2]);
    MulAdd(lo, hi, top, a[i + 3], a[j - 3]);
  }
  for (; i < j; ++i, --j) MulAdd(lo, hi, top, a[i], a[j]);
  ColumnSum s{lo, hi, top};
  Double(s);
  if (i == j) MulAdd(s, a[i], a[i]);
  return s;
}

// Column C of a*b and of a^2 with every index fixed at build time, for the
// small widths where the whole product unrolls into straight-line code.
template <size_t L, size_t C>
[[gnu::always_inline]] inline ColumnSum MulColumnFixed(const Limb* a, const Limb* b) noexcept {
  constexpr size_t first = C < L ? 0 : C - L + 1;
  constexpr size_t last = C < L ? C : L - 1;
  Limb lo = 0, hi = 0, top = 0;
  [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (MulAdd(lo, hi, top, a[first + I], b[C - first - I]), ...);
  }(std::make_index_sequence<last - first + 1>{});
  return ColumnSum{lo, hi, top};
}

template <size_t L, size_t C>
[[gnu::always_inline]] inline ColumnSum SqrColumnFixed(const Limb* a) noexcept {
  constexpr size_t first = C < L ? 0 : C - L + 1;
  constexpr size_t pairs = (C - 2 * first + 1) / 2;  // (i, C - i) with i < C - i
  Limb lo = 0, hi = 0, top = 0;
  [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (MulAdd(lo, hi, top, a[first + I], a[C - first - I]), ...);
  }(std::make_index_sequence<pairs>{});
  ColumnSum s{lo, hi, top};
  Double(s);
  if constexpr (C % 2 == 0) MulAdd(s, a[C / 2], a[C / 2]);
  return s;
}

// The whole product of L-limb operands, straight-line, into 2L limbs. The
// lambdas that spell out the columns are forced inline: the compiler
// otherwise keeps each column a call of its own, and the spills around
// those calls cost more than the products.
template <size_t L, bool kSquare>
inline void FixedProduct(uint32_t* out, const Limb* a, const Limb* b) noexcept {
  Limb c0 = 0, c1 = 0;
  [&]<size_t... C>(std::index_sequence<C...>) __attribute__((always_inline)) {
    (
        [&]() __attribute__((always_inline)) {
          ColumnSum s;
          if constexpr (kSquare) {
            s = SqrColumnFixed<L, C>(a);
          } else {
            s = MulColumnFixed<L, C>(a, b);
          }
          AddCarry(s, c0, c1);
          StoreLimb(out + 2 * C, s.lo);
          c0 = s.hi;
          c1 = s.top;
        }(),
        ...);
  }(std::make_index_sequence<2 * L - 1>{});
  StoreLimb(out + 2 * (2 * L - 1), c0);
}

// Widths up to this many limbs (every curve size, integers to 512 bits)
// unroll completely; at 16 limbs and more the
// straight-line code outgrows what the loops lose.
inline constexpr size_t kFixedProductLimbs = 9;

// Runs columns [first, last) with the incoming carry, storing limb c of the
// result at out + 2c words; returns the carry out of the last column.
template <size_t L, class Column>
inline ColumnSum ScanColumns(uint32_t* out, size_t first, size_t last, Column column) noexcept {
  Limb c0 = 0, c1 = 0;
  for (size_t c = first; c < last; ++c) {
    ColumnSum s = column(c);
    AddCarry(s, c0, c1);
    StoreLimb(out + 2 * c, s.lo);
    c0 = s.hi;
    c1 = s.top;
  }
  return ColumnSum{c0, c1, 0};
}

// The full product into a limb buffer of 2L limbs, then 2K + 1 words out.
template <size_t K, class Column>
inline void ScanProduct(uint32_t* result, Column column) noexcept {
  constexpr size_t L = kLimbs<K>;
  if constexpr (K % 2 == 0) {
    const ColumnSum carry = ScanColumns<L>(result, 0, 2 * L - 1, column);
    StoreLimb(result + 2 * (2 * L - 1), carry.lo);
  } else {
    // An odd K leaves the top limb zero: build in a local and copy 2K words.
    uint32_t local[4 * L];
    const ColumnSum carry = ScanColumns<L>(local, 0, 2 * L - 1, column);
    StoreLimb(local + 2 * (2 * L - 1), carry.lo);
    std::memcpy(result, local, 4 * 2 * K);
  }
  result[2 * K] = 0;
}

// Places a 2L-limb product into the 2K + 1 result words (through a local for
// an odd K, whose top limb is zero).
template <size_t K, class Build>
inline void FixedResult(uint32_t* result, Build build) noexcept {
  constexpr size_t L = kLimbs<K>;
  if constexpr (K % 2 == 0) {
    build(result);
  } else {
    uint32_t local[4 * L];
    build(local);
    std::memcpy(result, local, 4 * 2 * K);
  }
  result[2 * K] = 0;
}

}  // namespace mp_detail

// result = a * b. D = 2K + 1 result words for K-word operands (K + 1 words
// each, the guard word ignored).
template <size_t D>
  requires(D % 2 == 1 && D >= 3)
inline void MulProductScan(WordSpan<D> result, WordsOf<(D - 1) / 2 + 1> auto a,
                           WordsOf<(D - 1) / 2 + 1> auto b) noexcept {
  constexpr size_t K = (D - 1) / 2;
  constexpr size_t L = mp_detail::kLimbs<K>;
  mp_detail::Limb al[L], bl[L];
  mp_detail::LoadLimbs<K>(al, a.data());
  mp_detail::LoadLimbs<K>(bl, b.data());
  if constexpr (L <= mp_detail::kFixedProductLimbs) {
    mp_detail::FixedResult<K>(result.data(), [&](uint32_t* out) { mp_detail::FixedProduct<L, false>(out, al, bl); });
  } else {
    mp_detail::ScanProduct<K>(result.data(), [&](size_t c) { return mp_detail::MulColumn<L>(al, bl, c); });
  }
}

// result = a^2.
template <size_t D>
  requires(D % 2 == 1 && D >= 3)
inline void SqrProductScan(WordSpan<D> result, WordsOf<(D - 1) / 2 + 1> auto a) noexcept {
  constexpr size_t K = (D - 1) / 2;
  constexpr size_t L = mp_detail::kLimbs<K>;
  mp_detail::Limb al[L];
  mp_detail::LoadLimbs<K>(al, a.data());
  if constexpr (L <= mp_detail::kFixedProductLimbs) {
    mp_detail::FixedResult<K>(result.data(), [&](uint32_t* out) { mp_detail::FixedProduct<L, true>(out, al, al); });
  } else {
    mp_detail::ScanProduct<K>(result.data(), [&](size_t c) { return mp_detail::SqrColumn<L>(al, c); });
  }
}

// result = a * w for the K low words of a (K + 1 words given): words 0 ... K
// receive the product, word K + 1 is set to zero; R = K + 2 result words.
template <size_t R>
  requires(R >= 3)
inline void MulByWord(WordSpan<R> result, WordsOf<R - 1> auto a, uint32_t w) noexcept {
  constexpr size_t K = R - 2;
  uint64_t carry = 0;
#pragma GCC unroll 20
  for (size_t i = 0; i < K; ++i) {
    const uint64_t t = static_cast<uint64_t>(a[i]) * w + carry;
    result[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  result[K] = static_cast<uint32_t>(carry);
  result[K + 1] = 0;
}

}  // namespace lumvarin
