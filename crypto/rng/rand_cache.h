// Output cache at the base of every generator object, and the serving routine
// that owns the order of a generation request.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/core/fork_generation.h"
#include "crypto/core/status.h"
#include "crypto/core/wipe.h"

namespace lumvarin {

// N bytes of produced output not yet served, in cache[0, count); the most
// recently produced byte is the highest. Generators supply the three steps;
// Get decides when each runs.
template <uint32_t N>
class TRandCache {
 public:
  static constexpr uint32_t kCapacity = N;

  TRandCache() = default;
  TRandCache(const TRandCache&) = delete;
  TRandCache& operator=(const TRandCache&) = delete;
  virtual ~TRandCache() {
    Wipe(cache_, N);
    count_ = 0;
  }

  // Advances the generator state, mixing in additional input when it has one.
  [[nodiscard]] virtual Status Update() = 0;
  // Appends produced bytes at cache[count] and raises count.
  [[nodiscard]] virtual Status ProduceBlock() = 0;
  // Counts one chunk of a request and reseeds from entropy when due.
  [[nodiscard]] virtual Status ReseedIfDue() = 0;

  // Serves n bytes into out. A request is cut into chunks of at most
  // `largest` bytes; each chunk runs the reseed check, an Update first when
  // additional input is present, bytes from the top of the cache (refilled
  // by passes of ceil(min(owed, N) / U) ProduceBlock calls, U being the
  // bytes the generator is expected to add per call), and a closing Update.
  //
  // Any failing step ends the request with its status, and every byte this
  // request already wrote to out is wiped: a failed request serves nothing.
  // A largest request of 0 could never serve a byte and is refused.
  template <uint32_t U>
  [[nodiscard]] Status Get(uint8_t* out, uint32_t n, uint64_t largest,
                           const uint8_t* additional, uint32_t additional_length) {
    static_assert(U > 0 && U <= N);
    // A fork child holds a copy of the bytes its parent is about to serve:
    // they are dropped, and a deterministic generator's schedule makes it
    // reseed before the child's first chunk, so parent and child never
    // serve the same bytes.
    if (fork_.Forked()) {
      Wipe(cache_, count_);
      count_ = 0;
    }
    if (n == 0) return kOk;
    if (largest == 0) return kOutOfRange;
    const bool has_additional = additional != nullptr && additional_length != 0;
    uint8_t* const start = out;
    while (n != 0) {
      const uint32_t chunk = largest >= n ? n : static_cast<uint32_t>(largest);
      n -= chunk;
      Status status = ReseedIfDue();
      if (status == kOk && has_additional) status = Update();
      uint32_t owed = chunk;
      while (status == kOk) {
        const uint32_t take = owed < count_ ? owed : count_;
        if (take != 0) {
          count_ -= take;
          std::memcpy(out, cache_ + count_, take);
          Wipe(cache_ + count_, take);  // served bytes never stay behind
          out += take;
          owed -= take;
        }
        if (owed == 0) break;
        const uint32_t calls = ((owed < N ? owed : N) + U - 1) / U;
        for (uint32_t i = 0; i < calls && status == kOk; ++i) status = ProduceBlock();
      }
      if (status == kOk) status = Update();
      if (status != kOk) {
        Wipe(start, static_cast<size_t>(out - start));
        return status;
      }
    }
    return kOk;
  }

  [[nodiscard]] uint32_t FillCount() const noexcept { return count_; }
  [[nodiscard]] const uint8_t* CacheBytes() const noexcept { return cache_; }

 protected:
  // Appends the first min(n, free space) bytes of src.
  void Append(const uint8_t* src, uint32_t n) noexcept {
    const uint32_t room = N - count_;
    if (n > room) n = room;
    std::memcpy(cache_ + count_, src, n);
    count_ += n;
  }

  uint8_t cache_[N];  // not cleared at construction: nothing below count_ is read
  uint32_t count_ = 0;

 private:
  ForkWatch fork_;
};

}  // namespace lumvarin
