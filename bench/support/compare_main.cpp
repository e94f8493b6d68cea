// Shared main of the benchmarks: runs them, then prints for every operation
// the throughput of our implementation relative to each peer measured in the
// same run. Case names are "<operation>/<implementation>[/args...]".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Sample {
  std::string op;    // operation plus arguments, the implementation removed
  std::string impl;
  double seconds_per_iteration;
};

class CompareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      std::string name = run.benchmark_name();
      // Cases that report measured time (a peer timed in its own process)
      // carry this suffix; they compare with the plain cases of the same name.
      const std::string manual = "/manual_time";
      if (name.size() > manual.size() && name.ends_with(manual)) name.resize(name.size() - manual.size());
      const size_t a = name.find('/');
      if (a == std::string::npos) continue;
      const size_t b = name.find('/', a + 1);
      std::string impl = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      std::string op = name.substr(0, a) + (b == std::string::npos ? "" : name.substr(b));
      samples_.push_back({op, impl, run.GetAdjustedRealTime()});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, std::map<std::string, double>> by_op;
    for (const Sample& s : samples_) by_op[s.op][s.impl] = s.seconds_per_iteration;
    std::printf("\n%-48s %-12s %s\n", "operation", "peer", "ours/peer throughput");
    for (const auto& [op, impls] : by_op) {
      const auto ours = impls.find("ours");
      if (ours == impls.end()) continue;
      for (const auto& [impl, t] : impls) {
        if (impl == "ours" || ours->second <= 0) continue;
        std::printf("%-48s %-12s %.3f\n", op.c_str(), impl.c_str(), t / ours->second);
      }
    }
  }

 private:
  std::vector<Sample> samples_;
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
