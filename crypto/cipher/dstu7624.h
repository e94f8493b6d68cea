// DSTU 7624:2014 ("Kalyna") block cipher, encryption direction only, in the
// five block/key sizes of the standard. The rounds use the lookup tables of
// the DSTU parameter set; an owner may replace the S-boxes or the mixing
// matrix, and the tables are rebuilt from them at the next key setting.
//
// Blocks, keys and round keys are c little-endian 64-bit columns: byte 8*j + r
// is row r of column j.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/cipher/dstu_params.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

template <int BlockBits, int KeyBits, int Rounds>
class TDSTU76242014 : public TMemAligner<16> {
  static_assert((BlockBits == 128 && (KeyBits == 128 || KeyBits == 256)) ||
                    (BlockBits == 256 && (KeyBits == 256 || KeyBits == 512)) ||
                    (BlockBits == 512 && KeyBits == 512),
                "block and key sizes of DSTU 7624:2014");
  static_assert(Rounds == (KeyBits == 128 ? 10 : KeyBits == 256 ? 14 : 18), "rounds follow the key size");

 public:
  static constexpr unsigned kBlockBytes = BlockBits / 8;
  static constexpr unsigned kKeyBytes = KeyBits / 8;
  static constexpr int kColumns = BlockBits / 64;
  static constexpr int kKeyWords = KeyBits / 64;
  static constexpr int kRounds = Rounds;

  TDSTU76242014() noexcept {
    std::memcpy(mixMatrix, kDstuMixMatrix, sizeof mixMatrix);
    std::memcpy(sBoxes, kDstuSboxes, sizeof sBoxes);
  }
  virtual ~TDSTU76242014() {
    Wipe(block, sizeof block);
    Wipe(roundKeys, sizeof roundKeys);
  }

  // keyBits must be this instance's key size (else -6, nothing changed);
  // reads exactly kKeyBytes. Rebuilds the tables first when a parameter was
  // changed since the last key setting.
  [[nodiscard]] Status SetKey(const uint8_t* key, int keyBits) noexcept;

  // Enciphers block in place with the current round keys.
  void EncryptBlock() noexcept;

  void LoadBlock(const uint8_t* in) noexcept { std::memcpy(block, in, kBlockBytes); }
  void StoreBlock(uint8_t* out) const noexcept { std::memcpy(out, block, kBlockBytes); }

  uint64_t block[kColumns] = {};
  uint64_t roundKeys[Rounds + 1][kColumns] = {};
  // Parameters: an owner writes new ones and clears tablesReady; they take
  // effect at the next SetKey.
  uint8_t mixMatrix[kDstuMixMatrixBytes];
  uint8_t sBoxes[kDstuSboxSetBytes];
  uint64_t ownTables[kDstuTableEntries];
  const uint64_t* activeTables = kDstuTables.data();
  uint8_t tablesReady = 1;

 private:
  using Columns = uint64_t[kColumns];

  // Substitution, row rotation and column mixing: row r of output column j
  // comes from input column (j - floor(r*c/8)) mod c.
  void Round(const Columns& in, Columns& out) const noexcept {
    const uint64_t* t = activeTables;
#pragma GCC unroll 8
    for (int j = 0; j < kColumns; ++j) {
      uint64_t v = 0;
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) {
        const int source = (j - (r * kColumns) / 8 + kColumns) % kColumns;
        v ^= t[256 * r + ((in[source] >> (8 * r)) & 0xFF)];
      }
      out[j] = v;
    }
  }
  static void Add(Columns& x, const uint64_t* y) noexcept {
#pragma GCC unroll 8
    for (int j = 0; j < kColumns; ++j) x[j] += y[j];
  }
  static void Xor(Columns& x, const uint64_t* y) noexcept {
#pragma GCC unroll 8
    for (int j = 0; j < kColumns; ++j) x[j] ^= y[j];
  }
  // x := x + add, round, xor mix, round, + add: the step that turns a key
  // block and a tweak into a round key, and (followed by a round) the key into Kt.
  void KeyStep(Columns& x, const uint64_t* add, const uint64_t* mix) const noexcept {
    Columns tmp;
    Add(x, add);
    Round(x, tmp);
    Xor(tmp, mix);
    Round(tmp, x);
    Add(x, add);
  }
};

template <int B, int K, int R>
Status TDSTU76242014<B, K, R>::SetKey(const uint8_t* key, int keyBits) noexcept {
  if (keyBits != K) return kOutOfRange;
  uint64_t words[kKeyWords];
  std::memcpy(words, key, kKeyBytes);
  if (tablesReady == 0) {
    BuildDstuTables(mixMatrix, sBoxes, ownTables);
    activeTables = ownTables;
    tablesReady = 1;
  }
  const uint64_t* k0 = words;
  const uint64_t* k1 = kKeyWords == kColumns ? words : words + kColumns;

  // Kt: column 0 = c + k + 1; add K0, round, xor K1, round, add K0, round.
  Columns kt = {};
  kt[0] = kColumns + kKeyWords + 1;
  KeyStep(kt, k0, k1);
  {
    Columns tmp;
    Round(kt, tmp);
    std::memcpy(kt, tmp, sizeof kt);
  }

  // Even round keys from the rotating key and Kt + tmv; tmv doubles per key.
  uint64_t tmv = 0x0001000100010001ull;
  for (int i = 0; i <= R; i += 2) {
    const int pair_index = i / 2;
    const uint64_t* source = words;
    if (kKeyWords != kColumns && pair_index % 2 == 1) source = words + kColumns;
    Columns tweak, value;
    for (int j = 0; j < kColumns; ++j) tweak[j] = kt[j] + tmv;
    std::memcpy(value, source, sizeof value);
    KeyStep(value, tweak, tweak);
    std::memcpy(roundKeys[i], value, sizeof value);
    tmv <<= 1;
    // A one-block key rotates after every round key, a two-block key after each pair.
    if (kKeyWords == kColumns || pair_index % 2 == 1) {
      const uint64_t first = words[0];
      for (int w = 1; w < kKeyWords; ++w) words[w - 1] = words[w];
      words[kKeyWords - 1] = first;
    }
  }

  // Odd round keys: the previous even key rotated left by 2c + 3 bytes.
  constexpr int kShift = 2 * kColumns + 3;
  for (int i = 1; i < R; i += 2) {
    const uint8_t* prev = reinterpret_cast<const uint8_t*>(roundKeys[i - 1]);
    uint8_t* out = reinterpret_cast<uint8_t*>(roundKeys[i]);
    for (unsigned p = 0; p < kBlockBytes; ++p) out[p] = prev[(p + kShift) % kBlockBytes];
  }
  Wipe(words, sizeof words);
  Wipe(kt, sizeof kt);
  return kOk;
}

template <int B, int K, int R>
void TDSTU76242014<B, K, R>::EncryptBlock() noexcept {
  Columns s, t;
  std::memcpy(s, block, sizeof s);
  Add(s, roundKeys[0]);
  for (int i = 1; i < R; i += 2) {
    Round(s, t);
    Xor(t, roundKeys[i]);
    Round(t, s);
    if (i + 1 < R) Xor(s, roundKeys[i + 1]);
  }
  Add(s, roundKeys[R]);
  std::memcpy(block, s, sizeof s);
}

}  // namespace lumvarin
