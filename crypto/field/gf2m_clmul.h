// Carry-less products and squares of binary polynomials with the processor's
// carry-less multiply (PCLMULQDQ) and byte shuffle (PSHUFB). Everything here
// is compiled for those instructions (in the VEX encoding) only: callers
// reach it after F2mCarrylessAvailable() said yes.
//
// Products are fixed Karatsuba-like schemes per limb count, straight-line
// code without branches or tables. A building block on r limbs yields the
// 128-bit coefficients C_0 .. C_(2r-2) of the product sum C_k * x^(64k); the
// coefficients are folded into whole 128-bit lanes once, at the end, and the
// lanes go to the reduction without passing through memory.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "crypto/field/poly_reducer.h"

#define LUMVARIN_CLMUL_TARGET __attribute__((target("avx,pclmul,ssse3")))
#define LUMVARIN_CLMUL_INLINE inline __attribute__((always_inline, target("avx,pclmul,ssse3")))

namespace lumvarin {
namespace gf2m {

template <size_t K>
struct Coeffs {
  __m128i c[K];
  __m128i& operator[](size_t i) { return c[i]; }
  const __m128i& operator[](size_t i) const { return c[i]; }
};

LUMVARIN_CLMUL_INLINE __m128i LoadLane(const uint32_t* words, size_t lane) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * lane));
}

// The two limbs of a lane XORed, in the low half.
LUMVARIN_CLMUL_INLINE __m128i FoldHalves(__m128i v) { return _mm_xor_si128(v, _mm_srli_si128(v, 8)); }

// (x_0, x_1) * (y_0, y_1), one pair per lane: 3 products.
LUMVARIN_CLMUL_INLINE Coeffs<3> Mul2(__m128i x, __m128i y) {
  const __m128i p0 = _mm_clmulepi64_si128(x, y, 0x00);
  const __m128i p1 = _mm_clmulepi64_si128(x, y, 0x11);
  const __m128i p01 = _mm_clmulepi64_si128(FoldHalves(x), FoldHalves(y), 0x00);
  return {p0, _mm_xor_si128(_mm_xor_si128(p0, p1), p01), p1};
}

// (x_0, x_1, x_2) * (y_0, y_1, y_2) from the lanes (x_0, x_1), (x_2, .):
// 6 products. One 128-bit value holds (x_0 + x_1, x_1 + x_2).
LUMVARIN_CLMUL_INLINE Coeffs<5> Mul3(__m128i x01, __m128i x2, __m128i y01, __m128i y2) {
  const __m128i p0 = _mm_clmulepi64_si128(x01, y01, 0x00);
  const __m128i p1 = _mm_clmulepi64_si128(x01, y01, 0x11);
  const __m128i p2 = _mm_clmulepi64_si128(x2, y2, 0x00);
  const __m128i xs = _mm_xor_si128(x01, _mm_alignr_epi8(x2, x01, 8));
  const __m128i ys = _mm_xor_si128(y01, _mm_alignr_epi8(y2, y01, 8));
  const __m128i p01 = _mm_clmulepi64_si128(xs, ys, 0x00);
  const __m128i p12 = _mm_clmulepi64_si128(xs, ys, 0x11);
  const __m128i p02 = _mm_clmulepi64_si128(_mm_xor_si128(x01, x2), _mm_xor_si128(y01, y2), 0x00);
  const __m128i p01x = _mm_xor_si128(p0, p1);
  return {p0, _mm_xor_si128(p01x, p01), _mm_xor_si128(_mm_xor_si128(p01x, p2), p02),
          _mm_xor_si128(_mm_xor_si128(p1, p2), p12), p2};
}

