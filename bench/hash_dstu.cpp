// DSTU 7564 through IHash beside Bouncy Castle's DSTU7564Digest. Bouncy
// Castle runs in its own JVM (tests/support/BcDigest.java, Debian
// libbcprov-java): its measured throughput is reported as the time per
// iteration of the "bouncycastle" cases, so the shared main prints the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/support/hash_bench.h"
#include "crypto/hash/hash_factory.h"

namespace {

using namespace lumvarin;
using bench::TimeHash;

// Bytes per second of DSTU7564Digest(bits) on messages of the given length,
// measured by the JVM for about a second; 0 when Java or Bouncy Castle is
// missing.
double BouncyCastleRate(int bits, int length) {
  static std::map<std::pair<int, int>, double> cache;
  const auto key = std::make_pair(bits, length);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  std::string source = __FILE__;
  source = source.substr(0, source.rfind("/bench/")) + "/tests/support/BcDigest.java";
  const std::string jar = "/usr/share/java/bcprov.jar";
  char dir[] = "/tmp/lumvarin-bcbench-XXXXXX";
  double rate = 0;
  if (mkdtemp(dir) != nullptr &&
      std::system(("javac -nowarn -cp " + jar + " -d " + dir + " " + source + " >/dev/null 2>&1")
                      .c_str()) == 0) {
    const std::string command = "echo 'speed dstu " + std::to_string(bits) + " " +
                                std::to_string(length) + " 1000' | java -cp " + jar + ":" + dir +
                                " BcDigest 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf", &rate) != 1) rate = 0;
      pclose(pipe);
    }
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  cache[key] = rate;
  return rate;
}

void BouncyCastle(benchmark::State& state, int bits) {
  const int length = static_cast<int>(state.range(0));
  const double rate = BouncyCastleRate(bits, length);
  if (rate <= 0) {
    state.SkipWithError("Bouncy Castle unavailable (default-jdk-headless, libbcprov-java)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(length / rate);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(TimeHash, 256, kHashIdDstu7564_256)->Name("dstu7564-256/ours")->Arg(16384)->Arg(64);
BENCHMARK_CAPTURE(BouncyCastle, 256, 256)
    ->Name("dstu7564-256/bouncycastle")
    ->Arg(16384)
    ->Arg(64)
    ->UseManualTime();
BENCHMARK_CAPTURE(TimeHash, 512, MakeHashAlgorithmId(kHashDstu7564_512))->Name("dstu7564-512/ours")->Arg(16384);
BENCHMARK_CAPTURE(BouncyCastle, 512, 512)
    ->Name("dstu7564-512/bouncycastle")
    ->Arg(16384)
    ->UseManualTime();

}  // namespace
