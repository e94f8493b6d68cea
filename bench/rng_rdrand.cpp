// RDRAND generator throughput beside OpenSSL's default generator.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <vector>

#include "crypto/core/cpu_features.h"
#include "crypto/rng/factory.h"

namespace {

void BM_RdrandOurs(benchmark::State& state) {
  lumvarin::IRNG* raw = nullptr;
  if (!lumvarin::HasRdrand() || lumvarin::CreateRng(0x07000067, &raw) != lumvarin::kOk) {
    state.SkipWithError("no RDRAND generator on this processor");
    return;
  }
  lumvarin::RngPtr rng(raw);
  if (rng->Init(nullptr, 0) != lumvarin::kOk) {
    state.SkipWithError("RDRAND generator failed to start");
    return;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (rng->Generate(buf.data(), static_cast<uint32_t>(buf.size())) != lumvarin::kOk) {
      state.SkipWithError("generation failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RdrandOpenssl(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      state.SkipWithError("RAND_bytes failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_RdrandOurs)->Name("random_bytes_hw/ours")->Arg(32)->Arg(4096)->Arg(65536);
BENCHMARK(BM_RdrandOpenssl)->Name("random_bytes_hw/openssl")->Arg(32)->Arg(4096)->Arg(65536);
