// The fork gate around the calls of pcsc-lite (card/pcsc.h): a fork waits
// for the calls other threads are inside, for a bounded time, and the child
// starts with none.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "card/pcsc.h"

namespace lumvarin {
namespace {

using Clock = std::chrono::steady_clock;

// A thread of this process inside a call for hold, from its start.
class CallInFlight {
 public:
  explicit CallInFlight(std::chrono::milliseconds hold)
      : thread_([this, hold] {
          const PcscCall call;
          inside_ = true;
          std::this_thread::sleep_for(hold);
          left_ = true;
        }) {
    while (!inside_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~CallInFlight() { thread_.join(); }
  bool left() const { return left_.load(); }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> left_{false};
  std::thread thread_;
};

// Forks a child that makes one call (it must get in at once) and exits;
// returns how long fork() took in the parent.
Clock::duration ForkAndWait(int* child_status) {
  const auto started = Clock::now();
  const pid_t child = fork();
  const auto took = Clock::now() - started;
  if (child == 0) {
    alarm(5);  // a call of the parent's thread counted in the child would hold it here
    { const PcscCall call; }
    _exit(0);
  }
  *child_status = -1;
  if (child > 0) waitpid(child, child_status, 0);
  return took;
}

TEST(PcscForkGate, ForkWaitsForACallInFlight) {
  bool left_before_fork_returned = false;
  int status = 0;
  Clock::duration took{};
  {
    CallInFlight call(std::chrono::milliseconds(30));
    took = ForkAndWait(&status);
    left_before_fork_returned = call.left();
  }
  EXPECT_TRUE(left_before_fork_returned) << "the fork did not wait for the call";
  EXPECT_GE(took, std::chrono::milliseconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's call did not get in";
}

// A call that lasts (a card that takes its time) holds a fork up for the
// bound only; the child is not held by it.
TEST(PcscForkGate, ALongCallHoldsAForkUpForTheBoundOnly) {
  int status = 0;
  Clock::duration took{};
  {
    CallInFlight call(std::chrono::milliseconds(1500));
    took = ForkAndWait(&status);
    EXPECT_FALSE(call.left());
  }
  EXPECT_GE(took, kForkWaitForPcsc - std::chrono::milliseconds(5));
  EXPECT_LT(took, kForkWaitForPcsc + std::chrono::milliseconds(400));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's call did not get in";
  // With no call in flight a fork does not wait.
  EXPECT_LT(ForkAndWait(&status), std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace lumvarin
