// The two test generators: CTestRand replays caller-supplied bytes, and
// CSimpleRand draws from the runtime pseudo-random function. Neither is fit
// for secrets; they exist so callers of IRNG can be driven deterministically.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/core/fork_safe_mutex.h"
#include "crypto/rng/byte_source.h"

namespace lumvarin {

// What the two test generators CreateRng makes share: objects of new, so
// Release deletes them; SetParam accepts and ignores every parameter.
class CTestByteSource : public CByteSource {
 public:
  [[nodiscard]] Status Release() override {
    delete this;
    return kOk;
  }
  [[nodiscard]] Status SetParam(uint32_t, const uint8_t*, uint32_t, uint32_t) override { return kOk; }

 protected:
  using CByteSource::CByteSource;
  virtual ~CTestByteSource() = default;
};

// Hands out the bytes given to Init, in order, and nothing else. Every
// operation holds the object's mutex, so threads that share one replay (the
// two prime searches of a parallel key generation) each get their own bytes
// and no byte is handed out twice; which thread gets which bytes then
// depends on timing.
class CTestRand final : public CTestByteSource {
 public:
  explicit CTestRand(RngAlgorithmId id) noexcept : CTestByteSource(id) {}

  // A null seed or a length of 0 keeps the loaded bytes; otherwise they are
  // replaced and the replay restarts. kNoMemory when the copy cannot be made.
  [[nodiscard]] Status Init(const uint8_t* seed, uint32_t length) override;
  // Copies the next length bytes; kOutOfRange, with nothing consumed or
  // written, when fewer remain (so GetByte gives 0 when none is left). A
  // null buffer is refused.
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override;

  [[nodiscard]] uint32_t Remaining() const noexcept {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return remaining_;
  }

 private:
  ~CTestRand() override;

  mutable ForkSafeMutex mutex_;
  uint32_t position_ = 0;
  std::unique_ptr<uint8_t[]> replay_;
  uint32_t length_ = 0;
  uint32_t remaining_ = 0;
};

// Bytes are the low 8 bits of successive RuntimeRand draws of the calling
// thread, under a mutex of the object's own.
class CSimpleRand final : public CTestByteSource {
 public:
  explicit CSimpleRand(RngAlgorithmId id) noexcept : CTestByteSource(id) {}

  // Seeds the calling thread's runtime function with the seed's first four
  // bytes, little-endian (fewer when the seed is shorter), or with the
  // calendar time in seconds when there is no seed.
  [[nodiscard]] Status Init(const uint8_t* seed, uint32_t length) override;
  // A null buffer is refused.
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override;

 private:
  ~CSimpleRand() override = default;

  ForkSafeMutex mutex_;
};

}  // namespace lumvarin
