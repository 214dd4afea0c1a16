#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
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
      const std::string name = run.run_name.function_name;
      ran_.insert(name);
      if (run.error_occurred) continue;
      // A case that reports only its aggregates still has a figure: its mean.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Iteration) ns_[name] = ns;
      if (!first_) first_ = ns;
    }
  }
  const std::map<std::string, double>& ns() const { return ns_; }
  // Whether the case ran at all (with an error too), rather than being filtered out.
  bool ran(const std::string& name) const { return ran_.contains(name); }
  // The time per iteration of the first case that ran without an error.
  std::optional<double> first() const { return first_; }

 private:
  std::map<std::string, double> ns_;
  std::set<std::string> ran_;
  std::optional<double> first_;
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
  // Run with a filter that leaves out the cases of the summary, a binary still closes with a
  // figure: the time per iteration of the first case that ran.
  const auto first_case = [&collector] {
    if (!collector.first()) {
      std::fprintf(stderr, "no benchmark ran\n");
      return 1;
    }
    std::printf("value: %.3f ns\n", *collector.first());
    return 0;
  };
  if (!collector.ran(s.ours)) return first_case();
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
  if (!collector.ran(s.reference)) {
    std::printf("value: %.3f ns\n", ours->second);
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
