// Monotonic time and deadlines. Every wait in the engine takes a Deadline (absent: wait forever)
// rather than starting a timer thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelvra::platform {

class CancellationToken;

// The engine's clock. Code that decides a time-out, a back-off or a pace reads the Clock it was
// handed (current(), sleep_for(), wait_deadline()), so that a test hands it a ManualClock
// (platform/clock.hpp) and waits on nothing real; Clock::steady() is the default.
//
// The static members are the steady clock itself, so that Clock::time_point is what a Deadline is
// measured in and Clock::now() reads the steady clock where no clock was handed in. A clock that
// was handed in is read with current(), never with now().
class Clock {
 public:
  using rep = std::chrono::steady_clock::rep;
  using period = std::chrono::steady_clock::period;
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using utc_point = std::chrono::system_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return std::chrono::steady_clock::now(); }

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Monotonic time, for delays and durations.
  virtual time_point current() const = 0;
  // Wall-clock time in UTC, for timestamps.
  virtual utc_point utc_current() const = 0;
  // Waits until this clock has moved on by `d`, or `token` is cancelled first; true when the whole
  // time passed.
  virtual bool sleep_for(duration d, const CancellationToken& token) const = 0;
  // The real deadline of a wait that should end when this clock reads `at`; none when only a
  // manual clock's advance() can get it there (the waiter is then woken through on_advance()).
  virtual std::optional<time_point> wait_deadline(time_point at) const = 0;
  // Calls `wake` (from the advancing thread) each time the clock jumps forward. The returned
  // handle keeps the callback registered; dropping it unregisters it. The steady clock never
  // jumps and returns null.
  virtual std::shared_ptr<void> on_advance(std::function<void()> wake) const;

  // The steady clock and the system's UTC clock, shared by everything not handed another.
  static const std::shared_ptr<const Clock>& steady();
};

// Whole milliseconds of `d`, truncated toward zero; 0 for a negative duration, so that a time
// taken never wraps round into a huge count.
template <class Rep, class Period>
constexpr uint64_t whole_ms(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Whole milliseconds of the steady clock since `since`, for a time reported after the fact.
inline uint64_t ms_since(Clock::time_point since) { return whole_ms(Clock::now() - since); }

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
