#include "platform/trim.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "testing/proc_entries.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

long resident_kib() { return testing::self_status_value("VmRSS"); }

TEST(Trim, MemoryFreedInBulkGoesBackOnceThePoolIsQuiet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
#endif
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only the GNU allocator is asked to give memory back";
#endif
  (void)Runtime::get();  // the allocator's settings are the runtime's
  internal::set_trim_after_for_testing(50ms);
  // Small blocks, on the heaps of several threads as sessions' work leaves them, freed again
  // but for the last of each heap, which keeps the free space below it from the heap's top (where
  // the allocator would give it back by itself).
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kPerThread = (12u << 20) / kBlock;
  std::vector<std::unique_ptr<char[]>> kept(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<std::unique_ptr<char[]>> blocks;
      blocks.reserve(kPerThread);
      for (std::size_t i = 0; i < kPerThread; ++i) {
        blocks.push_back(std::make_unique<char[]>(kBlock));
        std::memset(blocks.back().get(), 1, kBlock);
      }
      kept[static_cast<std::size_t>(t)] = std::move(blocks.back());
    });
  }
  for (auto& t : threads) t.join();
  const long before = resident_kib();
  const std::size_t trims = memory_trims();
  memory_freed_in_bulk();
  const auto until = Clock::now() + 10s;
  while (memory_trims() == trims && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GT(memory_trims(), trims);
  EXPECT_LT(resident_kib(), before - 24 * 1024) << "resident before: " << before << " KiB";
  internal::set_trim_after_for_testing(kTrimAfterQuiet);
}

}  // namespace
}  // namespace kelvra::platform
