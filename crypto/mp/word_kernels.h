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

namespace mp_detail {

// c = (a + b) or (a - b) mod 2^(32W) (kBorrow), b given word by word as
// b_word(i); the carry or borrow of each word is taken into the next, over
// every word whatever the values.
template <size_t W, bool kBorrow>
inline void CarryChain(WordSpan<W> c, WordsOf<W> auto a, auto b_word) noexcept {
  unsigned char carry = 0;
#pragma GCC unroll 40
  for (size_t i = 0; i < W; ++i) {
    unsigned int s;
    if constexpr (kBorrow) {
      carry = _subborrow_u32(carry, a[i], b_word(i), &s);
    } else {
      carry = _addcarry_u32(carry, a[i], b_word(i), &s);
    }
    c[i] = s;
  }
}

}  // namespace mp_detail

// c = (a + b) mod 2^(32W)
template <size_t W>
inline void AddWords(WordSpan<W> c, WordsOf<W> auto a, WordsOf<W> auto b) noexcept {
  mp_detail::CarryChain<W, false>(c, a, [&](size_t i) { return uint32_t{b[i]}; });
}

// a = (a + b) mod 2^(32W); b may be a.
template <size_t W>
inline void AddWordsInPlace(WordSpan<W> a, WordsOf<W> auto b) noexcept {
  AddWords<W>(a, a, b);
}

// c = (a - b) mod 2^(32W)
template <size_t W>
inline void SubWords(WordSpan<W> c, WordsOf<W> auto a, WordsOf<W> auto b) noexcept {
  mp_detail::CarryChain<W, true>(c, a, [&](size_t i) { return uint32_t{b[i]}; });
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
  mp_detail::CarryChain<W, false>(a, a, [w](size_t i) { return i == 0 ? w : 0u; });
}

// a = (a - w) mod 2^(32W), the borrow run to the top.
template <size_t W>
inline void SubOneWordInPlace(WordSpan<W> a, uint32_t w) noexcept {
  mp_detail::CarryChain<W, true>(a, a, [w](size_t i) { return i == 0 ? w : 0u; });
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
