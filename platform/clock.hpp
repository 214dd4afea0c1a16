// The clocks behind platform::Clock (platform/time.hpp): the steady one every component gets by
// default, and a manual one for tests, which moves only when told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/time.hpp"

namespace kelvra::platform {

// A clock that moves only when told to: advance() moves both its monotonic and its UTC time and
// wakes whoever sleeps on it or registered through on_advance(). Made with `sleeping_advances`,
// a sleep moves the clock on by its own length and returns at once, so that code pacing itself
// runs as fast as it computes, in the order its sleeps would have come.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool sleeping_advances = false);

  time_point current() const override;
  utc_point utc_current() const override;
  bool sleep_for(duration d, const CancellationToken& token) const override;
  std::optional<time_point> wait_deadline(time_point at) const override;
  std::shared_ptr<void> on_advance(std::function<void()> wake) const override;

  void advance(duration by) const;

 private:
  struct Waker {
    std::function<void()> wake;
  };

  const bool sleeping_advances_;
  mutable std::mutex mu_;
  mutable std::condition_variable moved_;
  mutable time_point now_;
  mutable utc_point utc_;
  mutable std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace kelvra::platform
