// Alert thresholds on queue depth and command latency, and the callbacks that hear of alerts.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::lane {

enum class AlertLevel { kWarning, kCritical };

struct Alert {
  AlertLevel level = AlertLevel::kWarning;
  std::string kind;  // "queue_depth" or "latency"
  std::string lane_id;
  double value = 0;      // the depth, or the latency in milliseconds
  double threshold = 0;  // the threshold it reached
  std::string message;
};

using AlertCallback = std::function<void(const Alert&)>;

class AlertManager {
 public:
  // Queue-depth alerts at the given depths; latency alerts off.
  static std::shared_ptr<AlertManager> with_queue_depth_alerts(std::size_t warning,
                                                               std::size_t critical);

  void set_latency_thresholds(double warning_ms, double critical_ms);
  void add_callback(AlertCallback callback);

  // Raise an alert when a lane's pending count or a command's latency reaches a threshold. A lane
  // raises each level once until it falls back below the warning threshold, so a long backlog
  // gives one warning and one critical alert, not one per command. Returns the alert raised.
  std::optional<Alert> check_queue_depth(const std::string& lane_id, std::size_t depth);
  std::optional<Alert> check_latency(const std::string& lane_id, double latency_ms);

 private:
  struct Thresholds {
    bool enabled = false;
    double warning = 0;
    double critical = 0;
  };
  std::optional<Alert> check(const std::string& kind, const Thresholds& t,
                             std::map<std::string, int>& raised, const std::string& lane_id,
                             double value);

  std::mutex mu_;
  Thresholds depth_;
  Thresholds latency_;
  std::map<std::string, int> depth_raised_;  // per lane: 0 none, 1 warning, 2 critical
  std::map<std::string, int> latency_raised_;
  std::vector<std::shared_ptr<AlertCallback>> callbacks_;
};

}  // namespace kelvra::lane
