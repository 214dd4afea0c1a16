#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "testing/proc_entries.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

int thread_count() { return static_cast<int>(testing::self_status_value("Threads")); }

template <typename Done>
bool eventually(Done done, Clock::duration limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each callback runs in a pool job of its own, and on a loaded machine those jobs may start in
// any order; what the timer decides is when it hands each one over. So each callback looks at the
// others as it runs: every timer due before it has been handed over already.
TEST(Timer, FiresInTheOrderOfItsTimesAndNeverEarly) {
  std::mutex mu;
  std::vector<std::string> out_of_order;
  std::vector<Clock::duration> late;
  int ran = 0;
  std::atomic<bool> armed{false};
  std::array<Timer, 4> timers;  // timers[i] is due i * 15 ms from the start
  const auto start = Clock::now();
  for (int i : {3, 1, 2, 0}) {
    const auto when = start + i * 15ms;
    timers[i] = Timer::at(when, [&, i, when] {
      const auto now = Clock::now();
      while (!armed.load()) std::this_thread::yield();  // every handle is in place
      std::lock_guard<std::mutex> lock(mu);
      for (int earlier = 0; earlier < i; ++earlier) {
        if (timers[earlier].pending()) {
          out_of_order.push_back(std::to_string(i) + " before " + std::to_string(earlier));
        }
      }
      late.push_back(now - when);
      ++ran;
    });
  }
  armed = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return ran == 4;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(out_of_order.empty()) << out_of_order.front();
  for (const auto& d : late) EXPECT_GE(d, Clock::duration::zero());
  for (const auto& t : timers) EXPECT_FALSE(t.pending());
}

// A test that cancels a timer before its time learns nothing when this thread is held up past
// that time (a loaded machine can hold it for many times the few milliseconds asked for): such
// a round is done again, up to this many times.
constexpr int kRoundsAtMost = 50;

TEST(Timer, CancelledOrDroppedTimersDoNotFire) {
  int in_time = 0;
  for (int round = 0; round < kRoundsAtMost && in_time == 0; ++round) {
    // Held by the callbacks: one that was handed over may run after its round.
    auto fired = std::make_shared<std::atomic<int>>(0);
    const std::size_t before = Timer::pending_count();
    const auto due = Clock::now() + 20ms;
    Timer cancelled = Timer::at(due, [fired] { *fired += 1; });
    {
      Timer dropped = Timer::at(due, [fired] { *fired += 10; });
    }
    Timer moved_over = Timer::at(due, [fired] { *fired += 100; });
    moved_over = Timer::at(due, [fired] { *fired += 1000; });
    const bool pending = cancelled.pending();
    cancelled.cancel();
    cancelled.cancel();  // a second cancel does nothing
    const std::size_t left = Timer::pending_count();
    if (Clock::now() >= due) {  // too late to show anything
      moved_over.cancel();
      continue;
    }
    ++in_time;
    EXPECT_TRUE(pending);
    EXPECT_FALSE(cancelled.pending());
    EXPECT_EQ(left, before + 1);
    ASSERT_TRUE(eventually([&] { return fired->load() != 0; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fired->load(), 1000);
    EXPECT_EQ(Timer::pending_count(), before);
  }
  EXPECT_EQ(in_time, 1) << "no round cancelled its timers before their time";
  EXPECT_FALSE(Timer().pending());
}

TEST(Timer, ATimerOnAManualClockFiresOnceTheClockGetsThere) {
  const auto clock = std::make_shared<ManualClock>();
  std::atomic<int> fired{0};
  const auto when = clock->current() + 10s;
  Timer timer = Timer::on_clock(*clock, when, [&] { fired += 1; });
  Timer cancelled = Timer::on_clock(*clock, when, [&] { fired += 10; });
  Timer past = Timer::on_clock(*clock, clock->current(), [&] { fired += 100; });
  ASSERT_TRUE(eventually([&] { return fired.load() == 100; })) << "a time reached fires at once";
  EXPECT_TRUE(timer.pending());
  cancelled.cancel();
  // Real time moves the clock no further, nor does an advance short of the time.
  clock->advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 100);
  EXPECT_TRUE(timer.pending());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return fired.load() == 101; }));
  EXPECT_FALSE(timer.pending());
  clock->advance(1h);  // a timer fires once
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 101);
  // On the steady clock it is a timer like any other.
  Timer steady = Timer::on_clock(*Clock::steady(), Clock::now() + 10ms, [&] { fired += 1000; });
  ASSERT_TRUE(eventually([&] { return fired.load() == 1101; }));
}

TEST(Timer, ThousandsOfPendingTimersShareOneThread) {
  // The timer thread and the pool that runs the callbacks exist from here on.
  std::atomic<bool> warmed{false};
  Timer warm = Timer::after(0ms, [&] { warmed = true; });
  ASSERT_TRUE(eventually([&] { return warmed.load(); }));
  const int threads = thread_count();
  std::atomic<int> fired{0};
  std::vector<Timer> far;
  for (int i = 0; i < 5000; ++i) far.push_back(Timer::after(1h, [&] { ++fired; }));
  std::vector<Timer> near;
  for (int i = 0; i < 200; ++i) near.push_back(Timer::after(5ms, [&] { ++fired; }));
  ASSERT_TRUE(eventually([&] { return fired.load() == 200; }));
  // Waiting timers hold no thread; the pool ran the callbacks.
  EXPECT_LE(thread_count(), threads + 2);
  far.clear();  // cancelled, and dropped from the heap as they come to outnumber the rest
  EXPECT_EQ(fired.load(), 200);
}

TEST(Timer, TimersCancelledInBulkWhileTheThreadWaitsOnThemAreFreedSafely) {
  // The timer thread waits for the earliest pending time. Cancelling that timer together with
  // enough others makes the heap drop them all, so the entry whose time the thread waits on is
  // freed under it; a wake-up (a new earliest timer, or the old time coming) must not then read it.
  // Under AddressSanitizer a wait on the entry itself rather than a copy of its time aborts here.
  int in_time = 0;
  for (int round = 0; round < kRoundsAtMost && in_time < 5; ++round) {
    auto fired = std::make_shared<std::atomic<int>>(0);
    std::vector<Timer> bulk;
    const auto first = Clock::now() + 30ms;
    for (int i = 0; i < 101; ++i) bulk.push_back(Timer::at(first + i * 1ms, [fired] { ++*fired; }));
    std::this_thread::sleep_for(2ms);  // the thread is now waiting for the first of them
    bulk.clear();
    const bool cancelled_in_time = Clock::now() < first;
    std::atomic<bool> woke{false};
    Timer wake = Timer::after(1ms, [&] { woke = true; });
    ASSERT_TRUE(eventually([&] { return woke.load(); }));
    std::this_thread::sleep_until(std::max(Clock::now(), first) + 40ms);  // past the first's time
    if (!cancelled_in_time) continue;  // some may have been handed over before the cancel
    ++in_time;
    EXPECT_EQ(fired->load(), 0);
  }
  EXPECT_EQ(in_time, 5) << "too few rounds cancelled their timers before their time";
}

TEST(Timer, ACallbackOnTheTimerThreadRunsWithoutThePool) {
  std::atomic<bool> ran{false};
  Timer t = Timer::at_on_timer_thread(Clock::now() + 5ms, [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace kelvra::platform
