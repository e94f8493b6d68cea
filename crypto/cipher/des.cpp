/*
 * Implements DES and two- or three-key triple DES with tables generated at compile time from the
 * standard's bit lists. A caller sets a key, loads a block with InitialPermutation, runs the
 * rounds on left and right, and writes the result with FinalPermutation. Between those two
 * permutations both halves stay rotated left by one bit, so that S-box inputs fall on byte
 * boundaries; the sp, ip and fp tables all build on that rotation and have to change together.
 * Decryption runs the same rounds over a schedule stored in reverse.
 */
#include "crypto/cipher/des.h"

#include <array>
#include <bit>
#include <cstring>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {
namespace {

// FIPS 46-3 tables; bit numbers count from 1 at the most significant end.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Undoes kIp: kIp[0] = 58 moves bit 58 to position 1, and kIpInverse[57] = 1 moves it back.
constexpr uint8_t kIpInverse[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries form C and the last 28 form D. Bits 8, 16 and so on up to 64 do not occur,
// so the parity bits have no influence on the schedule.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so C and D are back at their starting values after round 16.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is stored row by row, with row r and column c at index 16 * r + c.
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9, 7,  2,  13, 12, 0,  5, 10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3, 15, 4,  2,  11, 6,  7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7, 11, 4, 2,  8,  13, 7,  0, 9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6, 4,  9, 8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3, 11, 5, 2, 12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8, 11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7, 13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7, 2, 14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9, 10, 4, 5, 3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0, 8, 13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3, 12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// out bit i (from the top of an outBits-wide value) = in bit table[i] of an inBits-wide value.
constexpr uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
  uint64_t out = 0;
  // Builds the result from the top down, so table[0] ends up as its highest bit. Entries must lie
  // between 1 and inBits: entry 1 of a 64-bit input is fetched with a shift of 63.
  for (int i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  return out;
}

constexpr uint32_t Rotl1(uint32_t x) { return (x << 1) | (x >> 31); }
constexpr uint32_t Rotr1(uint32_t x) { return (x >> 1) | (x << 31); }

// IP with each half rotated left by one bit; left half in the top 32 bits.
constexpr uint64_t RotatedIp(uint64_t block) {
  const uint64_t v = Permute(block, 64, kIp, 64);
  return (static_cast<uint64_t>(Rotl1(static_cast<uint32_t>(v >> 32))) << 32) | Rotl1(static_cast<uint32_t>(v));
}

// Inverse IP of the rotated halves after round 16 (the final swap included).
constexpr uint64_t RotatedFp(uint32_t left, uint32_t right) {
  return Permute((static_cast<uint64_t>(Rotr1(right)) << 32) | Rotr1(left), 64, kIpInverse, 64);
}

struct Tables {
  uint32_t sp[8][256];  // S-box k then P, rotated left by one; the top two index bits ignored
  uint64_t ip[2][256];  // rotated IP image of a byte at position 0 and at position 7
  uint64_t fp[2][256];  // FP image of byte 1 and byte 0 of the (rotated) right half
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int k = 0; k < 8; ++k)
    for (int x = 0; x < 256; ++x) {
      const int six = x & 63;
      // The outer two of the six bits select the row and the middle four the column. For six = 27
      // (binary 011011) the row is 1 and the column 13, so box 0 yields entry 29, which is 5.
      const int row = ((six >> 4) & 2) | (six & 1), col = (six >> 1) & 15;
      // Puts the 4-bit result at the place P expects for box k: the top nibble for k = 0, the
      // bottom one for k = 7.
      const uint64_t placed = static_cast<uint64_t>(kSbox[k][16 * row + col]) << (28 - 4 * k);
      // Rotated like the halves, so F's result can be XORed into them directly.
      t.sp[k][x] = Rotl1(static_cast<uint32_t>(Permute(placed, 32, kP, 32)));
    }
  for (int x = 0; x < 256; ++x) {
    t.ip[0][x] = RotatedIp(static_cast<uint64_t>(x) << 56);
    // Byte 7 needs its own table because its bits are the ones that the one-bit rotation carries
    // round the end of a half; the other bytes are shifts of the byte-0 image.
    t.ip[1][x] = RotatedIp(static_cast<uint64_t>(x));
    t.fp[0][x] = RotatedFp(0, static_cast<uint32_t>(x) << 8);
    t.fp[1][x] = RotatedFp(0, static_cast<uint32_t>(x));
  }
  return t;
}

alignas(64) constexpr Tables kTables = MakeTables();

// The byte-wise assembly used below relies on the shape of IP and FP:
// bytes 1 to 6 of the input are the byte-0 image shifted by their position,
// and the FP images of the right half's bytes 2 and 3 are the byte-1 image
// shifted by 2 and 4, the left half's images those of the right shifted by 1.
constexpr bool PermutationTablesDecompose() {
  for (int x = 0; x < 256; ++x) {
    for (int k = 1; k < 7; ++k)
      if (RotatedIp(static_cast<uint64_t>(x) << (56 - 8 * k)) != kTables.ip[0][x] << k) return false;
    for (int j = 0; j < 4; ++j) {
      const uint64_t right = RotatedFp(0, static_cast<uint32_t>(x) << (8 * j));
      const uint64_t expected = j == 0 ? kTables.fp[1][x] : kTables.fp[0][x] << (2 * (j - 1));
      if (right != expected) return false;
      if (RotatedFp(static_cast<uint32_t>(x) << (8 * j), 0) != expected << 1) return false;
    }
  }
  return true;
}
// Stops the build if a table edit breaks these relations, which InitialPermutation, FpHalf and
// FinalPermutation depend on.
static_assert(PermutationTablesDecompose());

// Gives the image of the right half. Byte 0 has its own table, while bytes 1, 2 and 3 share one,
// shifted by 0, 2 and 4. FinalPermutation shifts the result once more for the left half.
inline uint64_t FpHalf(uint32_t h) noexcept {
  const auto& f = kTables.fp;
  return f[1][h & 0xFF] | f[0][(h >> 8) & 0xFF] | (f[0][(h >> 16) & 0xFF] << 2) | (f[0][h >> 24] << 4);
}

inline uint32_t F(uint32_t x, const uint32_t* k) noexcept {
  const auto& sp = kTables.sp;
  // DES expands 32 bits to eight overlapping groups of six. In the rotated half, groups 2, 4, 6
  // and 8 already sit in the low six bits of the bytes; rotating right by 4 brings groups 1, 3, 5
  // and 7 there. The two spare bits of each byte are ignored by the sp tables, so they need no
  // masking.
  const uint32_t t = std::rotr(x, 4) ^ k[0], u = x ^ k[1];
  return sp[0][t >> 24] ^ sp[2][(t >> 16) & 0xFF] ^ sp[4][(t >> 8) & 0xFF] ^ sp[6][t & 0xFF] ^
         sp[1][u >> 24] ^ sp[3][(u >> 16) & 0xFF] ^ sp[5][(u >> 8) & 0xFF] ^ sp[7][u & 0xFF];
}

// Repeats a nibble seven times to fill a 28-bit half: 0x5 becomes 0x5555555.
constexpr uint64_t Repeat28(unsigned nibble) {
  uint64_t v = 0;
  for (int i = 0; i < 7; ++i) v = (v << 4) | nibble;
  return v;
}

constexpr uint8_t WithOddParity(uint8_t b) {
  // The old parity bit is dropped first, so 0x03 becomes 0x02 and 0x00 becomes 0x01.
  const uint8_t high = b & 0xFE;
  return static_cast<uint8_t>(high | ((std::popcount(high) & 1) ? 0 : 1));
}

// The keys whose C and D halves after PC-1 each repeat a 4-bit pattern of
// period 1, 2 or 4: 4 weak, 12 semi-weak and 48 possibly weak keys, all with
// odd parity.
constexpr std::array<uint64_t, 64> MakeWeakKeys() {
  constexpr unsigned kPatterns[8] = {0x0, 0xF, 0x5, 0xA, 0x3, 0x6, 0xC, 0x9};
  std::array<uint64_t, 64> keys{};
  for (int c = 0; c < 8; ++c)
    for (int d = 0; d < 8; ++d) {
      // Pairs each of the eight C patterns with each of the eight D patterns. With both zero the
      // finished key is eight bytes of 0x01.
      const uint64_t cd = (Repeat28(kPatterns[c]) << 28) | Repeat28(kPatterns[d]);
      uint64_t key = 0;
      // Runs PC-1 backwards: bit i of the C and D value is put back at key bit kPc1[i]. The parity
      // positions stay 0 until the next loop sets them.
      for (int i = 0; i < 56; ++i)
        if ((cd >> (55 - i)) & 1) key |= uint64_t{1} << (64 - kPc1[i]);
      uint64_t with_parity = 0;
      for (int b = 7; b >= 0; --b)
        with_parity = (with_parity << 8) | WithOddParity(static_cast<uint8_t>(key >> (8 * b)));
      keys[8 * c + d] = with_parity;
    }
  return keys;
}

constexpr auto kWeakKeys = MakeWeakKeys();

uint64_t LoadBig64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // DES numbers bits from the most significant end of byte 0, so the value loaded on a
  // little-endian host has to be byte-swapped.
  return __builtin_bswap64(v);
}

}  // namespace