// Karatsuba split at h limbs: Lo + (Mid + Lo + Hi) x^(64h) + Hi x^(128h).
template <size_t h, size_t KOut, size_t KL, size_t KM, size_t KH>
LUMVARIN_CLMUL_INLINE Coeffs<KOut> Split(const Coeffs<KL>& lo, const Coeffs<KM>& mid, const Coeffs<KH>& hi) {
  static_assert(KL <= KM && KH <= KM && 2 * h + KH == KOut && h + KM <= KOut);
  Coeffs<KOut> r;
#pragma GCC unroll 20
  for (size_t i = 0; i < KOut; ++i) r[i] = _mm_setzero_si128();
#pragma GCC unroll 20
  for (size_t i = 0; i < KL; ++i) r[i] = _mm_xor_si128(r[i], lo[i]);
#pragma GCC unroll 20
  for (size_t i = 0; i < KM; ++i) {
    __m128i v = mid[i];
    if (i < KL) v = _mm_xor_si128(v, lo[i]);
    if (i < KH) v = _mm_xor_si128(v, hi[i]);
    r[h + i] = _mm_xor_si128(r[h + i], v);
  }
#pragma GCC unroll 20
  for (size_t i = 0; i < KH; ++i) r[2 * h + i] = _mm_xor_si128(r[2 * h + i], hi[i]);
  return r;
}

// Four limbs from the lanes (x_0, x_1), (x_2, x_3): 9 products.
LUMVARIN_CLMUL_INLINE Coeffs<7> Mul4(__m128i x01, __m128i x23, __m128i y01, __m128i y23) {
  return Split<2, 7>(Mul2(x01, y01), Mul2(_mm_xor_si128(x01, x23), _mm_xor_si128(y01, y23)),
                     Mul2(x23, y23));
}

LUMVARIN_CLMUL_INLINE __m128i Xor(__m128i u, __m128i v) { return _mm_xor_si128(u, v); }
// a_S * b_S from r_S = (a_S, b_S).
LUMVARIN_CLMUL_INLINE __m128i P10(__m128i r) { return _mm_clmulepi64_si128(r, r, 0x10); }

// Five limbs in interleaved form: r_i holds a_i low and b_i high, so the XOR
// of several r_i carries both operand sums and one product (selector 0x10)
// multiplies them. 13 products; p4 is passed in so that a caller holding the
// same r_4 product elsewhere forms it once.
LUMVARIN_CLMUL_INLINE Coeffs<9> Mul5(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4,
                                     __m128i p4) {
  const __m128i p0 = P10(r0), p1 = P10(r1), p2 = P10(r2), p3 = P10(r3);
  const __m128i r01 = Xor(r0, r1), r02 = Xor(r0, r2), r24 = Xor(r2, r4), r34 = Xor(r3, r4);
  const __m128i p01 = P10(r01), p02 = P10(r02), p24 = P10(r24), p34 = P10(r34);
  const __m128i p023 = P10(Xor(r02, r3));
  const __m128i p124 = P10(Xor(r1, r24));
  const __m128i p0134 = P10(Xor(r01, r34));
  const __m128i p01234 = P10(Xor(Xor(r01, r2), r34));
  const __m128i p04 = Xor(p0, p4);
  const __m128i common = Xor(Xor(p04, p01234), p023);  // in C_3 and C_4
  return {
      p0,
      Xor(Xor(p0, p1), p01),
      Xor(Xor(p0, p1), Xor(p2, p02)),
      Xor(Xor(common, p2), Xor(Xor(p3, p24), p0134)),
      Xor(Xor(common, p1), Xor(Xor(p3, p01), Xor(p34, p124))),
      Xor(Xor(p04, p01234), Xor(Xor(p1, p2), Xor(Xor(p02, p124), p0134))),
      Xor(Xor(p2, p3), Xor(p4, p24)),
      Xor(Xor(p3, p4), p34),
      p4,
  };
}

// Five limbs of a and b from their first three lanes.
LUMVARIN_CLMUL_INLINE Coeffs<9> Mul5Lanes(__m128i a01, __m128i a23, __m128i a4, __m128i b01, __m128i b23,
                                          __m128i b4) {
  const __m128i r4 = _mm_unpacklo_epi64(a4, b4);
  return Mul5(_mm_unpacklo_epi64(a01, b01), _mm_unpackhi_epi64(a01, b01), _mm_unpacklo_epi64(a23, b23),
              _mm_unpackhi_epi64(a23, b23), r4, P10(r4));
}

