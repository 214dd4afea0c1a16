// Sanitising 10 MB of mixed tool output (source code, log lines, a few secrets) with the default
// security provider. Reports MB/s; a second, 1 MB run is printed so that linear growth can be
// checked by eye (the throughputs of both sizes should be about the same).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/bench_util.hpp"
#include "core/security/default_provider.hpp"

namespace {

using kelvra::core::security::DefaultSecurityConfig;
using kelvra::core::security::DefaultSecurityProvider;

std::string mixed_output(size_t bytes) {
  std::mt19937 rng(7);
  const char* code[] = {
      "  for (size_t i = 0; i < items.size(); ++i) {\n",
      "    total += items[i].price * 1.25;  // VAT\n",
      "  return Status::ok();\n}\n",
      "def handler(event, context):\n    return {\"statusCode\": 200}\n",
  };
  const char* logs[] = {
      "2024-01-15T10:32:07.123Z INFO  request id=8f14e45f path=/api/v1/items status=200 "
      "took=12ms\n",
      "2024-01-15T10:32:07.456Z WARN  retrying 192.168.100.200:8080 attempt=3 backoff=250ms\n",
      "[pid 31337] read(3, \"...\", 4096) = 4096\n",
  };
  const char* secrets[] = {
      "contact: jane.doe@example.com\n",
      "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n",
      "Authorization: Bearer sk-abcdefghijklmnopqrstuvwx1234\n",
      "phone (555) 123-4567, card 4111 1111 1111 1111\n",
  };
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    unsigned r = rng() % 100;
    if (r < 50) {
      out += code[rng() % std::size(code)];
    } else if (r < 99) {
      out += logs[rng() % std::size(logs)];
    } else {
      out += secrets[rng() % std::size(secrets)];
    }
  }
  out.resize(bytes);
  return out;
}

void run(benchmark::State& state, size_t bytes) {
  DefaultSecurityProvider provider(DefaultSecurityConfig::enabled());
  const std::string input = mixed_output(bytes);
  for (auto _ : state) {
    std::string out = provider.sanitize_output(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

void BM_sanitize_10mb(benchmark::State& state) { run(state, 10'000'000); }
void BM_sanitize_1mb(benchmark::State& state) { run(state, 1'000'000); }

}  // namespace

BENCHMARK(BM_sanitize_1mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sanitize_10mb)->Unit(benchmark::kMillisecond);
KELVRA_BENCH_THROUGHPUT(BM_sanitize_10mb, 10.0, "MB/s");
