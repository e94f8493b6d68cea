/*
 * Encrypts 16-byte blocks with lookup tables that are computed at compile time from the AES field
 * arithmetic. ExpandKey turns a key into a word schedule, which Encrypt and Encrypt2 then walk
 * from front to back while changing the state words in place. The class methods pick the round
 * count as a template argument and move bytes between the caller and the state. A key must be
 * expanded before the first block, as nothing checks for it. Bytes enter and leave words by
 * memcpy, so the table layout relies on a little-endian host.
 */
#include "crypto/cipher/aes.h"

#include <array>
#include <cstring>

#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

// Doubles a field element; when the top bit is shifted out, 0x1B reduces the result, so 0x80
// becomes 0x1B and 0x57 becomes 0xAE.
constexpr uint8_t Xtime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

// Adds up doublings of a for the set bits of b: 0x57 times 3 is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (; b != 0; b >>= 1, a = Xtime(a))
    if (b & 1) p ^= a;
  return p;
}

// The FIPS-197 S-box: the field inverse (0 for 0) followed by the affine map.
// The inverse comes from the powers of the generator 3 (x^-1 = 3^(255 - log x)),
// which keeps the compile-time work to a few thousand steps.
constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> power{}, log{};
  uint8_t p = 1;
  // Stops at 255 because the powers of 3 then repeat: a further step would meet 1 again and
  // overwrite log[1] = 0.
  for (int i = 0; i < 255; ++i) {
    power[i] = p;
    log[p] = static_cast<uint8_t>(i);
    p = Multiply(p, 3);
  }
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // The modulo serves x = 1, whose log is 0: index 255 was not filled and must wrap to power[0]
    // = 1.
    const uint8_t inv = x == 0 ? 0 : power[(255 - log[x]) % 255];
    unsigned b = inv;
    // The shifts run past bit 7, and folding b >> 8 back in turns them into rotations. For x = 1
    // the inverse is 1, b becomes 0x1F, and 0x1F ^ 0x63 = 0x7C.
    b ^= (b << 1) ^ (b << 2) ^ (b << 3) ^ (b << 4);
    s[x] = static_cast<uint8_t>((b ^ (b >> 8) ^ 0x63) & 0xFF);
  }
  return s;
}

constexpr auto kSbox = MakeSbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);

struct Tables {
  uint32_t t[4][256];  // SubBytes + MixColumns, one per source row
  uint32_t f[4][256];  // SubBytes alone, into byte k
};

constexpr Tables MakeTables() {
  Tables tb{};
  for (int x = 0; x < 256; ++x) {
    const uint32_t s = kSbox[x], s2 = Xtime(kSbox[x]), s3 = s2 ^ s;
    // The MixColumns factors 2, 1, 1, 3 from the low byte up. For x = 0, s is 0x63, s2 0xC6 and s3
    // 0xA5, giving 0xA56363C6.
    const uint32_t t0 = s2 | (s << 8) | (s << 16) | (s3 << 24);
    for (int k = 0; k < 4; ++k) {
      // Table k is t0 rotated left by 8k bits. Row 0 is kept apart because a 32-bit shift of a
      // 32-bit value is undefined.
      tb.t[k][x] = (t0 << (8 * k)) | (k == 0 ? 0 : t0 >> (32 - 8 * k));
      tb.f[k][x] = s << (8 * k);
    }
  }
  return tb;
}

alignas(64) constexpr Tables kTables = MakeTables();