// Six limbs as three lanes L_0, L_1, L_2; lane products Q are two-limb
// products, combined at 128-bit offsets: 18 products.
LUMVARIN_CLMUL_INLINE Coeffs<11> Mul6(__m128i a0, __m128i a1, __m128i a2, __m128i b0, __m128i b1,
                                      __m128i b2) {
  const __m128i a01 = _mm_xor_si128(a0, a1), b01 = _mm_xor_si128(b0, b1);
  const Coeffs<3> q0 = Mul2(a0, b0), q1 = Mul2(a1, b1), q2 = Mul2(a2, b2);
  const Coeffs<3> q01 = Mul2(a01, b01);
  const Coeffs<3> q02 = Mul2(_mm_xor_si128(a0, a2), _mm_xor_si128(b0, b2));
  const Coeffs<3> q012 = Mul2(_mm_xor_si128(a01, a2), _mm_xor_si128(b01, b2));
  Coeffs<11> r;
#pragma GCC unroll 11
  for (size_t i = 0; i < 11; ++i) r[i] = _mm_setzero_si128();
#pragma GCC unroll 3
  for (size_t i = 0; i < 3; ++i) {
    const __m128i d1 = _mm_xor_si128(_mm_xor_si128(q01[i], q0[i]), q1[i]);
    const __m128i d2 = _mm_xor_si128(_mm_xor_si128(q02[i], q0[i]), _mm_xor_si128(q1[i], q2[i]));
    const __m128i d3 = _mm_xor_si128(_mm_xor_si128(q012[i], q01[i]), _mm_xor_si128(q02[i], q0[i]));
    r[i] = _mm_xor_si128(r[i], q0[i]);
    r[2 + i] = _mm_xor_si128(r[2 + i], d1);
    r[4 + i] = _mm_xor_si128(r[4 + i], d2);
    r[6 + i] = _mm_xor_si128(r[6 + i], d3);
    r[8 + i] = _mm_xor_si128(r[8 + i], q2[i]);
  }
  return r;
}

// The 128-bit lanes of a double-width value.
template <size_t K>
using Lanes = Coeffs<K>;

// Folds the coefficients into the n lanes of the product:
// lane j = C_2j + C_(2j-1) / x^64 + C_(2j+1) * x^64.
template <size_t n>
LUMVARIN_CLMUL_INLINE Lanes<n> FoldCoefficients(const Coeffs<2 * n - 1>& c) {
  Lanes<n> out;
#pragma GCC unroll 10
  for (size_t j = 0; j < n; ++j) {
    __m128i lane = c[2 * j];
    if (j > 0) lane = _mm_xor_si128(lane, _mm_srli_si128(c[2 * j - 1], 8));
    if (2 * j + 1 < 2 * n - 1) lane = _mm_xor_si128(lane, _mm_slli_si128(c[2 * j + 1], 8));
    out[j] = lane;
  }
  return out;
}

