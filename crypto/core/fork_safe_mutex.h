// A mutex that the child of a fork finds free. Only the forking thread goes
// on in a child: a lock another thread of the parent held at the fork would
// never be released there, and a plain mutex would hold the child's first
// call forever. Every fork child counts one generation more than its parent
// (a child handler counts it), and the first lock of a ForkSafeMutex in a new
// generation makes it afresh, whatever state the parent's threads left it
// in. What the lock guards is copied as the fork found it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "crypto/core/fork_generation.h"

namespace lumvarin {

class ForkSafeMutex {
 public:
  ForkSafeMutex() noexcept : generation_(ForkGeneration()) {}
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    Renew();
    mutex_.lock();
  }
  [[nodiscard]] bool try_lock() {
    Renew();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  void Renew() noexcept {
    if (generation_.load(std::memory_order_acquire) != ForkGeneration()) RenewInNewGeneration();
  }
  void RenewInNewGeneration() noexcept;

  std::mutex mutex_;
  // The generation the mutex was made in, with kRenewing while a thread of
  // that generation makes it afresh.
  std::atomic<uint32_t> generation_;
};

}  // namespace lumvarin
