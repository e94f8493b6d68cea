// TMsgDigest<H, IHash>: the IHash implementation around one inner hash
// object H, the same for every algorithm. THash<H> is the class CreateHash
// builds: one 16-byte-aligned allocation holding the inner object.
//
// What the frame needs of H: kBlockSize, kDigestSize, kStateSize,
// kParamCount; InitMessage (data, length) for IHash::Init; Update; Final
// (lastByte, bitCount); GetDigest; CompareDigest; SetParam; GetParam; and a
// copy assignment that carries everything a clone needs.
#pragma once

#include <cstdint>

#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/hash/ihash.h"

namespace lumvarin {

enum HashStateFlags : uint32_t {
  kHashInitialised = 1u << 31,
};

template <class H>
class THash;

template <class H, class I = IHash>
class TMsgDigest : public I, public TMemAligner<16> {
 public:
  explicit TMsgDigest(uint32_t id) noexcept : algorithmId(id) {}
  TMsgDigest(const TMsgDigest&) = delete;
  TMsgDigest& operator=(const TMsgDigest&) = delete;
  virtual ~TMsgDigest() = default;

  [[nodiscard]] Status Release() noexcept override {
    delete this;
    return kOk;
  }
  uint32_t GetAlgorithmId() const noexcept override { return algorithmId; }
  int GetParamCount() const noexcept override { return H::kParamCount; }

  [[nodiscard]] Status SetParam(unsigned index, const uint8_t* data, unsigned length,
                                unsigned format) noexcept override {
    if (index >= H::kParamCount) return kParamNotSupported;
    if (data == nullptr) return kNullPointer;
    return inner.SetParam(index, data, length, format);
  }
  [[nodiscard]] Status GetParam(unsigned index, uint8_t* out, unsigned* length,
                                unsigned* format) noexcept override {
    if (index >= H::kParamCount) return kParamNotSupported;
    return inner.GetParam(index, out, length, format);
  }

  int GetBlockSize() const noexcept override { return H::kBlockSize; }
  int GetDigestSize() const noexcept override { return H::kDigestSize; }
  int GetStateSize() const noexcept override { return H::kStateSize; }

  [[nodiscard]] Status Init(const uint8_t* data, unsigned length) noexcept override {
    const Status status = inner.InitMessage(data, length);
    if (status == kOk) flags |= kHashInitialised;
    return status;
  }
  [[nodiscard]] Status Update(const uint8_t* data, size_t length) noexcept override {
    if ((flags & kHashInitialised) == 0) return kNotInitialised;
    inner.Update(data, length);
    return kOk;
  }
  // A finish needs a preceding Init: finishing twice would pad a buffer the
  // first finish has already used up.
  [[nodiscard]] Status Final() noexcept override { return FinalBits(0, 0); }
  [[nodiscard]] Status FinalBits(uint8_t lastByte, unsigned bitCount) noexcept override {
    if ((flags & kHashInitialised) == 0) return kNotInitialised;
    flags &= ~kHashInitialised;
    return inner.Final(lastByte, bitCount);
  }

  [[nodiscard]] Status GetDigest(uint8_t* out, unsigned length) const noexcept override {
    if (out == nullptr) return kNullPointer;
    inner.GetDigest(out, length);
    return kOk;
  }
  [[nodiscard]] Status CompareDigest(const uint8_t* expected,
                                     unsigned length) const noexcept override {
    if (expected == nullptr) return kNullPointer;
    return inner.CompareDigest(expected, length) ? kOk : kSignatureInvalid;
  }

  [[nodiscard]] Status Clone(IHash** out) const noexcept override {
    if (out == nullptr) return kNullPointer;
    *out = nullptr;
    auto* copy = new THash<H>(algorithmId);
    if (copy == nullptr) return kNoMemory;
    copy->inner = inner;
    copy->flags = flags;
    *out = copy;
    return kOk;
  }

  H inner;
  uint32_t flags = 0;
  uint32_t algorithmId;
};

template <class H>
class THash final : public TMsgDigest<H, IHash> {
 public:
  using TMsgDigest<H, IHash>::TMsgDigest;
};

}  // namespace lumvarin
