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
#define LUMVARIN_AVX2_INLINE LUMVARIN_AVX2_TARGET LUMVARIN_SHA_INLINE

// The vector schedules' lane arithmetic: words W in a vector V, as GCC's
// vector types.
template <class W, class V>
struct LaneVector {
  typedef W Type __attribute__((vector_size(sizeof(V))));
};

template <class W, class V>
LUMVARIN_AVX2_INLINE V AddLanes(V a, V b) {
  using U = typename LaneVector<W, V>::Type;
  return reinterpret_cast<V>(reinterpret_cast<U>(a) + reinterpret_cast<U>(b));
}

// ROTR^r1(x) ^ ROTR^r2(x) ^ SHR^r3(x) in every lane; sigma0 and sigma1 of
// the message schedule with Sha2Constants<W>'s amounts.
template <class W, Sha2Amounts a, class V>
LUMVARIN_AVX2_INLINE V RotationsShift(V x) {
  using U = typename LaneVector<W, V>::Type;
  constexpr int kBits = 8 * sizeof(W);
  const U u = reinterpret_cast<U>(x);
  return reinterpret_cast<V>(((u >> a.r1) ^ (u << (kBits - a.r1))) ^
                             ((u >> a.r2) ^ (u << (kBits - a.r2))) ^ (u >> a.r3));
}
template <class W, class V>
LUMVARIN_AVX2_INLINE V SmallSigma0(V x) {
  return RotationsShift<W, Sha2Constants<W>::kSmall0>(x);
}
template <class W, class V>
LUMVARIN_AVX2_INLINE V SmallSigma1(V x) {
  return RotationsShift<W, Sha2Constants<W>::kSmall1>(x);
}

// Per 128-bit lane: the upper 64-bit word of lo, then the lower one of hi.
template <class V>
LUMVARIN_AVX2_INLINE V Straddle64(V hi, V lo) {
  if constexpr (sizeof(V) == 32) {
    return _mm256_alignr_epi8(hi, lo, 8);
  } else {
    return _mm_alignr_epi8(hi, lo, 8);
  }
}

LUMVARIN_AVX2_INLINE __m128i Rotl32x4(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

// The vector-schedule kernels share one block loop (Avx2Block below); a
// policy says how its hash fills the registers. The schedule lives in kRegs
// registers of kLanes words each; group G runs rounds kLanes * G onwards from
// the K + W words in wk while the vector unit derives the words of group
// G + kRegs (Schedule) into the slots this group frees.
//   Load(data, i): register i of the first sixteen words; WithK(w, g): the
//   words w of group g plus their round constants; Store(wk, g, kw): where
//   group g's K + W go; Slot(r): where round r finds its K + W.
struct Avx2Window32 {
  using Word = uint32_t;
  using Vec = __m128i;
  static constexpr int kRegs = 4, kLanes = 4;

  static LUMVARIN_AVX2_INLINE __m128i Load(const uint8_t* data, int i) {
    const __m128i byteSwap = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                            byteSwap);
  }
  static LUMVARIN_AVX2_INLINE void Store(uint32_t* wk, int g, __m128i kw) {
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * (g & 3)), kw);
  }
  static constexpr int Slot(int r) { return r & 15; }
};

// SHA-1 schedule, four words at a time: W[t+3] needs W[t] of the same
// group, so it is computed with zero in its place and fixed up after the
// rotation (rotl1(p ^ W[t]) = rotl1(p) ^ rotl1(W[t])).
struct Sha1Avx2Policy : Avx2Window32 {
  static constexpr int kStateWords = 5, kGroups = 20;

  template <int G>
  static LUMVARIN_AVX2_INLINE __m128i Schedule(const __m128i (&x)[4]) {
    const __m128i p =
        _mm_xor_si128(_mm_xor_si128(x[G & 3], _mm_alignr_epi8(x[(G + 1) & 3], x[G & 3], 8)),
                      _mm_xor_si128(x[(G + 2) & 3], _mm_srli_si128(x[(G + 3) & 3], 4)));
    const __m128i next = Rotl32x4(p, 1);
    return _mm_xor_si128(next, Rotl32x4(_mm_slli_si128(next, 12), 1));
  }
  static LUMVARIN_AVX2_INLINE __m128i WithK(__m128i w, int g) {
    return _mm_add_epi32(w, _mm_set1_epi32(static_cast<int>(kSha1K[g / 5])));
  }
};