// The n lanes (2n limbs) of a * b for n-limb operands held as L whole lanes
// (the limbs at n and above must be zero).
template <size_t n, size_t L>
LUMVARIN_CLMUL_INLINE Lanes<n> MulLanes(const Lanes<L>& a, const Lanes<L>& b) {
  static_assert(L == (n + 1) / 2);
  static_assert(n == 3 || n == 4 || n == 5 || n == 6 || n == 7 || n == 9);
  if constexpr (n == 3) {
    return FoldCoefficients<3>(Mul3(a[0], a[1], b[0], b[1]));
  } else if constexpr (n == 4) {
    return FoldCoefficients<4>(Mul4(a[0], a[1], b[0], b[1]));
  } else if constexpr (n == 5) {
    return FoldCoefficients<5>(Mul5Lanes(a[0], a[1], a[2], b[0],
                                         b[1], b[2]));
  } else if constexpr (n == 6) {
    return FoldCoefficients<6>(Mul6(a[0], a[1], a[2], b[0],
                                    b[1], b[2]));
  } else if constexpr (n == 7) {
    // Split at four limbs; limb 7 (zero in an element) fills the fourth limb
    // of the middle product while the high product takes three.
    const __m128i a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    const __m128i b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    return FoldCoefficients<7>(Split<4, 13>(Mul4(a0, a1, b0, b1),
                                            Mul4(_mm_xor_si128(a0, a2), _mm_xor_si128(a1, a3),
                                                 _mm_xor_si128(b0, b2), _mm_xor_si128(b1, b3)),
                                            Mul3(a2, a3, b2, b3)));
  } else {
    // Split at five limbs. The high limbs are realigned into the pairs
    // (a_5, a_6), (a_7, a_8); the middle product's fifth limb is a_4 alone,
    // so its r_4 product is the low product's.
    const __m128i a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3],
                  a4 = a[4];
    const __m128i b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3],
                  b4 = b[4];
    const __m128i ah0 = _mm_alignr_epi8(a3, a2, 8), ah1 = _mm_alignr_epi8(a4, a3, 8);
    const __m128i bh0 = _mm_alignr_epi8(b3, b2, 8), bh1 = _mm_alignr_epi8(b4, b3, 8);
    const __m128i r0 = _mm_unpacklo_epi64(a0, b0), r1 = _mm_unpackhi_epi64(a0, b0);
    const __m128i r2 = _mm_unpacklo_epi64(a1, b1), r3 = _mm_unpackhi_epi64(a1, b1);
    const __m128i r4 = _mm_unpacklo_epi64(a2, b2);
    const __m128i r5 = _mm_unpacklo_epi64(ah0, bh0), r6 = _mm_unpackhi_epi64(ah0, bh0);
    const __m128i r7 = _mm_unpacklo_epi64(ah1, bh1), r8 = _mm_unpackhi_epi64(ah1, bh1);
    const __m128i p4 = P10(r4);
    return FoldCoefficients<9>(Split<5, 17>(Mul5(r0, r1, r2, r3, r4, p4),
                                            Mul5(_mm_xor_si128(r0, r5), _mm_xor_si128(r1, r6),
                                                 _mm_xor_si128(r2, r7), _mm_xor_si128(r3, r8), r4, p4),
                                            Mul4(ah0, ah1, bh0, bh1)));
  }
}

// The same product of two elements in memory (words 0 .. W-1).
template <size_t n>
LUMVARIN_CLMUL_INLINE Lanes<n> MulLanes(const uint32_t* a, const uint32_t* b) {
  constexpr size_t L = (n + 1) / 2;
  Lanes<L> x, y;
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) {
    x[j] = LoadLane(a, j);
    y[j] = LoadLane(b, j);
  }
  return MulLanes<n>(x, y);
}

// The product of two elements of GF(2^m) held as lanes. When the top limb
// holds a single bit (m = 64q + 1, q even) the product of the low q limbs
// takes the carry-less multiplies, and the top bits a_q, b_q come in by masks:
// a * b = a'b' + (a_q b' + b_q a') x^(64q) + a_q b_q x^(128q). That is the
// case m = 128h + 1, whose top lane holds the one bit.
template <unsigned m, size_t L>
LUMVARIN_CLMUL_INLINE Lanes<(m + 63) / 64> MulElementLanes(const Lanes<L>& a, const Lanes<L>& b) {
  constexpr size_t n = (m + 63) / 64;
  static_assert(L == (m + 127) / 128);
  if constexpr (m % 128 == 1) {
    constexpr size_t h = L - 1;  // whole lanes of the low limbs
    Lanes<h> al, bl;
#pragma GCC unroll 5
    for (size_t j = 0; j < h; ++j) {
      al[j] = a[j];
      bl[j] = b[j];
    }
    const Lanes<2 * h> low = MulLanes<2 * h>(al, bl);
    const __m128i one = _mm_set_epi64x(0, 1);
    // All ones when the top bit is set: 0 - bit in both halves.
    const __m128i mask_a = _mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(_mm_unpacklo_epi64(a[h], a[h]), _mm_set1_epi64x(1)));
    const __m128i mask_b = _mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(_mm_unpacklo_epi64(b[h], b[h]), _mm_set1_epi64x(1)));
    Lanes<n> out;
    static_assert(n == 2 * h + 1);
