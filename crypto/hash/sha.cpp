#include <immintrin.h>

#include <utility>

#include "crypto/core/cpu_features.h"
#include "crypto/hash/sha_compress.h"
#include "crypto/hash/sha_constants.h"

namespace lumvarin::sha_detail {

void Sha1Portable(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  Sha1CompressBlocks(state, data, count, kSha1K.data());
}

void Sha256Portable(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  Sha2CompressBlocks<uint32_t>(state, data, count, kSha256K.data());
}

void Sha512Portable(uint64_t* state, const uint8_t* data, size_t count) noexcept {
  Sha2CompressBlocks<uint64_t>(state, data, count, kSha512K.data());
}

#define LUMVARIN_AVX2_TARGET __attribute__((target("avx2,bmi2")))

LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m128i Rotl32x4(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// SHA-1 schedule, four words at a time: W[t+3] needs W[t] of the same
// group, so it is computed with zero in its place and fixed up after the
// rotation (rotl1(p ^ W[t]) = rotl1(p) ^ rotl1(W[t])). Group G runs rounds
// 4G..4G+3 from wk while the words of group G + 4 are derived.
template <int G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha1Avx2Group(uint32_t* v, __m128i (&x)[4],
                                                            uint32_t* wk) {
  __m128i next{};
  if constexpr (G < 16) {
    const __m128i p =
        _mm_xor_si128(_mm_xor_si128(x[G & 3], _mm_alignr_epi8(x[(G + 1) & 3], x[G & 3], 8)),
                      _mm_xor_si128(x[(G + 2) & 3], _mm_srli_si128(x[(G + 3) & 3], 4)));
    next = Rotl32x4(p, 1);
    next = _mm_xor_si128(next, Rotl32x4(_mm_slli_si128(next, 12), 1));
  }
  Sha1Round<4 * G>(v, wk[(4 * G) & 15]);
  Sha1Round<4 * G + 1>(v, wk[(4 * G + 1) & 15]);
  Sha1Round<4 * G + 2>(v, wk[(4 * G + 2) & 15]);
  Sha1Round<4 * G + 3>(v, wk[(4 * G + 3) & 15]);
  if constexpr (G < 16) {
    x[G & 3] = next;
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * (G & 3)),
                    _mm_add_epi32(next, _mm_set1_epi32(static_cast<int>(kSha1K[(G + 4) / 5]))));
  }
}

template <int... G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha1Avx2Groups(std::integer_sequence<int, G...>,
                                                             uint32_t* v, __m128i (&x)[4],
                                                             uint32_t* wk) {
  (Sha1Avx2Group<G>(v, x, wk), ...);
}

LUMVARIN_AVX2_TARGET void Sha1Avx2(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  const __m128i byteSwap = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
  const __m128i k0 = _mm_set1_epi32(static_cast<int>(kSha1K[0]));
  for (; count != 0; --count, data += 64) {
    alignas(16) uint32_t wk[16];
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byteSwap);
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * i), _mm_add_epi32(x[i], k0));
    }
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    Sha1Avx2Groups(std::make_integer_sequence<int, 20>{}, v, x, wk);
    for (int i = 0; i < 5; ++i) state[i] += v[i];
  }
}

// SHA-256 schedule, four words at a time: from x0..x3 = W[t-16..t-1] the
// words W[t..t+3]. The sigma1 term needs W[t] and W[t+1] for the upper two
// lanes, so it is added in two halves.
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m128i Sha256Sigma0(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)),
                                     _mm_xor_si128(_mm_srli_epi32(x, 18), _mm_slli_epi32(x, 14))),
                       _mm_srli_epi32(x, 3));
}

LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m128i Sha256Sigma1(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(x, 17), _mm_slli_epi32(x, 15)),
                                     _mm_xor_si128(_mm_srli_epi32(x, 19), _mm_slli_epi32(x, 13))),
                       _mm_srli_epi32(x, 10));
}

LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m128i Sha256Schedule(__m128i x0, __m128i x1, __m128i x2,
                                                                __m128i x3) {
  __m128i p = _mm_add_epi32(_mm_add_epi32(x0, Sha256Sigma0(_mm_alignr_epi8(x1, x0, 4))),
                            _mm_alignr_epi8(x3, x2, 4));
  p = _mm_add_epi32(p, Sha256Sigma1(_mm_srli_si128(x3, 8)));
  return _mm_add_epi32(p, Sha256Sigma1(_mm_slli_si128(p, 8)));
}