// SHA-256 schedule, four words at a time: from x0..x3 = W[t-16..t-1] the
// words W[t..t+3]. The sigma1 term needs W[t] and W[t+1] for the upper two
// lanes, so it is added in two halves.
struct Sha256Avx2Policy : Avx2Window32 {
  static constexpr int kStateWords = 8, kGroups = 16;

  template <int G>
  static LUMVARIN_AVX2_INLINE __m128i Schedule(const __m128i (&x)[4]) {
    const __m128i x0 = x[G & 3], x2 = x[(G + 2) & 3], x3 = x[(G + 3) & 3];
    __m128i p = _mm_add_epi32(
        _mm_add_epi32(x0, SmallSigma0<uint32_t>(_mm_alignr_epi8(x[(G + 1) & 3], x0, 4))),
        _mm_alignr_epi8(x3, x2, 4));
    p = _mm_add_epi32(p, SmallSigma1<uint32_t>(_mm_srli_si128(x3, 8)));
    return _mm_add_epi32(p, SmallSigma1<uint32_t>(_mm_slli_si128(p, 8)));
  }
  static LUMVARIN_AVX2_INLINE __m128i WithK(__m128i w, int g) {
    return _mm_add_epi32(
        w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K.data() + 4 * g)));
  }
};

// SHA-512 schedule, two words a 128-bit lane: x[j] holds W[2j], W[2j+1] of
// the sixteen-word window; no word of a pair depends on the other. With
// kPair (256-bit registers) two blocks go at once, the first in the low and the second in
// the high 128 bits: the first block's rounds run beside the whole schedule
// of both, which stays in wk (wk[4g .. 4g + 3] = K + W of rounds 2g, 2g + 1
// of the first block, then of the second) for the second block's rounds.
template <bool kPair>
LUMVARIN_AVX2_TARGET auto Sha512Vector() {
  if constexpr (kPair) {
    return __m256i{};
  } else {
    return __m128i{};
  }
}

template <bool kPair>
struct Sha512Avx2Policy {
  using Word = uint64_t;
  using Vec = decltype(Sha512Vector<kPair>());
  using V = Vec;
  static constexpr int kStateWords = 8, kRegs = 8, kLanes = 2, kGroups = 40;

  static LUMVARIN_AVX2_INLINE __m128i LoadLane(const uint8_t* p) {
    const __m128i byteSwap = _mm_set_epi64x(0x08090A0B0C0D0E0FLL, 0x0001020304050607LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
  }
  static LUMVARIN_AVX2_INLINE V Load(const uint8_t* data, int i) {
    if constexpr (kPair) {
      return _mm256_set_m128i(LoadLane(data + 128 + 16 * i), LoadLane(data + 16 * i));
    } else {
      return LoadLane(data + 16 * i);
    }
  }
  template <int G>
  static LUMVARIN_AVX2_INLINE V Schedule(const V (&x)[8]) {
    const V s0 = SmallSigma0<uint64_t>(Straddle64(x[(G + 1) & 7], x[G & 7]));
    const V s1 = SmallSigma1<uint64_t>(x[(G + 7) & 7]);
    return AddLanes<uint64_t>(AddLanes<uint64_t>(x[G & 7], s0),
                              AddLanes<uint64_t>(Straddle64(x[(G + 5) & 7], x[(G + 4) & 7]), s1));
  }
  static LUMVARIN_AVX2_INLINE V WithK(V w, int g) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K.data() + 2 * g));
    if constexpr (kPair) {
      return AddLanes<uint64_t>(w, _mm256_broadcastsi128_si256(k));
    } else {
      return AddLanes<uint64_t>(w, k);
    }
  }
  static LUMVARIN_AVX2_INLINE void Store(uint64_t* wk, int g, V kw) {
    if constexpr (kPair) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * g), kw);
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + 2 * (g & 7)), kw);
    }
  }
  static constexpr int Slot(int r) { return kPair ? 4 * (r / 2) + (r & 1) : r & 15; }
};

