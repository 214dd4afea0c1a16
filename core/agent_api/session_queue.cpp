// The host's access to a session's lane queue: its own commands, the queue's reports, lane
// handlers, and the answers to external tasks.
#include <utility>

#include "core/agent_api/session.hpp"

namespace kelvra::core::agent_api {

namespace {

// Passes the host's calls on to `lane_queue_`, which may be null. Without a queue the two submit
// calls return the error built here, while the others give false or an empty value, or do nothing.
error::CodeError no_queue() {
  return error::CodeError::internal(platform::Error("No queue configured on this session"));
}

}  // namespace

error::CodeResult<AgentSession::QueueReceiver> AgentSession::submit(
    queue::SessionLane lane, std::shared_ptr<queue::SessionCommand> command) {
  if (!lane_queue_) return no_queue();
  return lane_queue_->submit(lane, std::move(command));
}

error::CodeResult<std::vector<AgentSession::QueueReceiver>> AgentSession::submit_batch(
    queue::SessionLane lane, std::vector<std::shared_ptr<queue::SessionCommand>> commands) {
  // Checked before the batch is looked at, so even an empty batch gets the error when there is no
  // queue.
  if (!lane_queue_) return no_queue();
  return lane_queue_->submit_batch(lane, std::move(commands));
}

bool AgentSession::complete_external_task(std::string_view task_id,
                                          queue::ExternalTaskResult result) {
  // The null test short-circuits, so `result` is moved from only when a queue takes it.
  return lane_queue_ && lane_queue_->complete_external_task(task_id, std::move(result));
}

std::vector<queue::ExternalTask> AgentSession::pending_external_tasks() const {
  // The empty vector is spelled out because a conditional expression cannot take a bare `{}` as a
  // branch.
  return lane_queue_ ? lane_queue_->pending_external_tasks() : std::vector<queue::ExternalTask>{};
}

queue::SessionQueueStats AgentSession::queue_stats() const {
  return lane_queue_ ? lane_queue_->stats() : queue::SessionQueueStats{};
}

std::vector<lane::DeadLetter> AgentSession::dead_letters() const {
  return lane_queue_ ? lane_queue_->dead_letters() : std::vector<lane::DeadLetter>{};
}

std::optional<lane::MetricsSnapshot> AgentSession::queue_metrics() const {
  // The queue's own answer is optional too, so an empty one does not prove that the queue is
  // absent.
  return lane_queue_ ? lane_queue_->metrics_snapshot() : std::nullopt;
}

void AgentSession::set_lane_handler(queue::SessionLane lane, queue::LaneHandlerConfig config) {
  // Without a queue the config is dropped and the caller is not told.
  if (lane_queue_) lane_queue_->set_lane_handler(lane, config);
}

}  // namespace kelvra::core::agent_api
