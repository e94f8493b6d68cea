// Carry-less products and squares of binary polynomials with the processor's
// carry-less multiply (PCLMULQDQ) and byte shuffle (PSHUFB). Everything here
// is compiled for those instructions (in the VEX encoding) only: callers
// reach it after F2mCarrylessAvailable() said yes.
//
// Products are fixed Karatsuba-like schemes per limb count, straight-line
// code without branches or tables. A building block on r limbs yields the
// 128-bit coefficients C_0 .. C_(2r-2) of the product sum C_k * x^(64k); the
// coefficients are folded into whole 128-bit lanes once, at the end, and the
// lanes go to the reduction without passing through memory. The lane
// arithmetic itself is in gf2m_lanes.inc (shared with the 256-bit kernels of
// gf2m_vpclmul.h); this file adds the memory-facing forms, the ladder and the
// inversion on 128-bit lanes.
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

using V = __m128i;

// The per-lane operations of gf2m_lanes.inc on one 128-bit lane.
LUMVARIN_CLMUL_INLINE V Xor(V u, V v) { return _mm_xor_si128(u, v); }
LUMVARIN_CLMUL_INLINE V And(V u, V v) { return _mm_and_si128(u, v); }
LUMVARIN_CLMUL_INLINE V Or(V u, V v) { return _mm_or_si128(u, v); }
LUMVARIN_CLMUL_INLINE V Zero() { return _mm_setzero_si128(); }
template <int imm>
LUMVARIN_CLMUL_INLINE V Clmul(V x, V y) { return _mm_clmulepi64_si128(x, y, imm); }
LUMVARIN_CLMUL_INLINE V BytesRight8(V v) { return _mm_srli_si128(v, 8); }
LUMVARIN_CLMUL_INLINE V BytesLeft8(V v) { return _mm_slli_si128(v, 8); }
// (lo_1, hi_0): the high limb of lo, then the low limb of hi.
LUMVARIN_CLMUL_INLINE V Alignr8(V hi, V lo) { return _mm_alignr_epi8(hi, lo, 8); }
LUMVARIN_CLMUL_INLINE V UnpackLo64(V u, V v) { return _mm_unpacklo_epi64(u, v); }
LUMVARIN_CLMUL_INLINE V UnpackHi64(V u, V v) { return _mm_unpackhi_epi64(u, v); }
template <unsigned r>
LUMVARIN_CLMUL_INLINE V Srli64(V v) { return _mm_srli_epi64(v, r); }
template <unsigned r>
LUMVARIN_CLMUL_INLINE V Slli64(V v) { return _mm_slli_epi64(v, r); }
LUMVARIN_CLMUL_INLINE V Set64(long long hi, long long lo) { return _mm_set_epi64x(hi, lo); }
LUMVARIN_CLMUL_INLINE V Set1x64(long long x) { return _mm_set1_epi64x(x); }
LUMVARIN_CLMUL_INLINE V Sub64(V u, V v) { return _mm_sub_epi64(u, v); }
LUMVARIN_CLMUL_INLINE V Shuffle8(V table, V index) { return _mm_shuffle_epi8(table, index); }
LUMVARIN_CLMUL_INLINE V UnpackLo8(V u, V v) { return _mm_unpacklo_epi8(u, v); }
LUMVARIN_CLMUL_INLINE V UnpackHi8(V u, V v) { return _mm_unpackhi_epi8(u, v); }
LUMVARIN_CLMUL_INLINE V Set1x8(char x) { return _mm_set1_epi8(x); }
// The square of each nibble, spread to a byte.
LUMVARIN_CLMUL_INLINE V NibbleSquares() {
  return _mm_setr_epi8(0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15, 0x40, 0x41, 0x44, 0x45, 0x50, 0x51,
                       0x54, 0x55);
}
// The low limb, the high one cleared.
LUMVARIN_CLMUL_INLINE V LowLimb(V v) { return _mm_move_epi64(v); }
LUMVARIN_CLMUL_INLINE void StoreLane(uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

#define LUMVARIN_LANE_INLINE LUMVARIN_CLMUL_INLINE
#include "crypto/field/gf2m_lanes.inc"
#undef LUMVARIN_LANE_INLINE

LUMVARIN_CLMUL_INLINE __m128i LoadLane(const uint32_t* words, size_t lane) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * lane));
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

// Words 0 .. 4n-1 of t = a * b (MulLanes stored with aligned stores); t is
// 16-byte aligned, may not overlap a or b, and nothing above word 4n-1 is
// written.
template <size_t n>
LUMVARIN_CLMUL_INLINE void MulPolyClmul(uint32_t* t, const uint32_t* a, const uint32_t* b) {
  const Lanes<n> p = MulLanes<n>(a, b);
#pragma GCC unroll 10
  for (size_t j = 0; j < n; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(t + 4 * j), p[j]);
}

template <size_t L>
LUMVARIN_CLMUL_INLINE Lanes<2 * L> SqrLanes(const uint32_t* a) {
  Lanes<L> x;
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) x[j] = LoadLane(a, j);
  return SqrLanes<L>(x);
}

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

template <unsigned m, class Reduction>
LUMVARIN_CLMUL_INLINE Lanes<(m + 127) / 128> MulReduced(const Lanes<(m + 127) / 128>& u,
                                                    const Lanes<(m + 127) / 128>& v) {
  return Reduction::Reduce(MulElementLanes<m>(u, v));
}

