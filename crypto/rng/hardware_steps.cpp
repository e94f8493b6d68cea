/*
 * Runs one RDRAND or RDSEED step per call, or a substitute held in a process-wide pointer; a
 * failed step is reported, not retried, so repeating it is up to the caller.
 */
#include "crypto/rng/hardware_steps.h"

#include <atomic>

#include "crypto/core/cpu_features.h"

namespace lumvarin {
namespace {

std::atomic<RandomStepFunction> g_rdrand{nullptr};
std::atomic<RandomStepFunction> g_rdseed{nullptr};

}  // namespace

void SetRandomStepsForTesting(RandomStepFunction rdrand, RandomStepFunction rdseed) noexcept {
  g_rdrand.store(rdrand, std::memory_order_relaxed);
  g_rdseed.store(rdseed, std::memory_order_relaxed);
}

int RdRandWord(uint32_t* out) noexcept {
  // One load, so the null test and the call see the same pointer.
  const RandomStepFunction fn = g_rdrand.load(std::memory_order_relaxed);
  return fn != nullptr ? fn(out) : RdRandStep(out);
}

int RdSeedWord(uint32_t* out) noexcept {
  const RandomStepFunction fn = g_rdseed.load(std::memory_order_relaxed);
  return fn != nullptr ? fn(out) : RdSeedStep(out);
}

}  // namespace lumvarin