#pragma GCC unroll 10
    for (size_t j = 0; j < 2 * h; ++j) out[j] = low[j];
#pragma GCC unroll 5
    for (size_t j = 0; j < h; ++j) {
      out[h + j] = _mm_xor_si128(out[h + j],
                                 _mm_xor_si128(_mm_and_si128(mask_a, b[j]), _mm_and_si128(mask_b, a[j])));
    }
    out[2 * h] = _mm_and_si128(_mm_and_si128(a[h], b[h]), one);
    return out;
  } else {
    return MulLanes<n>(a, b);
  }
}

// Words 0 .. 4n-1 of t = a * b (MulLanes stored with aligned stores); t is
// 16-byte aligned, may not overlap a or b, and nothing above word 4n-1 is
// written.
template <size_t n>
LUMVARIN_CLMUL_INLINE void MulPolyClmul(uint32_t* t, const uint32_t* a, const uint32_t* b) {
  const Lanes<n> p = MulLanes<n>(a, b);
#pragma GCC unroll 10
  for (size_t j = 0; j < n; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(t + 4 * j), p[j]);
}

// The 2L lanes of the square of the L lanes of a: every nibble spread to a
// byte through a 16-byte table, two shuffles per lane.
template <size_t L>
LUMVARIN_CLMUL_INLINE Lanes<2 * L> SqrLanes(const Lanes<L>& a) {
  const __m128i table = _mm_setr_epi8(0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44,
                                      0x45, 0x50, 0x51, 0x54, 0x55);
  const __m128i mask = _mm_set1_epi8(0x0F);
  Lanes<2 * L> out;
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) {
    const __m128i v = a[j];
    const __m128i lo = _mm_shuffle_epi8(table, _mm_and_si128(v, mask));
    const __m128i hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi64(v, 4), mask));
    out[2 * j] = _mm_unpacklo_epi8(lo, hi);
    out[2 * j + 1] = _mm_unpackhi_epi8(lo, hi);
  }
  return out;
}

template <size_t L>
LUMVARIN_CLMUL_INLINE Lanes<2 * L> SqrLanes(const uint32_t* a) {
  Lanes<L> x;
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) x[j] = LoadLane(a, j);
  return SqrLanes<L>(x);
}

// Bits k and up of the lanes v (missing lanes read as zero), as K lanes.
template <unsigned k, size_t K, size_t N>
LUMVARIN_CLMUL_INLINE Lanes<K> ShiftLanesRight(const Lanes<N>& v) {
  constexpr size_t q = k / 128;
  constexpr unsigned r = k % 128;
  Lanes<K> out;
#pragma GCC unroll 10
  for (size_t j = 0; j < K; ++j) {
    const __m128i lo = j + q < N ? v[j + q] : _mm_setzero_si128();
    const __m128i hi = j + q + 1 < N ? v[j + q + 1] : _mm_setzero_si128();
    if constexpr (r == 0) {
      out[j] = lo;
    } else if constexpr (r < 64) {
      out[j] = _mm_or_si128(_mm_srli_epi64(lo, r), _mm_slli_epi64(_mm_alignr_epi8(hi, lo, 8), 64 - r));
    } else if constexpr (r == 64) {
      out[j] = _mm_alignr_epi8(hi, lo, 8);
    } else {
      out[j] = _mm_or_si128(_mm_srli_epi64(_mm_alignr_epi8(hi, lo, 8), r - 64), _mm_slli_epi64(hi, 128 - r));
    }
  }
  return out;
}

