// The Montgomery ladder of the binary curves with two field operations per
// instruction: 256-bit carry-less multiplies (VPCLMULQDQ) and AVX2 shifts,
// shuffles and XORs on values that hold the same 128-bit lane of two
// independent elements (low half: the first, high half: the second). Every
// operation of gf2m_lanes.inc works on each 128-bit lane by itself, so the
// pair comes out as the two 128-bit results would, word for word.
//
// Compiled for those instructions only: callers reach it after
// F2mWideCarrylessAvailable() said yes; the 128-bit ladder of gf2m_clmul.h
// is the path everywhere else.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/field/gf2m_clmul.h"

#define LUMVARIN_VPCLMUL_TARGET __attribute__((target("avx2,vpclmulqdq,avx,pclmul,ssse3")))
#define LUMVARIN_VPCLMUL_INLINE \
  inline __attribute__((always_inline, target("avx2,vpclmulqdq,avx,pclmul,ssse3")))
// The same code in the EVEX encoding of AVX-512VL (still 128- and 256-bit
// values): 32 vector registers instead of 16, so that the products' terms
// stay in registers, and three-input logic for the chains of XORs. For the
// entry points of the kernels, where F2mCarrylessKernelForm() is kEvex.
#define LUMVARIN_EVEX_TARGET \
  __attribute__((target("avx512f,avx512vl,avx2,vpclmulqdq,avx,pclmul,ssse3")))

