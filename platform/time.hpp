// Monotonic time and deadlines. Every wait in the engine takes a Deadline (absent: wait forever)
// rather than starting a timer thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvra::platform {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline constexpr Deadline kNoDeadline = std::nullopt;

// The deadline `d` from now (now itself when `d` is not positive). A wait so long that the clock
// cannot represent its end is a wait without limit, not one that wraps round into the past.
inline Deadline deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d > Clock::time_point::max() - now) return kNoDeadline;
  return now + d;
}

// The deadline `ms` milliseconds from now, for time-outs given as counts of milliseconds: any
// count the clock cannot reach means no deadline.
inline Deadline deadline_after_ms(uint64_t ms) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) return kNoDeadline;
  return now + std::chrono::milliseconds(ms);
}

inline bool deadline_passed(const Deadline& d) { return d && Clock::now() >= *d; }

// Milliseconds left before the deadline (0 once passed); nullopt for no deadline.
inline std::optional<std::chrono::milliseconds> time_left(const Deadline& d) {
  if (!d) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace kelvra::platform
