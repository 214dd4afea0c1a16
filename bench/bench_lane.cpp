// The lane queue under load: 100,000 trivial commands through four lanes, one submitting thread
// per lane, run two ways.
//
// BM_lane_throughput: every command is submitted at once; commands per second from the first
// submission to the last outcome (the closing value).
// BM_lane_latency: each submitter keeps only as many commands in flight as its lane runs at once,
// so no command waits behind a backlog; the time from submission to the start of the command's
// execution is then the scheduler's added latency, reported at p50 and p99 over every command.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "lane/manager.hpp"

namespace {

using kelvra::lane::Command;
using kelvra::lane::EventEmitter;
using kelvra::lane::LaneConfig;
using kelvra::lane::Outcome;
using kelvra::lane::QueueManagerBuilder;
using kelvra::platform::CancellationToken;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 100000;
const char* const kLanes[] = {"control", "query", "skill", "prompt"};
constexpr int kLaneCount = 4;
constexpr std::size_t kConcurrency = 8;  // commands of one lane running at once

// Notes when it started; does nothing else.
class Trivial final : public Command {
 public:
  explicit Trivial(Clock::time_point* started) : started_(started) {}
  Outcome execute(const CancellationToken&) override {
    *started_ = Clock::now();
    return kelvra::platform::json::Value();
  }
  std::string command_type() const override { return "trivial"; }

 private:
  Clock::time_point* started_;
};

// One run of kCommands; returns false if a command failed. `window` bounds each submitter's
// commands in flight.
bool run(std::size_t window, std::vector<double>* latencies_us, double* seconds) {
  std::vector<Clock::time_point> submitted(kCommands), started(kCommands);
  QueueManagerBuilder builder(EventEmitter::create(100).value());
  for (int i = 0; i < kLaneCount; ++i) {
    LaneConfig config;
    config.min_concurrency = 1;
    config.max_concurrency = kConcurrency;
    builder.with_lane(kLanes[i], config, static_cast<std::uint8_t>(i + 1));
  }
  auto manager = builder.build().value();
  (void)manager->start();
  std::vector<std::shared_ptr<Command>> commands;
  commands.reserve(kCommands);
  for (int i = 0; i < kCommands; ++i) commands.push_back(std::make_shared<Trivial>(&started[i]));

  const auto begin = Clock::now();
  std::atomic<bool> failed{false};
  std::vector<std::thread> submitters;
  for (int lane = 0; lane < kLaneCount; ++lane) {
    submitters.emplace_back([&, lane] {
      std::deque<kelvra::platform::OneshotReceiver<Outcome>> in_flight;
      const auto settle_oldest = [&] {
        auto got = in_flight.front().recv();
        if (!got.ok() || !got.value->ok()) failed = true;
        in_flight.pop_front();
      };
      for (int i = lane; i < kCommands; i += kLaneCount) {
        if (in_flight.size() == window) settle_oldest();
        submitted[i] = Clock::now();
        auto rx = manager->submit(kLanes[lane], commands[i]);
        if (!rx.ok()) {
          failed = true;
          return;
        }
        in_flight.push_back(std::move(rx).value());
      }
      while (!in_flight.empty()) settle_oldest();
    });
  }
  for (auto& t : submitters) t.join();
  *seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  (void)manager->shutdown();
  if (latencies_us) {
    for (int i = 0; i < kCommands; ++i) {
      latencies_us->push_back(
          std::chrono::duration<double, std::micro>(started[i] - submitted[i]).count());
    }
  }
  return !failed;
}

void BM_lane_throughput(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    if (!run(std::numeric_limits<std::size_t>::max(), nullptr, &seconds)) {
      state.SkipWithError("a command failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_lane_throughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_lane_latency(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    double seconds = 0;
    if (!run(kConcurrency, &latencies, &seconds)) {
      state.SkipWithError("a command failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  const auto at = [&](double f) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(f * static_cast<double>(latencies.size())))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  std::printf("scheduler added latency (submission to start): p50 %.1f us, p99 %.1f us\n", at(0.5),
              at(0.99));
  std::fflush(stdout);
}
BENCHMARK(BM_lane_latency)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_THROUGHPUT(BM_lane_throughput, 100000.0, "commands/s");
