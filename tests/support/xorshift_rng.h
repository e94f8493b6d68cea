// XorShiftRng: a seeded, reproducible byte source behind IRNG for tests and
// benchmarks that need many keys or hashes but no particular bytes
// (xorshift64* of Vigna; never for real keys). XorShiftStream is its byte
// stream, for test generators that add behaviour of their own.
#pragma once

#include <cstdint>

#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"

namespace lumvarin::test {

inline constexpr uint64_t kXorShiftSeed = 0x9E3779B97F4A7C15ULL;

class XorShiftStream {
 public:
  explicit XorShiftStream(uint64_t seed = kXorShiftSeed) : state_(seed | 1) {}
  uint8_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint8_t>((state_ * 0x2545F4914F6CDD1DULL) >> 56);
  }

 private:
  uint64_t state_;
};

class XorShiftRng final : public CByteSource {
 public:
  explicit XorShiftRng(uint64_t seed = kXorShiftSeed) : stream_(seed) {}
  Status Generate(uint8_t* out, uint32_t length) override {
    for (uint32_t i = 0; i < length; ++i) out[i] = stream_.Next();
    return kOk;
  }

 private:
  XorShiftStream stream_;
};

}  // namespace lumvarin::test
