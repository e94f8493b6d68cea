// SHA-1 and SHA-2 compression of whole blocks (FIPS 180-4 section 6): the
// portable kernels, which are also usable at compile time, and the SHA
// extension kernels chosen at run time where the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace lumvarin::sha_detail {

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

template <class W>
constexpr W LoadBigEndian(const uint8_t* p) {
  if (std::is_constant_evaluated()) {
    W v = 0;
    for (size_t i = 0; i < sizeof(W); ++i) v = static_cast<W>(v << 8) | p[i];
    return v;
  }
  W v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(W) == 4) return __builtin_bswap32(v);
  return __builtin_bswap64(v);
}

// The rounds are unrolled at compile time: round R finds the word playing
// role j (a = 0, b = 1, ...) in v[(j - R) mod n], so no word is ever moved,
// and its schedule word in w[R mod 16], updated in place from round 16 on
// (FIPS 180-4 section 6.1.3, the alternative method).
#define LUMVARIN_SHA_INLINE __attribute__((always_inline)) inline

// Round R of SHA-1 with kw = K + W[R].
template <int R>
LUMVARIN_SHA_INLINE constexpr void Sha1Round(uint32_t* v, uint32_t kw) {
  const uint32_t a = v[(80 - R) % 5], c = v[(82 - R) % 5], d = v[(83 - R) % 5];
  uint32_t& b = v[(81 - R) % 5];
  uint32_t& e = v[(84 - R) % 5];
  uint32_t f;
  if constexpr (R < 20) {
    f = d ^ (b & (c ^ d));
  } else if constexpr (R < 40 || R >= 60) {
    f = b ^ c ^ d;
  } else {
    f = (b & c) | (d & (b | c));
  }
  e += Rotr(a, 27) + f + kw;
  b = Rotr(b, 2);
}

template <int R>
LUMVARIN_SHA_INLINE constexpr void Sha1Step(uint32_t* v, uint32_t* w, const uint8_t* data,
                                            const uint32_t* k) {
  if constexpr (R < 16) {
    w[R] = LoadBigEndian<uint32_t>(data + 4 * R);
  } else {
    w[R & 15] = Rotr(w[(R + 13) & 15] ^ w[(R + 8) & 15] ^ w[(R + 2) & 15] ^ w[R & 15], 31);
  }
  Sha1Round<R>(v, k[R / 20] + w[R & 15]);
}

template <int... R>
LUMVARIN_SHA_INLINE constexpr void Sha1Rounds(std::integer_sequence<int, R...>, uint32_t* v,
                                              uint32_t* w, const uint8_t* data, const uint32_t* k) {
  (Sha1Step<R>(v, w, data, k), ...);
}

LUMVARIN_SHA_INLINE constexpr void Sha1CompressBlocks(uint32_t* state, const uint8_t* data,
                                                      size_t count, const uint32_t* k) {
  for (; count != 0; --count, data += 64) {
    uint32_t w[16] = {};
    uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
    Sha1Rounds(std::make_integer_sequence<int, 80>{}, v, w, data, k);
    for (int i = 0; i < 5; ++i) state[i] += v[i];
  }
}

// The rotation and shift amounts of FIPS 180-4 sections 4.1.2 and 4.1.3:
// Sigma0 and Sigma1 rotate right by all three; sigma0 and sigma1 rotate
// right by the first two and shift right by the third.
struct Sha2Amounts {
  int r1, r2, r3;
};

template <class W>
struct Sha2Constants;

template <>
struct Sha2Constants<uint32_t> {
  static constexpr int kRounds = 64;
  static constexpr Sha2Amounts kSigma0{2, 13, 22}, kSigma1{6, 11, 25}, kSmall0{7, 18, 3}, kSmall1{17, 19, 10};
};

template <>
struct Sha2Constants<uint64_t> {
  static constexpr int kRounds = 80;
  static constexpr Sha2Amounts kSigma0{28, 34, 39}, kSigma1{14, 18, 41}, kSmall0{1, 8, 7}, kSmall1{19, 61, 6};
};

