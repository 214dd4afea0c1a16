#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/bench_util.hpp"

namespace kelvra::bench {
namespace {

Summary& summary() {
  static Summary s;
  return s;
}

// Prints as the console reporter does and keeps each benchmark's time per iteration in ns.
class Collector : public benchmark::ConsoleReporter {
 public:
  // No colour: the closing line must read "ratio: R" even when the output is piped.
  Collector() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.run_name.function_name;
      ns_[name] = run.GetAdjustedRealTime() *
                  benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                  benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
  const std::map<std::string, double>& ns() const { return ns_; }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int set_summary(Summary s) {
  summary() = std::move(s);
  return 0;
}

}  // namespace kelvra::bench

int main(int argc, char** argv) {
  using kelvra::bench::summary;
  benchmark::Initialize(&argc, argv);
  kelvra::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const auto& ns = collector.ns();
  const auto& s = summary();
  auto ours = ns.find(s.ours);
  if (ours == ns.end()) {
    std::fprintf(stderr, "no result for %s\n", s.ours.c_str());
    return 1;
  }
  if (s.work_per_iteration > 0) {
    std::printf("value: %.3f %s\n", s.work_per_iteration / (ours->second * 1e-9), s.unit.c_str());
    return 0;
  }
  if (s.reference.empty()) {
    std::printf("value: %.3f %s\n", ours->second, s.unit.c_str());
    return 0;
  }
  auto ref = ns.find(s.reference);
  if (ref == ns.end() || ref->second <= 0) {
    std::fprintf(stderr, "no result for %s\n", s.reference.c_str());
    return 1;
  }
  std::printf("ratio: %.3f\n", ours->second / ref->second);
  return 0;
}
