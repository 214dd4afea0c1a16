// A session's lane queue: four lanes over the lane library, each running its commands inside the
// engine (Internal), handing them to the host as external tasks (External), or announcing them
// to the host and running them inside (Hybrid).
//
//   auto q = SessionLaneQueue::create(queue_id, config, session_events).value();
//   q->start();
//   auto rx = q->submit(SessionLane::Query, command);   // its JSON result or error arrives on rx
//   q->complete_external_task("<queue id>-3", {true, result, {}});
//
// Beside the lane library's manager the queue keeps what the library does not know: the handler
// setting of each lane, the external tasks waiting for the host, the counter task ids are made
// from and the session's event sender. Commands take their lane's handler setting when they are
// submitted. Destroying the queue shuts it down: waiting commands are answered, running ones and
// external waits are cancelled, and it returns once they have returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.hpp"
#include "core/events/session_lane.hpp"
#include "core/queue/command.hpp"
#include "core/queue/config.hpp"
#include "core/queue/session_queue.hpp"
#include "core/queue/types.hpp"
#include "lane/clock.hpp"
#include "lane/dlq.hpp"
#include "lane/manager.hpp"
#include "lane/metrics.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::core::session_lane_queue {

using queue::ExternalTask;
using queue::ExternalTaskResult;
using queue::LaneHandlerConfig;
using queue::SessionLane;

// The library lane serving a session lane: "control", "query", "skill", "prompt".
std::string_view lane_id_of(SessionLane lane);
std::optional<SessionLane> session_lane_of(std::string_view lane_id);

// One external task waiting for the host, and where its answer goes.
struct PendingExternalTask {
  ExternalTask task;
  std::optional<platform::OneshotSender<platform::Result<platform::json::Value>>> sender;
  uint64_t registration = 0;  // which handing-out of the task this is (a retry hands it out anew)
};

class SessionLaneQueue final : public queue::SessionLaneQueue {
 public:
  using EventSender = std::shared_ptr<platform::BroadcastSender<agent::AgentEvent>>;

  // A queue named `session_id` (the ids and the session field of its external tasks), publishing
  // its events on `events`. Fails when the storage directory cannot be made or the settings
  // would leave a lane unable to run anything (a concurrency or dead-letter size of 0).
  // `clock` times the lanes (tests pass a manual one); none: the real clocks.
  static platform::Result<std::shared_ptr<SessionLaneQueue>> create(
      std::string session_id, queue::SessionQueueConfig config, EventSender events,
      std::shared_ptr<const lane::Clock> clock = nullptr);
  ~SessionLaneQueue() override;
  SessionLaneQueue(const SessionLaneQueue&) = delete;
  SessionLaneQueue& operator=(const SessionLaneQueue&) = delete;

  // Starts the scheduler; until then submitted commands wait in their lanes. Later calls do
  // nothing.
  void start();

  const std::string& session_id() const;

  // The lane's setting; Internal with 60000 ms for a lane without one.
  LaneHandlerConfig get_lane_handler(SessionLane lane) const;
  // Applies to commands submitted from now on.
  void set_lane_handler(SessionLane lane, LaneHandlerConfig config);

  // The external tasks waiting for the host, in no particular order.
  std::vector<ExternalTask> pending_external_tasks() const;
  queue::SessionQueueStats stats() const;
  // Oldest first; empty without a dead-letter queue.
  std::vector<lane::DeadLetter> dead_letters() const;
  // None when metrics are off.
  std::optional<lane::MetricsSnapshot> metrics_snapshot() const;

  platform::BroadcastReceiver<agent::AgentEvent> subscribe() override;

  // Queues `command` on `lane` and returns the receiver of its outcome. Never fails itself: a
  // refusal arrives on the receiver. Cancelling `cancel` gives the command up (see the interface).
  platform::OneshotReceiver<Reply> submit(
      SessionLane lane, std::shared_ptr<queue::SessionCommand> command,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  // One receiver per command, in order; the lane's handler setting is read once for all.
  std::vector<platform::OneshotReceiver<Reply>> submit_batch(
      SessionLane lane, std::vector<std::shared_ptr<queue::SessionCommand>> commands,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  platform::OneshotReceiver<Reply> submit_by_tool(
      std::string_view tool_name, std::shared_ptr<queue::SessionCommand> command,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) override;

  // Answers the waiting external task `task_id`: announces external_task_completed, then hands
  // the waiting command `result.result`, or the host's error ("External task failed" when it
  // gave none). False, with nothing announced, when no such task waits (unknown, answered,
  // timed out or given up).
  bool complete_external_task(std::string_view task_id, ExternalTaskResult result);

  // What the destructor does, with a deadline for the running commands to return.
  lane::LaneResult<void> shutdown(platform::Deadline deadline = platform::kNoDeadline);

  // What the queue's commands share with it.
  struct Shared;

 private:
  SessionLaneQueue(std::unique_ptr<lane::QueueManager> manager,
                   std::optional<lane::QueueMetrics> metrics, std::shared_ptr<Shared> shared);
  platform::OneshotReceiver<Reply> submit_with(SessionLane lane, const LaneHandlerConfig& handler,
                                               std::shared_ptr<queue::SessionCommand> command,
                                               const platform::CancellationToken& cancel);

  std::unique_ptr<lane::QueueManager> manager_;
  std::optional<lane::QueueMetrics> metrics_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvra::core::session_lane_queue
