// Long division of unsigned fixed-width numbers: bit-serial shift and
// subtract, one pass per set bit of the quotient. A copy of the divisor,
// shifted left, is aligned on the top bit of the running remainder,
// subtracted, and aligned again on what is left. It runs while reducers,
// rings and keys are set up, never inside modular multiplication.
//
// The operations read both inputs completely before writing, so the output
// may share storage with either input. Working registers are wiped on return
// (dividends and divisors include private exponents and primes).
//
// A zero divisor has no quotient: it yields an all-zero output (quotient and
// remainder alike) at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/bits.h"
#include "crypto/core/wipe.h"
#include "crypto/mp/number.h"

namespace lumvarin {
namespace mp_detail {

// Top bit index of words [0, n), -1 for zero.
inline int TopBit(const uint32_t* w, size_t n) noexcept {
  while (n > 0) {
    --n;
    if (w[n] != 0) return static_cast<int>(32 * n) + HighestSetBit(w[n]);
  }
  return -1;
}

// s = b << j within WD words (b has WD words, top(b) + j < 32 WD).
template <size_t WD>
inline void ShiftLeftInto(uint32_t* s, const uint32_t* b, unsigned j) noexcept {
  const size_t q = j / 32;
  const unsigned r = j % 32;
  for (size_t i = WD; i-- > q;) {
    uint32_t v = b[i - q] << r;
    if (r != 0 && i > q) v |= b[i - q - 1] >> (32 - r);
    s[i] = v;
  }
  for (size_t i = 0; i < q; ++i) s[i] = 0;
}

// s >>= k over words [0, n); the words of s at n and above are zero.
inline void ShiftRightActive(uint32_t* s, size_t n, unsigned k) noexcept {
  const size_t q = k / 32;
  const unsigned r = k % 32;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t lo = i + q < n ? s[i + q] : 0;
    const uint32_t hi = i + q + 1 < n ? s[i + q + 1] : 0;
    s[i] = r == 0 ? lo : (lo >> r) | (hi << (32 - r));
  }
}

// Compares a and b over words [0, n).
inline int CompareActive(const uint32_t* a, const uint32_t* b, size_t n) noexcept {
  while (n > 0) {
    --n;
    if (a[n] != b[n]) return a[n] > b[n] ? 1 : -1;
  }
  return 0;
}

inline void SubActive(uint32_t* a, const uint32_t* b, size_t n) noexcept {
  uint64_t borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
}

// Divides a WD-word dividend by a WS-word divisor (WS <= WD). On return
// rem holds the remainder (WD words) and q the quotient (WD words).
template <size_t WD, size_t WS>
inline void Divide(const uint32_t* dividend, const uint32_t* divisor, uint32_t* q, uint32_t* rem) noexcept {
  static_assert(WS <= WD);
  uint32_t b[WD] = {};
  uint32_t s[WD];
  std::memcpy(rem, dividend, 4 * WD);
  std::memcpy(b, divisor, 4 * WS);
  std::memset(q, 0, 4 * WD);
  const int top_b = TopBit(b, WS);
  if (top_b < 0) {
    std::memset(rem, 0, 4 * WD);
  } else {
    int top_a = TopBit(rem, WD);
    if (top_a >= top_b) {
      // S = B 2^j with top(S) = top(A); each pass fixes quotient bit j.
      int j = top_a - top_b;
      ShiftLeftInto<WD>(s, b, static_cast<unsigned>(j));
      size_t n = static_cast<size_t>(top_a) / 32 + 1;  // active words of S (and of A)
      for (;;) {
        if (CompareActive(rem, s, n) < 0) {
          if (j == 0) break;  // S = B > A: the division is complete
          ShiftRightActive(s, n, 1);
          --j;
        }
        SubActive(rem, s, n);  // now A < S
        q[j / 32] |= 1u << (j % 32);
        top_a = TopBit(rem, n);
        if (top_a < top_b) break;  // A < 2^top(B) <= B
        // Realign S on the top bit of A: top(S) - top(A) >= 0 bits down.
        const int drop = (j + top_b) - top_a;
        if (drop > 0) ShiftRightActive(s, n, static_cast<unsigned>(drop));
        j -= drop;
        n = static_cast<size_t>(top_a) / 32 + 1;
      }
    }
  }
  Wipe(b, sizeof b);
  Wipe(s, sizeof s);
}

// Divide, then the first kQ words of the quotient into q_out and the first
// kR words of the remainder into r_out (a count of zero: not wanted, the
// pointer unread); the working words wiped.
template <size_t WD, size_t W1, size_t kQ, size_t kR>
inline void DivideInto(const uint32_t* dividend, const uint32_t* divisor, uint32_t* q_out,
                       uint32_t* r_out) noexcept {
  uint32_t q[WD], rem[WD];
  Divide<WD, W1>(dividend, divisor, q, rem);
  if constexpr (kQ != 0) std::memcpy(q_out, q, 4 * kQ);
  if constexpr (kR != 0) std::memcpy(r_out, rem, 4 * kR);
  Wipe(q, sizeof q);
  Wipe(rem, sizeof rem);
}

}  // namespace mp_detail

