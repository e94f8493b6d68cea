// The one IRNG implementation shared by the deterministic generators and the
// RDRAND generator: a generator object G, the mutex that serialises it, the
// flags word and the identifier the object was built with.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "crypto/core/fork_safe_mutex.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

// What TRNG needs of a generator G (a TRandCache<4096> subclass):
//   static constexpr uint32_t kUnit;        bytes one ProduceBlock is counted as
//   static constexpr int kStrength;         bits, for GetStrength
//   static constexpr int kParamCount;       0: every SetParam is refused
//   Status Instantiate(const uint8_t* seed, uint32_t length);
//   Status SetParameter(uint32_t index, const uint8_t* data, uint32_t length, uint32_t format);
//   uint64_t LargestRequest() const;
//   const uint8_t* AdditionalInput() const; uint32_t AdditionalInputLength() const;
template <class G>
class TRNG final : public IRNG, public TMemAligner<16> {
 public:
  static constexpr uint32_t kReadyBit = 0x80000000u;

  explicit TRNG(RngAlgorithmId id) : id_(id) {}

  [[nodiscard]] Status Init(const uint8_t* seed, uint32_t length) override {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    const Status status = generator_.Instantiate(seed, length);
    if (status == kOk) flags_.fetch_or(kReadyBit, std::memory_order_release);
    return status;
  }

  [[nodiscard]] Status IsReady() const override { return Ready() ? kOk : kNotInitialised; }

  [[nodiscard]] Status Release() override {
    delete this;
    return kOk;
  }

  uint8_t GetBit() override { return GetByte() & 1; }

  uint8_t GetByte() override {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    if (!Ready()) return 0;
    uint8_t byte = 0;
    return Serve(&byte, 1) == kOk ? byte : 0;
  }

  [[nodiscard]] Status Generate(uint8_t* out, uint32_t length) override {
    if (!Ready()) return kNotInitialised;  // before any argument is looked at
    if (out == nullptr || length == 0) return kNullPointer;
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return Serve(out, length);
  }

  RngAlgorithmId GetAlgorithmId() const override { return id_; }
  int GetStrength() const override { return G::kStrength; }
  int GetParamCount() const override { return G::kParamCount; }

  [[nodiscard]] Status SetParam(uint32_t index, const uint8_t* data, uint32_t length,
                                uint32_t format) override {
    if constexpr (G::kParamCount == 0) {
      return kParamNotSupported;
    } else {
      if (index > kRngLastParam) return kParamNotSupported;
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      if (data == nullptr) return kNullPointer;
      const Status status = generator_.SetParameter(index, data, length, format);
      if (status == kOk) flags_.fetch_or(1u << index, std::memory_order_relaxed);
      return status;
    }
  }

  // The flags word: bit 31 ready, bit i parameter i accepted.
  [[nodiscard]] uint32_t Flags() const noexcept { return flags_.load(std::memory_order_acquire); }
  // Direct access to the generator, for tests that drive its steps.
  [[nodiscard]] G& Generator() noexcept { return generator_; }

 private:
  ~TRNG() = default;

  [[nodiscard]] bool Ready() const noexcept { return (Flags() & kReadyBit) != 0; }

  [[nodiscard]] Status Serve(uint8_t* out, uint32_t length) {
    return generator_.template Get<G::kUnit>(out, length, generator_.LargestRequest(),
                                             generator_.AdditionalInput(),
                                             generator_.AdditionalInputLength());
  }

  ForkSafeMutex mutex_;  // a fork child is not held by a call of the parent's threads
  std::atomic<uint32_t> flags_{0};
  const RngAlgorithmId id_;
  G generator_;
};

}  // namespace lumvarin
