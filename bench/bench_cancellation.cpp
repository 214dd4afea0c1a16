// Cost of the cancellation tokens every operation creates: a child token made and dropped.
#include <benchmark/benchmark.h>

#include "bench/bench_util.hpp"
#include "platform/cancellation.hpp"

namespace {

void BM_child_token(benchmark::State& state) {
  kelvra::platform::CancellationToken parent;
  for (auto _ : state) {
    auto child = parent.child_token();
    benchmark::DoNotOptimize(child);
  }
}
BENCHMARK(BM_child_token);

}  // namespace

KELVRA_BENCH_VALUE(BM_child_token, "ns");