namespace lumvarin {
namespace gf2m {
namespace wide {

using V = __m256i;

// The per-lane operations of gf2m_lanes.inc on both 128-bit lanes at once.
LUMVARIN_VPCLMUL_INLINE V Xor(V u, V v) { return _mm256_xor_si256(u, v); }
LUMVARIN_VPCLMUL_INLINE V And(V u, V v) { return _mm256_and_si256(u, v); }
LUMVARIN_VPCLMUL_INLINE V Or(V u, V v) { return _mm256_or_si256(u, v); }
LUMVARIN_VPCLMUL_INLINE V Zero() { return _mm256_setzero_si256(); }
template <int imm>
LUMVARIN_VPCLMUL_INLINE V Clmul(V x, V y) { return _mm256_clmulepi64_epi128(x, y, imm); }
LUMVARIN_VPCLMUL_INLINE V BytesRight8(V v) { return _mm256_srli_si256(v, 8); }
LUMVARIN_VPCLMUL_INLINE V BytesLeft8(V v) { return _mm256_slli_si256(v, 8); }
LUMVARIN_VPCLMUL_INLINE V Alignr8(V hi, V lo) { return _mm256_alignr_epi8(hi, lo, 8); }
LUMVARIN_VPCLMUL_INLINE V UnpackLo64(V u, V v) { return _mm256_unpacklo_epi64(u, v); }
LUMVARIN_VPCLMUL_INLINE V UnpackHi64(V u, V v) { return _mm256_unpackhi_epi64(u, v); }
template <unsigned r>
LUMVARIN_VPCLMUL_INLINE V Srli64(V v) { return _mm256_srli_epi64(v, r); }
template <unsigned r>
LUMVARIN_VPCLMUL_INLINE V Slli64(V v) { return _mm256_slli_epi64(v, r); }
LUMVARIN_VPCLMUL_INLINE V Set64(long long hi, long long lo) { return _mm256_set_epi64x(hi, lo, hi, lo); }
LUMVARIN_VPCLMUL_INLINE V Set1x64(long long x) { return _mm256_set1_epi64x(x); }
LUMVARIN_VPCLMUL_INLINE V Sub64(V u, V v) { return _mm256_sub_epi64(u, v); }
LUMVARIN_VPCLMUL_INLINE V Shuffle8(V table, V index) { return _mm256_shuffle_epi8(table, index); }
LUMVARIN_VPCLMUL_INLINE V UnpackLo8(V u, V v) { return _mm256_unpacklo_epi8(u, v); }
LUMVARIN_VPCLMUL_INLINE V UnpackHi8(V u, V v) { return _mm256_unpackhi_epi8(u, v); }
LUMVARIN_VPCLMUL_INLINE V Set1x8(char x) { return _mm256_set1_epi8(x); }
LUMVARIN_VPCLMUL_INLINE V NibbleSquares() { return _mm256_broadcastsi128_si256(gf2m::NibbleSquares()); }
LUMVARIN_VPCLMUL_INLINE V LowLimb(V v) { return _mm256_blend_epi32(_mm256_setzero_si256(), v, 0x33); }

#define LUMVARIN_LANE_INLINE LUMVARIN_VPCLMUL_INLINE
#include "crypto/field/gf2m_lanes.inc"
#undef LUMVARIN_LANE_INLINE

// (a | b): lane j of a in the low half, lane j of b in the high half.
template <size_t K>
LUMVARIN_VPCLMUL_INLINE Lanes<K> Pair(const gf2m::Lanes<K>& a, const gf2m::Lanes<K>& b) {
  Lanes<K> r;
#pragma GCC unroll 10
  for (size_t j = 0; j < K; ++j) r[j] = _mm256_set_m128i(b[j], a[j]);
  return r;
}

template <size_t K>
LUMVARIN_VPCLMUL_INLINE gf2m::Lanes<K> LowOf(const Lanes<K>& p) {
  gf2m::Lanes<K> r;
#pragma GCC unroll 10
  for (size_t j = 0; j < K; ++j) r[j] = _mm256_castsi256_si128(p[j]);
  return r;
}

template <size_t K>
LUMVARIN_VPCLMUL_INLINE gf2m::Lanes<K> HighOf(const Lanes<K>& p) {
  gf2m::Lanes<K> r;
#pragma GCC unroll 10
  for (size_t j = 0; j < K; ++j) r[j] = _mm256_extracti128_si256(p[j], 1);
  return r;
}

// The ladder of gf2m::LadderLanes (same steps, same masked exchanges, same
// words out) with its independent operations paired:
//   (u | v)       = (X1 Z2 | X2 Z1),    (Xs | Zs) = (X2^2 | Z2^2)
//   Z1 = (u + v)^2,                     (uv | t)  = (u v | sqrt(b) Zs)
//   (p | Z2) = (x Z1 | Xs Zs),          X1 = p + uv, X2 = (Xs + t)^2.
// Every reduction leaves the unique remainder below x^m, so reducing p and
// uv apart and adding them gives the words of the 128-bit ladder's single
// reduction of their sum.
//
// From four lanes on (m > 384) the two squares of new coordinates are paired
// as well, (Z1 | X2) = ((u + v)^2 | (Xs + t)^2), which makes Z1 wait for t:
// there a step is bound by its instructions and the pair pays (one run of
// both orders side by side, pinned: 60 against 64 us at m = 431, 99 against
// 107 us at m = 571, equal at 409), while up to three lanes the step is
// bound by its chain of dependent products and the wait costs more than the
// square saves (20.7 against 19.8 us at 257, 17 against 14 us at 233).
template <unsigned m, class Reduction, class WideReduction>
LUMVARIN_VPCLMUL_INLINE void LadderPairs(const uint32_t* x_words, const uint32_t* sqrt_b_words, const uint32_t* k,
                                         int top, uint32_t* x1_words, uint32_t* z1_words, uint32_t* x2_words,
                                         uint32_t* z2_words) {
  constexpr size_t L = (m + 127) / 128;
  using Narrow = gf2m::Lanes<L>;
  const Narrow x = Reduction::Canonical(gf2m::LoadLanes<L>(x_words));
  const Narrow sqrt_b = Reduction::Canonical(gf2m::LoadLanes<L>(sqrt_b_words));
  Narrow x1 = Reduction::Canonical(gf2m::LoadLanes<L>(x1_words));
  Narrow z1 = Reduction::Canonical(gf2m::LoadLanes<L>(z1_words));
  Narrow x2 = Reduction::Canonical(gf2m::LoadLanes<L>(x2_words));
  Narrow z2 = Reduction::Canonical(gf2m::LoadLanes<L>(z2_words));
  uint32_t swapped = 0;
  for (int i = top - 1; i >= 0; --i) {
    const uint32_t want = ((k[i >> 5] >> (i & 31)) & 1u) ^ 1u;
    const __m128i mask = _mm_set1_epi32(-static_cast<int>(want ^ swapped));
    swapped = want;
    gf2m::MaskedSwap<L>(mask, x1, x2);
    gf2m::MaskedSwap<L>(mask, z1, z2);
    const Lanes<L> uv = WideReduction::Reduce(MulElementLanes<m>(Pair<L>(x1, x2), Pair<L>(z2, z1)));
    const Lanes<L> sq = WideReduction::Reduce(SqrLanes<L>(Pair<L>(x2, z2)));
    const Narrow u = LowOf<L>(uv), v = HighOf<L>(uv);
    const Narrow xs = LowOf<L>(sq), zs = HighOf<L>(sq);
    if constexpr (L >= 4) {
      const Lanes<L> prod_t = WideReduction::Reduce(MulElementLanes<m>(Pair<L>(u, sqrt_b), Pair<L>(v, zs)));
      const Lanes<L> z1_x2 = WideReduction::Reduce(
          SqrLanes<L>(Pair<L>(gf2m::XorLanes<L>(u, v), gf2m::XorLanes<L>(xs, HighOf<L>(prod_t)))));
      z1 = LowOf<L>(z1_x2);
      x2 = HighOf<L>(z1_x2);
      const Lanes<L> p_z2 = WideReduction::Reduce(MulElementLanes<m>(Pair<L>(x, xs), Pair<L>(z1, zs)));
      x1 = gf2m::XorLanes<L>(LowOf<L>(p_z2), LowOf<L>(prod_t));
      z2 = HighOf<L>(p_z2);
    } else {
      z1 = Reduction::Reduce(gf2m::SqrLanes<L>(gf2m::XorLanes<L>(u, v)));
      const Lanes<L> prod_t = WideReduction::Reduce(MulElementLanes<m>(Pair<L>(u, sqrt_b), Pair<L>(v, zs)));
      const Lanes<L> p_z2 = WideReduction::Reduce(MulElementLanes<m>(Pair<L>(x, xs), Pair<L>(z1, zs)));
      x2 = Reduction::Reduce(gf2m::SqrLanes<L>(gf2m::XorLanes<L>(xs, HighOf<L>(prod_t))));
      x1 = gf2m::XorLanes<L>(LowOf<L>(p_z2), LowOf<L>(prod_t));
      z2 = HighOf<L>(p_z2);
    }
  }
  const __m128i mask = _mm_set1_epi32(-static_cast<int>(swapped));
  gf2m::MaskedSwap<L>(mask, x1, x2);
  gf2m::MaskedSwap<L>(mask, z1, z2);
  gf2m::StoreElement<L>(x1_words, x1);
  gf2m::StoreElement<L>(z1_words, z1);
  gf2m::StoreElement<L>(x2_words, x2);
  gf2m::StoreElement<L>(z2_words, z2);
}

// (a b | c d) reduced, as two narrow values.
template <unsigned m, class WideReduction, size_t L>
LUMVARIN_VPCLMUL_INLINE void MulPair(const gf2m::Lanes<L>& a, const gf2m::Lanes<L>& b, const gf2m::Lanes<L>& c,
                                     const gf2m::Lanes<L>& d, gf2m::Lanes<L>& ab, gf2m::Lanes<L>& cd) {
  const Lanes<L> p = WideReduction::Reduce(MulElementLanes<m>(Pair<L>(a, c), Pair<L>(b, d)));
  ab = LowOf<L>(p);
  cd = HighOf<L>(p);
}

// The López–Dahab sum of gf2m::AddMixedLanes (same formula, same words out,
// the same operations for every input) with its independent products and
// squares paired:
//   (t | s)   = (x2 Z1 | y2 Z1^2),          U = X1 + t, W = Y1 + s,
//   C = Z1 U, (U^2 | W^2), Z3 = C^2,
//   (e | f)   = (C (U^2 + W) | W C),        X3 = e + W^2 + a Z3,
//   (g | h)   = (x2 Z3 | (x2 + y2) Z3^2),   Y3 = (f + Z3)(X3 + g) + h,
// so that eight products take five runs of the product code and the
// comb's sums about a third less time. Returns all ones when U = 0.
template <unsigned m, class Reduction, class WideReduction>
LUMVARIN_VPCLMUL_INLINE uint32_t AddMixedPairs(const uint32_t* x1w, const uint32_t* y1w, const uint32_t* z1w,
                                               const uint32_t* x2w, const uint32_t* y2w, uint32_t a_mask,
                                               uint32_t* x3w, uint32_t* y3w, uint32_t* z3w) {
  constexpr size_t L = (m + 127) / 128;
  using Narrow = gf2m::Lanes<L>;
  using R = Reduction;
  const Narrow x1 = R::Canonical(gf2m::LoadLanes<L>(x1w)), y1 = R::Canonical(gf2m::LoadLanes<L>(y1w));
  const Narrow z1 = R::Canonical(gf2m::LoadLanes<L>(z1w));
  const Narrow x2 = R::Canonical(gf2m::LoadLanes<L>(x2w)), y2 = R::Canonical(gf2m::LoadLanes<L>(y2w));
  Narrow t, s;
  MulPair<m, WideReduction, L>(x2, z1, y2, gf2m::SqrReduced<m, R>(z1), t, s);
  const Narrow u = gf2m::XorLanes<L>(x1, t), w = gf2m::XorLanes<L>(y1, s);
  const Narrow c = gf2m::MulReduced<m, R>(z1, u);
  const Lanes<L> squares = WideReduction::Reduce(SqrLanes<L>(Pair<L>(u, w)));
  const Narrow uu = LowOf<L>(squares), ww = HighOf<L>(squares);
  const Narrow z3 = gf2m::SqrReduced<m, R>(c);
  Narrow e, f;
  MulPair<m, WideReduction, L>(c, gf2m::XorLanes<L>(uu, w), w, c, e, f);
  Narrow x3 = gf2m::XorLanes<L>(e, ww);
  const __m128i a = _mm_set1_epi32(static_cast<int>(a_mask));
#pragma GCC unroll 5
  for (size_t j = 0; j < L; ++j) x3[j] = gf2m::Xor(x3[j], gf2m::And(a, z3[j]));
  Narrow g, h;
  MulPair<m, WideReduction, L>(x2, z3, gf2m::XorLanes<L>(x2, y2), gf2m::SqrReduced<m, R>(z3), g, h);
  const Narrow y3 =
      gf2m::XorLanes<L>(gf2m::MulReduced<m, R>(gf2m::XorLanes<L>(f, z3), gf2m::XorLanes<L>(x3, g)), h);
  gf2m::StoreElement<L>(x3w, x3);
  gf2m::StoreElement<L>(y3w, y3);
  gf2m::StoreElement<L>(z3w, z3);
  return gf2m::ZeroLanesMask<L>(u);
}

}  // namespace wide
}  // namespace gf2m
}  // namespace lumvarin
