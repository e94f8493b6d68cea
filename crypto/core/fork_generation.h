// Which fork child a process is: 0 in the process the program started as,
// one more in each child of a fork (a child handler counts it). State that a
// child must not share with its parent (a lock another thread held, the
// bytes a generator is about to serve) compares the generation it was made
// in with the current one.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumvarin {

namespace fork_generation {
extern std::atomic<uint32_t> g_current;
}  // namespace fork_generation

[[nodiscard]] inline uint32_t ForkGeneration() noexcept {
  return fork_generation::g_current.load(std::memory_order_acquire);
}

// Remembers a generation and tells, once per fork, that the process is no
// longer the one it remembered. Not thread-safe: used under its owner's lock
// or by the one thread that uses its owner.
class ForkWatch {
 public:
  // True the first time it is asked in a process other than the one it last
  // saw.
  [[nodiscard]] bool Forked() noexcept {
    const uint32_t now = ForkGeneration();
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }

 private:
  uint32_t seen_ = ForkGeneration();
};

}  // namespace lumvarin
