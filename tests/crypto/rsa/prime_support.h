// Helpers of the prime and key-generation tests: registers from OpenSSL
// numbers, replayed and failing generators.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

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

}  // namespace lumvarin::test
