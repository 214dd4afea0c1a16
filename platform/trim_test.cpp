#include "platform/trim.hpp"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/runtime.hpp"
#include "testing/proc_entries.hpp"
#include "testing/test_name.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

long resident_kib() { return testing::self_status_value("VmRSS"); }

// Trims come soon after a free in bulk, under the runtime's settings of the allocator.
class Trim : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
#endif
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only the GNU allocator is asked to give memory back";
#endif
    (void)Runtime::get();  // the allocator's settings are the runtime's
    internal::set_trim_after_for_testing(50ms);
  }
  void TearDown() override { internal::set_trim_after_for_testing(kTrimAfterQuiet); }
};

// A free in bulk, and whether the pool works meanwhile.
struct TrimCase {
  const char* name;
  std::size_t per_thread;  // bytes left free on each of four heaps
  bool busy;               // a task of the pool works all along
};

const TrimCase kTrimCases[] = {
    {"a quiet pool gives back a small free", 12u << 20, false},
    {"a busy pool gives back a large free", 24u << 20, true},
};

// Each case is a test of its own: in one process the second would first wait out the shortest
// time between two trims, seconds after the first case's trim.
class TrimCases : public Trim, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(TrimCases, MemoryFreedInBulkGoesBackOnceThePoolIsQuietOrAtOnceWhenItIsLarge) {
  const TrimCase& c = GetParam();
  SCOPED_TRACE(c.name);
  // The work of other sessions: a task that holds a thread of the pool until the end.
  CancellationToken stop_work;
  std::optional<Task<void>> work;
  if (c.busy) work = spawn([stop_work] { (void)stop_work.wait(); });
  // Small blocks, on the heaps of several threads as sessions' work leaves them, freed again
  // but for the last of each heap, which keeps the free space below it from the heap's top
  // (where the allocator would give it back by itself).
  constexpr std::size_t kBlock = 4096;
  const std::size_t blocks_per_thread = c.per_thread / kBlock;
  // The threads hold their blocks at once, as sessions working side by side do, so that none
  // reuses what another freed, whatever heap each allocates from.
  std::vector<std::unique_ptr<char[]>> kept(4);
  std::vector<std::thread> threads;
  std::latch all_hold(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, &all_hold, t, blocks_per_thread] {
      std::vector<std::unique_ptr<char[]>> blocks;
      blocks.reserve(blocks_per_thread);
      for (std::size_t i = 0; i < blocks_per_thread; ++i) {
        blocks.push_back(std::make_unique<char[]>(kBlock));
        std::memset(blocks.back().get(), 1, kBlock);
      }
      kept[static_cast<std::size_t>(t)] = std::move(blocks.back());
      all_hold.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  const long before = resident_kib();
  const std::size_t trims = memory_trims();
  memory_freed_in_bulk();
  // Past the shortest time between two trims, so that the case before leaves no wait.
  const auto until = Clock::now() + 10s + kTrimAtMostEvery;
  while (memory_trims() == trims && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GT(memory_trims(), trims);
  const long freed_kib = static_cast<long>(c.per_thread * 4 / 1024);
  EXPECT_LT(resident_kib(), before - freed_kib / 2) << "resident before: " << before << " KiB";
  if (work) {
    // Still working when the memory went back.
    EXPECT_FALSE(work->is_finished());
    stop_work.cancel();
    (void)work->join();
  }
}

INSTANTIATE_TEST_SUITE_P(Trim, TrimCases, ::testing::ValuesIn(kTrimCases),
                         [](const ::testing::TestParamInfo<TrimCase>& info) {
                           return ::kelvra::testing::test_name(info.param.name);
                         });

// Bytes the allocator hands out now.
std::size_t allocator_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

TEST_F(Trim, AfterMuchIsFreedOnManyThreadsTheResidentSetComesBackNearWhatIsInUse) {
  // Resident, but not the allocator's: code, stacks, what the tests before left mapped.
  const long outside_kib = resident_kib() - static_cast<long>(allocator_in_use() / 1024);
  // As a host's sessions leave them when every one is dropped: each of 64 threads builds and
  // uses what its sessions need, in blocks of the sizes a session's requests and replies take,
  // and frees it all when they are dropped (the last block freed is next to the top of its heap).
  constexpr int kThreads = 64;
  constexpr std::size_t kPerThread = 2u << 20;
  std::vector<std::thread> threads;
  std::latch all_hold(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&all_hold] {
      std::vector<std::unique_ptr<char[]>> blocks;
      std::size_t held = 0;
      for (std::size_t size = 256; held < kPerThread; size = size * 3 % 200'000 + 256) {
        blocks.push_back(std::make_unique<char[]>(size));
        std::memset(blocks.back().get(), 1, size);
        held += size;
      }
      all_hold.arrive_and_wait();  // all at once, as sessions working side by side
    });
  }
  for (auto& t : threads) t.join();
  const long before = resident_kib();
  const std::size_t trims = memory_trims();
  memory_freed_in_bulk();
  // Within 10 s (and past the shortest time between two trims): within twice what is needed.
  const auto until = Clock::now() + 10s + kTrimAtMostEvery;
  long need_kib = 0;
  long now_kib = 0;
  do {
    std::this_thread::sleep_for(20ms);
    need_kib = outside_kib + static_cast<long>(allocator_in_use() / 1024);
    now_kib = resident_kib();
  } while (now_kib > 2 * need_kib && Clock::now() < until);
  // By the frees themselves or by a trim after them.
  EXPECT_LE(now_kib, 2 * need_kib) << "resident after the frees: " << before << " KiB";
  std::printf("resident: %ld KiB after the frees, %ld KiB then (%zu trims), %ld KiB needed\n",
              before, now_kib, memory_trims() - trims, need_kib);
}

}  // namespace
}  // namespace kelvra::platform
