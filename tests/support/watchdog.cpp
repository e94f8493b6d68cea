/*
 * Runs a test body while a second thread waits on a condition variable, aborting the process if
 * the time limit passes first.
 */
#include "tests/support/watchdog.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lumvarin::test {

void RunWithWatchdog(const std::string& what, std::chrono::seconds limit, const std::function<void()>& body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread dog([&] {
    std::unique_lock lock(m);
    // The predicate also covers a body that finishes before this wait begins, when the
    // notification finds nobody waiting.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "watchdog: '%s' did not finish within %lld s\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  });
  body();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  dog.join();
}

}  // namespace lumvarin::test
