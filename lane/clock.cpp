/*
 * Supplies either real time or time moved by hand through one interface. The system clock returns
 * a wait's instant as its deadline, so waits end by themselves. The manual clock gives waiters no
 * deadline; they sleep until advance() moves both of its times and calls the wakers registered
 * with on_advance().
 */
#include "lane/clock.hpp"

#include <utility>

namespace kelvra::lane {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
  platform::Deadline wait_deadline(Instant at) const override { return at; }
};

}  // namespace

std::shared_ptr<void> Clock::on_advance(std::function<void()> /*wake*/) { return nullptr; }

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Starts at the real time of its creation, so UTC values look plausible in files and events.
ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::now()),
      utc_(std::chrono::time_point_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now())) {}

Instant ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

UtcTime ManualClock::utc_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return utc_;
}

// A real deadline would let a wait end on the machine's time while now() stood still.
platform::Deadline ManualClock::wait_deadline(Instant /*at*/) const {
  return platform::kNoDeadline;
}

// The list holds the waker weakly, so the caller must keep the returned pointer; dropping it ends
// the registration.
std::shared_ptr<void> ManualClock::on_advance(std::function<void()> wake) {
  auto waker = std::make_shared<Waker>(Waker{std::move(wake)});
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.push_back(waker);
  return waker;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  // Strong references keep each waker alive until its call returns, even if its owner drops the
  // registration meanwhile.
  std::vector<std::shared_ptr<Waker>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += by;
    utc_ += std::chrono::duration_cast<UtcTime::duration>(by);
    std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
    for (const auto& w : wakers_) {
      if (auto strong = w.lock()) live.push_back(std::move(strong));
    }
  }
  // Outside the lock: a woken scheduler reads the clock at once.
  for (const auto& w : live) w->wake();
}

}  // namespace kelvra::lane