// The SHA-2 rounds over word type W: SHA-224/256 (32-bit words, 64 rounds)
// and SHA-384/512 (64-bit words, 80 rounds).
template <class W>
struct Sha2Functions : Sha2Constants<W> {
  using C = Sha2Constants<W>;
  static constexpr W Rotations(W x, Sha2Amounts a) { return Rotr(x, a.r1) ^ Rotr(x, a.r2) ^ Rotr(x, a.r3); }
  static constexpr W RotationsShift(W x, Sha2Amounts a) { return Rotr(x, a.r1) ^ Rotr(x, a.r2) ^ (x >> a.r3); }
  static constexpr W Sigma0(W x) { return Rotations(x, C::kSigma0); }
  static constexpr W Sigma1(W x) { return Rotations(x, C::kSigma1); }
  static constexpr W sigma0(W x) { return RotationsShift(x, C::kSmall0); }
  static constexpr W sigma1(W x) { return RotationsShift(x, C::kSmall1); }
};

// Round R of SHA-2 with kw = K[R] + W[R]. bc carries b XOR c from round to
// round: Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is
// the next round's b ^ c.
template <class W, int R>
LUMVARIN_SHA_INLINE constexpr void Sha2Round(W* v, W& bc, W kw) {
  using F = Sha2Functions<W>;
  const W a = v[(80 - R) % 8], b = v[(81 - R) % 8];
  const W e = v[(84 - R) % 8], f = v[(85 - R) % 8], g = v[(86 - R) % 8];
  W& d = v[(83 - R) % 8];
  W& h = v[(87 - R) % 8];
  const W t1 = h + F::Sigma1(e) + (g ^ (e & (f ^ g))) + kw;
  const W ab = a ^ b;
  d += t1;
  h = t1 + F::Sigma0(a) + (b ^ (ab & bc));
  bc = ab;
}

template <class W, int R>
LUMVARIN_SHA_INLINE constexpr void Sha2Step(W* v, W* w, W& bc, const uint8_t* data, const W* k) {
  using F = Sha2Functions<W>;
  if constexpr (R < 16) {
    w[R] = LoadBigEndian<W>(data + sizeof(W) * R);
  } else {
    w[R & 15] += F::sigma1(w[(R + 14) & 15]) + w[(R + 9) & 15] + F::sigma0(w[(R + 1) & 15]);
  }
  Sha2Round<W, R>(v, bc, k[R] + w[R & 15]);
}

template <class W, int... R>
LUMVARIN_SHA_INLINE constexpr void Sha2Rounds(std::integer_sequence<int, R...>, W* v, W* w,
                                              const uint8_t* data, const W* k) {
  W bc = v[1] ^ v[2];
  (Sha2Step<W, R>(v, w, bc, data, k), ...);
}

template <class W>
LUMVARIN_SHA_INLINE constexpr void Sha2CompressBlocks(W* state, const uint8_t* data, size_t count,
                                                      const W* k) {
  for (; count != 0; --count, data += 16 * sizeof(W)) {
    W w[16] = {};
    W v[8] = {state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
    Sha2Rounds(std::make_integer_sequence<int, Sha2Functions<W>::kRounds>{}, v, w, data, k);
    for (int i = 0; i < 8; ++i) state[i] += v[i];
  }
}

inline constexpr void Sha512CompressBlocks(uint64_t* state, const uint8_t* data, size_t count,
                                           const uint64_t* k) {
  Sha2CompressBlocks<uint64_t>(state, data, count, k);
}

// Run-time kernels over count consecutive blocks.
using Sha1Kernel = void (*)(uint32_t* state, const uint8_t* data, size_t count);
using Sha256Kernel = void (*)(uint32_t* state, const uint8_t* data, size_t count);
using Sha512Kernel = void (*)(uint64_t* state, const uint8_t* data, size_t count);

void Sha1Portable(uint32_t* state, const uint8_t* data, size_t count) noexcept;
void Sha256Portable(uint32_t* state, const uint8_t* data, size_t count) noexcept;
void Sha512Portable(uint64_t* state, const uint8_t* data, size_t count) noexcept;
// The message schedule in vector registers beside scalar BMI2 rounds; only
// where HasAvx2() and HasBmi2() hold.
void Sha1Avx2(uint32_t* state, const uint8_t* data, size_t count) noexcept;
void Sha256Avx2(uint32_t* state, const uint8_t* data, size_t count) noexcept;
void Sha512Avx2(uint64_t* state, const uint8_t* data, size_t count) noexcept;
// SHA extensions; only to be called where HasShaNi() holds.
void Sha1ShaNi(uint32_t* state, const uint8_t* data, size_t count) noexcept;
void Sha256ShaNi(uint32_t* state, const uint8_t* data, size_t count) noexcept;

// The kernels this processor runs best, decided once per process.
Sha1Kernel Sha1Best() noexcept;
Sha256Kernel Sha256Best() noexcept;
Sha512Kernel Sha512Best() noexcept;

}  // namespace lumvarin::sha_detail
