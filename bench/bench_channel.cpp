// One producer thread moving ints to one consumer: our unbounded channel against the plain
// std::mutex + std::deque + std::condition_variable queue it replaces.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/bench_util.hpp"
#include "platform/channel.hpp"

namespace {

// Times the same transfer through two queues: a producer thread sends kItems ints while the
// benchmark's own thread receives and sums them until the queue reports its end. Queue and thread
// are created anew in each iteration, so their setup counts on both sides.
constexpr int kItems = 100000;

// The reference: what one would write by hand, with a closed flag so the consumer can stop.
class PlainQueue {
 public:
  void push(int v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(v);
    }
    // Notified after the lock is released, so the woken consumer does not run straight into a held
    // mutex.
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // Items left at close are still handed out; nullopt comes only once the queue is both closed and
  // empty.
  std::optional<int> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    int v = items_.front();
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> items_;
  bool closed_ = false;
};

void BM_channel_unbounded(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = kelvra::platform::unbounded<int>();
    // The thread owns the sender, which is destroyed when the thread finishes; that ends the
    // receive loop.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kItems; ++i) tx.send(i);
    });
    // The sum reaches 4,999,950,000, too large for a 32-bit int.
    long long sum = 0;
    for (;;) {
      auto got = rx.recv();
      if (!got.ok()) break;
      sum += *got.value;
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_channel_unbounded)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_plain_queue(benchmark::State& state) {
  for (auto _ : state) {
    PlainQueue q;
    std::thread producer([&q] {
      for (int i = 0; i < kItems; ++i) q.push(i);
      q.close();
    });
    long long sum = 0;
    while (auto v = q.pop()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_plain_queue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_channel_unbounded, BM_plain_queue);
