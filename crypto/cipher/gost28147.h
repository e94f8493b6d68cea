// GOST 28147-89 block cipher, encryption direction only, with a settable
// S-box held as four 256-entry tables that fold the substitution and the
// rotation by 11 bits of the round function.
#pragma once

#include <cstdint>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"

namespace lumvarin {

// Exchange formats of a GOST 28147-89 S-box (8 rows of 16 nibbles; row 0
// substitutes the least significant nibble of the round input).
enum SboxFormat : unsigned {
  kSboxUnpacked = 0,        // 128 bytes: byte 16*r + c is row r, entry c
  kSboxPackedHighFirst = 1, // 64 bytes: byte m = entries 2m (high nibble), 2m+1
  kSboxPackedRowPairs = 2,  // 64 bytes: byte 16p + c = row 2p entry c (low), row 2p+1 entry c (high)
  kSboxExpanded = 3,        // 4,096 bytes: the expanded table, little-endian words
  kSboxPackedLowFirst = 4,  // 64 bytes: byte m = entries 2m (low nibble), 2m+1
};

inline constexpr unsigned kGostSboxBytes = 128;
inline constexpr unsigned kGostExpandedSboxBytes = 4096;

// The GOST 28147-89 S-box given in DSTU 4145-2002, format 0. Default of every
// new GOST 34.311-95 hash and GOST 28147-89 generator.
extern const uint8_t kGostDstu4145Sbox[kGostSboxBytes];

class CGOST2814789 : public TMemAligner<16> {
 public:
  static constexpr unsigned kBlockBytes = 8;
  static constexpr unsigned kKeyBytes = 32;

  // Loads the DSTU 4145-2002 S-box; the key is left zero.
  CGOST2814789() noexcept;
  virtual ~CGOST2814789();

  // flag must be 0; data holds an S-box of the given format (SboxFormat).
  // Statuses: -5 flag, -14 null data, -8 empty, -7 format, -6 wrong length,
  // -8 invalid S-box. A refused S-box leaves the table in force unchanged.
  [[nodiscard]] Status SetSbox(int flag, const uint8_t* data, unsigned length, unsigned format) noexcept;
  // Validates a format-0 S-box (every row a permutation of 0..15) and
  // expands it; -8 and nothing written when it is not valid.
  [[nodiscard]] Status LoadSbox(const uint8_t* sbox) noexcept;
  // Hands out the expanded table (format 3, 4,096 bytes) whatever form the
  // S-box was set in.
  [[nodiscard]] Status GetSbox(int flag, uint8_t* out, unsigned* length, unsigned* format) const noexcept;

  // 32 rounds on N1, N2 in place. No exchange is made after the last round,
  // so N2 then holds the standard's first output word and N1 the second.
  void EncryptBlock() noexcept;

  uint32_t key[8];             // K0..K7, written directly by the owner
  uint32_t sboxTable[4][256];  // table k substitutes byte k of the round input
  uint32_t N1;
  uint32_t N2;

 private:
  uint32_t Round(uint32_t x) const noexcept {
    return sboxTable[0][x & 0xFF] ^ sboxTable[1][(x >> 8) & 0xFF] ^
           sboxTable[2][(x >> 16) & 0xFF] ^ sboxTable[3][x >> 24];
  }
};

}  // namespace lumvarin
