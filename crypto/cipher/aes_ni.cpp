#include "crypto/cipher/aes_ni.h"

#include <immintrin.h>

#include "crypto/cipher/aes.h"
#include "crypto/core/cpu_features.h"
#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

#define LUMVARIN_AES_TARGET __attribute__((target("aes,avx")))

// FIPS-197 KeyExpansion one word at a time; AESKEYGENASSIST of a vector with
// the word in every position gives SubWord(RotWord(t)) ^ rcon in word 3 and
// SubWord(t) in word 2.
LUMVARIN_AES_TARGET void ExpandKeyHardware(const uint8_t* key, int nk, uint8_t* out) noexcept {
  uint32_t w[60];
  __builtin_memcpy(w, key, 4 * static_cast<size_t>(nk));
  const int total = 4 * (nk + 7);
  int call = 0;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    const __m128i v = _mm_set1_epi32(static_cast<int>(t));
    if (i % nk == 0) {
      __m128i a;
      switch (call++) {  // the round constant is an immediate
        case 0: a = _mm_aeskeygenassist_si128(v, 0x01); break;
        case 1: a = _mm_aeskeygenassist_si128(v, 0x02); break;
        case 2: a = _mm_aeskeygenassist_si128(v, 0x04); break;
        case 3: a = _mm_aeskeygenassist_si128(v, 0x08); break;
        case 4: a = _mm_aeskeygenassist_si128(v, 0x10); break;
        case 5: a = _mm_aeskeygenassist_si128(v, 0x20); break;
        case 6: a = _mm_aeskeygenassist_si128(v, 0x40); break;
        case 7: a = _mm_aeskeygenassist_si128(v, 0x80); break;
        case 8: a = _mm_aeskeygenassist_si128(v, 0x1B); break;
        default: a = _mm_aeskeygenassist_si128(v, 0x36); break;
      }
      t = static_cast<uint32_t>(_mm_extract_epi32(a, 3));
    } else if (nk == 8 && i % 8 == 4) {
      t = static_cast<uint32_t>(_mm_extract_epi32(_mm_aeskeygenassist_si128(v, 0), 2));
    }
    w[i] = w[i - nk] ^ t;
  }
  __builtin_memcpy(out, w, 4 * static_cast<size_t>(total));
  Wipe(w, sizeof w);
}

// The lanes advance round by round so the L AESENC of a round are
// independent; the loops are unrolled to keep every lane in a register.
// All L blocks of a unit are loaded before any is stored, so dst may equal src.
template <int L, int Nr>
LUMVARIN_AES_TARGET void EncryptUnitsHardware(const uint8_t (*rk)[16], uint8_t* dst, const uint8_t* src,
                                              unsigned n) noexcept {
  for (unsigned u = 0; u < n; ++u, src += 16 * L, dst += 16 * L) {
    __m128i b[L];
    const __m128i k0 = _mm_load_si128(reinterpret_cast<const __m128i*>(rk[0]));
#pragma GCC unroll 8
    for (int i = 0; i < L; ++i)
      b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i)), k0);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(rk[r]));
#pragma GCC unroll 8
      for (int i = 0; i < L; ++i) b[i] = _mm_aesenc_si128(b[i], k);
    }
    const __m128i kl = _mm_load_si128(reinterpret_cast<const __m128i*>(rk[Nr]));
#pragma GCC unroll 8
    for (int i = 0; i < L; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * i), _mm_aesenclast_si128(b[i], kl));
  }
}

// The kernel for a round count of 10, 12 or 14 (any other counts as 14).
template <int L>
void EncryptHardware(const uint8_t (*rk)[16], uint8_t* dst, const uint8_t* src, unsigned n,
                     int nr) noexcept {
  switch (nr) {
    case 10: EncryptUnitsHardware<L, 10>(rk, dst, src, n); break;
    case 12: EncryptUnitsHardware<L, 12>(rk, dst, src, n); break;
    default: EncryptUnitsHardware<L, 14>(rk, dst, src, n); break;
  }
}

}  // namespace

template <int L>
TAesNiImpl<L>::TAesNiImpl() noexcept : roundKeys{}, lanes{}, hardware_(HasAesNi() != 0) {}

template <int L>
TAesNiImpl<L>::~TAesNiImpl() {
  Wipe(roundKeys, sizeof roundKeys);
  Wipe(lanes, sizeof lanes);
}

template <int L>
void TAesNiImpl<L>::ExpandKeyWords(const uint8_t* key, int nk) noexcept {
  if (hardware_) {
    ExpandKeyHardware(key, nk, roundKeys[0]);
  } else {
    // The software schedule has the same words; in memory they are the same bytes.
    uint32_t w[60];
    aes_detail::ExpandKey(key, nk, w);
    __builtin_memcpy(roundKeys, w, 16 * static_cast<size_t>(nk + 7));
    Wipe(w, sizeof w);
  }
}

template <int L>
void TAesNiImpl<L>::EncryptLanes(int nr) noexcept {
  if (hardware_) {
    EncryptHardware<L>(roundKeys, lanes[0], lanes[0], 1, nr);
    return;
  }
  uint32_t w[60];
  __builtin_memcpy(w, roundKeys, sizeof w);
  for (int i = 0; i < L; ++i) aes_detail::EncryptBlock(w, nr, lanes[i], lanes[i]);
  Wipe(w, sizeof w);
}

template <int L>
void TAesNiImpl<L>::EncryptUnitsWithRounds(uint8_t* dst, const uint8_t* src, unsigned n, int nr) noexcept {
  if (n == 0) return;
  if (!hardware_) {
    for (unsigned u = 0; u < n; ++u, src += sizeof lanes, dst += sizeof lanes) {
      __builtin_memcpy(lanes, src, sizeof lanes);
      EncryptLanes(nr);
      __builtin_memcpy(dst, lanes, sizeof lanes);
    }
    return;
  }
  EncryptHardware<L>(roundKeys, dst, src, n, nr);
  __builtin_memcpy(lanes, dst + (n - 1) * sizeof lanes, sizeof lanes);
}

template class TAesNiImpl<1>;
template class TAesNiImpl<2>;
template class TAesNiImpl<4>;
template class TAesNiImpl<8>;

}  // namespace lumvarin