// v times x^k, as K lanes (bits pushed past lane K-1 are dropped).
template <unsigned k, size_t K, size_t N>
LUMVARIN_CLMUL_INLINE Lanes<K> ShiftLanesLeft(const Lanes<N>& v) {
  constexpr size_t q = k / 128;
  constexpr unsigned r = k % 128;
  Lanes<K> out;
#pragma GCC unroll 10
  for (size_t j = 0; j < K; ++j) {
    const __m128i hi = j >= q && j - q < N ? v[j - q] : _mm_setzero_si128();
    const __m128i lo = j >= q + 1 && j - q - 1 < N ? v[j - q - 1] : _mm_setzero_si128();
    if constexpr (r == 0) {
      out[j] = hi;
    } else if constexpr (r < 64) {
      out[j] = _mm_or_si128(_mm_slli_epi64(hi, r), _mm_srli_epi64(_mm_alignr_epi8(hi, lo, 8), 64 - r));
    } else if constexpr (r == 64) {
      out[j] = _mm_alignr_epi8(hi, lo, 8);
    } else {
      out[j] = _mm_or_si128(_mm_slli_epi64(_mm_alignr_epi8(hi, lo, 8), r - 64), _mm_srli_epi64(lo, 128 - r));
    }
  }
  return out;
}

// x mod f for f = x^m + sum x^E, on lanes held in registers: the bits at m
// and up, H = x / x^m, come back as H * r(x), and the few bits of H * r(x)
// that reach m again, O = sum x / x^(2m - E), are folded once more. O is
// taken from x directly so that both folds run side by side. Stores the
// L = W/4 lanes of the result at c and clears word W, like the word-wise
// reduction.
template <unsigned m, unsigned... E>
struct TLaneReduction {
  static constexpr size_t L = (m + 127) / 128;
  static constexpr unsigned kTop = std::max({E...});
  static_assert(2 * kTop < m && kTop < 128, "the second fold must fit one lane and land below m");

  template <size_t N>
  static LUMVARIN_CLMUL_INLINE void Run(const Lanes<N>& x, uint32_t* c) {
    const Lanes<L> acc = Reduce(x);
#pragma GCC unroll 10
    for (size_t j = 0; j < L; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4 * j), acc[j]);
    c[4 * L] = 0;
  }

  // The same, kept in registers.
  template <size_t N>
  static LUMVARIN_CLMUL_INLINE Lanes<L> Reduce(const Lanes<N>& x) {
    const Lanes<L> h = ShiftLanesRight<m, L>(x);
    Lanes<1> o;
    o[0] = _mm_setzero_si128();
    (XorInto(o, ShiftLanesRight<2 * m - E, 1>(x)), ...);
    Lanes<L> acc;
#pragma GCC unroll 10
    for (size_t j = 0; j < L; ++j) acc[j] = j < N ? x[j] : _mm_setzero_si128();
    (XorInto(acc, ShiftLanesLeft<E, L>(h)), ...);
    constexpr unsigned top_bits = m - 128 * (L - 1);  // bits of the top lane kept, 1 .. 127
    const __m128i top_mask =
        top_bits >= 64 ? _mm_set_epi64x(static_cast<long long>((1ull << (top_bits - 64)) - 1), -1)
                       : _mm_set_epi64x(0, static_cast<long long>((1ull << top_bits) - 1));
    acc[L - 1] = _mm_and_si128(acc[L - 1], top_mask);
    (XorInto(acc, ShiftLanesLeft<E, L>(o)), ...);
    return acc;
  }

  // a mod f for an operand held in L lanes whose bits at 64n and up (n the
  // limb count of an element) are ignored, as the products ignore them: the
  // few bits at m and up are folded once. An element comes out unchanged.
  static LUMVARIN_CLMUL_INLINE Lanes<L> Canonical(const Lanes<L>& a) {
    constexpr size_t n = (m + 63) / 64;
    static_assert(kTop + 64 * n - m <= 128, "the folded bits must fit one lane");
    Lanes<L> x = a;
    if constexpr (n % 2 == 1) x[L - 1] = _mm_move_epi64(x[L - 1]);  // the top lane's low limb only
    const Lanes<1> h = ShiftLanesRight<m, 1>(x);
    constexpr unsigned top_bits = m - 128 * (L - 1);
    const __m128i top_mask =
        top_bits >= 64 ? _mm_set_epi64x(static_cast<long long>((1ull << (top_bits - 64)) - 1), -1)
                       : _mm_set_epi64x(0, static_cast<long long>((1ull << top_bits) - 1));
    x[L - 1] = _mm_and_si128(x[L - 1], top_mask);
    (XorInto(x, ShiftLanesLeft<E, L>(h)), ...);
    return x;
  }

  template <size_t K, size_t K2>
  static LUMVARIN_CLMUL_INLINE void XorInto(Lanes<K>& acc, const Lanes<K2>& v) {
    static_assert(K2 <= K);
#pragma GCC unroll 10
    for (size_t j = 0; j < K2; ++j) acc[j] = _mm_xor_si128(acc[j], v[j]);
  }
};

