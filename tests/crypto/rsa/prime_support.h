// Helpers of the prime and key-generation tests: registers from OpenSSL
// numbers, replayed, failing and stuck generators.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crypto/mp/number.h"
#include "crypto/rng/byte_source.h"
#include "crypto/rng/irng.h"
#include "crypto/rng/test_rng.h"
#include "tests/support/bn_bridge.h"
#include "tests/support/watchdog.h"

namespace lumvarin::test {

template <unsigned K>
TBigReg<K> RegOf(const BIGNUM* b) {
  TBigReg<K> r;
  EXPECT_TRUE(FromBn(b, r.Single())) << "value does not fit " << K << " bits";
  return r;
}

template <unsigned K>
BnPtr BnOf(const TBigReg<K>& r) {
  return ToBn(r.Single());
}

inline std::string BnHex(const BIGNUM* b) {
  char* hex = BN_bn2hex(b);
  std::string s = hex == nullptr ? "" : hex;
  OPENSSL_free(hex);
  return s;
}

inline bool BnIsPrime(const BIGNUM* b) {
  BnCtxPtr ctx = NewBnCtx();
  return BN_check_prime(b, ctx.get(), nullptr) == 1;
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 mt(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(mt());
  return v;
}

// The project's replay generator loaded with bytes.
inline RngPtr Replay(const std::vector<uint8_t>& bytes) {
  RngPtr rng(new CTestRand(MakeRngId(kRngTestReplay, 0)));
  EXPECT_EQ(rng->Init(bytes.data(), static_cast<uint32_t>(bytes.size())), kOk);
  return rng;
}

inline uint32_t Remaining(const RngPtr& rng) { return dynamic_cast<CTestRand&>(*rng).Remaining(); }

// An endless deterministic stream (seeded) that counts its draws and, from
// draw number failAt on (counted from 1; 0 never), refuses every request
// with failStatus and writes nothing. Serialises its draws.
class FaultingRng final : public CByteSource {
 public:
  FaultingRng(uint64_t seed, uint64_t failAt, Status failStatus) : mt_(seed), failAt_(failAt), status_(failStatus) {}
  ~FaultingRng() = default;

  Status Generate(uint8_t* out, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++draws_;
    if (failAt_ != 0 && draws_ >= failAt_) return status_;
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(mt_());
    bytes_ += length;
    return kOk;
  }
  RngAlgorithmId GetAlgorithmId() const override { return MakeRngId(kRngTestReplay, 0xFA); }

  uint64_t Draws() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return draws_;
  }
  uint64_t Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::mt19937_64 mt_;
  uint64_t failAt_;
  Status status_;
  uint64_t draws_ = 0;
  uint64_t bytes_ = 0;
};

// A generator stuck in a pattern: its first goodDraws requests get seeded
// stream bytes (the last byte of each with its top bit set, so that a good
// draw is a prime candidate the search keeps), every later request the next
// bytes of pattern, cycled for ever. Serialises its draws.
struct StuckCase {
  const char* what;
  std::vector<uint8_t> pattern;
  uint64_t goodDraws = 0;
};

class StuckRng final : public CByteSource {
 public:
  explicit StuckRng(const StuckCase& c, uint64_t seed = 1) : mt_(seed), pattern_(c.pattern), good_(c.goodDraws) {}
  ~StuckRng() = default;

  Status Generate(uint8_t* out, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (draws_++ < good_) {
      for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(mt_());
      if (length != 0) out[length - 1] |= 0x80;
      return kOk;
    }
    for (uint32_t i = 0; i < length; ++i) {
      out[i] = pattern_[at_];
      at_ = (at_ + 1) % pattern_.size();
    }
    return kOk;
  }
  RngAlgorithmId GetAlgorithmId() const override { return MakeRngId(kRngTestReplay, 0x5C); }

 private:
  std::mutex mutex_;
  std::mt19937_64 mt_;
  const std::vector<uint8_t> pattern_;
  const uint64_t good_;
  uint64_t draws_ = 0;
  size_t at_ = 0;
};

// The stuck generators every search, test and key generation must give up
// on: constant bytes (0x00 and 0x5A are below every lower bound, 0xFF is
// the interval's top), one good draw then zeros, and one block of 64 bytes
// over and over (its top bit set: a draw of a 512-bit prime search keeps it).
inline std::vector<StuckCase> StuckCases() {
  std::vector<uint8_t> block = RandomBytes(64, 0x64);
  block[63] |= 0x80;
  return {
      {"0x00", {0x00}},
      {"0xFF", {0xFF}},
      {"0x5A", {0x5A}},
      {"one good draw, then zeros", {0x00}, 1},
      {"the same 64 bytes repeated", block},
  };
}

// What a stuck generator is allowed: a failure well within this, measured
// generously for a loaded machine and the sanitizer build.
inline constexpr std::chrono::milliseconds kStuckGeneratorLimit{1000};

// The time body takes. A body still running after half a minute aborts the
// test binary, naming `what`, so that a hang fails the run instead of
// blocking it.
template <class F>
std::chrono::steady_clock::duration TimedWithWatchdog(const std::string& what, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  RunWithWatchdog(what, std::chrono::seconds(30), body);
  return std::chrono::steady_clock::now() - start;
}

}  // namespace lumvarin::test
