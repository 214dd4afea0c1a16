/*
 * Keeps a failure count and an optional suspension end under each engine's name. Nothing here
 * locks, so callers that share a monitor between threads must serialise their calls.
 */
#include "search/health.hpp"

#include <utility>

namespace kelvra::search {

HealthMonitor::HealthMonitor(uint32_t max_failures, std::chrono::seconds suspend_duration,
                             std::shared_ptr<const platform::Clock> clock)
    : max_failures_(max_failures), suspend_duration_(suspend_duration), clock_(std::move(clock)) {}

bool HealthMonitor::is_suspended(const std::string& engine) const {
  auto it = records_.find(engine);
  // find() leaves the map unchanged, so asking about an unknown engine creates no record.
  if (it == records_.end() || !it->second.suspended_until) return false;
  return clock_->current() < *it->second.suspended_until;
}

void HealthMonitor::record_failure(const std::string& engine) {
  Record& r = records_[engine];
  ++r.consecutive_failures;
  // With the defaults, failures one and two only count; the third, at time t, suspends until t +
  // 60 s. At exactly that moment is_suspended() is already false.
  if (r.consecutive_failures >= max_failures_)
    r.suspended_until = clock_->current() + suspend_duration_;
}

void HealthMonitor::record_success(const std::string& engine) {
  Record& r = records_[engine];
  r.consecutive_failures = 0;
  r.suspended_until.reset();
}

}  // namespace kelvra::search
