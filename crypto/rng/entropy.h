// Entropy pool of the deterministic generators and its two sources: the
// operating system (getrandom) and the processor's RDSEED instruction.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/fork_generation.h"
#include "crypto/core/mem_aligner.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

// N entropy bytes not yet handed out, in pool[0, count). Draws take the
// highest bytes; the pool is refilled only when a draw finds it short.
template <uint32_t N>
class TEntropyCache {
 public:
  static constexpr uint32_t kCapacity = N;

  TEntropyCache() = default;
  TEntropyCache(const TEntropyCache&) = delete;
  TEntropyCache& operator=(const TEntropyCache&) = delete;
  virtual ~TEntropyCache() {
    Wipe(pool_, N);
    count_ = 0;
  }

  // Tops the pool up to N bytes, appending at pool[count].
  [[nodiscard]] virtual Status Fill() = 0;

  // Copies n entropy bytes to out. When the pool is short it hands out the
  // whole pool, refills and continues. On a failing refill the part of out
  // already written is wiped and the refill's status returned.
  [[nodiscard]] Status Get(uint8_t* out, uint32_t n) {
    // A fork child's copy of the pool holds the bytes its parent (or another
    // child) will draw: the child fills its own.
    if (fork_.Forked()) {
      Wipe(pool_, count_);
      count_ = 0;
    }
    uint8_t* const start = out;
    while (n != 0) {
      if (n <= count_) {
        count_ -= n;
        std::memcpy(out, pool_ + count_, n);
        Wipe(pool_ + count_, n);
        return kOk;
      }
      std::memcpy(out, pool_, count_);
      Wipe(pool_, count_);
      out += count_;
      n -= count_;
      count_ = 0;
      const Status status = Fill();
      if (status != kOk) {
        Wipe(start, static_cast<size_t>(out - start));
        return status;
      }
    }
    return kOk;
  }

  [[nodiscard]] uint32_t PoolCount() const noexcept { return count_; }
  [[nodiscard]] const uint8_t* PoolBytes() const noexcept { return pool_; }

 protected:
  uint8_t pool_[N];  // nothing at or above count_ is read
  uint32_t count_ = 0;

 private:
  ForkWatch fork_;
};

using EntropyPool = TEntropyCache<1024>;

// Reads from the kernel's random source: the getrandom(2) system call.
// Fill retries interrupted and short reads and fails with kEntropyFailed on
// any other error.
class COSRandomize final : public EntropyPool, public TMemAligner<16> {
 public:
  [[nodiscard]] Status Fill() override;
};

// The signature of getrandom(2); tests replace the reader to model failures.
using OsRandomReader = ssize_t (*)(void* buffer, size_t length, unsigned int flags);
void SetOsRandomReaderForTesting(OsRandomReader reader) noexcept;

// Fills the pool with RDSEED words. A word gets series of kRdSeedTries tries
// with a pause after each failed one; after kRdSeedSeries failed series the
// fill gives up with kEntropyFailed rather than spin under the caller's lock.
class CRdSeedRandomize final : public EntropyPool, public TMemAligner<16> {
 public:
  static constexpr int kRdSeedTries = 512;
  static constexpr int kRdSeedSeries = 16;
  [[nodiscard]] Status Fill() override;
};

}  // namespace lumvarin
