// XorShiftRng: a seeded, reproducible byte source behind IRNG for tests and
// benchmarks that need many keys or hashes but no particular bytes
// (xorshift64* of Vigna; never for real keys).
#pragma once

#include <cstdint>

#include "crypto/rng/irng.h"

namespace lumvarin::test {

class XorShiftRng final : public IRNG {
 public:
  explicit XorShiftRng(uint64_t seed = 0x9E3779B97F4A7C15ULL) : state_(seed | 1) {}
  Status Init(const uint8_t*, uint32_t) override { return kOk; }
  Status IsReady() const override { return kOk; }
  Status Release() override { return kOk; }
  uint8_t GetBit() override { return GetByte() & 1; }
  uint8_t GetByte() override {
    uint8_t b = 0;
    static_cast<void>(Generate(&b, 1));
    return b;
  }
  Status Generate(uint8_t* out, uint32_t length) override {
    for (uint32_t i = 0; i < length; ++i) {
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      out[i] = static_cast<uint8_t>((state_ * 0x2545F4914F6CDD1DULL) >> 56);
    }
    return kOk;
  }
  RngAlgorithmId GetAlgorithmId() const override { return RngAlgorithmId{}; }
  int GetStrength() const override { return 0; }
  int GetParamCount() const override { return 0; }
  Status SetParam(uint32_t, const uint8_t*, uint32_t, uint32_t) override { return kNotSupported; }

 private:
  uint64_t state_;
};

}  // namespace lumvarin::test
