// Priority boost: a lane whose oldest waiting command nears its deadline becomes more urgent.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "lane/clock.hpp"
#include "lane/retry.hpp"

namespace kelvra::lane {

struct BoostStep {
  Duration threshold{0};
  std::uint8_t boost = 0;

  friend bool operator==(const BoostStep&, const BoostStep&) = default;
};

struct PriorityBoostConfig {
  bool enabled = false;
  Duration deadline{0};           // how long a command may wait before it is overdue
  std::vector<BoostStep> boosts;  // largest threshold first; equal thresholds in insertion order

  // Enabled, with the steps (0.75 D, 1), (0.5 D, 2), (0.25 D, 3) and (0.1 D, 4).
  static PriorityBoostConfig standard(Duration deadline);
  // Adds a step and keeps the steps sorted, largest threshold first.
  PriorityBoostConfig& with_boost(Duration threshold, std::uint8_t boost);
};

class PriorityBooster {
 public:
  explicit PriorityBooster(PriorityBoostConfig config) : config_(std::move(config)) {}

  const PriorityBoostConfig& config() const { return config_; }

  // The effective priority of a lane of base priority `base` whose oldest pending command was
  // created at `created_at`: 0 once that command is overdue; otherwise the base minus the boost of
  // the last step whose threshold is at least the time remaining (not below 0).
  std::uint8_t calculate_priority(std::uint8_t base, UtcTime created_at, UtcTime now) const;

 private:
  PriorityBoostConfig config_;
};

}  // namespace kelvra::lane
