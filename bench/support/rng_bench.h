// The timed loops of the generator benchmarks: one buffer filled per
// iteration, by one of this project's generators or by OpenSSL's RAND_bytes.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/rng/factory.h"

namespace lumvarin::bench {

// One generator of the given identifier, seeded once, filling `bytes` per
// iteration.
inline void TimeGenerator(benchmark::State& state, RngAlgorithmId id, size_t bytes) {
  IRNG* raw = nullptr;
  if (CreateRng(id, &raw) != kOk) {
    state.SkipWithError("generator not built");
    return;
  }
  RngPtr rng(raw);
  if (rng->Init(nullptr, 0) != kOk) {
    state.SkipWithError("generator failed to start");
    return;
  }
  std::vector<uint8_t> buf(bytes);
  for (auto _ : state) {
    if (rng->Generate(buf.data(), static_cast<uint32_t>(buf.size())) != kOk) {
      state.SkipWithError("generation failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// OpenSSL's default generator filling `bytes` per iteration.
inline void TimeRandBytes(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  for (auto _ : state) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      state.SkipWithError("RAND_bytes failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

}  // namespace lumvarin::bench
