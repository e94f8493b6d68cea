// Shared main of the benchmarks: runs them, then prints for every operation
// the throughput of our implementation relative to each peer measured in the
// same run. Case names are "<operation>/<implementation>[/args...]".
//
// A ratio comes from the median time of each side over the repetitions (one
// stalled repetition on a shared machine would move a mean far), beside the
// ratio of the minima. Without repetitions the single run stands for both.
// With --benchmark_report_aggregates_only the repetitions are not reported
// one by one, so the "median" aggregate gives the median (and a "min"
// statistic, where a benchmark computes one, the minimum). Cases that time
// ours and a peer in turn ("<impl>_median" and "<impl>_min" counters,
// bench/support/pair_counters.h) print the ratios of those counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// What one side of an operation reported.
struct Side {
  std::vector<double> runs;  // seconds per iteration, one per repetition
  double median_aggregate = 0;
  double min_aggregate = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) / 2;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double MedianOf(const Side& s) { return !s.runs.empty() ? Median(s.runs) : s.median_aggregate; }
double MinOf(const Side& s) {
  if (!s.runs.empty()) return Min(s.runs);
  return s.min_aggregate > 0 ? s.min_aggregate : s.median_aggregate;
}

// The case's name without the parts that only say how it was run (the time
// type, a fixed iteration or repetition count).
std::string CaseName(const benchmark::BenchmarkReporter::Run& run) {
  const benchmark::BenchmarkName& n = run.run_name;
  std::string name = n.function_name;
  if (!n.args.empty()) name += "/" + n.args;
  if (!n.threads.empty()) name += "/" + n.threads;
  return name;
}

class CompareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median" && run.aggregate_name != "min") continue;
      const std::string name = CaseName(run);
      if (run.counters.count("ours_median") != 0) {
        AddPair(name, run, aggregate);
        continue;
      }
      const size_t a = name.find('/');
      if (a == std::string::npos) continue;
      const size_t b = name.find('/', a + 1);
      const std::string impl = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      const std::string op = name.substr(0, a) + (b == std::string::npos ? "" : name.substr(b));
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Side& side = sides_[op][impl];
      if (!aggregate) {
        side.runs.push_back(seconds);
      } else if (run.aggregate_name == "median") {
        side.median_aggregate = seconds;
      } else {
        side.min_aggregate = seconds;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %-16s %12s %12s\n", "operation", "peer", "ours/peer", "ours/peer");
    std::printf("%-48s %-16s %12s %12s\n", "", "", "(medians)", "(minima)");
    const int rows = PrintRatios(sides_, "", MedianOf, MinOf) +
                     PrintRatios(pairs_, " (in turn)", PairMedian, PairMin);
    if (rows == 0) std::printf("(no case of ours beside a peer ran)\n");
  }

 private:
  // One side of a case that timed ours and its peers in turn: the medians
  // and minima of its samples, one of each per repetition.
  struct PairSide {
    std::vector<double> medians, minima;
    double median_aggregate = 0, min_aggregate = 0;
  };

  // One row per peer of every operation with an "ours" side: the peer's
  // median over ours, and the same of the minima. Returns the rows printed.
  template <class S, class Median, class Minimum>
  static int PrintRatios(const std::map<std::string, std::map<std::string, S>>& by_op, const char* suffix,
                         Median median, Minimum minimum) {
    int rows = 0;
    for (const auto& [op, impls] : by_op) {
      const auto ours = impls.find("ours");
      if (ours == impls.end()) continue;
      const double ours_median = median(ours->second), ours_min = minimum(ours->second);
      if (ours_median <= 0 || ours_min <= 0) continue;
      for (const auto& [impl, side] : impls) {
        if (impl == "ours") continue;
        std::printf("%-48s %-16s %12.3f %12.3f\n", (op + suffix).c_str(), impl.c_str(), median(side) / ours_median,
                    minimum(side) / ours_min);
        ++rows;
      }
    }
    return rows;
  }

  static double PairMedian(const PairSide& s) { return !s.medians.empty() ? Median(s.medians) : s.median_aggregate; }
  static double PairMin(const PairSide& s) { return !s.minima.empty() ? Min(s.minima) : s.min_aggregate; }

  void AddPair(const std::string& name, const Run& run, bool aggregate) {
    // The median aggregate of the repetitions holds the median of each
    // counter; a "min" aggregate the minimum.
    for (const auto& [counter, value] : run.counters) {
      const size_t cut = counter.rfind('_');
      if (cut == std::string::npos) continue;
      const std::string impl = counter.substr(0, cut), kind = counter.substr(cut + 1);
      if (kind != "median" && kind != "min") continue;
      PairSide& side = pairs_[name][impl];
      if (!aggregate) {
        (kind == "median" ? side.medians : side.minima).push_back(value.value);
      } else if (run.aggregate_name == "median") {
        (kind == "median" ? side.median_aggregate : side.min_aggregate) = value.value;
      } else if (kind == "min") {
        side.min_aggregate = value.value;
      }
    }
  }

  std::map<std::string, std::map<std::string, Side>> sides_;
  std::map<std::string, std::map<std::string, PairSide>> pairs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CompareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
