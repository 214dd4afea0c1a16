#include "platform/clock.hpp"

#include <algorithm>
#include <utility>

#include "platform/cancellation.hpp"

namespace kelvra::platform {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point current() const override { return Clock::now(); }
  utc_point utc_current() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(duration d, const CancellationToken& token) const override {
    return platform::sleep_for(d, token);
  }
  std::optional<time_point> wait_deadline(time_point at) const override { return at; }
};

}  // namespace

std::shared_ptr<void> Clock::on_advance(std::function<void()> /*wake*/) const { return nullptr; }

const std::shared_ptr<const Clock>& Clock::steady() {
  // Leaked: code on the engine's threads takes it while the exit handlers run.
  static const auto& clock = *new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());
  return clock;
}

// Starts at the real time of its making, so that UTC values look plausible in files and events.
ManualClock::ManualClock(bool sleeping_advances)
    : sleeping_advances_(sleeping_advances),
      now_(Clock::now()),
      utc_(std::chrono::time_point_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now())) {}

Clock::time_point ManualClock::current() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::utc_point ManualClock::utc_current() const {
  std::lock_guard lock(mu_);
  return utc_;
}

bool ManualClock::sleep_for(duration d, const CancellationToken& token) const {
  if (token.is_cancelled()) return false;
  if (sleeping_advances_) {
    if (d > duration::zero()) advance(d);
    return true;
  }
  time_point until;
  {
    std::lock_guard lock(mu_);
    until = now_ + std::max(d, duration::zero());
  }
  // Woken by advance() or by the token. Registered and dropped outside the lock: a callback that
  // runs at once, or on another thread meanwhile, takes the lock itself.
  const CancelRegistration woken = token.on_cancel([this] {
    std::lock_guard inner(mu_);
    moved_.notify_all();
  });
  std::unique_lock lock(mu_);
  moved_.wait(lock, [&] { return now_ >= until || token.is_cancelled(); });
  const bool passed = now_ >= until;
  lock.unlock();
  return passed;
}

std::optional<Clock::time_point> ManualClock::wait_deadline(time_point /*at*/) const {
  return std::nullopt;
}

std::shared_ptr<void> ManualClock::on_advance(std::function<void()> wake) const {
  auto waker = std::make_shared<Waker>(Waker{std::move(wake)});
  std::lock_guard lock(mu_);
  wakers_.push_back(waker);
  return waker;
}

void ManualClock::advance(duration by) const {
  std::vector<std::shared_ptr<Waker>> live;
  {
    std::lock_guard lock(mu_);
    now_ += by;
    utc_ += std::chrono::duration_cast<utc_point::duration>(by);
    std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
    for (const auto& w : wakers_) {
      if (auto strong = w.lock()) live.push_back(std::move(strong));
    }
    moved_.notify_all();
  }
  // Outside the lock: a woken scheduler reads the clock at once.
  for (const auto& w : live) w->wake();
}

}  // namespace kelvra::platform
