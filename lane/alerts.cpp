/*
 * Turns queue-depth and latency readings into alerts and hands each one to the registered
 * callbacks. Both public checks go through one routine, each with its own thresholds and its own
 * per-lane record of the level last raised. One mutex guards that record, the latency thresholds
 * and the callback list, and it is released before callbacks run on the checking thread.
 */
#include "lane/alerts.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kelvra::lane {

std::shared_ptr<AlertManager> AlertManager::with_queue_depth_alerts(std::size_t warning,
                                                                    std::size_t critical) {
  auto manager = std::make_shared<AlertManager>();
  // No lock is needed here, since no other thread can hold the new manager yet.
  manager->depth_ = {true, static_cast<double>(warning), static_cast<double>(critical)};
  manager->latency_ = {false, std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::max()};
  return manager;
}

void AlertManager::set_latency_thresholds(double warning_ms, double critical_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  latency_ = {true, warning_ms, critical_ms};
}

void AlertManager::add_callback(AlertCallback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.push_back(std::make_shared<AlertCallback>(std::move(callback)));
}

std::optional<Alert> AlertManager::check(const std::string& kind, const Thresholds& t,
                                         std::map<std::string, int>& raised,
                                         const std::string& lane_id, double value) {
  std::vector<std::shared_ptr<AlertCallback>> callbacks;
  Alert alert;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!t.enabled) return std::nullopt;
    const int level = value >= t.critical ? 2 : value >= t.warning ? 1 : 0;
    int& last = raised[lane_id];
    if (level == 0) last = 0;
    // With thresholds 10 and 50, depths 12, 60, 20, 55, 5, 12 give warning, critical, nothing,
    // nothing, a reset, then warning. A first reading of 60 raises critical alone.
    if (level <= last) return std::nullopt;
    last = level;
    alert.level = level == 2 ? AlertLevel::kCritical : AlertLevel::kWarning;
    alert.kind = kind;
    alert.lane_id = lane_id;
    alert.value = value;
    alert.threshold = level == 2 ? t.critical : t.warning;
    alert.message = fmt::format("{} {} of lane {} reached {}", level == 2 ? "critical" : "warning",
                                kind, lane_id, alert.threshold);
    // Copies the pointers, so a callback added during delivery first hears the next alert.
    callbacks = callbacks_;
  }
  // Outside the lock: a callback may query the queue or add another callback.
  for (const auto& cb : callbacks) (*cb)(alert);
  return alert;
}

std::optional<Alert> AlertManager::check_queue_depth(const std::string& lane_id,
                                                     std::size_t depth) {
  return check("queue_depth", depth_, depth_raised_, lane_id, static_cast<double>(depth));
}

std::optional<Alert> AlertManager::check_latency(const std::string& lane_id, double latency_ms) {
  return check("latency", latency_, latency_raised_, lane_id, latency_ms);
}

}  // namespace kelvra::lane
