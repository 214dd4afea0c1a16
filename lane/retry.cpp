/*
 * Computes the exponential backoff before a retry, working in floating-point milliseconds and
 * capping the result at the policy's maximum.
 */
#include "lane/retry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvra::lane {

Duration RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  if (attempt == 0 || max_retries == 0) return Duration(0);
  const double base = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(initial_delay).count());
  // With 100 ms and multiplier 2, attempt 3 gives 100 * 4 = 400 ms, which a max_delay of 300 ms
  // cuts to 300.
  const double product = base * std::pow(multiplier, static_cast<int>(attempt - 1));
  // The most whole milliseconds a nanosecond count holds.
  constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  std::chrono::milliseconds millis{0};
  if (std::isnan(product) || product <= 0) {
    millis = std::chrono::milliseconds(0);
  } else if (product >= static_cast<double>(kMaxMillis)) {
    // Beyond what a duration holds: the cap decides.
    return max_delay;
  } else {
    millis = std::chrono::milliseconds(static_cast<std::int64_t>(product));
  }
  return std::min<Duration>(millis, max_delay);
}

}  // namespace kelvra::lane
