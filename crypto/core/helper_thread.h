// Two halves of one operation side by side without ever waiting for a thread
// that has not started: RunWithHelper(own, other) offers `other` to a helper
// thread that lives across calls, runs `own` on the calling thread, and then
// takes `other` back and runs it itself unless a helper has claimed it by
// then. A helper held up by the scheduler (another process on its core, a
// thread just being created) therefore costs the caller nothing beyond doing
// both halves alone; only a helper that has already started `other` is
// waited for, and that one is running it.
//
// Offer the shorter half: a helper has the whole of `own` to claim it, and a
// claimed half that is short keeps the caller's wait short.
//
// The helpers (at most kMaxHelpers and one fewer than the processors the
// caller may run on, made on demand, one job each at a time) sleep in the
// kernel between jobs, after a spin of a few microseconds that
// catches back-to-back calls; a caller that finds every helper busy runs both
// halves itself. After fork the child starts without helpers and makes new
// ones on demand. SetHelperThreadsAllowed(false) forbids making threads and
// using the existing helpers: every half then runs on the calling thread,
// and so does every OpenMP region of the library (its if clause,
// TeamsAllowed in crypto/mp/parallel.h), whatever the thread mode.
// StopHelperThreads ends and joins the helpers (the module's last
// C_Finalize does); later calls make new ones on demand. Unloading the
// library or leaving the process stops them the same way, for good.
#pragma once

#include <cstdint>
#include <type_traits>

namespace lumvarin {

inline constexpr int kMaxHelpers = 4;

namespace helper {

using JobFunction = void (*)(void*) noexcept;

// The slot a job was offered in, or -1 when it was not offered.
struct Offer {
  int slot = -1;
};

// Puts (run, context) where a helper picks it up; slot -1 when no helper is
// allowed, free or makeable.
[[nodiscard]] Offer OfferJob(JobFunction run, void* context) noexcept;
// Takes the offered job back and runs it here, or waits for the helper that
// claimed it to finish it. With slot -1, runs it here.
void FinishJob(Offer offer, JobFunction run, void* context) noexcept;

}  // namespace helper

// own() on the calling thread and other() on a helper or, when no helper has
// claimed it by the time own() returns, on the calling thread after own().
// Both have returned when this returns. Neither may throw.
template <class Own, class Other>
void RunWithHelper(Own&& own, Other&& other) noexcept {
  using O = std::remove_reference_t<Other>;
  const helper::JobFunction run = [](void* p) noexcept { (*static_cast<O*>(p))(); };
  void* context = const_cast<void*>(static_cast<const void*>(&other));
  const helper::Offer offer = helper::OfferJob(run, context);
  own();
  helper::FinishJob(offer, run, context);
}

// Whether helpers may be made and used (the default) or every half and
// every OpenMP region of the library runs on the calling thread and no
// thread is ever made.
void SetHelperThreadsAllowed(bool allowed) noexcept;
[[nodiscard]] bool HelperThreadsAllowed() noexcept;

// Ends every helper thread and joins it. A helper running a job finishes it
// first; a call that still holds a helper after a fraction of a second
// (another thread calling while this one stops) keeps it, and the result is
// false. Helpers are made again by the calls that follow.
[[nodiscard]] bool StopHelperThreads() noexcept;

// Counters since the process (or the fork child) started, for tests and
// benchmarks: helper threads made, offered jobs run by a helper, and the
// claimed jobs whose end the caller slept for (a helper held up while it
// ran one).
struct HelperCounters {
  uint64_t threadsMade = 0;
  uint64_t claimedByHelper = 0;
  uint64_t callerSlept = 0;
};
[[nodiscard]] HelperCounters GetHelperCounters() noexcept;

// A function every helper calls after it has seen an offered job and before
// it tries to claim it (null: none). Tests hold a helper up with it.
void SetHelperClaimHookForTesting(void (*hook)()) noexcept;

}  // namespace lumvarin