template <class P, int G, int... I>
LUMVARIN_AVX2_INLINE void Avx2GroupRounds(std::integer_sequence<int, I...>,
                                          typename P::Word* v, typename P::Word& bc,
                                          const typename P::Word* wk) {
  if constexpr (P::kStateWords == 5) {  // SHA-1: no b ^ c to carry
    (Sha1Round<P::kLanes * G + I>(v, wk[P::Slot(P::kLanes * G + I)]), ...);
  } else {
    (Sha2Round<typename P::Word, P::kLanes * G + I>(v, bc, wk[P::Slot(P::kLanes * G + I)]), ...);
  }
}

template <class P, int G>
LUMVARIN_AVX2_INLINE void Avx2Group(typename P::Word* v, typename P::Word& bc,
                                    typename P::Vec (&x)[P::kRegs], typename P::Word* wk) {
  constexpr int kNext = G + P::kRegs;  // the group whose words this one derives
  typename P::Vec next{};
  if constexpr (kNext < P::kGroups) next = P::template Schedule<G>(x);
  Avx2GroupRounds<P, G>(std::make_integer_sequence<int, P::kLanes>{}, v, bc, wk);
  if constexpr (kNext < P::kGroups) {
    x[G % P::kRegs] = next;
    P::Store(wk, kNext, P::WithK(next, kNext));
  }
}

template <class P, int... G>
LUMVARIN_AVX2_INLINE void Avx2Groups(std::integer_sequence<int, G...>, typename P::Word* v,
                                     typename P::Vec (&x)[P::kRegs], typename P::Word* wk) {
  typename P::Word bc = v[1] ^ v[2];
  (Avx2Group<P, G>(v, bc, x, wk), ...);
}

// One block (two for the pair policy: the first block's rounds) into state;
// wk is left holding K + W of every round that P::Slot names.
template <class P>
LUMVARIN_AVX2_INLINE void Avx2Block(typename P::Word* state, const uint8_t* data,
                                    typename P::Word* wk) {
  typename P::Vec x[P::kRegs];
  for (int i = 0; i < P::kRegs; ++i) {
    x[i] = P::Load(data, i);
    P::Store(wk, i, P::WithK(x[i], i));
  }
  // Word by word: a vector copy here would make the first rounds wait for
  // its store to be forwarded.
  typename P::Word v[P::kStateWords];
  [&]<int... I>(std::integer_sequence<int, I...>) {
    ((v[I] = state[I]), ...);
  }(std::make_integer_sequence<int, P::kStateWords>{});
  Avx2Groups<P>(std::make_integer_sequence<int, P::kGroups>{}, v, x, wk);
  for (int i = 0; i < P::kStateWords; ++i) state[i] += v[i];
}

template <class P>
LUMVARIN_AVX2_INLINE void Avx2Blocks(typename P::Word* state, const uint8_t* data,
                                     size_t count) {
  for (; count != 0; --count, data += 16 * sizeof(typename P::Word)) {
    alignas(16) typename P::Word wk[16];
    Avx2Block<P>(state, data, wk);
  }
}

LUMVARIN_AVX2_TARGET void Sha1Avx2(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  Avx2Blocks<Sha1Avx2Policy>(state, data, count);
}

LUMVARIN_AVX2_TARGET void Sha256Avx2(uint32_t* state, const uint8_t* data, size_t count) noexcept {
  Avx2Blocks<Sha256Avx2Policy>(state, data, count);
}

template <int... R>
LUMVARIN_AVX2_INLINE void Sha512SecondBlockRounds(std::integer_sequence<int, R...>,
                                                  uint64_t* v, const uint64_t* wk) {
  uint64_t bc = v[1] ^ v[2];
  (Sha2Round<uint64_t, R>(v, bc, wk[Sha512Avx2Policy<true>::Slot(R) + 2]), ...);
}

LUMVARIN_AVX2_TARGET void Sha512Avx2(uint64_t* state, const uint8_t* data, size_t count) noexcept {
  for (; count >= 2; count -= 2, data += 256) {
    alignas(32) uint64_t wk[4 * 40];
    Avx2Block<Sha512Avx2Policy<true>>(state, data, wk);
    uint64_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = state[i];
    Sha512SecondBlockRounds(std::make_integer_sequence<int, 80>{}, v, wk);
    for (int i = 0; i < 8; ++i) state[i] += v[i];
  }
  if (count != 0) Avx2Blocks<Sha512Avx2Policy<false>>(state, data, 1);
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
