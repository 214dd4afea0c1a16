// The settings of one lane.
#pragma once

#include <cstddef>
#include <optional>

#include "lane/boost.hpp"
#include "lane/ratelimit.hpp"
#include "lane/retry.hpp"

namespace kelvra::lane {

struct LaneConfig {
  std::size_t min_concurrency = 0;  // reported by the lane's status only
  std::size_t max_concurrency = 1;  // commands of the lane running at once; at least 1
  std::optional<Duration> timeout;  // limit of one execution; none: no limit
  RetryPolicy retry_policy = RetryPolicy::none();
  std::optional<LaneRateLimit> rate_limit;
  std::optional<PriorityBoostConfig> priority_boost;
  std::optional<std::size_t>
      pressure_threshold;  // pending count at which the lane reports pressure

  LaneConfig& with_priority_boost(PriorityBoostConfig boost) {
    priority_boost = std::move(boost);
    return *this;
  }
};

}  // namespace kelvra::lane
