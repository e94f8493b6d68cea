// The threads of the calling process, as /proc lists them, for tests that
// check which threads a call leaves behind. Header-only, so that standalone
// test programs use it too.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace lumvarin::test {

inline size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The thread count once it has come down to `expected`, or after two
// seconds: a joined thread leaves /proc a moment after its join returns.
inline size_t ThreadsSettleAt(size_t expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t n = ThreadsOfThisProcess();
  while (n != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadsOfThisProcess();
  }
  return n;
}

}  // namespace lumvarin::test