inline uint32_t B0(uint32_t w) { return w & 0xFF; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t B3(uint32_t w) { return w >> 24; }

template <int Nr>
inline void Encrypt(const uint32_t* w, uint32_t* s) noexcept {
  const auto& T = kTables.t;
  const auto& F = kTables.f;
  uint32_t s0 = s[0] ^ w[0], s1 = s[1] ^ w[1], s2 = s[2] ^ w[2], s3 = s[3] ^ w[3];
#pragma GCC unroll 14
  for (int round = 1; round < Nr; ++round) {
    const uint32_t* k = w + 4 * round;
    // ShiftRows is done by the choice of words: output column c takes its row r byte from column c
    // + r, modulo 4.
    const uint32_t n0 = T[0][B0(s0)] ^ T[1][B1(s1)] ^ T[2][B2(s2)] ^ T[3][B3(s3)] ^ k[0];
    const uint32_t n1 = T[0][B0(s1)] ^ T[1][B1(s2)] ^ T[2][B2(s3)] ^ T[3][B3(s0)] ^ k[1];
    const uint32_t n2 = T[0][B0(s2)] ^ T[1][B1(s3)] ^ T[2][B2(s0)] ^ T[3][B3(s1)] ^ k[2];
    const uint32_t n3 = T[0][B0(s3)] ^ T[1][B1(s0)] ^ T[2][B2(s1)] ^ T[3][B3(s2)] ^ k[3];
    // Assigned together at the end, since each new column needs bytes from all four old ones.
    s0 = n0, s1 = n1, s2 = n2, s3 = n3;
  }
  // The last round has no MixColumns, so it reads the plain S-box tables.
  const uint32_t* k = w + 4 * Nr;
  s[0] = F[0][B0(s0)] ^ F[1][B1(s1)] ^ F[2][B2(s2)] ^ F[3][B3(s3)] ^ k[0];
  s[1] = F[0][B0(s1)] ^ F[1][B1(s2)] ^ F[2][B2(s3)] ^ F[3][B3(s0)] ^ k[1];
  s[2] = F[0][B0(s2)] ^ F[1][B1(s3)] ^ F[2][B2(s0)] ^ F[3][B3(s1)] ^ k[2];
  s[3] = F[0][B0(s3)] ^ F[1][B1(s0)] ^ F[2][B2(s1)] ^ F[3][B3(s2)] ^ k[3];
}

// Two independent blocks round by round, for the ECB loop: twice the
// independent lookups in flight per round.
template <int Nr>
inline void Encrypt2(const uint32_t* w, uint32_t* a, uint32_t* b) noexcept {
  const auto& T = kTables.t;
  const auto& F = kTables.f;
  uint32_t a0 = a[0] ^ w[0], a1 = a[1] ^ w[1], a2 = a[2] ^ w[2], a3 = a[3] ^ w[3];
  uint32_t b0 = b[0] ^ w[0], b1 = b[1] ^ w[1], b2 = b[2] ^ w[2], b3 = b[3] ^ w[3];
#pragma GCC unroll 14
  for (int round = 1; round < Nr; ++round) {
    const uint32_t* k = w + 4 * round;
    // The n words belong to block a and the m words to block b; both use the same round key.
    const uint32_t n0 = T[0][B0(a0)] ^ T[1][B1(a1)] ^ T[2][B2(a2)] ^ T[3][B3(a3)] ^ k[0];
    const uint32_t n1 = T[0][B0(a1)] ^ T[1][B1(a2)] ^ T[2][B2(a3)] ^ T[3][B3(a0)] ^ k[1];
    const uint32_t n2 = T[0][B0(a2)] ^ T[1][B1(a3)] ^ T[2][B2(a0)] ^ T[3][B3(a1)] ^ k[2];
    const uint32_t n3 = T[0][B0(a3)] ^ T[1][B1(a0)] ^ T[2][B2(a1)] ^ T[3][B3(a2)] ^ k[3];
    const uint32_t m0 = T[0][B0(b0)] ^ T[1][B1(b1)] ^ T[2][B2(b2)] ^ T[3][B3(b3)] ^ k[0];
    const uint32_t m1 = T[0][B0(b1)] ^ T[1][B1(b2)] ^ T[2][B2(b3)] ^ T[3][B3(b0)] ^ k[1];
    const uint32_t m2 = T[0][B0(b2)] ^ T[1][B1(b3)] ^ T[2][B2(b0)] ^ T[3][B3(b1)] ^ k[2];
    const uint32_t m3 = T[0][B0(b3)] ^ T[1][B1(b0)] ^ T[2][B2(b1)] ^ T[3][B3(b2)] ^ k[3];
    a0 = n0, a1 = n1, a2 = n2, a3 = n3;
    b0 = m0, b1 = m1, b2 = m2, b3 = m3;
  }
  const uint32_t* k = w + 4 * Nr;
  a[0] = F[0][B0(a0)] ^ F[1][B1(a1)] ^ F[2][B2(a2)] ^ F[3][B3(a3)] ^ k[0];
  a[1] = F[0][B0(a1)] ^ F[1][B1(a2)] ^ F[2][B2(a3)] ^ F[3][B3(a0)] ^ k[1];
  a[2] = F[0][B0(a2)] ^ F[1][B1(a3)] ^ F[2][B2(a0)] ^ F[3][B3(a1)] ^ k[2];
  a[3] = F[0][B0(a3)] ^ F[1][B1(a0)] ^ F[2][B2(a1)] ^ F[3][B3(a2)] ^ k[3];
  b[0] = F[0][B0(b0)] ^ F[1][B1(b1)] ^ F[2][B2(b2)] ^ F[3][B3(b3)] ^ k[0];
  b[1] = F[0][B0(b1)] ^ F[1][B1(b2)] ^ F[2][B2(b3)] ^ F[3][B3(b0)] ^ k[1];
  b[2] = F[0][B0(b2)] ^ F[1][B1(b3)] ^ F[2][B2(b0)] ^ F[3][B3(b1)] ^ k[2];
  b[3] = F[0][B0(b3)] ^ F[1][B1(b0)] ^ F[2][B2(b1)] ^ F[3][B3(b2)] ^ k[3];
}

}  // namespace