template <unsigned m, class Exps>
struct TLaneReductionOf;
template <unsigned m, unsigned... E>
struct TLaneReductionOf<m, TExponents<E...>> {
  using type = TLaneReduction<m, E...>;
};

// Words 0 .. 8L-1 of t = the square of the L lanes of a (words 0 .. 4L-1).
// t must not overlap a.
template <size_t L>
LUMVARIN_CLMUL_INLINE void SqrPolyLanes(uint32_t* t, const uint32_t* a) {
  const Lanes<2 * L> sq = SqrLanes<L>(a);
#pragma GCC unroll 10
  for (size_t j = 0; j < 2 * L; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * j), sq[j]);
}

template <size_t L>
LUMVARIN_CLMUL_INLINE Lanes<L> LoadLanes(const uint32_t* a) {
  Lanes<L> v;
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) v[j] = LoadLane(a, j);
  return v;
}

// Stores the L lanes of an element and clears the spare word after them.
template <size_t L>
LUMVARIN_CLMUL_INLINE void StoreElement(uint32_t* c, const Lanes<L>& v) {
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4 * j), v[j]);
  c[4 * L] = 0;
}

template <size_t L>
LUMVARIN_CLMUL_INLINE Lanes<L> XorLanes(const Lanes<L>& u, const Lanes<L>& v) {
  Lanes<L> r;
#pragma GCC unroll 10
  for (size_t j = 0; j < L; ++j) r[j] = _mm_xor_si128(u[j], v[j]);
  return r;
}

// Exchanges u and v where mask is all ones, keeps them where it is zero.
template <size_t L>
LUMVARIN_CLMUL_INLINE void MaskedSwap(__m128i mask, Lanes<L>& u, Lanes<L>& v) {
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) {
    const __m128i d = _mm_and_si128(_mm_xor_si128(u[j], v[j]), mask);
    u[j] = _mm_xor_si128(u[j], d);
    v[j] = _mm_xor_si128(v[j], d);
  }
}