CDes::~CDes() {
  Wipe(keySchedule, sizeof keySchedule);
  Wipe(&right, sizeof right);
  Wipe(&left, sizeof left);
}

bool CDes::HasOddParity(const uint8_t* key) noexcept {
  for (int i = 0; i < 8; ++i)
    if ((std::popcount(key[i]) & 1) == 0) return false;
  return true;
}

bool CDes::IsWeakKey(const uint8_t* key) noexcept {
  uint64_t k = 0;
  // Parity is normalized before the comparison, so a weak key is recognized whatever its parity
  // bits are: eight zero bytes match the entry of eight 0x01 bytes.
  for (int i = 0; i < 8; ++i) k = (k << 8) | WithOddParity(key[i]);
  for (const uint64_t weak : kWeakKeys)
    if (k == weak) return true;
  return false;
}

void CDes::ExpandKey(uint32_t* schedule, const uint8_t* key, uint8_t direction) noexcept {
  const uint64_t cd = Permute(LoadBig64(key), 64, kPc1, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0xFFFFFFF);
  // C and D carry over from one round to the next, so the keys are derived in encryption order for
  // both directions; only the slot they are stored in differs.
  for (int i = 0; i < 16; ++i) {
    const int s = kShifts[i];
    // A rotation within 28 bits; without the mask, bits shifted out at the top would remain and
    // corrupt later rounds.
    c = ((c << s) | (c >> (28 - s))) & 0xFFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0xFFFFFFF;
    const uint64_t k = Permute((static_cast<uint64_t>(c) << 28) | d, 56, kPc2, 48);
    // Group 1 is the top six bits of the 48-bit round key (shift 42) and group 8 the lowest (shift
    // 0).
    auto group = [k](int g) { return static_cast<uint32_t>((k >> (42 - 6 * (g - 1))) & 63); };
    // Direction 0 stores the first round key in slot 15 and the last in slot 0, which makes the
    // unchanged round loop decrypt.
    const int slot = direction == 0 ? 15 - i : i;
    // Odd groups go into the first word and even ones into the second, matching t and u in F.
    schedule[2 * slot] = (group(1) << 24) | (group(3) << 16) | (group(5) << 8) | group(7);
    schedule[2 * slot + 1] = (group(2) << 24) | (group(4) << 16) | (group(6) << 8) | group(8);
  }
}

