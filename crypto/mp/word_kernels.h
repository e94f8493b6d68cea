// Addition, subtraction, XOR and comparison of fixed-width numbers, word by
// word over exactly W words. The carry or borrow out of the top word is
// dropped: callers keep the guard word free and compare before subtracting.
// The destination may be an operand itself; operands overlapping at an offset
// are not allowed.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/mp/number.h"

namespace lumvarin {

// c = (a + b) mod 2^(32W)
template <size_t W>
inline void AddWords(WordSpan<W> c, WordsOf<W> auto a, WordsOf<W> auto b) noexcept {
  unsigned char carry = 0;
#pragma GCC unroll 40
  for (size_t i = 0; i < W; ++i) {
    unsigned int s;
    carry = _addcarry_u32(carry, a[i], b[i], &s);
    c[i] = s;
  }
}

// a = (a + b) mod 2^(32W); b may be a.
template <size_t W>
inline void AddWordsInPlace(WordSpan<W> a, WordsOf<W> auto b) noexcept {
  AddWords<W>(a, a, b);
}

// c = (a - b) mod 2^(32W)
template <size_t W>
inline void SubWords(WordSpan<W> c, WordsOf<W> auto a, WordsOf<W> auto b) noexcept {
  unsigned char borrow = 0;
#pragma GCC unroll 40
  for (size_t i = 0; i < W; ++i) {
    unsigned int d;
    borrow = _subborrow_u32(borrow, a[i], b[i], &d);
    c[i] = d;
  }
}

// a = (a - b) mod 2^(32W); b may be a (gives zero).
template <size_t W>
inline void SubWordsInPlace(WordSpan<W> a, WordsOf<W> auto b) noexcept {
  SubWords<W>(a, a, b);
}

// a = (a + w) mod 2^(32W). Every word is rewritten: the carry runs to the top
// without an early stop, so the time does not depend on the value.
template <size_t W>
inline void AddOneWordInPlace(WordSpan<W> a, uint32_t w) noexcept {
  unsigned int s;
  unsigned char carry = _addcarry_u32(0, a[0], w, &s);
  a[0] = s;
#pragma GCC unroll 40
  for (size_t i = 1; i < W; ++i) {
    carry = _addcarry_u32(carry, a[i], 0, &s);
    a[i] = s;
  }
}

// a = (a - w) mod 2^(32W), the borrow run to the top.
template <size_t W>
inline void SubOneWordInPlace(WordSpan<W> a, uint32_t w) noexcept {
  unsigned int d;
  unsigned char borrow = _subborrow_u32(0, a[0], w, &d);
  a[0] = d;
#pragma GCC unroll 40
  for (size_t i = 1; i < W; ++i) {
    borrow = _subborrow_u32(borrow, a[i], 0, &d);
    a[i] = d;
  }
}

// a ^= b word by word (addition of binary polynomials).
template <size_t W>
inline void XorWordsInPlace(WordSpan<W> a, WordsOf<W> auto b) noexcept {
#pragma GCC unroll 40
  for (size_t i = 0; i < W; ++i) a[i] ^= b[i];
}

// 1 when a > b, -1 when a < b, 0 when equal; the guard word is compared first.
template <FixedWords A>
[[nodiscard]] inline int CompareWords(A a, WordsOf<kExtentOf<A>> auto b) noexcept {
  for (size_t i = kExtentOf<A>; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// The same comparison over words top ... 0; a negative top compares nothing.
template <FixedWords A>
[[nodiscard]] inline int CompareWords(A a, WordsOf<kExtentOf<A>> auto b, int top) noexcept {
  if (top >= static_cast<int>(kExtentOf<A>)) top = static_cast<int>(kExtentOf<A>) - 1;
  for (int i = top; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace lumvarin
