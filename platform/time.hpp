// Monotonic time and deadlines. Every wait in the engine takes a Deadline (absent: wait forever)
// rather than starting a timer thread of its own.
#pragma once

#include <chrono>
#include <optional>

namespace kelvra::platform {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline constexpr Deadline kNoDeadline = std::nullopt;

inline Deadline deadline_after(Clock::duration d) { return Clock::now() + d; }

inline bool deadline_passed(const Deadline& d) { return d && Clock::now() >= *d; }

// Milliseconds left before the deadline (0 once passed); nullopt for no deadline.
inline std::optional<std::chrono::milliseconds> time_left(const Deadline& d) {
  if (!d) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace kelvra::platform
