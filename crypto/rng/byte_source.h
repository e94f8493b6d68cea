// CByteSource: the IRNG members of a generator that is only a source of
// bytes (a replay, the operating system's generator, a test's scripted
// bytes): ready from the start, no strength and no parameters, each bit and
// byte drawn through Generate. A generator on it writes Generate and only
// what it answers differently. Release deletes nothing, for objects that
// live on the stack or in a fixture; one made with new overrides it.
#pragma once

#include <cstdint>

#include "crypto/rng/irng.h"

namespace lumvarin {

class CByteSource : public IRNG {
 public:
  // Nothing to seed.
  [[nodiscard]] Status Init(const uint8_t*, uint32_t) override { return kOk; }
  [[nodiscard]] Status IsReady() const override { return kOk; }
  [[nodiscard]] Status Release() override { return kOk; }
  uint8_t GetBit() override { return GetByte() & 1; }
  // One byte of Generate; 0 when it fails.
  uint8_t GetByte() override {
    uint8_t b = 0;
    static_cast<void>(Generate(&b, 1));
    return b;
  }
  RngAlgorithmId GetAlgorithmId() const override { return id_; }
  int GetStrength() const override { return 0; }
  int GetParamCount() const override { return 0; }
  [[nodiscard]] Status SetParam(uint32_t, const uint8_t*, uint32_t, uint32_t) override { return kNotSupported; }

 protected:
  explicit CByteSource(RngAlgorithmId id = RngAlgorithmId{}) noexcept : id_(id) {}
  ~CByteSource() = default;

 private:
  const RngAlgorithmId id_;
};

}  // namespace lumvarin
