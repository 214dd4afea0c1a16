// The small policies of a lane: retry delays, priority boost, rate limits and dead letters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lane/boost.hpp"
#include "lane/dlq.hpp"
#include "lane/ratelimit.hpp"
#include "lane/retry.hpp"

namespace kelvra::lane {
namespace {

using namespace std::chrono_literals;

// Attempts count from 1, as the queue asks with retry_count + 1. The delay is the initial one
// times the multiplier to the power of attempt - 1, so attempt 3 gives 100 ms * 2 * 2 = 400 ms,
// and attempt 10 would give 51.2 s but is held to 30 s. Attempts past the retry limit of 3 still
// get a delay, while a limit of 0 gives none.
TEST(RetryPolicy, DelaysGrowFromTheInitialDelayUpToTheCap) {
  const RetryPolicy session{100ms, 30s, 2.0, 3};
  struct Case {
    RetryPolicy policy;
    std::uint32_t attempt;
    Duration want;
  } cases[] = {
      {session, 0, 0ms},
      {session, 1, 100ms},
      {session, 2, 200ms},
      {session, 3, 400ms},
      {session, 10, 30s},              // the cap
      {session, 200, 30s},             // far beyond any duration: still the cap
      {{100ms, 30s, 2.0, 0}, 1, 0ms},  // no retries: no delay
      {{1900us, 1s, 1.0, 1}, 1, 1ms},  // sub-millisecond part dropped
      {{100ms, 1s, -1.0, 5}, 2, 0ms},  // a negative product gives 0
      {RetryPolicy::none(), 1, 0ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.delay_for_attempt(c.attempt), c.want) << c.attempt;
  }
}

TEST(PriorityBoost, StandardStepsAndSorting) {
  const auto standard = PriorityBoostConfig::standard(300s);
  EXPECT_TRUE(standard.enabled);
  // A step pairs the time left before the deadline with its boost; the times here are 75%, 50%,
  // 25% and 10% of 300 s.
  const std::vector<BoostStep> want = {{225s, 1}, {150s, 2}, {75s, 3}, {30s, 4}};
  EXPECT_EQ(standard.boosts, want);

  PriorityBoostConfig config;
  // Steps are kept with the longest time left first, and equal times stay in the order they were
  // added.
  config.with_boost(10s, 1).with_boost(20s, 2).with_boost(10s, 3);
  const std::vector<BoostStep> sorted = {{20s, 2}, {10s, 1}, {10s, 3}};
  EXPECT_EQ(config.boosts, sorted);
}

// A smaller number is more urgent, so a boost is subtracted. After 75 s of 300 s, 225 s are left
// and the first step turns 5 into 4. After 280 s, 20 s are left and the boost of 4 would take 2
// below zero, so the result stops at 0.
TEST(PriorityBoost, EffectivePriorityByWaitingTime) {
  const UtcTime created = std::chrono::system_clock::now();
  PriorityBoostConfig empty_enabled;
  empty_enabled.enabled = true;
  empty_enabled.deadline = 10s;
  PriorityBoostConfig disabled = PriorityBoostConfig::standard(300s);
  disabled.enabled = false;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): columns in reading order
    PriorityBoostConfig config;
    std::uint8_t base;
    Duration waited;
    std::uint8_t want;
  } cases[] = {
      {PriorityBoostConfig::standard(300s), 5, 0s, 5},
      {PriorityBoostConfig::standard(300s), 5, 74s, 5},
      {PriorityBoostConfig::standard(300s), 5, 75s, 4},
      {PriorityBoostConfig::standard(300s), 5, 150s, 3},
      {PriorityBoostConfig::standard(300s), 5, 225s, 2},
      {PriorityBoostConfig::standard(300s), 5, 270s, 1},
      {PriorityBoostConfig::standard(300s), 5, 300s, 0},
      {PriorityBoostConfig::standard(300s), 2, 280s, 0},  // not below 0
      {empty_enabled, 3, 9s, 3},                          // no steps: base until overdue
      {empty_enabled, 3, 11s, 0},
      {disabled, 5, 400s, 5},
  };
  for (const auto& c : cases) {
    PriorityBooster booster(c.config);
    EXPECT_EQ(booster.calculate_priority(c.base, created, created + c.waited), c.want)
        << c.waited.count();
  }
}

TEST(TokenBucket, AdmitsItsCapacityThenOnePerRefill) {
  const Instant t0 = std::chrono::steady_clock::now();
  // 60 permits per 60 s means one new token a second, and the bucket starts full. Times are passed
  // in, so the test need not sleep.
  RateLimiter limiter = RateLimiter::token_bucket({60, 60s}, t0);
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(limiter.try_acquire(t0)) << i;
  EXPECT_FALSE(limiter.try_acquire(t0));
  EXPECT_EQ(limiter.next_permit_at(t0), t0 + 1s);
  EXPECT_FALSE(limiter.try_acquire(t0 + 999ms));
  // Partial progress is kept: the token is due one second after the last refill.
  EXPECT_TRUE(limiter.try_acquire(t0 + 1s));
  EXPECT_FALSE(limiter.try_acquire(t0 + 1s));
  EXPECT_TRUE(limiter.try_acquire(t0 + 2s));
  // A long pause refills up to the capacity, not beyond.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(limiter.try_acquire(t0 + 1h)) << i;
  // An hour would earn 3600 tokens at this rate, but the bucket holds 60 at most.
  EXPECT_FALSE(limiter.try_acquire(t0 + 1h));
}

TEST(SlidingWindow, AdmitsAtMostMaxRequestsPerWindow) {
  const Instant t0 = std::chrono::steady_clock::now();
  RateLimiter limiter = RateLimiter::sliding_window(2, 1s);
  EXPECT_TRUE(limiter.try_acquire(t0));
  EXPECT_TRUE(limiter.try_acquire(t0 + 100ms));
  // A refused request must not count: otherwise the window at 1 s would hold those from 100 ms and
  // 500 ms, and the next request would be refused too.
  EXPECT_FALSE(limiter.try_acquire(t0 + 500ms));
  EXPECT_TRUE(limiter.try_acquire(t0 + 1s));  // the first has left the window
  EXPECT_FALSE(limiter.try_acquire(t0 + 1s));
}

DeadLetter letter(std::string id) {
  return DeadLetter{std::move(id), "bash", "skill", "Command execution error: x", 1, {}};
}

std::vector<std::string> ids(const DeadLetterQueue& q) {
  std::vector<std::string> out;
  for (const auto& l : q.letters()) out.push_back(l.command_id);
  return out;
}

TEST(DeadLetterQueue, KeepsTheNewestUpToItsSize) {
  DeadLetterQueue three(3);
  for (const char* id : {"A", "B", "C", "D"}) three.push(letter(id));
  EXPECT_EQ(ids(three), (std::vector<std::string>{"B", "C", "D"}));

  DeadLetterQueue copy = three;  // copies share the letters
  // E goes into the shared letters, so B, the oldest, drops out of the original as well.
  copy.push(letter("E"));
  EXPECT_EQ(ids(three), (std::vector<std::string>{"C", "D", "E"}));

  // A size of 0 still keeps one letter, the newest; a CommandQueue goes without dead letters when
  // dlq_size is unset.
  DeadLetterQueue none(0);
  none.push(letter("A"));
  none.push(letter("B"));
  EXPECT_EQ(ids(none), (std::vector<std::string>{"B"}));
}

}  // namespace
}  // namespace kelvra::lane
