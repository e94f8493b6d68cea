#include "crypto/core/helper_thread.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace lumvarin {

namespace {

// One helper's mailbox. The caller that moves a slot from kIdle (or kAbsent)
// to kReserved owns it until it stores kIdle again; the helper touches the
// job only between its claim (kOffered -> kClaimed) and kDone.
enum : uint32_t {
  kAbsent,         // no thread behind the slot
  kIdle,           // the helper waits for an offer
  kReserved,       // a caller writes or has taken back a job
  kOffered,        // a job waits to be claimed
  kClaimed,        // the helper runs the job
  kClaimedWaited,  // the same, and the caller sleeps until kDone
  kDone,           // the helper has finished the job
};

struct alignas(64) Slot {
  std::atomic<uint32_t> state{kAbsent};
  std::atomic<uint32_t> sleeping{0};  // the helper is (about to be) in futex_wait
  helper::JobFunction run = nullptr;
  void* context = nullptr;
};

// Trivially destructible, so nothing is torn down at exit under a helper
// that still sleeps on a slot.
Slot g_slots[kMaxHelpers];
std::atomic<bool> g_allowed{true};
std::atomic<uint64_t> g_threads_made{0};
std::atomic<uint64_t> g_claimed{0};
std::atomic<uint64_t> g_slept{0};
std::atomic<void (*)()> g_claim_hook{nullptr};

// How long a helper keeps looking for the next job before it sleeps, and how
// long a caller looks for the end of a claimed job before it sleeps. Both
// are a few times a verification half: long enough for back-to-back calls,
// short enough that an idle process burns nothing.
constexpr auto kHelperSpin = std::chrono::microseconds(40);
constexpr auto kCallerSpin = std::chrono::microseconds(60);

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Spins until done() or the budget is spent; true when done() held.
template <class Done>
bool SpinUntil(Done&& done, std::chrono::nanoseconds budget) noexcept {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= end) return done();
  }
}

void* HelperMain(void* arg) {
  Slot& slot = *static_cast<Slot*>(arg);
  for (;;) {
    uint32_t s = slot.state.load(std::memory_order_acquire);
    if (s == kOffered) {
      if (void (*hook)() = g_claim_hook.load(std::memory_order_acquire)) hook();
      if (slot.state.compare_exchange_strong(s, kClaimed, std::memory_order_acq_rel)) {
        g_claimed.fetch_add(1, std::memory_order_relaxed);
        slot.run(slot.context);
        if (slot.state.exchange(kDone, std::memory_order_acq_rel) == kClaimedWaited) FutexWake(slot.state);
      }
      continue;
    }
    if (SpinUntil([&] { return slot.state.load(std::memory_order_acquire) == kOffered; }, kHelperSpin)) continue;
    // The caller stores kOffered and then reads `sleeping`; we store
    // `sleeping` and then read the state: with both sequentially consistent,
    // one of us sees the other, so no offer sleeps unseen.
    slot.sleeping.store(1, std::memory_order_seq_cst);
    s = slot.state.load(std::memory_order_seq_cst);
    if (s != kOffered) FutexWait(slot.state, s);
    slot.sleeping.store(0, std::memory_order_relaxed);
  }
}

// A child of fork has none of the parent's threads: every slot is empty.
void ForgetHelpersAfterFork() noexcept {
  for (Slot& slot : g_slots) {
    slot.state.store(kAbsent, std::memory_order_relaxed);
    slot.sleeping.store(0, std::memory_order_relaxed);
  }
  g_threads_made.store(0, std::memory_order_relaxed);
  g_claimed.store(0, std::memory_order_relaxed);
  g_slept.store(0, std::memory_order_relaxed);
}

// Helpers beyond the processors the caller may run on would only share
// the caller's processor with it (and a spinning helper would take it from
// the caller): one fewer than the calling thread's affinity allows, read
// again every few hundred calls on each thread so that a change of affinity
// is followed.
int HelperLimit() noexcept {
  thread_local int limit = 0;
  thread_local unsigned calls = 0;
  if (calls++ % 256 == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                           ? CPU_COUNT(&cpus)
                           : static_cast<int>(std::thread::hardware_concurrency());
    limit = std::clamp(usable - 1, 0, kMaxHelpers);
  }
  return limit;
}

// A detached helper for slot, with every signal blocked (the application's
// signals go to its own threads).
bool StartHelper(Slot& slot) noexcept {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, ForgetHelpersAfterFork); });
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const bool ok = pthread_create(&thread, &attr, HelperMain, &slot) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (ok) g_threads_made.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

void Publish(Slot& slot, helper::JobFunction run, void* context) noexcept {
  slot.run = run;
  slot.context = context;
  slot.state.store(kOffered, std::memory_order_seq_cst);
  if (slot.sleeping.load(std::memory_order_seq_cst) != 0) FutexWake(slot.state);
}

}  // namespace

namespace helper {

Offer OfferJob(JobFunction run, void* context) noexcept {
  if (!g_allowed.load(std::memory_order_acquire)) return {};
  const int limit = HelperLimit();
  for (int i = 0; i < limit; ++i) {
    uint32_t s = kIdle;
    if (g_slots[i].state.compare_exchange_strong(s, kReserved, std::memory_order_acquire)) {
      Publish(g_slots[i], run, context);
      return {i};
    }
  }
  for (int i = 0; i < limit; ++i) {
    uint32_t s = kAbsent;
    if (!g_slots[i].state.compare_exchange_strong(s, kReserved, std::memory_order_acquire)) continue;
    // The new thread finds the job waiting; until it runs, the caller is
    // free to take the job back like any other.
    Slot& slot = g_slots[i];
    slot.run = run;
    slot.context = context;
    slot.state.store(kOffered, std::memory_order_seq_cst);
    if (StartHelper(slot)) return {i};
    slot.state.store(kAbsent, std::memory_order_release);  // no thread: nobody else can claim it
    return {};
  }
  return {};
}

void FinishJob(Offer offer, JobFunction run, void* context) noexcept {
  if (offer.slot < 0) {
    run(context);
    return;
  }
  Slot& slot = g_slots[offer.slot];
  uint32_t s = kOffered;
  if (slot.state.compare_exchange_strong(s, kReserved, std::memory_order_acquire)) {
    run(context);  // not claimed in time: ours again
    slot.state.store(kIdle, std::memory_order_release);
    return;
  }
  // Claimed: the helper is running the job, which is worth waiting for.
  if (!SpinUntil([&] { return slot.state.load(std::memory_order_acquire) == kDone; }, kCallerSpin)) {
    s = kClaimed;
    if (slot.state.compare_exchange_strong(s, kClaimedWaited, std::memory_order_acq_rel)) {
      g_slept.fetch_add(1, std::memory_order_relaxed);
      while (slot.state.load(std::memory_order_acquire) != kDone) FutexWait(slot.state, kClaimedWaited);
    }
  }
  slot.state.store(kIdle, std::memory_order_release);
}

}  // namespace helper

void SetHelperThreadsAllowed(bool allowed) noexcept { g_allowed.store(allowed, std::memory_order_release); }

bool HelperThreadsAllowed() noexcept { return g_allowed.load(std::memory_order_acquire); }

HelperCounters GetHelperCounters() noexcept {
  return {g_threads_made.load(std::memory_order_relaxed), g_claimed.load(std::memory_order_relaxed),
          g_slept.load(std::memory_order_relaxed)};
}

void SetHelperClaimHookForTesting(void (*hook)()) noexcept { g_claim_hook.store(hook, std::memory_order_release); }

}  // namespace lumvarin