// Group G: rounds 4G..4G+3 read K + W from wk while the vector unit derives
// the schedule words of group G + 4 into the slots this group frees.
template <int G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha256Avx2Group(uint32_t* v, uint32_t& bc,
                                                              __m128i (&x)[4], uint32_t* wk) {
  __m128i next{};
  if constexpr (G < 12)
    next = Sha256Schedule(x[G & 3], x[(G + 1) & 3], x[(G + 2) & 3], x[(G + 3) & 3]);
  Sha2Round<uint32_t, 4 * G>(v, bc, wk[(4 * G) & 15]);
  Sha2Round<uint32_t, 4 * G + 1>(v, bc, wk[(4 * G + 1) & 15]);
  Sha2Round<uint32_t, 4 * G + 2>(v, bc, wk[(4 * G + 2) & 15]);
  Sha2Round<uint32_t, 4 * G + 3>(v, bc, wk[(4 * G + 3) & 15]);
  if constexpr (G < 12) {
    x[G & 3] = next;
    _mm_store_si128(
        reinterpret_cast<__m128i*>(wk + 4 * (G & 3)),
        _mm_add_epi32(
            next, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K.data() + 4 * G + 16))));
  }
}

template <int... G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha256Avx2Groups(std::integer_sequence<int, G...>,
                                                               uint32_t* v, __m128i (&x)[4],
                                                               uint32_t* wk) {
  uint32_t bc = v[1] ^ v[2];
  (Sha256Avx2Group<G>(v, bc, x, wk), ...);
}

LUMVARIN_AVX2_TARGET void Sha256Avx2(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  const __m128i byteSwap = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
  for (; count != 0; --count, data += 64) {
    alignas(16) uint32_t wk[16];
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byteSwap);
      _mm_store_si128(
          reinterpret_cast<__m128i*>(wk + 4 * i),
          _mm_add_epi32(
              x[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K.data() + 4 * i))));
    }
    uint32_t v[8] = {state[0], state[1], state[2], state[3],
                     state[4], state[5], state[6], state[7]};
    Sha256Avx2Groups(std::make_integer_sequence<int, 16>{}, v, x, wk);
    for (int i = 0; i < 8; ++i) state[i] += v[i];
  }
}

// SHA-512 schedule, two words at a time: x[j] holds W[2j], W[2j+1] of the
// sixteen-word window; no word of a pair depends on the other.
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m128i Sha512Sigma0(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, 1), _mm_slli_epi64(x, 63)),
                                     _mm_xor_si128(_mm_srli_epi64(x, 8), _mm_slli_epi64(x, 56))),
                       _mm_srli_epi64(x, 7));
}

LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m128i Sha512Sigma1(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, 19), _mm_slli_epi64(x, 45)),
                                     _mm_xor_si128(_mm_srli_epi64(x, 61), _mm_slli_epi64(x, 3))),
                       _mm_srli_epi64(x, 6));
}

// Group G: rounds 2G and 2G+1, and the schedule words of group G + 8.
template <int G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha512Avx2Group(uint64_t* v, uint64_t& bc,
                                                              __m128i (&x)[8], uint64_t* wk) {
  __m128i next{};
  if constexpr (G < 32) {
    next = _mm_add_epi64(
        _mm_add_epi64(x[G & 7], Sha512Sigma0(_mm_alignr_epi8(x[(G + 1) & 7], x[G & 7], 8))),
        _mm_add_epi64(_mm_alignr_epi8(x[(G + 5) & 7], x[(G + 4) & 7], 8),
                      Sha512Sigma1(x[(G + 7) & 7])));
  }
  Sha2Round<uint64_t, 2 * G>(v, bc, wk[(2 * G) & 15]);
  Sha2Round<uint64_t, 2 * G + 1>(v, bc, wk[(2 * G + 1) & 15]);
  if constexpr (G < 32) {
    x[G & 7] = next;
    _mm_store_si128(
        reinterpret_cast<__m128i*>(wk + 2 * (G & 7)),
        _mm_add_epi64(
            next, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K.data() + 2 * G + 16))));
  }
}

template <int... G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha512Avx2Groups(std::integer_sequence<int, G...>,
                                                               uint64_t* v, __m128i (&x)[8],
                                                               uint64_t* wk) {
  uint64_t bc = v[1] ^ v[2];
  (Sha512Avx2Group<G>(v, bc, x, wk), ...);
}

LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha512Avx2Block(uint64_t* state,
                                                              const uint8_t* data) {
  const __m128i byteSwap = _mm_set_epi64x(0x08090A0B0C0D0E0FLL, 0x0001020304050607LL);
  alignas(16) uint64_t wk[16];
  __m128i x[8];
  for (int i = 0; i < 8; ++i) {
    x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                            byteSwap);
    _mm_store_si128(
        reinterpret_cast<__m128i*>(wk + 2 * i),
        _mm_add_epi64(x[i],
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K.data() + 2 * i))));
  }
  uint64_t v[8] = {state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
  Sha512Avx2Groups(std::make_integer_sequence<int, 40>{}, v, x, wk);
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

// Two blocks at once: the 256-bit registers hold the schedule of the first
// block in their low and of the second in their high 128 bits. The first
// block's rounds run beside the whole schedule of both; the second block's
// rounds then read their words from memory.
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m256i Sha512Sigma0x2(__m256i x) {
  return _mm256_xor_si256(
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(x, 1), _mm256_slli_epi64(x, 63)),
                       _mm256_xor_si256(_mm256_srli_epi64(x, 8), _mm256_slli_epi64(x, 56))),
      _mm256_srli_epi64(x, 7));
}

LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE __m256i Sha512Sigma1x2(__m256i x) {
  return _mm256_xor_si256(
      _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(x, 19), _mm256_slli_epi64(x, 45)),
                       _mm256_xor_si256(_mm256_srli_epi64(x, 61), _mm256_slli_epi64(x, 3))),
      _mm256_srli_epi64(x, 6));
}

// wk[4g .. 4g + 3] = K + W of rounds 2g, 2g + 1 of the first block, then of
// the second block.
template <int G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha512PairGroup(uint64_t* v, uint64_t& bc,
                                                              __m256i (&x)[8], uint64_t* wk) {
  __m256i next{};
  if constexpr (G < 32) {
    next = _mm256_add_epi64(
        _mm256_add_epi64(x[G & 7], Sha512Sigma0x2(_mm256_alignr_epi8(x[(G + 1) & 7], x[G & 7], 8))),
        _mm256_add_epi64(_mm256_alignr_epi8(x[(G + 5) & 7], x[(G + 4) & 7], 8),
                         Sha512Sigma1x2(x[(G + 7) & 7])));
  }
  Sha2Round<uint64_t, 2 * G>(v, bc, wk[4 * G]);
  Sha2Round<uint64_t, 2 * G + 1>(v, bc, wk[4 * G + 1]);
  if constexpr (G < 32) {
    x[G & 7] = next;
    const __m256i k = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K.data() + 2 * G + 16)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * (G + 8)), _mm256_add_epi64(next, k));
  }
}

template <int... G>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha512PairGroups(std::integer_sequence<int, G...>,
                                                               uint64_t* v, __m256i (&x)[8],
                                                               uint64_t* wk) {
  uint64_t bc = v[1] ^ v[2];
  (Sha512PairGroup<G>(v, bc, x, wk), ...);
}

template <int... R>
LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE void Sha512SecondBlockRounds(
    std::integer_sequence<int, R...>, uint64_t* v, const uint64_t* wk) {
  uint64_t bc = v[1] ^ v[2];
  (Sha2Round<uint64_t, R>(v, bc, wk[4 * (R / 2) + 2 + (R & 1)]), ...);
}

LUMVARIN_AVX2_TARGET void Sha512Avx2(uint64_t* state, const uint8_t* data, size_t count) noexcept {
  const __m256i byteSwap = _mm256_set_epi64x(0x08090A0B0C0D0E0FLL, 0x0001020304050607LL,
                                             0x08090A0B0C0D0E0FLL, 0x0001020304050607LL);
  for (; count >= 2; count -= 2, data += 256) {
    alignas(32) uint64_t wk[4 * 40];
    __m256i x[8];
    for (int i = 0; i < 8; ++i) {
      const __m256i words =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + 128 + 16 * i),
                              reinterpret_cast<const __m128i*>(data + 16 * i));
      x[i] = _mm256_shuffle_epi8(words, byteSwap);
      const __m256i k = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K.data() + 2 * i)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * i), _mm256_add_epi64(x[i], k));
    }
    uint64_t v[8] = {state[0], state[1], state[2], state[3],
                     state[4], state[5], state[6], state[7]};
    Sha512PairGroups(std::make_integer_sequence<int, 40>{}, v, x, wk);
    for (int i = 0; i < 8; ++i) v[i] = state[i] += v[i];
    Sha512SecondBlockRounds(std::make_integer_sequence<int, 80>{}, v, wk);
    for (int i = 0; i < 8; ++i) state[i] += v[i];
  }
  if (count != 0) Sha512Avx2Block(state, data);
}

