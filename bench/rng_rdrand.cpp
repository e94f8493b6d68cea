// RDRAND generator throughput beside OpenSSL's default generator.
#include <benchmark/benchmark.h>

#include "bench/support/rng_bench.h"
#include "crypto/core/cpu_features.h"

namespace {

// Compares one generator identifier with RAND_bytes at 32, 4096 and 65536 bytes, the size coming
// from the benchmark argument. Our side checks for RDRAND first and skips with an error where the
// processor lacks it.
void BM_RdrandOurs(benchmark::State& state) {
  if (!lumvarin::HasRdrand()) {
    state.SkipWithError("no RDRAND generator on this processor");
    return;
  }
  lumvarin::bench::TimeGenerator(state, 0x07000067, static_cast<size_t>(state.range(0)));
}

void BM_RdrandOpenssl(benchmark::State& state) {
  lumvarin::bench::TimeRandBytes(state, static_cast<size_t>(state.range(0)));
}

}  // namespace

BENCHMARK(BM_RdrandOurs)->Name("random_bytes_hw/ours")->Arg(32)->Arg(4096)->Arg(65536);
BENCHMARK(BM_RdrandOpenssl)->Name("random_bytes_hw/openssl")->Arg(32)->Arg(4096)->Arg(65536);