Status CDes::SetKey(const uint8_t* key) noexcept {
  // Both checks come before the expansion, so a refused key leaves the previous schedule in place.
  if ((keyOptions & kDesCheckParity) && !HasOddParity(key)) return kDesParity;
  if ((keyOptions & kDesCheckWeakOrEqual) && IsWeakKey(key)) return kDesParity;
  ExpandKey(keySchedule, key, 1);
  return kOk;
}

void CDes::InitialPermutation(const uint8_t* block) noexcept {
  const auto& ip = kTables.ip;
  uint64_t v = ip[1][block[7]];
  // Bytes 0 to 6 share one table, shifted by their position. The images do not overlap, so OR is
  // enough to combine them.
  for (int k = 0; k < 7; ++k) v |= ip[0][block[k]] << k;
  left = static_cast<uint32_t>(v >> 32);
  right = static_cast<uint32_t>(v);
}

void CDes::EncryptBlock(uint32_t* first, uint32_t* other, const uint32_t* schedule) noexcept {
  uint32_t y = *first, x = *other;
  // Two rounds per pass, with x and y trading roles instead of being swapped. Each round takes two
  // schedule words, so round i starts at word 2 * i.
  for (int i = 0; i < 16; i += 2) {
    y ^= F(x, schedule + 2 * i);
    x ^= F(y, schedule + 2 * i + 2);
  }
  *first = y;
  *other = x;
}

