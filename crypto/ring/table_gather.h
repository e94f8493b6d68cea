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

#include "crypto/ring/limbs.h"

namespace lumvarin {
namespace ring_detail {

// dst[0 .. L) = entry j of the E entries of L limbs at table (entry i at
// limb i L). L a multiple of 8.
template <size_t L, size_t E>
__attribute__((target("avx2"))) void GatherEntryAvx2(Limb* dst, const Limb* table, unsigned j) noexcept {
  static_assert(L % 8 == 0);
  constexpr size_t kChunk = L % 16 == 0 ? 16 : 8;  // limbs held in registers per pass
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(j));
  const __m256i one = _mm256_set1_epi64x(1);
  for (size_t k = 0; k < L; k += kChunk) {
    __m256i acc[kChunk / 4];
    for (auto& a : acc) a = _mm256_setzero_si256();
    __m256i index = _mm256_setzero_si256();
    const Limb* e = table + k;
    for (size_t i = 0; i < E; ++i, e += L) {
      const __m256i mask = _mm256_cmpeq_epi64(index, want);
      for (size_t q = 0; q < kChunk / 4; ++q) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 4 * q));
        acc[q] = _mm256_or_si256(acc[q], _mm256_and_si256(v, mask));
      }
      index = _mm256_add_epi64(index, one);
    }
    for (size_t q = 0; q < kChunk / 4; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k + 4 * q), acc[q]);
  }
}

template <size_t L, size_t E>
inline void GatherEntrySse2(Limb* dst, const Limb* table, unsigned j) noexcept {
  static_assert(L % 8 == 0);
  constexpr size_t kChunk = 8;
  for (size_t k = 0; k < L; k += kChunk) {
    __m128i acc[kChunk / 2];
    for (auto& a : acc) a = _mm_setzero_si128();
    const Limb* e = table + k;
    for (size_t i = 0; i < E; ++i, e += L) {
      // All ones when i == j: (i ^ j) - 1 wraps only for 0.
      const Limb m = Limb{0} - ((static_cast<Limb>(i ^ j) - 1) >> 63);
      const __m128i mask = _mm_set1_epi64x(static_cast<long long>(m));
      for (size_t q = 0; q < kChunk / 2; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 2 * q));
        acc[q] = _mm_or_si128(acc[q], _mm_and_si128(v, mask));
      }
    }
    for (size_t q = 0; q < kChunk / 2; ++q) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 2 * q), acc[q]);
  }
}

}  // namespace ring_detail
}  // namespace lumvarin
