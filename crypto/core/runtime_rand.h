// The runtime's small pseudo-random function: a per-thread 32-bit linear
// congruential state (x = x * 214013 + 2531011 mod 2^32) whose draws are bits
// 16..30, a 15-bit value. Not for secrets: it serves the test generator and
// the cheap random elements of the arithmetic, where any value will do (the
// square-root search).
#pragma once

#include <cstdint>

namespace lumvarin {

inline constexpr int kRuntimeRandMax = 0x7FFF;

namespace detail {
inline uint32_t& RuntimeRandState() noexcept {
  thread_local uint32_t state = 1;  // the state of a thread that never seeded
  return state;
}
}  // namespace detail

inline void SeedRuntimeRand(uint32_t seed) noexcept { detail::RuntimeRandState() = seed; }

[[nodiscard]] inline int RuntimeRand() noexcept {
  uint32_t& state = detail::RuntimeRandState();
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7FFF);
}

}  // namespace lumvarin
