// The size from which a parallel form of the library runs its team. Below it
// the form gives its serial result on the calling thread, so the threshold
// only decides speed. Each form keeps one of these beside its code, with the
// measurements that set it; tests move it (SetForTesting) so that the
// parallel body runs at the sizes the library serves.
#pragma once

#include <atomic>

namespace lumvarin {

class ParallelThreshold {
 public:
  explicit constexpr ParallelThreshold(unsigned min_size) noexcept : min_(min_size) {}
  ParallelThreshold(const ParallelThreshold&) = delete;
  ParallelThreshold& operator=(const ParallelThreshold&) = delete;

  // Whether an operand of this size (in the form's unit) gets the team.
  [[nodiscard]] bool Pays(unsigned size) const noexcept { return size >= min_.load(std::memory_order_relaxed); }
  [[nodiscard]] unsigned MinSize() const noexcept { return min_.load(std::memory_order_relaxed); }

  // Test seam: the new smallest size with a team; returns the previous one.
  unsigned SetForTesting(unsigned min_size) noexcept { return min_.exchange(min_size, std::memory_order_relaxed); }

 private:
  std::atomic<unsigned> min_;
};

}  // namespace lumvarin
