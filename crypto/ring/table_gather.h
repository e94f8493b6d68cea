// Reading one entry of a power table without revealing which: every entry is
// read in full and combined under a mask that is all ones for the wanted
// index only, so the addresses read and the branches taken are the same for
// every index. AVX2 reads four limbs per instruction where the processor
// has it (the caller asks HasAvx2() once, when it is built); the baseline
// form uses SSE2, which every x86-64 processor has.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/ring/limbs.h"

namespace lumvarin {
namespace ring_detail {

// Limbs of an entry gathered per pass over the table: the most of 32, 24,
// 16, 12, 8 and 4 that divides L, so that one pass keeps its accumulators
// (kChunk/4 ymm or kChunk/2 xmm registers) in registers and reads the table
// in entry order. The short chunks serve the primes of the smaller moduli
// (4, 12 and 60 limbs at 256, 768 and 3840 bits).
template <size_t L>
inline constexpr size_t kGatherChunk =
    L % 32 == 0 ? 32 : (L % 24 == 0 ? 24 : (L % 16 == 0 ? 16 : (L % 12 == 0 ? 12 : (L % 8 == 0 ? 8 : 4))));

// Limbs [k, k + 4 sizeof...(Q)) of entry j, one accumulator per Q. The
// accumulators are named by a pack rather than looped over: a loop over an
// accumulator array leaves it on the stack, and every entry then pays a
// store and a reload per vector.
template <size_t L, size_t E, size_t... Q>
__attribute__((target("avx2"))) inline void GatherPassAvx2(Limb* dst, const Limb* table, __m256i want,
                                                           std::index_sequence<Q...>) noexcept {
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i acc[sizeof...(Q)] = {((void)Q, _mm256_setzero_si256())...};
  __m256i index = _mm256_setzero_si256();
  const Limb* e = table;
  for (size_t i = 0; i < E; ++i, e += L) {
    const __m256i mask = _mm256_cmpeq_epi64(index, want);
    ((acc[Q] = _mm256_or_si256(acc[Q],
                               _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4 * Q))))),
     ...);
    index = _mm256_add_epi64(index, one);
  }
  (_mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * Q), acc[Q]), ...);
}

// dst[0 .. L) = entry j of the E entries of L limbs at table (entry i at
// limb i L). L a multiple of 4.
template <size_t L, size_t E>
__attribute__((target("avx2"))) void GatherEntryAvx2(Limb* dst, const Limb* table, unsigned j) noexcept {
  static_assert(L % 4 == 0);
  constexpr size_t kChunk = kGatherChunk<L>;
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(j));
  for (size_t k = 0; k < L; k += kChunk) {
    GatherPassAvx2<L, E>(dst + k, table + k, want, std::make_index_sequence<kChunk / 4>{});
  }
}

template <size_t L, size_t E, size_t... Q>
inline void GatherPassSse2(Limb* dst, const Limb* table, unsigned j, std::index_sequence<Q...>) noexcept {
  __m128i acc[sizeof...(Q)] = {((void)Q, _mm_setzero_si128())...};
  const Limb* e = table;
  for (size_t i = 0; i < E; ++i, e += L) {
    // All ones when i == j: (i ^ j) - 1 wraps only for 0.
    const Limb m = Limb{0} - ((static_cast<Limb>(i ^ j) - 1) >> 63);
    const __m128i mask = _mm_set1_epi64x(static_cast<long long>(m));
    ((acc[Q] = _mm_or_si128(acc[Q], _mm_and_si128(mask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 2 * Q))))),
     ...);
  }
  (_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * Q), acc[Q]), ...);
}

template <size_t L, size_t E>
inline void GatherEntrySse2(Limb* dst, const Limb* table, unsigned j) noexcept {
  static_assert(L % 4 == 0);
  // Sixteen xmm registers: at most 16 limbs (8 accumulators) per pass.
  constexpr size_t kChunk = L % 16 == 0 ? 16 : (L % 12 == 0 ? 12 : (L % 8 == 0 ? 8 : 4));
  for (size_t k = 0; k < L; k += kChunk) {
    GatherPassSse2<L, E>(dst + k, table + k, j, std::make_index_sequence<kChunk / 2>{});
  }
}

}  // namespace ring_detail
}  // namespace lumvarin
