#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineAfter, AWaitBeyondTheClockHasNoDeadline) {
  const auto before = Clock::now();
  const Deadline soon = deadline_after(5s);
  ASSERT_TRUE(soon);
  EXPECT_GE(*soon, before + 5s);
  EXPECT_LE(*soon, Clock::now() + 5s);

  EXPECT_EQ(deadline_after(Clock::duration::max()), kNoDeadline);
  // Fits in a duration, but not once added to the present.
  EXPECT_EQ(deadline_after(Clock::duration::max() - std::chrono::seconds(1)), kNoDeadline);
  const Deadline past = deadline_after(Clock::duration::min());
  ASSERT_TRUE(past);
  EXPECT_TRUE(deadline_passed(past));
}

TEST(WholeMs, TruncatesAndNeverGoesBelowZero) {
  struct Case {
    Clock::duration d;
    uint64_t want;
  } cases[] = {
      {0ns, 0},
      {999us, 0},
      {1ms, 1},
      {1999us, 1},
      {90s, 90000},
      {-1ns, 0},
      {-5s, 0},
      {Clock::duration::min(), 0},
      {Clock::duration::max(), static_cast<uint64_t>(Clock::duration::max().count() / 1000000)},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_ms(c.d), c.want) << c.d.count();
  EXPECT_EQ(whole_ms(std::chrono::seconds(3)), 3000u);
  EXPECT_EQ(whole_ms(std::chrono::duration<double>(0.0025)), 2u);
  // A point in the future (as a fake clock may hand out) is no time at all, not a wrapped count.
  EXPECT_EQ(ms_since(Clock::now() + 1h), 0u);
  EXPECT_LT(ms_since(Clock::now()), 60000u);
}

TEST(DeadlineAfterMs, CountsTooLargeForTheClockMeanNoDeadline) {
  struct Case {
    uint64_t ms;
    bool bounded;
  } cases[] = {
      {0, true},
      {1500, true},
      {uint64_t{100} * 365 * 24 * 3600 * 1000, true},
      {uint64_t{1} << 63, false},  // negative once held as a signed count
      {std::numeric_limits<uint64_t>::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const auto before = Clock::now();
    const Deadline d = deadline_after_ms(c.ms);
    ASSERT_EQ(d.has_value(), c.bounded);
    if (d) {
      EXPECT_GE(*d, before + std::chrono::milliseconds(c.ms));
    }
  }
  EXPECT_FALSE(deadline_passed(deadline_after_ms(std::numeric_limits<uint64_t>::max())));
}

}  // namespace
}  // namespace kelvra::platform
