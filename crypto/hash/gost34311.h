// GOST 34.311-95 (the algorithm of GOST R 34.11-94) as an inner hash class:
// 256-bit blocks, chaining value, control sum and length, with GOST 28147-89
// inside the step function. Every 256-bit value is 32 bytes, least
// significant byte first.
//
// A message is the bytes given to Update, optionally followed by a partial
// byte: its trailing bits are the LOW bits of lastByte (no padding bit).
// Parameters carry the S-box (0) and the whole running state (1 buffered
// bytes, 2 length block, 3 control sum, 4 chaining value), so a message can be
// moved from one object to another.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "crypto/cipher/gost28147.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/hash/hashing_cache.h"

namespace lumvarin {

static_assert(std::endian::native == std::endian::little,
              "the 256-bit values are kept as little-endian words");

// a := a + b over nine 32-bit words, least significant first; a carry out of
// the ninth word is dropped.
void AddWords256(uint32_t* a, const uint32_t* b) noexcept;

class CGOST3431195 : public TMemAligner<16>, public THashingCache<32>, public CHashUnifier {
 public:
  static constexpr unsigned kBlockSize = 32;
  static constexpr unsigned kDigestSize = 32;
  static constexpr unsigned kStateSize = 32;
  static constexpr unsigned kParamCount = 5;

  enum Param : unsigned {
    kParamSbox = 0,
    kParamBufferedBytes = 1,
    kParamLengthBlock = 2,
    kParamControlSum = 3,
    kParamChainValue = 4,
  };

  // The DSTU 4145-2002 S-box; the chaining value is set by SetStartVector.
  CGOST3431195() noexcept = default;
  CGOST3431195(const CGOST3431195&) = default;
  CGOST3431195& operator=(const CGOST3431195&) = default;
  ~CGOST3431195() override;

  // Starts a message: 32 bytes (null: zeros) or null with length 0 (zeros).
  // Non-null data with length 0 gives kNullPointer, another length
  // kOutOfRange; a refused call changes nothing.
  [[nodiscard]] Status SetStartVector(const uint8_t* data, unsigned length) noexcept;
  // A message with the zero start vector (the generators and THMAC).
  [[nodiscard]] Status Reset() noexcept { return SetStartVector(nullptr, 0); }
  [[nodiscard]] Status InitMessage(const uint8_t* data, unsigned length) noexcept {
    return SetStartVector(data, length);
  }

  void ProcessBlocks(const uint8_t* blocks, size_t count) noexcept final;
  // chainValue := step(chainValue, block) for one 32-byte block.
  void Step(const uint8_t* block) noexcept;

  // bitCount > 7 gives kOutOfRange with nothing changed.
  [[nodiscard]] Status Final(uint8_t lastByte, unsigned bitCount) noexcept;
  [[nodiscard]] Status Finish() noexcept { return Final(0, 0); }

  // The first min(length, 32) bytes of the chaining value as stored.
  void GetDigest(uint8_t* out, size_t length) const noexcept;
  // Compares all min(length, 32) bytes, whatever they hold.
  [[nodiscard]] bool CompareDigest(const uint8_t* expected, size_t length) const noexcept;

  // A set parameter takes effect at once. Index above 4: kParamNotSupported.
  [[nodiscard]] Status SetParam(unsigned index, const uint8_t* data, unsigned length,
                             unsigned format) noexcept;
  // *length is the capacity on entry and the parameter's length on return;
  // a null out gives kNullPointer, a short capacity kOutOfRange.
  [[nodiscard]] Status GetParam(unsigned index, uint8_t* out, unsigned* length,
                             unsigned* format) const noexcept;

  // Σ: sum modulo 2^256 of the message blocks in words 0..7, carries in
  // word 8; as parameter 3 the whole 64 bytes can be written.
  alignas(16) uint32_t controlSum[16] = {};
  // H: the start vector, then the chaining value, then the hash value.
  alignas(16) uint64_t chainValue[4] = {};
  // Low 128 bits: blocks processed; turned into the length in bits by Final.
  alignas(16) uint64_t lengthBlock[4] = {};
  CGOST2814789 cipher;
};

}  // namespace lumvarin
