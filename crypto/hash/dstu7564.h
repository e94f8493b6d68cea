// DSTU 7564:2014 as an inner hash class over the DSTU parameter set
// (crypto/cipher/dstu_params.h): TDSTU75642014<512, 8, 10> for digests up to
// 256 bits, TDSTU75642014<1024, 16, 14> for 384- and 512-bit digests. The
// state is Columns 64-bit little-endian columns; a digest is the trailing
// bytes of the final state.
//
// A message is the bytes given to Update, optionally followed by a partial
// byte: its trailing bits are the HIGH bits of lastByte, the padding bit
// follows them. New S-boxes or a new mixing matrix take effect at the next
// Reset; a message already being hashed keeps the tables it started with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cipher/dstu_params.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/hash/hashing_cache.h"

namespace lumvarin {

template <unsigned StateBits, unsigned Columns, unsigned Rounds>
class TDSTU75642014 : public TMemAligner<4>,
                      public THashingCache<StateBits / 8>,
                      public CHashUnifier {
  static_assert(StateBits == 64 * Columns && (Columns == 8 || Columns == 16));

 public:
  static constexpr unsigned kBlockSize = StateBits / 8;
  static constexpr unsigned kStateSize = StateBits / 8;
  static constexpr unsigned kDigestSize = StateBits / 16;  // 32 or 64
  static constexpr unsigned kParamCount = 2;

  enum Param : unsigned {
    kParamSboxes = 0,     // 1,024 bytes, S0 || S1 || S2 || S3
    kParamMixMatrix = 1,  // 64 bytes, byte 8 * j + r = row j, column r
  };

  // The standard parameters over the built-in tables, ready to hash.
  TDSTU75642014() noexcept;
  TDSTU75642014(const TDSTU75642014& other) noexcept { *this = other; }
  // Copies the message state and the parameters; own tables are copied only
  // when the source hashes with them.
  TDSTU75642014& operator=(const TDSTU75642014& other) noexcept;
  ~TDSTU75642014() override;

  // Starts a message, first building the tables of changed parameters.
  [[nodiscard]] Status Reset() noexcept;
  [[nodiscard]] Status InitMessage(const uint8_t*, unsigned) noexcept { return Reset(); }

  void ProcessBlocks(const uint8_t* blocks, size_t count) noexcept final;
  // One compression of a block into the state; not counted.
  void Compress(const uint8_t* block) noexcept;

  // Turns blockCount into the message length in bits, with the buffered
  // bytes and bitCount trailing bits.
  void AddLength(unsigned bitCount) noexcept;
  // Padding, length and output transformation; bitCount > 7 gives
  // kOutOfRange with nothing changed.
  [[nodiscard]] Status Final(uint8_t lastByte, unsigned bitCount) noexcept;
  [[nodiscard]] Status Finish() noexcept { return Final(0, 0); }

  // The last min(length, kDigestSize) bytes of the state.
  void GetDigest(uint8_t* out, size_t length) const noexcept;
  [[nodiscard]] bool CompareDigest(const uint8_t* expected, size_t length) const noexcept;

  // Null data or length 0: kValueNotAcceptable; wrong length for the index:
  // kOutOfRange; index above 1: kParamNotSupported.
  [[nodiscard]] Status SetParam(unsigned index, const uint8_t* data, unsigned length,
                             unsigned format = 0) noexcept;
  // Parameters cannot be read back: indexes 0 and 1 succeed without output.
  [[nodiscard]] Status GetParam(unsigned index, uint8_t* out, unsigned* length,
                             unsigned* format) const noexcept;

  // The standard's permutations, in place on a state-sized value.
  void PermuteXor(uint64_t* value) const noexcept;
  void PermuteAdd(uint64_t* value) const noexcept;

  uint64_t state[Columns] = {};
  uint64_t blockCount[2] = {};  // blocks since Reset, then the length in bits
  uint8_t mixMatrix[kDstuMixMatrixBytes];
  uint8_t sBoxes[kDstuSboxSetBytes];
  uint64_t ownTables[kDstuTableEntries];
  const uint64_t* activeTables;
  uint8_t tablesReady = 1;
};

extern template class TDSTU75642014<512, 8, 10>;
extern template class TDSTU75642014<1024, 16, 14>;

using CDSTU7564_256 = TDSTU75642014<512, 8, 10>;
using CDSTU7564_512 = TDSTU75642014<1024, 16, 14>;

}  // namespace lumvarin
