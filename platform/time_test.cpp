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