namespace aes_detail {

void ExpandKey(const uint8_t* key, int nk, uint32_t* w) noexcept {
  const auto& F = kTables.f;
  // Gives 44, 52 or 60 words for nk of 4, 6 or 8; w must have room for them.
  const int total = 4 * (nk + 7);
  std::memcpy(w, key, 4 * static_cast<size_t>(nk));
  // The round constant sits in the low byte, the first in memory, and doubles at each use: 1, 2, 4
  // up to 0x80, then 0x1B and 0x36.
  uint32_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // SubWord(RotWord(t)) in the little-endian word layout.
      t = F[0][B1(t)] ^ F[1][B2(t)] ^ F[2][B3(t)] ^ F[3][B0(t)] ^ rcon;
      rcon = Xtime(static_cast<uint8_t>(rcon));
    } else if (nk == 8 && i % 8 == 4) {
      // Only 256-bit keys take this extra substitution, without rotation or constant, halfway
      // through each group of eight words, first at i = 12.
      t = F[0][B0(t)] ^ F[1][B1(t)] ^ F[2][B2(t)] ^ F[3][B3(t)];
    }
    w[i] = w[i - nk] ^ t;
  }
}

void EncryptBlock(const uint32_t* w, int nr, const uint8_t* in, uint8_t* out) noexcept {
  uint32_t s[4];
  // Working on a copy lets in and out be the same buffer and need no alignment.
  std::memcpy(s, in, 16);
  switch (nr) {
    case 10: Encrypt<10>(w, s); break;
    case 12: Encrypt<12>(w, s); break;
    default: Encrypt<14>(w, s); break;
  }
  std::memcpy(out, s, 16);
  Wipe(s, sizeof s);
}

}  // namespace aes_detail

CAesImpl::~CAesImpl() {
  // The round keys are key material too: they go with the block.
  Wipe(block, sizeof block);
  Wipe(roundKeys, sizeof roundKeys);
}

template <int Nr>
void CAesImpl::EncryptRounds() noexcept {
  Encrypt<Nr>(roundKeys, block);
}

template <int Nr>
void CAesImpl::EncryptUnitsWithRounds(uint8_t* dst, const uint8_t* src, unsigned n) noexcept {
  uint32_t pair[8];
  for (; n >= 2; n -= 2, src += 32, dst += 32) {
    // Both blocks are read before either is written, which allows dst to equal src.
    std::memcpy(pair, src, 32);
    Encrypt2<Nr>(roundKeys, pair, pair + 4);
    std::memcpy(dst, pair, 32);
    std::memcpy(block, pair + 4, 16);  // the block buffer follows the last unit
  }
  // An odd last block is encrypted in the block buffer itself: n = 5 makes two pairs and one
  // single. With n = 0 the buffer is left untouched.
  if (n == 1) {
    std::memcpy(block, src, 16);
    Encrypt<Nr>(roundKeys, block);
    std::memcpy(dst, block, 16);
  }
  Wipe(pair, sizeof pair);
}

template <int Nk>
void TAesTable<Nk>::EncryptBlock() noexcept {
  EncryptRounds<kRounds>();
}

template <int Nk>
void TAesTable<Nk>::EncryptUnits(uint8_t* dst, const uint8_t* src, unsigned n) noexcept {
  EncryptUnitsWithRounds<kRounds>(dst, src, n);
}

// The template bodies are defined here, so other sources can link against just these three key
// sizes.
template class TAesTable<4>;
template class TAesTable<6>;
template class TAesTable<8>;

}  // namespace lumvarin
