// The counters of a benchmark that times ours and a peer in turn in one loop
// (both see the same moments of a shared machine's load): for each side the
// median and the minimum of its samples, as "<impl>_median" and "<impl>_min"
// in the samples' unit. The shared main prints the ratios of both from them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumvarin::bench {

[[nodiscard]] inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

[[nodiscard]] inline double MinOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline void SetPairCounters(benchmark::State& state, const std::string& peer, const std::vector<double>& ours,
                            const std::vector<double>& theirs) {
  state.counters["ours_median"] = MedianOf(ours);
  state.counters["ours_min"] = MinOf(ours);
  state.counters[peer + "_median"] = MedianOf(theirs);
  state.counters[peer + "_min"] = MinOf(theirs);
}

}  // namespace lumvarin::bench
