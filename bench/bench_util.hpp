// Shared by the benchmarks: how a binary names the figure of its closing line.
//
//   KELVRA_BENCH_RATIO(BM_ours, BM_reference);  // "ratio: R" = ours / reference (real time)
//   KELVRA_BENCH_VALUE(BM_ours, "ns");          // "value: V ns" = real time per iteration
//   KELVRA_BENCH_THROUGHPUT(BM_ours, 10.0, "MB/s");  // "value: V MB/s" = 10 per iteration / s
//
// Run with --benchmark_filter leaving out BM_ours, a binary closes with "value: V ns", the time
// per iteration of the first case that ran; leaving out only BM_reference, with BM_ours's.
#pragma once

#include <string>

namespace kelvra::bench {

struct Summary {
  std::string ours;
  std::string reference;  // empty for a plain value
  std::string unit;
  double work_per_iteration = 0;  // > 0: report work_per_iteration per second of real time
};

int set_summary(Summary summary);

}  // namespace kelvra::bench

#define KELVRA_BENCH_RATIO(ours, reference) \
  static int kelvra_bench_summary_ = ::kelvra::bench::set_summary({#ours, #reference, ""})
#define KELVRA_BENCH_THROUGHPUT(ours, work, unit) \
  static int kelvra_bench_summary_ = ::kelvra::bench::set_summary({#ours, "", unit, work})
#define KELVRA_BENCH_VALUE(ours, unit) \
  static int kelvra_bench_summary_ = ::kelvra::bench::set_summary({#ours, "", unit})
