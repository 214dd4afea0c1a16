// What a session's lane queue reports to its host: the tasks it hands out, the host's answers,
// and snapshots of its lanes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/events/session_lane.hpp"
#include "core/queue/config.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"

namespace kelvra::core::queue {

// A queued command handed to the host, which completes it by its id.
struct ExternalTask {
  std::string task_id;  // "{session id}-{counter}"
  std::string session_id;
  SessionLane lane = SessionLane::Execute;
  std::string command_type;
  platform::json::Value payload;
  uint64_t timeout_ms = 0;
  // When the task was handed out; never written to JSON.
  std::optional<std::chrono::steady_clock::time_point> created_at;

  // Whole milliseconds left of timeout_ms, never below 0; timeout_ms when created_at is unset.
  uint64_t remaining_ms(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
};

// What the host reports for an external task.
struct ExternalTaskResult {
  bool success = false;
  platform::json::Value result;
  std::optional<std::string> error;
};

struct SessionLaneStats {
  SessionLane lane = SessionLane::Execute;
  uint64_t pending = 0;
  uint64_t active = 0;
  uint64_t max_concurrency = 0;
  TaskHandlerMode handler_mode = TaskHandlerMode::Internal;

  friend bool operator==(const SessionLaneStats&, const SessionLaneStats&) = default;
};

// A queue's load. A session without a queue reports the default: zeros and no lanes.
struct SessionQueueStats {
  uint64_t total_pending = 0;
  uint64_t total_active = 0;
  uint64_t external_pending = 0;
  std::map<std::string, SessionLaneStats> lanes;  // by lane name; order carries no meaning

  friend bool operator==(const SessionQueueStats&, const SessionQueueStats&) = default;
};

// {"task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"}.
KELVRA_JSON_DECLARE(ExternalTask);
KELVRA_JSON_DECLARE(ExternalTaskResult);
KELVRA_JSON_DECLARE(SessionLaneStats);
KELVRA_JSON_DECLARE(SessionQueueStats);

}  // namespace kelvra::core::queue
