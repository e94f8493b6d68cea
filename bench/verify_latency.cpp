// Latency of the host side of C_Verify (VerifyCardSignature: the key's
// CKA_EC_POINT value, a 32-byte hash and r || s, verified on the curve's
// shared parameters) at m = 257, on processors that are free and on
// processors every one of which runs a busy process: p50, p99 and p99.9 of
// single calls, back to back and paced (one call every 250 us, as a server
// answers requests), and the first call of fresh processes (which builds
// the shared parameters).
//
// Back to back, the calling thread never sleeps, so beside a busy process
// on its processor the scheduler gives it half the processor in slices of
// a few milliseconds: about one call in a thousand then waits a whole slice
// with or without helpers. Paced calls wake from a sleep and are served at
// once, which is what the percentiles of a serving process look like.
//
// The busy processes are one per processor of this process's affinity,
// each pinned to its own; run the benchmark under taskset to choose the
// processors. The key and the signature are made in a child, so that every
// fresh process forked for the first-call figure starts from a process that
// has not verified, built parameters or made a helper thread.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "bench/support/sig_bench.h"
#include "card/host_verification.h"
#include "crypto/core/helper_thread.h"
#include "crypto/sig/factory.h"

namespace {

using namespace lumvarin;
using Clock = std::chrono::steady_clock;

struct Inputs {
  std::array<uint8_t, 35> ec_point{};  // 04 21 ‖ compressed point
  std::array<uint8_t, 32> hash{};
  std::array<uint8_t, 66> rs{};
  bool ok = false;
};

// Runs body in a child and returns what it wrote of a T into a pipe.
template <class T, class Body>
bool FromChild(T& out, Body&& body) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    const T value = body();
    const ssize_t w = write(fds[1], &value, sizeof value);
    _exit(w == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  close(fds[1]);
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&out);
  while (got < sizeof out) {
    const ssize_t r = read(fds[0], bytes + got, sizeof out - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got == sizeof out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Inputs MakeInputs() {
  Inputs in;
  bench::SignerSetup s(kAlgDstu4145, 257, 0, 0, 32);
  if (s.key == nullptr) return in;
  uint8_t point[33];
  uint32_t len = sizeof point;
  if (s.pub->ExportKey(point, &len, kPointCompressed) != kOk || len != sizeof point) return in;
  in.ec_point[0] = 0x04;
  in.ec_point[1] = 33;
  std::copy_n(point, 33, in.ec_point.begin() + 2);
  std::copy_n(s.hash.begin(), 32, in.hash.begin());
  len = static_cast<uint32_t>(in.rs.size());
  if (s.sig->Export(in.rs.data(), &len, 0, 0) != kOk || len != in.rs.size()) return in;
  in.ok = true;
  return in;
}

double CallMicros(const Inputs& in, bool* ok) {
  const auto start = Clock::now();
  const CK_RV rv = VerifyCardSignature(in.ec_point, std::span<const uint8_t, 32>(in.hash), in.rs);
  const auto took = Clock::now() - start;
  if (rv != CKR_OK) *ok = false;
  return std::chrono::duration<double, std::micro>(took).count();
}

// One busy process per processor of the affinity, each pinned to its own;
// they die with this process.
struct BusyLoad {
  std::vector<pid_t> children;
  explicit BusyLoad(bool on) {
    if (!on) return;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cpus)) continue;
      const pid_t child = fork();
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children.push_back(child);
    }
    usleep(100'000);  // every spinner running
  }
  ~BusyLoad() {
    for (pid_t c : children) kill(c, SIGKILL);
    for (pid_t c : children) waitpid(c, nullptr, 0);
  }
};

struct Percentiles {
  double p50, p99, p999, max;
};

Percentiles Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.99), at(0.999), v.back()};
}

// The first call of each of `count` fresh processes forked from this one.
std::vector<double> FirstCalls(const Inputs& in, int count) {
  std::vector<double> firsts;
  for (int i = 0; i < count; ++i) {
    double us = 0;
    if (FromChild(us, [&] {
          bool ok = true;
          const double t = CallMicros(in, &ok);
          return ok ? t : -1.0;
        }) &&
        us >= 0) {
      firsts.push_back(us);
    }
  }
  return firsts;
}

void VerifyLatency(benchmark::State& state) {
  Inputs in;
  if (!FromChild(in, MakeInputs) || !in.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  constexpr int kCalls = 20000;
  constexpr int kFreshProcesses = 20;
  for (auto _ : state) {
    for (const bool loaded : {false, true}) {
      BusyLoad load(loaded);
      const std::vector<double> firsts = FirstCalls(in, kFreshProcesses);
      // In a child too, so that this process stays fresh for the next round.
      const char* name = loaded ? "busy" : "free";
      for (const bool paced : {false, true}) {
        std::array<double, 8> row{};
        const bool ran = FromChild(row, [&] {
          std::array<double, 8> r{};
          bool ok = true;
          std::vector<double> calls;
          calls.reserve(kCalls);
          for (int i = 0; i < 200; ++i) CallMicros(in, &ok);  // warm
          const HelperCounters before = GetHelperCounters();
          const int count = paced ? kCalls / 2 : kCalls;
          for (int i = 0; i < count; ++i) {
            if (paced) usleep(250);
            calls.push_back(CallMicros(in, &ok));
          }
          const HelperCounters after = GetHelperCounters();
          const Percentiles p = Summarise(calls);
          r = {p.p50, p.p99, p.p999, p.max,
               100.0 * static_cast<double>(after.claimedByHelper - before.claimedByHelper) / count, ok ? 1.0 : 0.0,
               static_cast<double>(after.callerSlept - before.callerSlept)};
          return r;
        });
        if (!ran || row[5] != 1.0) {
          state.SkipWithError("verification failed");
          return;
        }
        const char* how = paced ? "paced" : "back-to-back";
        std::printf("%s processors, %-12s p50 %7.1f us  p99 %7.1f us  p99.9 %7.1f us  max %8.1f us  (%5.1f%% of halves on a helper, %.0f waits for a held-up helper)\n",
                    name, how, row[0], row[1], row[2], row[3], row[4], row[6]);
        const std::string key = std::string(name) + (paced ? "_paced" : "");
        state.counters[key + "_p50_us"] = row[0];
        state.counters[key + "_p999_us"] = row[2];
      }
      if (firsts.empty()) {
        state.SkipWithError("verification failed");
        return;
      }
      const Percentiles f = Summarise(firsts);
      std::printf("%s processors, first call of %d fresh processes: median %7.1f us  max %8.1f us\n", name,
                  static_cast<int>(firsts.size()), f.p50, f.max);
      state.counters[std::string(name) + "_first_max_us"] = f.max;
    }
  }
}

BENCHMARK(VerifyLatency)->Name("dstu4145-c-verify-latency-257/ours")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
