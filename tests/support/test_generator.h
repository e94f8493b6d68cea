// TestGenerator: the IRNG members every test generator answers the same way
// (always ready, no parameters, bits and bytes drawn through Generate), so
// that a test's own generator writes only what it does differently.
#pragma once

#include <cstdint>

#include "crypto/rng/irng.h"

namespace lumvarin::test {

class TestGenerator : public IRNG {
 public:
  Status Init(const uint8_t*, uint32_t) override { return kOk; }
  Status IsReady() const override { return kOk; }
  Status Release() override { return kOk; }
  uint8_t GetBit() override { return GetByte() & 1; }
  uint8_t GetByte() override {
    uint8_t b = 0;
    static_cast<void>(Generate(&b, 1));
    return b;
  }
  RngAlgorithmId GetAlgorithmId() const override { return RngAlgorithmId{}; }
  int GetStrength() const override { return 0; }
  int GetParamCount() const override { return 0; }
  Status SetParam(uint32_t, const uint8_t*, uint32_t, uint32_t) override { return kNotSupported; }
};

}  // namespace lumvarin::test
