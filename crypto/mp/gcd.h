// Greatest common divisor by Stein's binary algorithm (comparison,
// subtraction and shifts only) and the least common multiple as the product
// divided by it. Both work on TBigReg registers; the result may be an
// operand. Working registers are wiped on return (the operands are p - 1 and
// q - 1 of RSA primes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/bits.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/division.h"
#include "crypto/mp/number.h"
#include "crypto/mp/product.h"
#include "crypto/mp/shift.h"
#include "crypto/mp/word_kernels.h"

namespace lumvarin {
namespace mp_detail {

// Trailing zero bits of a nonzero value.
template <size_t W>
inline uint32_t TrailingZeros(const uint32_t* w) noexcept {
  size_t j = 0;
  while (w[j] == 0) ++j;
  return static_cast<uint32_t>(32 * j + LowestSetBit(w[j]));
}

}  // namespace mp_detail

// result = gcd(a, b); gcd(0, b) = b, gcd(a, 0) = a, gcd(0, 0) = 0.
template <size_t W>
inline void Gcd(WordSpan<W> result, WordsOf<W> auto a, WordsOf<W> auto b) noexcept {
  if (IsZero(a)) {
    for (size_t i = 0; i < W; ++i) result[i] = b[i];
    return;
  }
  if (IsZero(b)) {
    for (size_t i = 0; i < W; ++i) result[i] = a[i];
    return;
  }
  uint32_t A[W], B[W];
  for (size_t i = 0; i < W; ++i) {
    A[i] = a[i];
    B[i] = b[i];
  }
  const WordSpan<W> sa(A, W), sb(B, W);
  const uint32_t ta = mp_detail::TrailingZeros<W>(A);
  const uint32_t tb = mp_detail::TrailingZeros<W>(B);
  const uint32_t k = ta < tb ? ta : tb;  // the common power of two
  ShiftRightBits<W>(sa, ta, sa);
  ShiftRightBits<W>(sb, tb, sb);
  while (!IsZero(sb)) {
    if (CompareWords(sa, sb) > 0) {
      for (size_t i = 0; i < W; ++i) {
        const uint32_t t = A[i];
        A[i] = B[i];
        B[i] = t;
      }
    }
    SubWordsInPlace<W>(sb, sa);  // B >= A: no borrow leaves the top word
    if (!IsZero(sb)) ShiftRightBits<W>(sb, mp_detail::TrailingZeros<W>(B), sb);
  }
  ShiftLeftBits<W>(result, k, sa);
  Wipe(A, sizeof A);
  Wipe(B, sizeof B);
}

template <unsigned N>
inline void Gcd(TBigReg<N>& result, const TBigReg<N>& a, const TBigReg<N>& b) noexcept {
  Gcd<TBigReg<N>::kSingleWords>(result.Single(), a.Single(), b.Single());
}

// result = a b / gcd(a, b), which the caller guarantees fits in N bits;
// lcm(0, b) = lcm(a, 0) = 0, lcm(0, 0) = 0 included.
template <unsigned N>
inline void Lcm(TBigReg<N>& result, const TBigReg<N>& a, const TBigReg<N>& b) noexcept {
  TBigReg<N> g, p;
  Gcd(g, a, b);
  MulProductScan(p.Double(), a.Single(), b.Single());
  LongDivide(p, g, result);  // a zero gcd (both zero) gives a zero quotient
  WipeObject(g);
  WipeObject(p);
}

}  // namespace lumvarin
