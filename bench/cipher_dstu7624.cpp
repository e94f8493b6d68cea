// DSTU 7624 ECB throughput beside Bouncy Castle's DSTU7624Engine. The peer
// runs in a JVM (bench/support/Dstu7624Bench.java, timed after JIT warm-up)
// and its time per buffer is reported through manual timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher/ecb.h"

namespace {

using namespace lumvarin;

// Compares in-house DSTU 7624 ECB encryption with Bouncy Castle over 4096-byte buffers. The
// in-house rows time each call with a clock, while the peer rows replay a time read from one Java
// run shared by all sizes. Both feed manual timing, so throughput is worked out the same way.
constexpr size_t kBytes = 4096;
constexpr const char* kJar = "/usr/share/java/bcprov.jar";

template <class C>
void Ours(benchmark::State& state) {
  std::vector<uint8_t> key(C::kKeyBytes, 0x42), buf(kBytes, 0x17);
  T_ECB<C> ecb;
  if (ecb.SetKey(key.data(), 8 * C::kKeyBytes) != 0) state.SkipWithError("key refused");
  // Timed by hand like the peer, so both cases carry the same name suffix.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Encrypts in place, so each iteration's output is the next one's input. The call takes a
    // count of blocks, not bytes: 4096 / 16 = 256 for 128-bit blocks.
    ecb.EncryptBlocks(buf.data(), buf.data(), kBytes / C::kBlockBytes);
    benchmark::DoNotOptimize(buf.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Seconds per 4,096-byte buffer for every size, measured once per run.
const std::map<std::string, double>& BouncyCastleTimes() {
  // The static initialiser runs once, on the first peer row. A failure leaves an empty map that is
  // kept too, so Java is not tried again and every peer row is skipped.
  static const std::map<std::string, double> times = [] {
    std::map<std::string, double> t;
    if (std::system("command -v java >/dev/null 2>&1") != 0 || access(kJar, R_OK) != 0) return t;
    // This is the path given to the compiler, so the source tree must still be reachable by it at
    // run time.
    std::string here = __FILE__;  // the peer's source sits beside this file
    here = here.substr(0, here.find_last_of('/'));
    const std::string command = std::string("java -cp ") + kJar + " " + here +
                                "/support/Dstu7624Bench.java 128/128 128/256 256/256 256/512 512/512";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return t;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream in(line);
      std::string size;
      double ns = 0;
      // A line "128/256 5000" stores 5e-6 seconds under "128/256". Lines without a word and a
      // number are ignored.
      if (in >> size >> ns) t[size] = ns * 1e-9;
    }
    pclose(pipe);
    return t;
  }();
  return times;
}

void BouncyCastle(benchmark::State& state, const char* size) {
  const auto& times = BouncyCastleTimes();
  const auto it = times.find(size);
  if (it == times.end()) {
    state.SkipWithError("Bouncy Castle needs java and /usr/share/java/bcprov.jar");
    return;
  }
  // No encryption happens here: each iteration just reports the stored seconds.
  for (auto _ : state) state.SetIterationTime(it->second);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The stringised "block/key" is the lookup key into the Java results, so a new case also needs its
// size in the command line above.
#define DSTU_CASE(block, key, rounds)                                                                      \
  BENCHMARK(Ours<TDSTU76242014<block, key, rounds>>)                                                       \
      ->UseManualTime()                                                                                  \
      ->Name("dstu7624_ecb_" #block "_" #key "/ours/4096");                                               \
  BENCHMARK_CAPTURE(BouncyCastle, b##block##_##key, #block "/" #key)                                      \
      ->UseManualTime()                                                                                  \
      ->Name("dstu7624_ecb_" #block "_" #key "/bouncycastle/4096");

DSTU_CASE(128, 128, 10)
DSTU_CASE(128, 256, 14)
DSTU_CASE(256, 256, 14)
DSTU_CASE(256, 512, 18)
DSTU_CASE(512, 512, 18)

}  // namespace
