/*
 * Checks that sleeps on the manual clock end by advance() or by cancelling, that registered wakers
 * run, and that the default clock follows real time. The real sleeps in the manual cases only give
 * the other thread time to run. The clocks are const because advancing is a const operation.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/cancellation.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, ASleepEndsWhenTheClockHasMovedOnByItsLength) {
  const ManualClock clock;
  std::atomic<bool> started{false};
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    started = true;
    EXPECT_TRUE(clock.sleep_for(10s, CancellationToken::none()));
    woke = true;
  });
  while (!started) std::this_thread::yield();
  // A second at a time: the sleep cannot end before ten of them have passed since it began.
  int seconds = 0;
  // `started` is set before the sleep begins, so some early steps may pass before its end is
  // fixed. More than ten steps are therefore fine, but fewer are not.
  while (!woke && seconds < 100) {
    clock.advance(1s);
    ++seconds;
    std::this_thread::sleep_for(5ms);
  }
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_GE(seconds, 10);
}

TEST(ManualClock, CancellingEndsASleepThatTheClockWouldNot) {
  const ManualClock clock;
  CancellationToken token;
  std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_for(1h, token)); });
  std::this_thread::sleep_for(10ms);
  token.cancel();
  sleeper.join();
  EXPECT_FALSE(clock.sleep_for(1s, token));  // already cancelled: no wait at all
}

TEST(ManualClock, SleepingAdvancesItWhenMadeSo) {
  const ManualClock clock(true);
  const auto start = clock.current();
  const auto utc_start = clock.utc_current();
  const auto real_start = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(clock.sleep_for(1s, CancellationToken::none()));
  EXPECT_EQ(clock.current() - start, 100s);
  EXPECT_EQ(clock.utc_current() - utc_start, 100s);
  // A hundred simulated seconds must take hardly any real time.
  EXPECT_LT(Clock::now() - real_start, 5s);
  EXPECT_EQ(clock.wait_deadline(clock.current() + 1s), std::nullopt);
}

TEST(ManualClock, AdvancingWakesWhoeverRegistered) {
  const ManualClock clock;
  int woken = 0;
  auto handle = clock.on_advance([&] { ++woken; });
  clock.advance(1ms);
  clock.advance(1ms);
  EXPECT_EQ(woken, 2);
  // The clock keeps only a weak reference, so dropping the handle ends the registration.
  handle.reset();
  clock.advance(1ms);
  EXPECT_EQ(woken, 2);
}

TEST(SteadyClock, ReadsAndSleepsOnTheSteadyClock) {
  const auto& clock = Clock::steady();
  const auto before = Clock::now();
  EXPECT_TRUE(clock->sleep_for(20ms, CancellationToken::none()));
  EXPECT_GE(clock->current() - before, 20ms);
  const auto at = Clock::now() + 1s;
  // A real clock returns the deadline unchanged, where the manual one returns nullopt.
  EXPECT_EQ(clock->wait_deadline(at), at);
  EXPECT_EQ(clock->on_advance([] {}), nullptr);
  CancellationToken token;
  token.cancel();
  EXPECT_FALSE(clock->sleep_for(1h, token));
}

}  // namespace
}  // namespace kelvra::platform
