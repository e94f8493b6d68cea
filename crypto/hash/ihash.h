// IHash: the one interface through which hash objects are used. Objects come
// from CreateHash (crypto/hash/hash_factory.h) or IHash::Clone and belong to
// the caller, who ends them with Release.
//
// Lifecycle: created (Update refused) -> Init -> Update* -> Final/FinalBits
// -> GetDigest/CompareDigest any number of times -> Init for the next
// message, or Release. Final does not reset: the finished value stays
// readable until the next Init.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/core/status.h"

namespace lumvarin {

class IHash {
 public:
  // Destroys the object, wiping its state, and frees its memory; returns kOk.
  [[nodiscard]] virtual Status Release() noexcept = 0;
  // The identifier the object was made with, all four bytes unchanged.
  [[nodiscard]] virtual uint32_t GetAlgorithmId() const noexcept = 0;
  [[nodiscard]] virtual int GetParamCount() const noexcept = 0;
  // Algorithm parameters (the GOST 34.311-95 S-box and running state, the
  // DSTU 7564 S-boxes and matrix). SHA objects have none (kParamNotSupported).
  [[nodiscard]] virtual Status SetParam(unsigned index, const uint8_t* data, unsigned length,
                                     unsigned format) noexcept = 0;
  [[nodiscard]] virtual Status GetParam(unsigned index, uint8_t* out, unsigned* length,
                                     unsigned* format) noexcept = 0;
  [[nodiscard]] virtual int GetBlockSize() const noexcept = 0;
  [[nodiscard]] virtual int GetDigestSize() const noexcept = 0;
  // Chaining-state size for GOST 34.311-95 and DSTU 7564, 0 for SHA.
  [[nodiscard]] virtual int GetStateSize() const noexcept = 0;
  // Starts a new message. SHA and DSTU 7564 ignore the arguments; GOST
  // 34.311-95 takes them as its start vector (32 bytes, or null and 0).
  [[nodiscard]] virtual Status Init(const uint8_t* data, unsigned length) noexcept = 0;
  // kNotInitialised unless Init came first. data is not read when length is 0.
  [[nodiscard]] virtual Status Update(const uint8_t* data, size_t length) noexcept = 0;
  // Finishes the message (kNotInitialised without a preceding Init).
  [[nodiscard]] virtual Status Final() noexcept = 0;
  // Finishes a message whose last bitCount (0..7) bits are taken from
  // lastByte: its high bits for SHA and DSTU 7564, its low bits for
  // GOST 34.311-95. bitCount > 7 gives kOutOfRange; the object then needs a
  // new Init either way.
  [[nodiscard]] virtual Status FinalBits(uint8_t lastByte, unsigned bitCount) noexcept = 0;
  // Copies min(length, digest size) bytes of the digest: its leading bytes
  // for SHA and GOST 34.311-95, the trailing bytes of the state for
  // DSTU 7564. A short length truncates without error.
  [[nodiscard]] virtual Status GetDigest(uint8_t* out, unsigned length) const noexcept = 0;
  // 0 when the bytes GetDigest would copy equal expected, kSignatureInvalid
  // otherwise. The comparison time does not depend on where they differ.
  [[nodiscard]] virtual Status CompareDigest(const uint8_t* expected,
                                          unsigned length) const noexcept = 0;
  // An independent copy at the point reached, parameters included.
  [[nodiscard]] virtual Status Clone(IHash** out) const noexcept = 0;

 protected:
  IHash() = default;
  ~IHash() = default;
  IHash(const IHash&) = default;
  IHash& operator=(const IHash&) = default;
};

}  // namespace lumvarin
