// The file memory store with many items: answering `search` and `get_recent` over 10,000 stored
// items, and opening the store (reading its index), which should grow linearly with the item
// count. Every open measured is the steady one, of a store that has recorded the item files it
// read. The closing ratio compares opening a 10,000-item store with reading and parsing its
// "index.json" alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "memory/file_store.hpp"
#include "memory/internal/item_files.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kelvra::platform::json;
using kelvra::memory::FileMemoryStore;
using kelvra::memory::IndexEntry;
using kelvra::memory::MemoryItem;

constexpr int kItems = 10000;

// How long after a write the store trusts a file's stamp. An open records the item files it read
// only once their stamps are older than that, and the opens after it read none of them: the steady
// state, which the benchmark measures. The store's default is a second, a second's wait before
// each corpus; a local file system's clock ticks far finer than this.
constexpr std::chrono::milliseconds kSettle{20};

// Memory directories of a given size, written once straight to disk (storing item by item would
// rewrite the index 10,000 times) and removed when the benchmark ends. Each is settled: opened once
// after the settle time, so that every open measured finds its files recorded.
class Corpus {
 public:
  Corpus() { kelvra::memory::internal::SeenItemFiles::set_settle_time(kSettle); }

  ~Corpus() {
    std::error_code ec;
    for (const auto& [n, dir] : dirs_) fs::remove_all(dir, ec);
  }

  const fs::path& dir(int n) {
    auto it = dirs_.find(n);
    if (it != dirs_.end()) return it->second;
    std::string pattern = (fs::temp_directory_path() / "kelvra-bench-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path dir = pattern;
    fs::create_directories(dir / "items");
    std::mt19937 rng(7);
    const char* words[] = {"build", "test",   "deploy", "Überprüfung", "cargo",   "pytest",
                           "fix",   "linker", "error",  "timeout",     "retry",   "cache",
                           "docs",  "lint",   "format", "migrate",     "cluster", "token"};
    std::vector<IndexEntry> rows;
    rows.reserve(static_cast<std::size_t>(n));
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
      std::string content = "Success: ";
      for (int w = 0; w < 20; ++w) {
        content += words[rng() % std::size(words)];
        content += ' ';
      }
      MemoryItem item = MemoryItem::make(content)
                            .with_importance(static_cast<float>(rng() % 100) / 100.0f)
                            .with_tag(words[rng() % std::size(words)]);
      item.id = "item-" + std::to_string(i);
      item.timestamp = now - std::chrono::seconds(rng() % (90 * 86400));
      std::ofstream(dir / "items" / (item.id + ".json")) << json::to_text(item, {.pretty = true});
      rows.push_back(IndexEntry::from(item));
    }
    std::ofstream(dir / "index.json") << json::to_text(rows);
    settle(dir);
    return dirs_.emplace(n, dir).first->second;
  }

 private:
  static void settle(const fs::path& dir) {
    std::this_thread::sleep_for(2 * kSettle);
    if (!FileMemoryStore::create(dir).ok()) std::abort();
  }

  std::map<int, fs::path> dirs_;
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

std::shared_ptr<FileMemoryStore> open_store(int n) {
  auto store = FileMemoryStore::create(corpus().dir(n));
  if (!store.ok()) std::abort();
  return *store;
}

void BM_search(benchmark::State& state) {
  auto store = open_store(kItems);
  for (auto _ : state) {
    auto found = store->search("linker error", 5);
    if (!found.ok()) {
      state.SkipWithError(found.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_search)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_get_recent(benchmark::State& state) {
  auto store = open_store(kItems);
  for (auto _ : state) {
    auto recent = store->get_recent(10);
    if (!recent.ok()) {
      state.SkipWithError(recent.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(recent);
  }
}
BENCHMARK(BM_get_recent)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Opening stores of growing size: time per item should stay flat.
void BM_open_scaling(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path& dir = corpus().dir(n);
  for (auto _ : state) {
    auto store = FileMemoryStore::create(dir);
    if (!store.ok()) {
      state.SkipWithError(store.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(store);
  }
  // Seconds per item (shown with an SI prefix, "u" for microseconds).
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_open_scaling)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void BM_open(benchmark::State& state) {
  const fs::path& dir = corpus().dir(kItems);
  for (auto _ : state) {
    auto store = FileMemoryStore::create(dir);
    if (!store.ok()) {
      state.SkipWithError(store.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_open)->Unit(benchmark::kMillisecond);

// The floor under opening: reading "index.json" and parsing its rows, nothing else.
void BM_read_index_only(benchmark::State& state) {
  const fs::path index = corpus().dir(kItems) / "index.json";
  for (auto _ : state) {
    auto text = kelvra::platform::read_file(index);
    if (!text.ok()) {
      state.SkipWithError(text.error().display().c_str());
      return;
    }
    auto rows = json::from_text<std::vector<IndexEntry>>(*text);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_read_index_only)->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_open, BM_read_index_only);