// out = floor(dividend / divisor): the quotient in words 0 ... W1 - 1 (cut to
// W1 words), zero in words W1 ... 2W1 - 2. The Barrett constant
// floor(2^(64k) / m) is this with the dividend 2^(64k).
template <FixedWords Divisor, size_t W1 = kExtentOf<Divisor>>
inline void LongDivideMu(WordsOf<2 * W1 - 1> auto dividend, Divisor divisor,
                         WordSpan<2 * W1 - 1> out) noexcept {
  mp_detail::DivideInto<2 * W1 - 1, W1, W1, 0>(dividend.data(), divisor.data(), out.data(), nullptr);
  std::memset(out.data() + W1, 0, 4 * (W1 - 1));
}

// out = floor(dividend / divisor) cut to W1 words.
template <FixedWords Divisor, size_t W1 = kExtentOf<Divisor>>
inline void LongDivide(WordsOf<2 * W1 - 1> auto dividend, Divisor divisor, WordSpan<W1> out) noexcept {
  mp_detail::DivideInto<2 * W1 - 1, W1, W1, 0>(dividend.data(), divisor.data(), out.data(), nullptr);
}

// out = dividend mod divisor (W1 words; the remainder always fits).
template <FixedWords Divisor, size_t W1 = kExtentOf<Divisor>>
inline void LongDivideRemainder(WordsOf<2 * W1 - 1> auto dividend, Divisor divisor, WordSpan<W1> out) noexcept {
  mp_detail::DivideInto<2 * W1 - 1, W1, 0, W1>(dividend.data(), divisor.data(), nullptr, out.data());
}

// out = x mod d for single-width x and d (the Jacobi symbol's Euclidean step).
template <FixedWords X, size_t W = kExtentOf<X>>
inline void LongDivideMod(X x, WordsOf<W> auto d, WordSpan<W> out) noexcept {
  mp_detail::DivideInto<W, W, 0, W>(x.data(), d.data(), nullptr, out.data());
}

// Integer registers: a double-width dividend over a single-width divisor.
template <unsigned N>
inline void LongDivideMu(const TBigReg<N>& dividend, const TBigReg<N>& divisor, TBigReg<N>& out) noexcept {
  LongDivideMu(dividend.Double(), divisor.Single(), out.Double());
}
template <unsigned N>
inline void LongDivide(const TBigReg<N>& dividend, const TBigReg<N>& divisor, TBigReg<N>& out) noexcept {
  LongDivide(dividend.Double(), divisor.Single(), out.Single());
}
template <unsigned N>
inline void LongDivideRemainder(const TBigReg<N>& dividend, const TBigReg<N>& divisor, TBigReg<N>& out) noexcept {
  LongDivideRemainder(dividend.Double(), divisor.Single(), out.Single());
}

}  // namespace lumvarin
