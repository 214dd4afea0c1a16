// The time source of a queue. Everything the queue times (retry delays, priority boosts, rate
// limits, time-outs, durations, timestamps) reads this clock, so tests drive a ManualClock instead
// of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/time.hpp"

namespace kelvra::lane {

using Instant = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for delays and durations.
  virtual Instant now() const = 0;
  // Wall-clock time in UTC, for timestamps and boost deadlines.
  virtual UtcTime utc_now() const = 0;

  // The real deadline of a wait that should end when this clock reads `at`; none when only
  // advance() of a manual clock can get it there (the waiter is then woken by on_advance).
  virtual platform::Deadline wait_deadline(Instant at) const = 0;

  // Calls `wake` (from the advancing thread) each time the clock jumps forward. The returned
  // handle keeps the callback registered; dropping it unregisters it.
  virtual std::shared_ptr<void> on_advance(std::function<void()> wake);

  // The real clocks, shared by every queue that is not given another.
  static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to: advance() moves both its monotonic and its UTC time.
class ManualClock : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  UtcTime utc_now() const override;
  platform::Deadline wait_deadline(Instant at) const override;
  std::shared_ptr<void> on_advance(std::function<void()> wake) override;

  void advance(std::chrono::nanoseconds by);

 private:
  struct Waker {
    std::function<void()> wake;
  };

  mutable std::mutex mu_;
  Instant now_;
  UtcTime utc_;
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace kelvra::lane
