// How long a failed command waits before its next attempt, and how many attempts it gets.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvra::lane {

using Duration = std::chrono::nanoseconds;

struct RetryPolicy {
  Duration initial_delay{0};      // before the first retry
  Duration max_delay{0};          // no delay exceeds it
  double multiplier = 1.0;        // growth from one retry to the next
  std::uint32_t max_retries = 0;  // retries after the first attempt

  // The neutral policy of a lane given none: no retries.
  static RetryPolicy none() { return {}; }

  // The delay before retry `attempt` (1 for the first): initial_delay in whole milliseconds times
  // multiplier^(attempt - 1), truncated to whole milliseconds, at most max_delay. Zero for attempt
  // 0 or when the policy allows no retries.
  Duration delay_for_attempt(std::uint32_t attempt) const;
};

}  // namespace kelvra::lane
