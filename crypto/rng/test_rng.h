// The two test generators: CTestRand replays caller-supplied bytes, and
// CSimpleRand draws from the runtime pseudo-random function. Neither is fit
// for secrets; they exist so callers of IRNG can be driven deterministically.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/rng/irng.h"

namespace lumvarin {

// Hands out the bytes given to Init, in order, and nothing else. Every
// operation holds the object's mutex, so threads that share one replay (the
// two prime searches of a parallel key generation) each get their own bytes
// and no byte is handed out twice; which thread gets which bytes then
// depends on timing.
class CTestRand final : public IRNG {
 public:
  explicit CTestRand(RngAlgorithmId id) noexcept : id_(id) {}

  // A null seed or a length of 0 keeps the loaded bytes; otherwise they are
  // replaced and the replay restarts. kNoMemory when the copy cannot be made.
  [[nodiscard]] Status Init(const uint8_t* seed, uint32_t length) override;
  [[nodiscard]] Status IsReady() const override { return kOk; }
  [[nodiscard]] Status Release() override;
  uint8_t GetBit() override { return GetByte() & 1; }
  // The next byte, or 0 when none is left.
  uint8_t GetByte() override;
  // Copies the next length bytes; kOutOfRange, with nothing consumed or
  // written, when fewer remain. A null buffer is refused.
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override;
  RngAlgorithmId GetAlgorithmId() const override { return id_; }
  int GetStrength() const override { return 0; }
  int GetParamCount() const override { return 0; }
  [[nodiscard]] Status SetParam(uint32_t, const uint8_t*, uint32_t,
                                uint32_t) override { return kOk; }

  [[nodiscard]] uint32_t Remaining() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return remaining_;
  }

 private:
  ~CTestRand();

  mutable std::mutex mutex_;
  const RngAlgorithmId id_;
  uint32_t position_ = 0;
  std::unique_ptr<uint8_t[]> replay_;
  uint32_t length_ = 0;
  uint32_t remaining_ = 0;
};

// Bytes are the low 8 bits of successive RuntimeRand draws of the calling
// thread, under a mutex of the object's own.
class CSimpleRand final : public IRNG {
 public:
  explicit CSimpleRand(RngAlgorithmId id) noexcept : id_(id) {}

  // Seeds the calling thread's runtime function with the seed's first four
  // bytes, little-endian (fewer when the seed is shorter), or with the
  // calendar time in seconds when there is no seed.
  [[nodiscard]] Status Init(const uint8_t* seed, uint32_t length) override;
  [[nodiscard]] Status IsReady() const override { return kOk; }
  [[nodiscard]] Status Release() override;
  uint8_t GetBit() override;
  uint8_t GetByte() override;
  // A null buffer is refused.
  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override;
  RngAlgorithmId GetAlgorithmId() const override { return id_; }
  int GetStrength() const override { return 0; }
  int GetParamCount() const override { return 0; }
  [[nodiscard]] Status SetParam(uint32_t, const uint8_t*, uint32_t,
                                uint32_t) override { return kOk; }

 private:
  ~CSimpleRand() = default;

  std::mutex mutex_;
  const RngAlgorithmId id_;
};

}  // namespace lumvarin
