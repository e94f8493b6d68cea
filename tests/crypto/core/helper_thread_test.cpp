#include "crypto/core/helper_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/thread_count.h"

namespace lumvarin {
namespace {

using test::ThreadsOfThisProcess;
using test::ThreadsSettleAt;

using Clock = std::chrono::steady_clock;

// Waits for flag with a bound, so that a fault fails the test instead of
// hanging it; true when the flag was seen.
bool AwaitFlag(const std::atomic<bool>& flag, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = Clock::now() + bound;
  while (!flag.load()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

int UsableProcessors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

#define SKIP_ON_ONE_PROCESSOR() \
  if (UsableProcessors() < 2) GTEST_SKIP() << "one usable processor: no helper is made"

// A caller whose own half lasts until the helper has started the other one:
// the other half runs on a helper thread, and the caller waits for it.
TEST(HelperThread, HelperClaimsTheOfferedHalf) {
  SKIP_ON_ONE_PROCESSOR();
  const uint64_t before = GetHelperCounters().claimedByHelper;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread::id other_thread;
  bool seen = false;
  RunWithHelper([&] { seen = AwaitFlag(started); },
                [&] {
                  other_thread = std::this_thread::get_id();
                  started = true;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  finished = true;
                });
  ASSERT_TRUE(seen) << "no helper took the offered half";
  EXPECT_TRUE(finished.load()) << "returned before the helper's half ended";
  EXPECT_NE(other_thread, std::this_thread::get_id());
  EXPECT_GT(GetHelperCounters().claimedByHelper, before);
}

// One call whose other half a helper runs (the caller waits for it to start).
bool HalfRanOnAHelper() {
  std::atomic<bool> started{false};
  std::thread::id other_thread;
  bool seen = false;
  RunWithHelper([&] { seen = AwaitFlag(started); },
                [&] {
                  other_thread = std::this_thread::get_id();
                  started = true;
                });
  return seen && other_thread != std::this_thread::get_id();
}

std::atomic<bool> g_hook_entered{false};
std::atomic<bool> g_hook_release{false};

void HoldUpHelper() {
  g_hook_entered = true;
  AwaitFlag(g_hook_release);
}

// A helper that has seen the offer but is held up before claiming it (as a
// descheduled thread is): the caller does not wait for it but runs the
// other half itself, and the helper, released, serves the next call.
TEST(HelperThread, CallerRunsBothWhenTheHelperIsHeldUp) {
  SKIP_ON_ONE_PROCESSOR();
  g_hook_entered = false;
  g_hook_release = false;
  SetHelperClaimHookForTesting(HoldUpHelper);
  std::thread::id other_thread;
  bool entered = false;
  const auto start = Clock::now();
  RunWithHelper([&] { entered = AwaitFlag(g_hook_entered); },
                [&] { other_thread = std::this_thread::get_id(); });
  const auto took = Clock::now() - start;
  g_hook_release = true;
  SetHelperClaimHookForTesting(nullptr);
  ASSERT_TRUE(entered) << "the helper never saw the offer";
  EXPECT_EQ(other_thread, std::this_thread::get_id());
  EXPECT_LT(took, std::chrono::seconds(4)) << "the caller waited for the held-up helper";

  EXPECT_TRUE(HalfRanOnAHelper()) << "the released helper does not serve the next call";
}

TEST(HelperThread, ForbiddenThreadsRunEverythingOnTheCaller) {
  SetHelperThreadsAllowed(false);
  const HelperCounters before = GetHelperCounters();
  for (int i = 0; i < 50; ++i) {
    std::thread::id other_thread;
    RunWithHelper([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
                  [&] { other_thread = std::this_thread::get_id(); });
    EXPECT_EQ(other_thread, std::this_thread::get_id()) << i;
  }
  const HelperCounters after = GetHelperCounters();
  SetHelperThreadsAllowed(true);
  EXPECT_EQ(after.threadsMade, before.threadsMade);
  EXPECT_EQ(after.claimedByHelper, before.claimedByHelper);
  EXPECT_TRUE(HelperThreadsAllowed());
}

// More callers than helpers, each pair writing its own results: every half
// runs exactly once and has ended when its call returns, and nested calls
// from inside a half do not deadlock.
TEST(HelperThread, ManyConcurrentCallers) {
  constexpr int kCallers = 12;
  constexpr int kCalls = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        uint64_t a = 0, b = 0, inner = 0;
        const uint64_t seed = static_cast<uint64_t>(c) * kCalls + static_cast<uint64_t>(i);
        RunWithHelper(
            [&] {
              for (uint64_t j = 0; j < 200; ++j) a += (seed ^ j) * 3;
            },
            [&] {
              uint64_t x = 0;
              for (uint64_t j = 0; j < 100; ++j) x += (seed ^ j) * 5;
              if (i % 50 == 0) {
                RunWithHelper([&] { x += 1; }, [&] { inner += 2; });
              }
              b += x;
            });
        uint64_t wa = 0, wb = 0;
        for (uint64_t j = 0; j < 200; ++j) wa += (seed ^ j) * 3;
        for (uint64_t j = 0; j < 100; ++j) wb += (seed ^ j) * 5;
        if (i % 50 == 0) wb += 1;
        if (a != wa || b != wb || inner != (i % 50 == 0 ? 2u : 0u)) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(GetHelperCounters().threadsMade, static_cast<uint64_t>(kMaxHelpers));
}

// A caller that may run on one processor only gets no helper: a helper
// would share that processor and only take time from the caller.
TEST(HelperThread, OneUsableProcessorGetsNoHelper) {
  bool ran_here = false, waited = false;
  std::thread caller([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    const uint64_t claimed = GetHelperCounters().claimedByHelper;
    std::atomic<bool> started{false};
    std::thread::id other_thread;
    RunWithHelper([&] { waited = !AwaitFlag(started, std::chrono::milliseconds(50)); },
                  [&] {
                    other_thread = std::this_thread::get_id();
                    started = true;
                  });
    ran_here = other_thread == std::this_thread::get_id() && GetHelperCounters().claimedByHelper == claimed;
  });
  caller.join();
  EXPECT_TRUE(waited) << "a helper started the half";
  EXPECT_TRUE(ran_here);
}

double CpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

// Between calls the helpers sleep: an idle process burns no core.
TEST(HelperThread, IdleHelpersSleep) {
  SKIP_ON_ONE_PROCESSOR();
  std::atomic<bool> started{false};
  RunWithHelper([&] { AwaitFlag(started); }, [&] { started = true; });
  ASSERT_GE(GetHelperCounters().threadsMade, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(CpuSeconds() - before, 0.05);
}

// A fork child has no helper threads: it makes its own and they claim jobs.
TEST(HelperThread, ForkChildMakesItsOwnHelpers) {
  SKIP_ON_ONE_PROCESSOR();
  std::atomic<bool> warm{false};
  RunWithHelper([&] { AwaitFlag(warm); }, [&] { warm = true; });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (GetHelperCounters().threadsMade != 0) _exit(2);
    std::atomic<bool> started{false};
    bool seen = false;
    std::thread::id other_thread;
    RunWithHelper([&] { seen = AwaitFlag(started); },
                  [&] {
                    other_thread = std::this_thread::get_id();
                    started = true;
                  });
    if (!seen || other_thread == std::this_thread::get_id()) _exit(3);
    if (GetHelperCounters().threadsMade == 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}



// A stop ends and joins every helper (the process is back to its threads
// without them); the next calls make a new helper that claims halves again.
TEST(HelperThread, StopJoinsTheHelpersAndLaterCallsMakeNewOnes) {
  SKIP_ON_ONE_PROCESSOR();
  ASSERT_TRUE(StopHelperThreads());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the joined ones gone from /proc
  const size_t without_helpers = ThreadsOfThisProcess();
  for (int round = 0; round < 3; ++round) {
    const uint64_t made = GetHelperCounters().threadsMade;
    ASSERT_TRUE(HalfRanOnAHelper()) << round;
    EXPECT_EQ(GetHelperCounters().threadsMade, made + 1) << round;
    EXPECT_EQ(ThreadsSettleAt(without_helpers + 1), without_helpers + 1) << round;
    EXPECT_TRUE(StopHelperThreads()) << round;
    EXPECT_EQ(ThreadsSettleAt(without_helpers), without_helpers) << round;
    EXPECT_TRUE(StopHelperThreads()) << round << " (nothing left to stop)";
  }
}

// A stop that meets a helper in the middle of a job lets it finish the job
// (the caller gets its whole result) before it joins the thread; a fork
// child made meanwhile is not held by the parent's stop.
TEST(HelperThread, StopLetsARunningJobFinish) {
  SKIP_ON_ONE_PROCESSOR();
  ASSERT_TRUE(StopHelperThreads());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the joined ones gone from /proc
  const size_t without_helpers = ThreadsOfThisProcess();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> release{false};
  bool seen = false;
  std::thread::id other_thread;
  std::thread caller([&] {
    RunWithHelper([&] { seen = AwaitFlag(started); },
                  [&] {
                    other_thread = std::this_thread::get_id();
                    started = true;
                    AwaitFlag(release);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    finished = true;
                  });
  });
  ASSERT_TRUE(AwaitFlag(started));
  std::atomic<bool> stopped{false};
  bool all = false;
  std::thread stopper([&] {
    all = StopHelperThreads();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load()) << "the stop did not wait for the running job";
  // A child forked while the stop waits has no stop of its own running: its
  // calls make and use helpers.
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    _exit(HalfRanOnAHelper() ? 0 : 2);
  }
  int status = 0;
  EXPECT_TRUE(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the fork child's call got no helper";
  release = true;
  stopper.join();
  caller.join();
  EXPECT_TRUE(all);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(finished.load());
  EXPECT_NE(other_thread, std::thread::id{});
  EXPECT_EQ(ThreadsSettleAt(without_helpers), without_helpers);
}

// A fork child has none of the parent's helpers to join: its stop returns at
// once, and so does its exit.
TEST(HelperThread, ForkChildStopsNothingOfTheParent) {
  SKIP_ON_ONE_PROCESSOR();
  ASSERT_TRUE(HalfRanOnAHelper());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a join of the parent's thread would hang here
    _exit(StopHelperThreads() ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child's stop hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(HalfRanOnAHelper()) << "the parent's helper was lost";
}

// exit() while other threads keep calling: the helpers are stopped at exit
// without waiting for the callers, which go on with both halves on their
// own threads, and the process ends at once and cleanly.
TEST(HelperThread, ExitWhileOtherThreadsCallEndsCleanly) {
  SKIP_ON_ONE_PROCESSOR();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    for (int c = 0; c < 3; ++c) {
      std::thread([] {
        for (uint64_t i = 0;; ++i) {
          uint64_t a = 0, b = 0;
          RunWithHelper([&] { a = i * 3; }, [&] { b = i * 5; });
          if (a + b != i * 8) _exit(3);
        }
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (GetHelperCounters().threadsMade == 0) _exit(4);
    std::exit(0);
  }
  const auto start = Clock::now();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the exit hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace lumvarin
