// The settings of a session's command queue, and the per-lane handler setting they hold.
//
// One JSON form, an object with camelCase keys, every one optional. A key that is absent reads as
// the "absent" value, which for the four concurrencies differs from `make_default()`: the default
// record has 2, 4, 2 and 1, an empty JSON object gives 4, 12, 4 and 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/events/session_lane.hpp"
#include "platform/json/declare.hpp"
#include "platform/result.hpp"

namespace kelvra::core::queue {

// How a lane's commands are handled: inside the engine, by the host, or announced to the host
// and run inside the engine.
enum class TaskHandlerMode : std::uint8_t { Internal, External, Hybrid };

// The handler setting of one lane; a lane without one is Internal with 60000 ms.
struct LaneHandlerConfig {
  TaskHandlerMode mode = TaskHandlerMode::Internal;
  uint64_t timeout_ms = 60000;  // how long an external task waits for the host's result

  friend bool operator==(const LaneHandlerConfig&, const LaneHandlerConfig&) = default;
};

struct RetryPolicyConfig {
  std::string strategy;  // free text, carried unchanged
  uint32_t max_retries = 3;
  uint64_t initial_delay_ms = 100;
  std::optional<uint64_t> fixed_delay_ms;

  friend bool operator==(const RetryPolicyConfig&, const RetryPolicyConfig&) = default;
};

struct RateLimitConfig {
  std::string limit_type;  // free text, carried unchanged
  std::optional<uint64_t> max_operations;

  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

// The session queue's boost setting (the lane library's boost schedule is another record).
struct PriorityBoostConfig {
  std::string strategy;  // free text, carried unchanged
  std::optional<uint64_t> deadline_ms;

  friend bool operator==(const PriorityBoostConfig&, const PriorityBoostConfig&) = default;
};

struct SessionQueueConfig {
  uint64_t control_max_concurrency = 4;
  uint64_t query_max_concurrency = 12;
  uint64_t execute_max_concurrency = 4;
  uint64_t generate_max_concurrency = 2;
  std::map<SessionLane, LaneHandlerConfig> lane_handlers;
  bool enable_dlq = false;
  std::optional<uint64_t> dlq_max_size;
  bool enable_metrics = false;
  bool enable_alerts = false;
  std::optional<uint64_t> default_timeout_ms;
  std::optional<std::filesystem::path> storage_path;
  std::optional<RetryPolicyConfig> retry_policy;
  std::optional<RateLimitConfig> rate_limit;
  std::optional<PriorityBoostConfig> priority_boost;
  std::optional<uint64_t> pressure_threshold;
  std::map<SessionLane, uint64_t> lane_timeouts;

  // Concurrency 2, 4, 2 and 1 for Control, Query, Execute and Generate; everything else empty,
  // false or none. (A value-initialised record holds what a reader gives for absent keys.)
  static SessionQueueConfig make_default();

  friend bool operator==(const SessionQueueConfig&, const SessionQueueConfig&) = default;
};

// "Internal", "External" or "Hybrid".
std::string_view handler_mode_name(TaskHandlerMode mode);

// "Internal", "External", "Hybrid"; also read from a one-key object whose value is null.
KELVRA_JSON_DECLARE(TaskHandlerMode);
// {"mode", "timeout_ms"}: both required (snake_case even inside the camelCase queue settings).
KELVRA_JSON_DECLARE(LaneHandlerConfig);
KELVRA_JSON_DECLARE(RetryPolicyConfig);
KELVRA_JSON_DECLARE(RateLimitConfig);
KELVRA_JSON_DECLARE(PriorityBoostConfig);
// All 16 keys are written, in declaration order, none as null.
KELVRA_JSON_DECLARE(SessionQueueConfig);

// The settings as JSON text, failing with "path contains invalid UTF-8 characters" when the
// storage path is not valid UTF-8 (the plain writer would replace the bad bytes instead).
platform::Result<std::string> queue_config_to_text(const SessionQueueConfig& config,
                                                   bool pretty = false);

}  // namespace kelvra::core::queue
