#include "crypto/core/fork_safe_mutex.h"

#include <pthread.h>

#include <new>
#include <thread>

namespace lumvarin {

namespace fork_generation {

std::atomic<uint32_t> g_current{0};

namespace {

constexpr uint32_t kGenerationMask = 0x7FFFFFFF;

// The child has one thread, which has not yet returned from fork.
void CountChildGeneration() noexcept {
  g_current.store((g_current.load(std::memory_order_relaxed) + 1) & kGenerationMask,
                  std::memory_order_release);
}

[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, CountChildGeneration);

}  // namespace
}  // namespace fork_generation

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
