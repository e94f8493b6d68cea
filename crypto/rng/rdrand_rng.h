// Generator kind 0x67: the output cache filled straight from RDRAND, with no
// deterministic stage behind it.
#pragma once

#include <cstdint>

#include "crypto/core/mem_aligner.h"
#include "crypto/rng/hardware_steps.h"
#include "crypto/rng/pause.h"
#include "crypto/rng/rand_cache.h"

namespace lumvarin {

// Every refill (Update, ProduceBlock and Init alike) tops the cache up to N
// bytes with 32-bit RDRAND words stored little-endian. A word gets series of
// kRdRandTries tries; a word that fails kRdRandSeries series in a row ends
// the refill with kEntropyFailed: the DRNG has then failed, and the caller's
// lock must not be held by an endless loop.
template <uint32_t N>
class TRdRandRand final : public TRandCache<N>, public TMemAligner<16> {
  static_assert(N % 4 == 0);

 public:
  static constexpr uint32_t kUnit = 16;
  static constexpr int kStrength = 128;
  static constexpr int kParamCount = 0;
  static constexpr int kRdRandTries = 10;
  static constexpr int kRdRandSeries = 10;

  [[nodiscard]] Status Update() override { return Refill(); }
  [[nodiscard]] Status ProduceBlock() override { return Refill(); }
  [[nodiscard]] Status ReseedIfDue() override { return kOk; }

  // The seed is not read: there is nothing to seed.
  [[nodiscard]] Status Instantiate(const uint8_t*, uint32_t) { return Refill(); }
  [[nodiscard]] Status SetParameter(uint32_t, const uint8_t*, uint32_t, uint32_t) {
    return kParamNotSupported;
  }
  [[nodiscard]] uint64_t LargestRequest() const noexcept { return N; }
  [[nodiscard]] const uint8_t* AdditionalInput() const noexcept { return nullptr; }
  [[nodiscard]] uint32_t AdditionalInputLength() const noexcept { return 0; }

  [[nodiscard]] Status Refill() {
    uint32_t count = this->count_ & ~3u;  // whole words; up to 3 unserved bytes dropped
    uint8_t* const cache = this->cache_;
    Status status = kOk;
    while (count < N) {
      if (!NextWord(cache + count)) {
        status = kEntropyFailed;
        break;
      }
      count += 4;
    }
    this->count_ = count;
    return status;
  }

 private:
  [[nodiscard]] static bool NextWord(uint8_t* at) {
    for (int series = 0; series < kRdRandSeries; ++series) {
      for (int attempt = 0; attempt < kRdRandTries; ++attempt) {
        uint32_t word = 0;
        if (RdRandWord(&word)) {
          at[0] = static_cast<uint8_t>(word);
          at[1] = static_cast<uint8_t>(word >> 8);
          at[2] = static_cast<uint8_t>(word >> 16);
          at[3] = static_cast<uint8_t>(word >> 24);
          PauseAfterWord();
          return true;
        }
        PauseAfterFailedTry();
      }
      PauseAfterWord();
    }
    return false;
  }
};

using CRdRandGenerator = TRdRandRand<4096>;

}  // namespace lumvarin
