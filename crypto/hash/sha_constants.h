// The FIPS 180-4 constants, generated at compile time from their definitions:
// round constants from the cube roots and initial values from the square
// roots of the first primes (sections 4.2 and 5.3), the SHA-512/t initial
// values by the IV generation function of section 5.3.6, the SHA-1 round
// constants from the square roots of 2, 3, 5 and 10 (section 4.2.1). Only the
// SHA-1 initial value (section 5.3.1) has no derivation and is written out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/hash/sha_compress.h"

namespace lumvarin::sha_detail {

// Just enough unsigned 256-bit arithmetic for integer roots of p * 2^k.
struct U256 {
  uint64_t w[4] = {};  // least significant first

  static constexpr U256 FromShifted(uint64_t v, unsigned shift) {  // v * 2^shift
    U256 r;
    const unsigned limb = shift / 64, bit = shift % 64;
    r.w[limb] = v << bit;
    if (bit != 0 && limb + 1 < 4) r.w[limb + 1] = v >> (64 - bit);
    return r;
  }
  friend constexpr U256 operator*(const U256& a, const U256& b) {  // modulo 2^256
    U256 r;
    for (int i = 0; i < 4; ++i) {
      unsigned __int128 carry = 0;
      for (int j = 0; i + j < 4; ++j) {
        const unsigned __int128 t =
            static_cast<unsigned __int128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
        r.w[i + j] = static_cast<uint64_t>(t);
        carry = t >> 64;
      }
    }
    return r;
  }
  friend constexpr bool operator<=(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    return true;
  }
};

// floor((p * 2^(power * 64))^(1/power)) mod 2^64 for power 2 or 3: the first
// 64 bits of the fractional part of the square or cube root of p (p < 2^16).
constexpr uint64_t FractionalRootBits(uint64_t p, int power) {
  const U256 target = U256::FromShifted(p, 64 * power);
  U256 root;  // built bit by bit from the top; the root is below 2^72
  for (int bit = 71; bit >= 0; --bit) {
    U256 trial = root;
    trial.w[bit / 64] |= uint64_t{1} << (bit % 64);
    U256 value = trial * trial;
    if (power == 3) value = value * trial;
    if (value <= target) root = trial;
  }
  return root.w[0];
}

template <size_t Count>
constexpr std::array<uint64_t, Count> FirstPrimes(size_t skip = 0) {
  std::array<uint64_t, Count> primes{};
  size_t found = 0, seen = 0;
  for (uint64_t n = 2; found < Count; ++n) {
    bool prime = true;
    for (uint64_t d = 2; d * d <= n; ++d)
      if (n % d == 0) prime = false;
    if (prime && seen++ >= skip) primes[found++] = n;
  }
  return primes;
}

template <size_t Count>
constexpr std::array<uint64_t, Count> PrimeRoots(int power, size_t skip = 0) {
  std::array<uint64_t, Count> out{};
  const auto primes = FirstPrimes<Count>(skip);
  for (size_t i = 0; i < Count; ++i) out[i] = FractionalRootBits(primes[i], power);
  return out;
}

template <size_t Count>
constexpr std::array<uint32_t, Count> High32(const std::array<uint64_t, Count>& v) {
  std::array<uint32_t, Count> out{};
  for (size_t i = 0; i < Count; ++i) out[i] = static_cast<uint32_t>(v[i] >> 32);
  return out;
}

template <size_t Count>
constexpr std::array<uint32_t, Count> Low32(const std::array<uint64_t, Count>& v) {
  std::array<uint32_t, Count> out{};
  for (size_t i = 0; i < Count; ++i) out[i] = static_cast<uint32_t>(v[i]);
  return out;
}

// floor(2^30 * sqrt(n)) for the SHA-1 round constants.
constexpr uint32_t ScaledSqrt30(uint64_t n) {
  uint64_t r = 0;
  for (int bit = 31; bit >= 0; --bit) {
    const uint64_t t = r | (uint64_t{1} << bit);
    if (static_cast<unsigned __int128>(t) * t <= static_cast<unsigned __int128>(n) << 60) r = t;
  }
  return static_cast<uint32_t>(r);
}

inline constexpr std::array<uint32_t, 4> kSha1K = {ScaledSqrt30(2), ScaledSqrt30(3),
                                                   ScaledSqrt30(5), ScaledSqrt30(10)};
inline constexpr std::array<uint32_t, 5> kSha1Iv = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                                    0xC3D2E1F0};

inline constexpr std::array<uint64_t, 80> kSha512K = PrimeRoots<80>(3);
inline constexpr std::array<uint32_t, 64> kSha256K = [] {
  std::array<uint32_t, 64> k{};
  for (size_t i = 0; i < 64; ++i) k[i] = static_cast<uint32_t>(kSha512K[i] >> 32);
  return k;
}();

inline constexpr std::array<uint64_t, 8> kSha512Iv = PrimeRoots<8>(2);
inline constexpr std::array<uint64_t, 8> kSha384Iv = PrimeRoots<8>(2, 8);
inline constexpr std::array<uint32_t, 8> kSha256Iv = High32(kSha512Iv);
inline constexpr std::array<uint32_t, 8> kSha224Iv = Low32(kSha384Iv);

// FIPS 180-4 section 5.3.6: SHA-512 with the initial value XOR a5a5...a5
// over the ASCII name "SHA-512/t".
constexpr std::array<uint64_t, 8> Sha512tIv(unsigned t) {
  std::array<uint64_t, 8> state{};
  for (size_t i = 0; i < 8; ++i) state[i] = kSha512Iv[i] ^ 0xA5A5A5A5A5A5A5A5ull;
  uint8_t block[128] = {};
  const char prefix[] = "SHA-512/";
  size_t n = 0;
  for (; prefix[n] != 0; ++n) block[n] = static_cast<uint8_t>(prefix[n]);
  char digits[4] = {};
  int d = 0;
  for (unsigned v = t; v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) block[n++] = static_cast<uint8_t>(digits[--d]);
  block[n] = 0x80;
  const uint64_t bits = n * 8;
  for (int i = 0; i < 8; ++i) block[127 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Sha512CompressBlocks(state.data(), block, 1, kSha512K.data());
  return state;
}

inline constexpr std::array<uint64_t, 8> kSha512_224Iv = Sha512tIv(224);
inline constexpr std::array<uint64_t, 8> kSha512_256Iv = Sha512tIv(256);

// Spot checks against the values printed in FIPS 180-4.
static_assert(kSha1K[0] == 0x5A827999 && kSha1K[3] == 0xCA62C1D6);
static_assert(kSha256K[0] == 0x428A2F98 && kSha256K[63] == 0xC67178F2);
static_assert(kSha512K[0] == 0x428A2F98D728AE22 && kSha512K[79] == 0x6C44198C4A475817);
static_assert(kSha256Iv[0] == 0x6A09E667 && kSha224Iv[0] == 0xC1059ED8);
static_assert(kSha384Iv[0] == 0xCBBB9D5DC1059ED8 && kSha512Iv[7] == 0x5BE0CD19137E2179);
static_assert(kSha512_224Iv[0] == 0x8C3D37C819544DA2 && kSha512_224Iv[7] == 0x1112E6AD91D692A1);
static_assert(kSha512_256Iv[0] == 0x22312194FC2BF72C && kSha512_256Iv[7] == 0x0EB72DDC81C52CA2);

}  // namespace lumvarin::sha_detail