// The x-only Montgomery ladder on y^2 + xy = x^3 + a x^2 + b, with the four
// coordinates in registers from the first step to the last. For each bit
// i = top - 1 .. 0 of k: when the bit is clear the pairs are exchanged (by a
// mask, so the memory accesses are those of every bit), then
//   (X1, Z1) <- (X1 Z2 X2 Z1 + x (X1 Z2 + X2 Z1)^2, (X1 Z2 + X2 Z1)^2)
//   (X2, Z2) <- ((X2^2 + sqrt(b) Z2^2)^2, X2^2 Z2^2)
// and after the last bit the pairs are put back in their places. The sum of
// the two products in X1 is reduced once.
template <unsigned m, class Reduction>
LUMVARIN_CLMUL_INLINE void LadderLanes(const uint32_t* x_words, const uint32_t* sqrt_b_words, const uint32_t* k,
                                       int top, uint32_t* x1_words, uint32_t* z1_words, uint32_t* x2_words,
                                       uint32_t* z2_words) {
  constexpr size_t L = (m + 127) / 128;
  const Lanes<L> x = Reduction::Canonical(LoadLanes<L>(x_words));
  const Lanes<L> sqrt_b = Reduction::Canonical(LoadLanes<L>(sqrt_b_words));
  Lanes<L> x1 = Reduction::Canonical(LoadLanes<L>(x1_words)), z1 = Reduction::Canonical(LoadLanes<L>(z1_words));
  Lanes<L> x2 = Reduction::Canonical(LoadLanes<L>(x2_words)), z2 = Reduction::Canonical(LoadLanes<L>(z2_words));
  uint32_t swapped = 0;
  for (int i = top - 1; i >= 0; --i) {
    const uint32_t want = ((k[i >> 5] >> (i & 31)) & 1u) ^ 1u;
    const __m128i mask = _mm_set1_epi32(-static_cast<int>(want ^ swapped));
    swapped = want;
    MaskedSwap<L>(mask, x1, x2);
    MaskedSwap<L>(mask, z1, z2);
    const Lanes<L> u = Reduction::Reduce(MulElementLanes<m>(x1, z2));
    const Lanes<L> v = Reduction::Reduce(MulElementLanes<m>(x2, z1));
    const Lanes<L> xs = Reduction::Reduce(SqrLanes<L>(x2));
    const Lanes<L> zs = Reduction::Reduce(SqrLanes<L>(z2));
    z1 = Reduction::Reduce(SqrLanes<L>(XorLanes<L>(u, v)));
    x1 = Reduction::Reduce(XorLanes<(m + 63) / 64>(MulElementLanes<m>(x, z1), MulElementLanes<m>(u, v)));
    z2 = Reduction::Reduce(MulElementLanes<m>(xs, zs));
    x2 = Reduction::Reduce(SqrLanes<L>(XorLanes<L>(xs, Reduction::Reduce(MulElementLanes<m>(sqrt_b, zs)))));
  }
  const __m128i mask = _mm_set1_epi32(-static_cast<int>(swapped));
  MaskedSwap<L>(mask, x1, x2);
  MaskedSwap<L>(mask, z1, z2);
  StoreElement<L>(x1_words, x1);
  StoreElement<L>(z1_words, z1);
  StoreElement<L>(x2_words, x2);
  StoreElement<L>(z2_words, z2);
}

// 1 / a = a^(2^m - 2) (0 for a = 0) along the chain of m - 1 (a constant):
// beta_k = a^(2^k - 1), beta_2k = beta_k^(2^k) beta_k, beta_(k+1) = beta_k^2 a;
// the squares run in registers.
template <unsigned m, class Reduction>
LUMVARIN_CLMUL_INLINE Lanes<(m + 127) / 128> InverseLanes(const Lanes<(m + 127) / 128>& a) {
  constexpr size_t L = (m + 127) / 128;
  constexpr unsigned e = m - 1;
  constexpr int top = 31 - __builtin_clz(e);
  Lanes<L> beta = a;
  unsigned k = 1;
  for (int i = top - 1; i >= 0; --i) {
    Lanes<L> t = beta;
    for (unsigned j = 0; j < k; ++j) t = Reduction::Reduce(SqrLanes<L>(t));
    beta = Reduction::Reduce(MulElementLanes<m>(t, beta));
    k *= 2;
    if ((e >> i) & 1u) {
      beta = Reduction::Reduce(MulElementLanes<m>(Reduction::Reduce(SqrLanes<L>(beta)), a));
      k += 1;
    }
  }
  return Reduction::Reduce(SqrLanes<L>(beta));
}

}  // namespace gf2m
}  // namespace lumvarin
