// Shifts and truncation of fixed-width numbers over exactly W words. Bits
// shifted out at either end are dropped. Output and input are the same array
// or disjoint arrays. Shift counts lie in 0 ... 32W (a guarantee of the
// caller); branches depend on the count only, never on the words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mp/number.h"

namespace lumvarin {

// out = (in * 2^k) mod 2^(32W). Runs from the top word down, so out may be in.
template <size_t W>
inline void ShiftLeftBits(WordSpan<W> out, uint32_t k, WordsOf<W> auto in) noexcept {
  const size_t q = k / 32;
  const unsigned r = k % 32;
  if (q >= W) {
    for (size_t i = 0; i < W; ++i) out[i] = 0;
    return;
  }
  if (r == 0) {
    for (size_t i = W; i-- > q;) out[i] = in[i - q];
  } else {
    for (size_t i = W - 1; i > q; --i) out[i] = (in[i - q] << r) | (in[i - q - 1] >> (32 - r));
    out[q] = in[0] << r;
  }
  for (size_t i = 0; i < q; ++i) out[i] = 0;
}

// out = floor(in / 2^k). Runs upwards, so out may be in.
template <size_t W>
inline void ShiftRightBits(WordSpan<W> out, uint32_t k, WordsOf<W> auto in) noexcept {
  const size_t q = k / 32;
  const unsigned r = k % 32;
  if (q >= W) {
    for (size_t i = 0; i < W; ++i) out[i] = 0;
    return;
  }
  if (r == 0) {
    for (size_t i = 0; i + q < W; ++i) out[i] = in[i + q];
  } else {
    for (size_t i = 0; i + q + 1 < W; ++i) out[i] = (in[i + q] >> r) | (in[i + q + 1] << (32 - r));
    out[W - 1 - q] = in[W - 1] >> r;
  }
  for (size_t i = W - q; i < W; ++i) out[i] = 0;
}

// The binary fields' right shift: a count of zero returns at once without
// writing; any other count is ShiftRightBits.
template <size_t W>
inline void ShiftRightBitsPoly(WordSpan<W> out, uint32_t k, WordsOf<W> auto in) noexcept {
  if (k == 0) return;
  ShiftRightBits<W>(out, k, in);
}

// out = (in * 2) mod 2^(32W); bit 31 of the top word is lost.
template <size_t W>
inline void ShiftLeftOne(WordSpan<W> out, WordsOf<W> auto in) noexcept {
#pragma GCC unroll 40
  for (size_t i = W - 1; i > 0; --i) out[i] = (in[i] << 1) | (in[i - 1] >> 31);
  out[0] = in[0] << 1;
}

// out = floor(in / 2); bit 0 of word 0 is lost.
template <size_t W>
inline void ShiftRightOne(WordSpan<W> out, WordsOf<W> auto in) noexcept {
#pragma GCC unroll 40
  for (size_t i = 0; i + 1 < W; ++i) out[i] = (in[i] >> 1) | (in[i + 1] << 31);
  out[W - 1] = in[W - 1] >> 1;
}

// Keeps bits 0 ... t of p and clears every bit above, within W words, for a
// number type whose bit size is Bound. t > Bound leaves p unchanged (so does
// t = 2^32 - 1, which callers derive from a zero bound).
template <unsigned Bound, size_t W>
inline void TruncateAboveBit(WordSpan<W> p, uint32_t t) noexcept {
  static_assert(Bound / 32 < W, "the bound must lie within the words");
  if (t > Bound) return;
  const size_t w = t / 32;
  const unsigned r = t % 32;
  // 2^(r+1) - 1 without a 32-bit overflow at r = 31.
  uint32_t mask = 1u << r;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  p[w] &= mask;
  for (size_t i = w + 1; i < W; ++i) p[i] = 0;
}

// Type-level forms: the integer register's double-width left shift, and the
// truncations bounded by each type's bit size over its single width.
template <unsigned N>
inline void ShiftLeftBitsWide(TBigReg<N>& out, uint32_t k, const TBigReg<N>& in) noexcept {
  ShiftLeftBits<TBigReg<N>::kDoubleWords>(out.Double(), k, in.Double());
}

template <unsigned N>
inline void TruncateAboveBit(TBigReg<N>& p, uint32_t t) noexcept {
  TruncateAboveBit<N, TBigReg<N>::kSingleWords>(p.Single(), t);
}
template <unsigned N>
inline void TruncateAboveBit(TBigNum<N>& p, uint32_t t) noexcept {
  TruncateAboveBit<N, TBigNum<N>::kSingleWords>(p.Single(), t);
}
template <unsigned M>
inline void TruncateAboveBit(TBigPoly<M>& p, uint32_t t) noexcept {
  TruncateAboveBit<M, TBigPoly<M>::kSingleWords>(p.Single(), t);
}

}  // namespace lumvarin
