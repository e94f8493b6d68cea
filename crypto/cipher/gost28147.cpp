/*
 * Encrypts 64-bit blocks with a round function whose nibble substitution and rotation are
 * precomputed. The packed S-box forms are unpacked to one entry per byte and pass through
 * LoadSbox, which checks them and fills sboxTable; an already expanded table is copied in
 * directly. EncryptBlock only reads that table and the key, so both must be in place, and the
 * block in N1 and N2, before it is called.
 */
#include "crypto/cipher/gost28147.h"

#include <bit>
#include <cstring>

#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

alignas(16) const uint8_t kGostDstu4145Sbox[kGostSboxBytes] = {
    0xA, 0x9, 0xD, 0x6, 0xE, 0xB, 0x4, 0x5, 0xF, 0x1, 0x3, 0xC, 0x7, 0x0, 0x8, 0x2,
    0x8, 0x0, 0xC, 0x4, 0x9, 0x6, 0x7, 0xB, 0x2, 0x3, 0x1, 0xF, 0x5, 0xE, 0xA, 0xD,
    0xF, 0x6, 0x5, 0x8, 0xE, 0xB, 0xA, 0x4, 0xC, 0x0, 0x3, 0x7, 0x2, 0x9, 0x1, 0xD,
    0x3, 0x8, 0xD, 0x9, 0x6, 0xB, 0xF, 0x0, 0x2, 0x5, 0xC, 0xA, 0x4, 0xE, 0x1, 0x7,
    0xF, 0x8, 0xE, 0x9, 0x7, 0x2, 0x0, 0xD, 0xC, 0x6, 0x1, 0x5, 0xB, 0x4, 0x3, 0xA,
    0x2, 0x8, 0x9, 0x7, 0x5, 0xF, 0x0, 0xB, 0xC, 0x1, 0xD, 0xE, 0xA, 0x3, 0x6, 0x4,
    0x3, 0x8, 0xB, 0x5, 0x6, 0x4, 0xE, 0xA, 0x2, 0xC, 0x1, 0x7, 0x9, 0xF, 0xD, 0x0,
    0x1, 0x2, 0x3, 0xE, 0x6, 0xD, 0xB, 0x8, 0xF, 0xA, 0xC, 0x5, 0x7, 0x9, 0x0, 0x4,
};

// The status can be dropped because every row of the built-in S-box is a permutation, so LoadSbox
// accepts it.
CGOST2814789::CGOST2814789() noexcept : key{}, sboxTable{}, N1(0), N2(0) {
  (void)LoadSbox(kGostDstu4145Sbox);
}

CGOST2814789::~CGOST2814789() {
  Wipe(key, sizeof key);
  Wipe(sboxTable, sizeof sboxTable);
  Wipe(&N1, sizeof N1);
  Wipe(&N2, sizeof N2);
}

Status CGOST2814789::SetSbox(int flag, const uint8_t* data, unsigned length, unsigned format) noexcept {
  if (flag != 0) return kParamNotSupported;
  if (data == nullptr) return kNullPointer;
  if (length == 0) return kValueNotAcceptable;
  // Must come before the length check, which uses format as an index into kLength.
  if (format > kSboxPackedLowFirst) return kFormatNotSupported;
  static constexpr unsigned kLength[] = {128, 64, 64, 4096, 64};
  if (length != kLength[format]) return kOutOfRange;

  uint8_t unpacked[kGostSboxBytes];
  switch (format) {
    case kSboxUnpacked:
      return LoadSbox(data);
    case kSboxExpanded:
      std::memcpy(sboxTable, data, sizeof sboxTable);
      return kOk;
    case kSboxPackedHighFirst:
      for (unsigned m = 0; m < 64; ++m) {
        unpacked[2 * m] = data[m] >> 4;
        unpacked[2 * m + 1] = data[m] & 0xF;
      }
      break;
    case kSboxPackedLowFirst:
      for (unsigned m = 0; m < 64; ++m) {
        unpacked[2 * m] = data[m] & 0xF;
        unpacked[2 * m + 1] = data[m] >> 4;
      }
      break;
    case kSboxPackedRowPairs:
      for (unsigned m = 0; m < 64; ++m) {
        // Example: m = 17 gives pair 1, column 1, so the low nibble goes to index 33 (row 2, entry
        // 1) and the high one to 49 (row 3, entry 1).
        const unsigned pair = m / 16, column = m % 16;
        unpacked[32 * pair + column] = data[m] & 0xF;
        unpacked[32 * pair + 16 + column] = data[m] >> 4;
      }
      break;
  }
  return LoadSbox(unpacked);
}

Status CGOST2814789::LoadSbox(const uint8_t* sbox) noexcept {
  // Sixteen values up to 15 without a repeat form a permutation. All rows are checked before the
  // first table write, so a refusal keeps the old table.
  for (int row = 0; row < 8; ++row) {
    unsigned seen = 0;
    for (int c = 0; c < 16; ++c) {
      const uint8_t v = sbox[16 * row + c];
      if (v > 15 || (seen >> v) & 1) return kValueNotAcceptable;
      seen |= 1u << v;
    }
  }
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        // Index 0 of table 0 joins 0xA and 0x8 of the default S-box into 0x8A, stored rotated as
        // 0x45000. The tables cover disjoint bits, so Round can XOR them.
        const uint32_t v = static_cast<uint32_t>(sbox[32 * k + j] | (sbox[32 * k + 16 + i] << 4));
        sboxTable[k][16 * i + j] = std::rotl(v << (8 * k), 11);
      }
  return kOk;
}

Status CGOST2814789::GetSbox(int flag, uint8_t* out, unsigned* length, unsigned* format) const noexcept {
  if (flag != 0) return kParamNotSupported;
  if (length == nullptr) return kNullPointer;
  // A caller can pass length 0 to learn the required size; out is not examined on this path.
  if (*length < kGostExpandedSboxBytes) {
    *length = kGostExpandedSboxBytes;
    return kOutOfRange;
  }
  *length = kGostExpandedSboxBytes;
  if (out == nullptr) return kNullPointer;
  std::memcpy(out, sboxTable, sizeof sboxTable);
  if (format != nullptr) *format = kSboxExpanded;
  return kOk;
}

void CGOST2814789::EncryptBlock() noexcept {
  uint32_t n1 = N1, n2 = N2;
  // K0..K7 three times, then K7..K0; odd rounds change N2, even rounds N1.
  for (int pass = 0; pass < 3; ++pass)
    for (int i = 0; i < 8; i += 2) {
      // Two rounds per iteration replace the exchange of halves; the addition wraps modulo 2^32.
      n2 ^= Round(n1 + key[i]);
      n1 ^= Round(n2 + key[i + 1]);
    }
  for (int i = 7; i > 0; i -= 2) {
    n2 ^= Round(n1 + key[i]);
    n1 ^= Round(n2 + key[i - 1]);
  }
  N1 = n1;
  N2 = n2;
}

}  // namespace lumvarin
