#include "crypto/core/fork_generation.h"

#include <pthread.h>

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
}  // namespace lumvarin
