/*
 * Raises a command's priority as its deadline nears, where a lower number is more urgent and 0 is
 * the top. The configuration keeps its steps sorted by threshold, longest first, and the booster
 * relies on that order to pick one. A disabled configuration leaves the base priority alone.
 */
#include "lane/boost.hpp"

#include <algorithm>

namespace kelvra::lane {

PriorityBoostConfig PriorityBoostConfig::standard(Duration deadline) {
  PriorityBoostConfig config;
  config.enabled = true;
  config.deadline = deadline;
  const double seconds = std::chrono::duration<double>(deadline).count();
  const auto part = [&](double factor) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds * factor));
  };
  config.with_boost(part(0.75), 1)
      .with_boost(part(0.5), 2)
      .with_boost(part(0.25), 3)
      .with_boost(part(0.1), 4);
  return config;
}

PriorityBoostConfig& PriorityBoostConfig::with_boost(Duration threshold, std::uint8_t boost) {
  boosts.push_back({threshold, boost});
  // Stable, so of two steps with equal thresholds the one added later wins.
  std::stable_sort(boosts.begin(), boosts.end(), [](const BoostStep& a, const BoostStep& b) {
    return a.threshold > b.threshold;
  });
  return *this;
}

std::uint8_t PriorityBooster::calculate_priority(std::uint8_t base, UtcTime created_at,
                                                 UtcTime now) const {
  if (!config_.enabled) return base;
  // Computed from the waiting time rather than as created_at + deadline, which could overflow.
  const auto waited = std::chrono::duration_cast<Duration>(now - created_at);
  const Duration remaining = config_.deadline - waited;
  if (remaining <= Duration::zero()) return 0;
  if (config_.boosts.empty()) return base;
  const auto remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
  std::uint8_t boost = 0;
  for (const BoostStep& step : config_.boosts) {
    // The last match has the smallest threshold still covering the remaining time. With a standard
    // 100 s deadline and 30 s left, the 75 s and 50 s steps match, so boost is 2 and base 3
    // becomes 1.
    if (step.threshold >= remaining_ms) boost = step.boost;
  }
  // Stops at 0, as the unsigned result would otherwise wrap to a large number.
  return boost >= base ? 0 : static_cast<std::uint8_t>(base - boost);
}

}  // namespace kelvra::lane
