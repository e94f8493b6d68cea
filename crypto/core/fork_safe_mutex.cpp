#include "crypto/core/fork_safe_mutex.h"

#include <new>
#include <thread>

namespace lumvarin {

namespace {
constexpr uint32_t kRenewing = 0x80000000;
}  // namespace

// One thread of the new generation makes the mutex afresh; any other waits
// for it. A renewal marked by an older generation was left half done by a
// thread that did not come through a later fork: it is taken over.
void ForkSafeMutex::RenewInNewGeneration() noexcept {
  const uint32_t now = ForkGeneration();
  for (;;) {
    uint32_t seen = generation_.load(std::memory_order_acquire);
    if (seen == now) return;
    if (seen != (now | kRenewing) &&
        generation_.compare_exchange_weak(seen, now | kRenewing, std::memory_order_acq_rel)) {
      new (&mutex_) std::mutex;
      generation_.store(now, std::memory_order_release);
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace lumvarin
