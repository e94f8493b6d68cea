#include "crypto/core/fork_safe_mutex.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace lumvarin {
namespace {

// A mutex held by a thread of the parent at the fork is free in the child,
// where threads that race for it first (one of them makes it afresh) then
// take turns exactly; a grandchild finds it free again though a thread of
// the child held it at that fork. The parent's holder keeps it to the end.
TEST(ForkSafeMutex, ForkChildFindsItFreeAndItsThreadsTakeTurns) {
  ForkSafeMutex mutex;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<ForkSafeMutex> lock(mutex);
    held = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint32_t parent_generation = ForkGeneration();
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);  // a lock of the parent's thread would hold the child here
    if (ForkGeneration() == parent_generation) _exit(2);
    long counter = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 10000; ++i) {
          std::lock_guard<ForkSafeMutex> lock(mutex);
          ++counter;
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    if (counter != 40000) _exit(3);
    // Held by another thread of the child at the next fork.
    std::atomic<bool> again{false}, done{false};
    std::thread child_holder([&] {
      std::lock_guard<ForkSafeMutex> lock(mutex);
      again = true;
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!again.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(mutex.try_lock() ? 0 : 4);
    int status = 0;
    const bool reaped = waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status);
    done = true;
    child_holder.join();
    _exit(reaped ? WEXITSTATUS(status) : 5);
  }
  int status = 0;
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  EXPECT_FALSE(mutex.try_lock()) << "the parent's holder lost the lock";
  release = true;
  holder.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(WIFEXITED(status)) << "the child hung on the parent's lock";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(ForkGeneration(), parent_generation);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace lumvarin
