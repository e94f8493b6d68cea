/*
 * Replays bytes from a private copy of the seed, tracked by position_ and remaining_, or draws
 * them from a runtime function whose state lives outside the object.
 */
#include "crypto/rng/test_rng.h"

#include <cstring>
#include <ctime>
#include <new>

#include "crypto/core/runtime_rand.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

CTestRand::~CTestRand() { Wipe(replay_.get(), length_); }

Status CTestRand::Init(const uint8_t* seed, uint32_t length) {
  if (seed == nullptr || length == 0) return kOk;
  // Allocated and filled before the lock, so running out of memory leaves the current replay
  // untouched.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
  if (!copy) return kNoMemory;
  std::memcpy(copy.get(), seed, length);
  std::lock_guard<ForkSafeMutex> lock(mutex_);
  // Must precede the two assignments below: the move frees the old buffer, and length_ still holds
  // its size.
  Wipe(replay_.get(), length_);
  replay_ = std::move(copy);
  length_ = length;
  remaining_ = length;
  position_ = 0;
  return kOk;
}

Status CTestRand::Generate(uint8_t* out, uint32_t length) {
  if (out == nullptr) return kNullPointer;
  std::lock_guard<ForkSafeMutex> lock(mutex_);
  // position_ + remaining_ stays equal to length_; with 10 loaded and 6 served, a request for 5
  // fails and the last 4 stay available.
  if (length > remaining_) return kOutOfRange;
  if (length != 0) std::memcpy(out, replay_.get() + position_, length);
  position_ += length;
  remaining_ -= length;
  return kOk;
}

Status CSimpleRand::Init(const uint8_t* seed, uint32_t length) {
  uint32_t word = 0;
  if (seed != nullptr && length != 0) {
    const uint32_t n = length < 4 ? length : 4;
    // Seed bytes 01 02 give 0x0201.
    for (uint32_t i = 0; i < n; ++i) word |= static_cast<uint32_t>(seed[i]) << (8 * i);
  } else {
    word = static_cast<uint32_t>(std::time(nullptr));
  }
  std::lock_guard<ForkSafeMutex> lock(mutex_);
  SeedRuntimeRand(word);
  return kOk;
}

Status CSimpleRand::Generate(uint8_t* out, uint32_t length) {
  if (out == nullptr) return kNullPointer;
  std::lock_guard<ForkSafeMutex> lock(mutex_);
  for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(RuntimeRand());
  return kOk;
}

}  // namespace lumvarin