template <unsigned m, class Reduction>
LUMVARIN_CLMUL_INLINE Lanes<(m + 127) / 128> SqrReduced(const Lanes<(m + 127) / 128>& u) {
  return Reduction::Reduce(SqrLanes<(m + 127) / 128>(u));
}

// All ones when every lane of u is zero, else zero, without a branch.
template <size_t L>
LUMVARIN_CLMUL_INLINE uint32_t ZeroLanesMask(const Lanes<L>& u) {
  V any = u[0];
#pragma GCC unroll 5
  for (size_t j = 1; j < L; ++j) any = Or(any, u[j]);
  return 0u - static_cast<uint32_t>(_mm_testz_si128(any, any));
}

// The López–Dahab sum (X3, Y3, Z3) = (X1, Y1, Z1) + (x2, y2, 1) on
// y^2 + xy = x^3 + a x^2 + b with a_mask all ones for a = 1:
//   U = X1 + x2 Z1, W = Y1 + y2 Z1^2, C = Z1 U, Z3 = C^2,
//   X3 = C (U^2 + W) + W^2 + a Z3,
//   Y3 = (W C + Z3)(X3 + x2 Z3) + (x2 + y2) Z3^2,
// in registers, the same operations for every input. Returns all ones when
// U = 0 (equal abscissas: the sum is a doubling or infinity, and what is
// stored is of no use), else zero. The outputs may be the inputs.
template <unsigned m, class Reduction>
LUMVARIN_CLMUL_INLINE uint32_t AddMixedLanes(const uint32_t* x1w, const uint32_t* y1w, const uint32_t* z1w,
                                             const uint32_t* x2w, const uint32_t* y2w, uint32_t a_mask,
                                             uint32_t* x3w, uint32_t* y3w, uint32_t* z3w) {
  constexpr size_t L = (m + 127) / 128;
  using R = Reduction;
  const Lanes<L> x1 = R::Canonical(LoadLanes<L>(x1w)), y1 = R::Canonical(LoadLanes<L>(y1w));
  const Lanes<L> z1 = R::Canonical(LoadLanes<L>(z1w));
  const Lanes<L> x2 = R::Canonical(LoadLanes<L>(x2w)), y2 = R::Canonical(LoadLanes<L>(y2w));
  const Lanes<L> u = XorLanes<L>(x1, MulReduced<m, R>(x2, z1));
  const Lanes<L> w = XorLanes<L>(y1, MulReduced<m, R>(y2, SqrReduced<m, R>(z1)));
  const Lanes<L> c = MulReduced<m, R>(z1, u);
  const Lanes<L> z3 = SqrReduced<m, R>(c);
  Lanes<L> x3 = XorLanes<L>(MulReduced<m, R>(c, XorLanes<L>(SqrReduced<m, R>(u), w)), SqrReduced<m, R>(w));
  const V a = _mm_set1_epi32(static_cast<int>(a_mask));
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) x3[j] = Xor(x3[j], And(a, z3[j]));
  const Lanes<L> g = XorLanes<L>(x3, MulReduced<m, R>(x2, z3));
  const Lanes<L> y3 = XorLanes<L>(MulReduced<m, R>(XorLanes<L>(MulReduced<m, R>(w, c), z3), g),
                                  MulReduced<m, R>(XorLanes<L>(x2, y2), SqrReduced<m, R>(z3)));
  StoreElement<L>(x3w, x3);
  StoreElement<L>(y3w, y3);
  StoreElement<L>(z3w, z3);
  return ZeroLanesMask<L>(u);
}

// The López–Dahab doubling (X3, Y3, Z3) = 2 (X1, Y1, Z1):
//   Z3 = X1^2 Z1^2, X3 = X1^4 + b Z1^4,
//   Y3 = (Y1^2 + b Z1^4 + a Z3) X3 + b Z1^4 Z3,
// the same operations for every input; Z1 = 0 gives Z3 = 0 (the reset
// point (1, 1, 0) stays itself). The outputs may be the inputs.
template <unsigned m, class Reduction>
LUMVARIN_CLMUL_INLINE void DoubleLanes(const uint32_t* x1w, const uint32_t* y1w, const uint32_t* z1w,
                                       const uint32_t* bw, uint32_t a_mask, uint32_t* x3w, uint32_t* y3w,
                                       uint32_t* z3w) {
  constexpr size_t L = (m + 127) / 128;
  using R = Reduction;
  const Lanes<L> x1 = R::Canonical(LoadLanes<L>(x1w)), y1 = R::Canonical(LoadLanes<L>(y1w));
  const Lanes<L> z1 = R::Canonical(LoadLanes<L>(z1w)), b = R::Canonical(LoadLanes<L>(bw));
  const Lanes<L> zz = SqrReduced<m, R>(z1);
  const Lanes<L> bz4 = MulReduced<m, R>(SqrReduced<m, R>(zz), b);
  const Lanes<L> xx = SqrReduced<m, R>(x1);
  const Lanes<L> z3 = MulReduced<m, R>(zz, xx);
  const Lanes<L> x3 = XorLanes<L>(SqrReduced<m, R>(xx), bz4);
  Lanes<L> t = XorLanes<L>(SqrReduced<m, R>(y1), bz4);
  const V a = _mm_set1_epi32(static_cast<int>(a_mask));
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) t[j] = Xor(t[j], And(a, z3[j]));
  const Lanes<L> y3 = XorLanes<L>(MulReduced<m, R>(t, x3), MulReduced<m, R>(bz4, z3));
  StoreElement<L>(x3w, x3);
  StoreElement<L>(y3w, y3);
  StoreElement<L>(z3w, z3);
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
