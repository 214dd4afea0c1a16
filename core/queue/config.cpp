/*
 * Describes how the session queue's settings map to JSON and writes them out as text. Each
 * KELVRA_JSON_DEFINE ties one type to its keys and the values used for absent ones, and the
 * session record at the end is built from the smaller types above it. Defaults exist in two
 * separate sets: make_default serves code that builds a config itself, while the json::defaulted
 * entries serve readers of JSON. queue_config_to_text uses the same descriptions, after a check on
 * the storage path.
 */
#include "core/queue/config.hpp"

#include "platform/json/containers.hpp"
#include "platform/json/json.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::queue {

namespace json = platform::json;

// These limits are lower than the ones a reader fills in for absent keys: 2, 4, 2 and 1 here
// against 4, 12, 4 and 2 in the JSON record. An empty JSON object therefore does not give the same
// config as make_default, and a change to one set does not carry over to the other.
SessionQueueConfig SessionQueueConfig::make_default() {
  SessionQueueConfig c;
  c.control_max_concurrency = 2;
  c.query_max_concurrency = 4;
  c.execute_max_concurrency = 2;
  c.generate_max_concurrency = 1;
  return c;
}

// These strings are both the JSON spelling and what handler_mode_name returns, so renaming one
// changes stored configs and displayed names together. A new mode needs an entry here.
KELVRA_JSON_DEFINE(TaskHandlerMode,
                   json::string_enum<TaskHandlerMode>("TaskHandlerMode",
                                                      {{"Internal", TaskHandlerMode::Internal},
                                                       {"External", TaskHandlerMode::External},
                                                       {"Hybrid", TaskHandlerMode::Hybrid}}))

std::string_view handler_mode_name(TaskHandlerMode mode) {
  // The null pointer carries only a type: it selects the description defined above for
  // TaskHandlerMode, so the names are kept in one table.
  return kelvra_json_description(static_cast<const TaskHandlerMode*>(nullptr)).name_of(mode);
}

// The keys of this record are in snake case, while the records below use camel case; the spelling
// is part of the JSON form and must not be evened out. Entries made with json::field have no
// fallback value here, unlike json::defaulted ones: a retry policy without "maxRetries" gets 3 and
// one without "initialDelayMs" gets 100, but "strategy" has no such value.
KELVRA_JSON_DEFINE(LaneHandlerConfig,
                   json::record<LaneHandlerConfig>("LaneHandlerConfig",
                                                   json::field("mode", &LaneHandlerConfig::mode),
                                                   json::field("timeout_ms",
                                                               &LaneHandlerConfig::timeout_ms)))

KELVRA_JSON_DEFINE(RetryPolicyConfig,
                   json::record<RetryPolicyConfig>(
                       "RetryPolicyConfig", json::field("strategy", &RetryPolicyConfig::strategy),
                       json::defaulted("maxRetries", &RetryPolicyConfig::max_retries, 3u),
                       json::defaulted("initialDelayMs", &RetryPolicyConfig::initial_delay_ms,
                                       uint64_t{100}),
                       json::defaulted("fixedDelayMs", &RetryPolicyConfig::fixed_delay_ms)))

KELVRA_JSON_DEFINE(RateLimitConfig,
                   json::record<RateLimitConfig>(
                       "RateLimitConfig", json::field("limitType", &RateLimitConfig::limit_type),
                       json::defaulted("maxOperations", &RateLimitConfig::max_operations)))

KELVRA_JSON_DEFINE(PriorityBoostConfig,
                   json::record<PriorityBoostConfig>(
                       "PriorityBoostConfig",
                       json::field("strategy", &PriorityBoostConfig::strategy),
                       json::defaulted("deadlineMs", &PriorityBoostConfig::deadline_ms)))

// Every key may be left out, also at the end of the array form, so every field is defaulted with
// the value a reader gives for an absent key.
KELVRA_JSON_DEFINE(SessionQueueConfig,
                   json::record<SessionQueueConfig>(
                       "SessionQueueConfig",
                       json::defaulted("controlMaxConcurrency",
                                       &SessionQueueConfig::control_max_concurrency, uint64_t{4}),
                       json::defaulted("queryMaxConcurrency",
                                       &SessionQueueConfig::query_max_concurrency, uint64_t{12}),
                       json::defaulted("executeMaxConcurrency",
                                       &SessionQueueConfig::execute_max_concurrency, uint64_t{4}),
                       json::defaulted("generateMaxConcurrency",
                                       &SessionQueueConfig::generate_max_concurrency, uint64_t{2}),
                       json::defaulted("laneHandlers", &SessionQueueConfig::lane_handlers),
                       json::defaulted("enableDlq", &SessionQueueConfig::enable_dlq),
                       json::defaulted("dlqMaxSize", &SessionQueueConfig::dlq_max_size),
                       json::defaulted("enableMetrics", &SessionQueueConfig::enable_metrics),
                       json::defaulted("enableAlerts", &SessionQueueConfig::enable_alerts),
                       json::defaulted("defaultTimeoutMs", &SessionQueueConfig::default_timeout_ms),
                       json::defaulted("storagePath", &SessionQueueConfig::storage_path),
                       json::defaulted("retryPolicy", &SessionQueueConfig::retry_policy),
                       json::defaulted("rateLimit", &SessionQueueConfig::rate_limit),
                       json::defaulted("priorityBoost", &SessionQueueConfig::priority_boost),
                       json::defaulted("pressureThreshold",
                                       &SessionQueueConfig::pressure_threshold),
                       json::defaulted("laneTimeouts", &SessionQueueConfig::lane_timeouts)))

platform::Result<std::string> queue_config_to_text(const SessionQueueConfig& config, bool pretty) {
  // A POSIX path may hold arbitrary bytes, while JSON text must be valid UTF-8, so a bad path is
  // turned into an error before anything is written. An unset path passes the check.
  if (config.storage_path && !platform::is_valid_utf8(config.storage_path->native())) {
    return platform::Error("path contains invalid UTF-8 characters");
  }
  return json::to_text(config, {.pretty = pretty});
}

}  // namespace kelvra::core::queue
