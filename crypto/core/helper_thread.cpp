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
  kStopping,       // the helper is told to end; its thread is joined next
};

struct alignas(64) Slot {
  std::atomic<uint32_t> state{kAbsent};
  std::atomic<uint32_t> sleeping{0};  // the helper is (about to be) in futex_wait
  helper::JobFunction run = nullptr;
  void* context = nullptr;
  pthread_t thread{};  // written before the slot first leaves kReserved
};

// Trivially destructible, so nothing is torn down at exit under a call that
// still uses a slot.
Slot g_slots[kMaxHelpers];
std::atomic<bool> g_allowed{true};
// Set when the library is unloaded or the process exits: no helper is made
// or used after that, and the calls still running do both halves
// themselves.
std::atomic<bool> g_closed{false};
// Stops in progress: while there is one, no job is offered, so the slots
// that calls hold come free within one job and stay free.
std::atomic<int> g_stopping{0};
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
// How long a stop waits for a call that holds a helper's slot (a job takes
// microseconds) before it leaves that helper running rather than hang.
constexpr auto kStopWait = std::chrono::milliseconds(200);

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
    if (s == kStopping) return nullptr;
    if (s == kOffered) {
      if (void (*hook)() = g_claim_hook.load(std::memory_order_acquire)) hook();
      if (slot.state.compare_exchange_strong(s, kClaimed, std::memory_order_acq_rel)) {
        g_claimed.fetch_add(1, std::memory_order_relaxed);
        slot.run(slot.context);
        if (slot.state.exchange(kDone, std::memory_order_acq_rel) == kClaimedWaited) FutexWake(slot.state);
      }
      continue;
    }
    const auto woken = [&] {
      const uint32_t now = slot.state.load(std::memory_order_acquire);
      return now == kOffered || now == kStopping;
    };
    if (SpinUntil(woken, kHelperSpin)) continue;
    // The caller stores kOffered and then reads `sleeping`; we store
    // `sleeping` and then read the state: with both sequentially consistent,
    // one of us sees the other, so no offer sleeps unseen. A stop wakes the
    // word whatever `sleeping` says.
    slot.sleeping.store(1, std::memory_order_seq_cst);
    s = slot.state.load(std::memory_order_seq_cst);
    if (s != kOffered && s != kStopping) FutexWait(slot.state, s);
    slot.sleeping.store(0, std::memory_order_relaxed);
  }
}

// A child of fork has none of the parent's threads: every slot is empty,
// and a stop that another thread of the parent was running does not go on
// in the child.
void ForgetHelpersAfterFork() noexcept {
  for (Slot& slot : g_slots) {
    slot.state.store(kAbsent, std::memory_order_relaxed);
    slot.sleeping.store(0, std::memory_order_relaxed);
  }
  g_stopping.store(0, std::memory_order_relaxed);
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

// A joinable helper for slot, with every signal blocked (the application's
// signals go to its own threads).
bool StartHelper(Slot& slot) noexcept {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, ForgetHelpersAfterFork); });
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool ok = pthread_create(&slot.thread, nullptr, HelperMain, &slot) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ok) g_threads_made.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

// Ends the helper of slot and joins it, once no call holds the slot: a job
// in progress is finished first. False when a call still held the slot
// after kStopWait (its helper is left running) or another stop of the same
// slot had not ended by then.
bool StopHelper(Slot& slot) noexcept {
  const auto end = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    uint32_t s = slot.state.load(std::memory_order_acquire);
    if (s == kAbsent) return true;
    if (s == kIdle && slot.state.compare_exchange_strong(s, kStopping, std::memory_order_seq_cst)) break;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // An idle helper is spinning (and sees kStopping) or sleeping on the word.
  FutexWake(slot.state);
  pthread_join(slot.thread, nullptr);
  slot.state.store(kAbsent, std::memory_order_release);
  return true;
}

// Leaving the process, or unloading the library where its image is unmapped
// (the module itself is linked to stay loaded), runs this before the code
// goes: every helper is stopped and joined, so none is left asleep or
// spinning in code that is gone. Calls that other threads may still be
// running at exit keep every slot and object they use; they do both halves
// themselves from here on.
struct HelpersAtUnload {
  ~HelpersAtUnload() {
    g_closed.store(true, std::memory_order_seq_cst);
    (void)StopHelperThreads();
  }
};
HelpersAtUnload g_at_unload;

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
  if (g_stopping.load(std::memory_order_seq_cst) != 0 || g_closed.load(std::memory_order_acquire)) return {};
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

bool StopHelperThreads() noexcept {
  g_stopping.fetch_add(1, std::memory_order_seq_cst);
  bool all = true;
  for (Slot& slot : g_slots) all = StopHelper(slot) && all;
  g_stopping.fetch_sub(1, std::memory_order_seq_cst);
  return all;
}

bool HelperThreadsAllowed() noexcept { return g_allowed.load(std::memory_order_acquire); }

HelperCounters GetHelperCounters() noexcept {
  return {g_threads_made.load(std::memory_order_relaxed), g_claimed.load(std::memory_order_relaxed),
          g_slept.load(std::memory_order_relaxed)};
}

void SetHelperClaimHookForTesting(void (*hook)()) noexcept { g_claim_hook.store(hook, std::memory_order_release); }

}  // namespace lumvarin
