/*
 * Works out how much time an external task has left and defines the JSON form of the queue's
 * report records. Each definition ties a key to a member, so the key strings are the contract with
 * the host and can't be renamed freely. The time a task was handed out is left out of its JSON
 * form, because a steady clock reading has no meaning outside the running system.
 */
#include "core/queue/types.hpp"

#include "platform/json/containers.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"

namespace kelvra::core::queue {

namespace json = platform::json;

// Subtracts the time since created_at from the timeout. With a timeout of 5000 ms, 1200 ms after
// hand-out gives 3800, and 5000 ms or later gives 0.
uint64_t ExternalTask::remaining_ms(std::chrono::steady_clock::time_point now) const {
  if (!created_at) return timeout_ms;
  const auto elapsed = now - *created_at;
  // A now at or before created_at counts as no time passed, which keeps a negative duration out of
  // the unsigned arithmetic below.
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return timeout_ms;
  const uint64_t ms = platform::whole_ms(elapsed);
  // Comparing before subtracting matters: the values are unsigned, and a late call would otherwise
  // wrap to a huge remainder.
  return ms >= timeout_ms ? 0 : timeout_ms - ms;
}

KELVRA_JSON_DEFINE(ExternalTask, json::record<ExternalTask>(
                                     "ExternalTask", json::field("task_id", &ExternalTask::task_id),
                                     json::field("session_id", &ExternalTask::session_id),
                                     json::field("lane", &ExternalTask::lane),
                                     json::field("command_type", &ExternalTask::command_type),
                                     json::field("payload", &ExternalTask::payload),
                                     json::field("timeout_ms", &ExternalTask::timeout_ms)))

KELVRA_JSON_DEFINE(ExternalTaskResult,
                   json::record<ExternalTaskResult>(
                       "ExternalTaskResult", json::field("success", &ExternalTaskResult::success),
                       json::defaulted("result", &ExternalTaskResult::result),
                       json::defaulted("error", &ExternalTaskResult::error)))

KELVRA_JSON_DEFINE(SessionLaneStats,
                   json::record<SessionLaneStats>(
                       "SessionLaneStats", json::field("lane", &SessionLaneStats::lane),
                       json::field("pending", &SessionLaneStats::pending),
                       json::field("active", &SessionLaneStats::active),
                       json::field("max_concurrency", &SessionLaneStats::max_concurrency),
                       json::field("handler_mode", &SessionLaneStats::handler_mode)))

KELVRA_JSON_DEFINE(SessionQueueStats,
                   json::record<SessionQueueStats>(
                       "SessionQueueStats",
                       json::field("total_pending", &SessionQueueStats::total_pending),
                       json::field("total_active", &SessionQueueStats::total_active),
                       json::field("external_pending", &SessionQueueStats::external_pending),
                       json::field("lanes", &SessionQueueStats::lanes)))

}  // namespace kelvra::core::queue