#define LUMVARIN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Group G of SHA-1 with the SHA extensions covers rounds 4G..4G+3. The
// schedule lives in four registers (w[G & 3] holds W[4G..4G+3]); while group
// G runs, SHA1MSG2 completes the words of group G + 1, group G + 2 gets its
// XOR term and SHA1MSG1 starts group G + 3.
template <int G>
LUMVARIN_SHA_TARGET __attribute__((always_inline)) inline void Sha1Group(__m128i& abcd,
                                                                         __m128i& ecur,
                                                                         __m128i& enext,
                                                                         __m128i (&w)[4]) {
  if constexpr (G == 0) {
    ecur = _mm_add_epi32(ecur, w[0]);
  } else {
    ecur = _mm_sha1nexte_epu32(ecur, w[G & 3]);
  }
  enext = abcd;
  if constexpr (G >= 3 && G <= 18) w[(G + 1) & 3] = _mm_sha1msg2_epu32(w[(G + 1) & 3], w[G & 3]);
  abcd = _mm_sha1rnds4_epu32(abcd, ecur, G / 5);
  if constexpr (G >= 1 && G <= 16) w[(G + 3) & 3] = _mm_sha1msg1_epu32(w[(G + 3) & 3], w[G & 3]);
  if constexpr (G >= 2 && G <= 17) w[(G + 2) & 3] = _mm_xor_si128(w[(G + 2) & 3], w[G & 3]);
}

template <int... G>
LUMVARIN_SHA_TARGET __attribute__((always_inline)) inline void Sha1Groups(
    std::integer_sequence<int, G...>, __m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&w)[4]) {
  // The E value alternates between two registers from group to group.
  (Sha1Group<G>(abcd, G % 2 ? e1 : e0, G % 2 ? e0 : e1, w), ...);
}

LUMVARIN_SHA_TARGET void Sha1ShaNi(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count != 0; --count, data += 64) {
    const __m128i abcdSaved = abcd, eSaved = e0;
    __m128i w[4], e1;
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byteSwap);
    Sha1Groups(std::make_integer_sequence<int, 20>{}, abcd, e0, e1, w);
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// SHA-256 with the SHA extensions: the state as ABEF/CDGH, two rounds per
// SHA256RNDS2, the schedule in four registers as for SHA-1.
LUMVARIN_SHA_TARGET void Sha256ShaNi(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  const __m128i byteSwap = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
  const __m128i* k = reinterpret_cast<const __m128i*>(kSha256K.data());
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH
  for (; count != 0; --count, data += 64) {
    const __m128i s0Saved = s0, s1Saved = s1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byteSwap);
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i m = _mm_add_epi32(w[g & 3], _mm_loadu_si128(k + g));
      s1 = _mm_sha256rnds2_epu32(s1, s0, m);
      if (g >= 3 && g <= 14) {
        const __m128i t = _mm_alignr_epi8(w[g & 3], w[(g + 3) & 3], 4);
        w[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) & 3], t), w[g & 3]);
      }
      m = _mm_shuffle_epi32(m, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, m);
      if (g >= 1 && g <= 12) w[(g + 3) & 3] = _mm_sha256msg1_epu32(w[(g + 3) & 3], w[g & 3]);
    }
    s0 = _mm_add_epi32(s0, s0Saved);
    s1 = _mm_add_epi32(s1, s1Saved);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);     // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);  // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

Sha1Kernel Sha1Best() noexcept {
  static const Sha1Kernel best = HasShaNi()               ? Sha1ShaNi
                                 : HasAvx2() && HasBmi2() ? Sha1Avx2
                                                          : Sha1Portable;
  return best;
}

Sha256Kernel Sha256Best() noexcept {
  static const Sha256Kernel best = HasShaNi()               ? Sha256ShaNi
                                   : HasAvx2() && HasBmi2() ? Sha256Avx2
                                                            : Sha256Portable;
  return best;
}

Sha512Kernel Sha512Best() noexcept {
  static const Sha512Kernel best = HasAvx2() && HasBmi2() ? Sha512Avx2 : Sha512Portable;
  return best;
}

}  // namespace lumvarin::sha_detail
