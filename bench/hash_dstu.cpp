// DSTU 7564 through IHash beside Bouncy Castle's DSTU7564Digest. Bouncy
// Castle runs in its own JVM (tests/support/BcDigest.java, Debian
// libbcprov-java): its measured throughput is reported as the time per
// iteration of the "bouncycastle" cases, so the shared main prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/support/bouncy_castle_rate.h"
#include "bench/support/hash_bench.h"
#include "crypto/hash/hash_factory.h"

namespace {

using namespace lumvarin;
using bench::TimeHash;

void BouncyCastle(benchmark::State& state, int bits) {
  const int length = static_cast<int>(state.range(0));
  // Bytes per second of DSTU7564Digest(bits) on messages of this length,
  // measured by the JVM for about a second.
  const double rate = bench::BouncyCastleRate(
      "BcDigest", "speed dstu " + std::to_string(bits) + " " + std::to_string(length) + " 1000");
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
