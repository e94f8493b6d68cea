// What the deterministic generators share: the limits and defaults of
// the request and reseed parameters, the reseed schedule, the owned byte
// strings of the hash generators' additional input and personalisation, and
// the seeding and parameters around them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "crypto/core/fork_generation.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"
#include "crypto/rng/irng.h"

namespace lumvarin {

inline constexpr uint64_t kDefaultLargestRequest = 65536;
inline constexpr uint64_t kMaxLargestRequest = 65536;
inline constexpr uint64_t kDefaultReseedInterval = uint64_t{1} << 48;
inline constexpr uint64_t kMaxReseedInterval = uint64_t{1} << 48;

// Reads the 8-byte little-endian value of parameters 5 and 6 and checks it
// against [min, max]: kOutOfRange for another length, kValueNotAcceptable
// for a value outside the range.
[[nodiscard]] inline Status ReadCountParam(const uint8_t* data, uint32_t length, uint64_t min,
                                           uint64_t max, uint64_t* value) noexcept {
  if (length != 8) return kOutOfRange;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
  if (v < min || v > max) return kValueNotAcceptable;
  *value = v;
  return kOk;
}

// Parameter 6: a largest request of 0 could never serve a byte.
[[nodiscard]] inline Status ReadLargestRequest(const uint8_t* data, uint32_t length,
                                               uint64_t* value) noexcept {
  return ReadCountParam(data, length, 1, kMaxLargestRequest, value);
}
[[nodiscard]] inline Status ReadReseedInterval(const uint8_t* data, uint32_t length,
                                               uint64_t* value) noexcept {
  return ReadCountParam(data, length, 0, kMaxReseedInterval, value);
}

// The request and reseed bookkeeping of a deterministic generator: the
// largest request and the reseed interval (parameters 6 and 5), and the
// chunks counted since the last (re)seed, 0 before the first.
class DrbgSchedule {
 public:
  DrbgSchedule() = default;
  DrbgSchedule(const DrbgSchedule&) = delete;
  DrbgSchedule& operator=(const DrbgSchedule&) = delete;
  ~DrbgSchedule() { reseedCounter_ = 0; }

  // Counts one chunk of a request; false, counting nothing, when a reseed is
  // due instead (never seeded, the interval reached, or seeded in another
  // process: a fork child starts from a copy of its parent's state and must
  // not produce its parent's bytes). Only Seeded restarts the count, so a
  // failed reseed leaves it due for the next chunk.
  [[nodiscard]] bool CountChunk() noexcept {
    if (reseedCounter_ == 0 || reseedCounter_ >= reseedInterval_ ||
        seededIn_ != ForkGeneration()) {
      return false;
    }
    ++reseedCounter_;
    return true;
  }
  void Seeded() noexcept {
    reseedCounter_ = 1;
    seededIn_ = ForkGeneration();
  }

  // Parameters 5 and 6; kParamNotSupported for any other index.
  [[nodiscard]] Status SetParameter(uint32_t index, const uint8_t* data, uint32_t length) noexcept {
    switch (index) {
      case kRngParamReseedInterval:
        return ReadReseedInterval(data, length, &reseedInterval_);
      case kRngParamLargestRequest:
        return ReadLargestRequest(data, length, &largestRequest_);
      default:
        return kParamNotSupported;
    }
  }

  [[nodiscard]] uint64_t LargestRequest() const noexcept { return largestRequest_; }
  [[nodiscard]] uint64_t ReseedInterval() const noexcept { return reseedInterval_; }
  [[nodiscard]] uint64_t ReseedCounter() const noexcept { return reseedCounter_; }

 private:
  uint64_t largestRequest_ = kDefaultLargestRequest;
  uint64_t reseedInterval_ = kDefaultReseedInterval;
  uint64_t reseedCounter_ = 0;
  uint32_t seededIn_ = 0;  // the fork generation of the last (re)seed
};

// A byte string the generator owns; wiped when replaced or destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  // Replaces the value with a copy of data[0, length); kNoMemory, with the
  // previous value kept, when the copy cannot be made.
  [[nodiscard]] Status Assign(const uint8_t* data, uint32_t length) noexcept {
    std::unique_ptr<uint8_t[]> copy;
    if (length != 0) {
      copy.reset(new (std::nothrow) uint8_t[length]);
      if (!copy) return kNoMemory;
      std::memcpy(copy.get(), data, length);
    }
    Clear();
    bytes_ = std::move(copy);
    length_ = length;
    return kOk;
  }

  void Clear() noexcept {
    Wipe(bytes_.get(), length_);
    bytes_.reset();
    length_ = 0;
  }

  [[nodiscard]] const uint8_t* data() const noexcept { return bytes_.get(); }
  [[nodiscard]] uint32_t size() const noexcept { return length_; }
  [[nodiscard]] bool empty() const noexcept { return length_ == 0; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t length_ = 0;
};

// A byte string as one segment of a hash input.
struct ByteSpan {
  const uint8_t* data;
  uint32_t size;
};

// What both hash generators keep beside their own state: the entropy source
// E, the additional input and personalisation, and the reseed schedule.
template <class E, uint32_t kEntropyBytes>
class THashDrbgInputs {
 public:
  [[nodiscard]] uint64_t LargestRequest() const noexcept { return schedule_.LargestRequest(); }
  [[nodiscard]] const uint8_t* AdditionalInput() const noexcept { return additionalInput_.data(); }
  [[nodiscard]] uint32_t AdditionalInputLength() const noexcept { return additionalInput_.size(); }

  // State access for tests.
  [[nodiscard]] uint64_t ReseedCounter() const noexcept { return schedule_.ReseedCounter(); }
  [[nodiscard]] E& Entropy() noexcept { return entropy_; }

 protected:
  THashDrbgInputs() = default;
  ~THashDrbgInputs() = default;

  [[nodiscard]] ByteSpan Additional() const noexcept { return {additionalInput_.data(), additionalInput_.size()}; }
  [[nodiscard]] ByteSpan Personalization() const noexcept {
    return {personalization_.data(), personalization_.size()};
  }

  // Draws the entropy, hands it to mix(entropy) and restarts the schedule;
  // a failed draw calls nothing and changes nothing. The entropy is wiped.
  template <class Mix>
  [[nodiscard]] Status Seed(Mix&& mix) noexcept {
    uint8_t entropy[kEntropyBytes];
    const Status status = entropy_.Get(entropy, kEntropyBytes);
    if (status == kOk) {
      std::forward<Mix>(mix)(static_cast<const uint8_t*>(entropy));
      schedule_.Seeded();
    }
    Wipe(entropy, sizeof entropy);
    return status;
  }

  // Counts one chunk; false when a reseed is due.
  [[nodiscard]] bool CountChunk() noexcept { return schedule_.CountChunk(); }

  // The additional input, the personalisation and the schedule's
  // parameters; indexes 0 to 2 are the generator's own.
  [[nodiscard]] Status SetInputParameter(uint32_t index, const uint8_t* data, uint32_t length) noexcept {
    switch (index) {
      case kRngParamAdditionalInput:
        return additionalInput_.Assign(data, length);
      case kRngParamPersonalization:
        return personalization_.Assign(data, length);
      default:
        return schedule_.SetParameter(index, data, length);
    }
  }

 private:
  E entropy_;
  SecretBytes additionalInput_;
  SecretBytes personalization_;
  DrbgSchedule schedule_;
};

}  // namespace lumvarin