void CDes::FinalPermutation(uint8_t* out) const noexcept {
  // The left half's image is the right's shifted by one. The swap puts the most significant byte
  // first in memory, reversing the order of the load.
  const uint64_t v = __builtin_bswap64(FpHalf(right) | (FpHalf(left) << 1));
  std::memcpy(out, &v, 8);
}

CTripleDes::~CTripleDes() { Wipe(stageSchedules, sizeof stageSchedules); }

Status CTripleDes::SetKey(const uint8_t* key, unsigned bits, uint8_t direction) noexcept {
  if (bits != 128 && bits != 192) return kSizeNotSupported;
  keyBits = bits;
  keyBytes = bits / 8;
  const uint8_t* k1 = key;
  const uint8_t* k2 = key + 8;
  // With a 128-bit key this points just past the key, so each use of it is guarded by bits == 192.
  const uint8_t* k3 = key + 16;
  if ((keyOptions & kDesCheckParity) && !(HasOddParity(k1) && HasOddParity(k2))) return kDesParity;
  if (keyOptions & kDesCheckWeakOrEqual) {
    // Compares without the parity bits, so 0x10 and 0x11 count as equal. Equal neighbouring keys
    // would cancel in the encrypt-decrypt-encrypt chain and leave single DES.
    auto same = [](const uint8_t* a, const uint8_t* b) {
      for (int i = 0; i < 8; ++i)
        if ((a[i] & 0xFE) != (b[i] & 0xFE)) return false;
      return true;
    };
    if (same(k1, k2) || (bits == 192 && same(k2, k3))) return kDesEqualParts;
  }
  const bool encrypt = direction != 0;
  // Encryption applies k1, k2, k3 and decryption k3, k2, k1, so the schedule of k1 goes to stage 0
  // or stage 2 accordingly.
  uint32_t* outer_first = stageSchedules[encrypt ? 0 : 2];
  uint32_t* outer_last = stageSchedules[encrypt ? 2 : 0];
  ExpandKey(outer_first, k1, direction);
  // The middle stage runs in the opposite direction to the outer two.
  ExpandKey(stageSchedules[1], k2, encrypt ? 0 : 1);
  if (bits == 192) {
    if ((keyOptions & kDesCheckParity) && !HasOddParity(k3)) return kDesParity;
    ExpandKey(outer_last, k3, direction);
  } else {
    // Two-key triple DES uses k1 again as the third key, so its finished schedule is copied.
    std::memcpy(outer_last, outer_first, sizeof stageSchedules[0]);
  }
  return kOk;
}

void CTripleDes::EncryptStages() noexcept {
  EncryptBlock(&left, &right, stageSchedules[0]);
  // EncryptBlock leaves out the swap that ends a DES pass, and the inner FP and IP cancel, so the
  // halves are passed in exchanged order here and exchanged back for the third stage.
  EncryptBlock(&right, &left, stageSchedules[1]);
  EncryptBlock(&left, &right, stageSchedules[2]);
}

}  // namespace lumvarin
