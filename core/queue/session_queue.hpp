// What the agent loop needs from a session's lane queue.
//
// When a session owns a lane queue, the loop hands each tool call to it as a SessionCommand
// rather than running the call itself, so that the queue's lanes, concurrency limits, retries and
// outside handlers apply; and it forwards the events the queue publishes to the run's caller.
// The queue implements this interface; the loop holds it as an optional shared handle.
#pragma once

#include <memory>
#include <string_view>

#include "core/events/agent_event.hpp"
#include "core/queue/command.hpp"
#include "lane/queue.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"

namespace kelvra::core::queue {

class SessionLaneQueue {
 public:
  // What a submitted command finally yields: its JSON result, or the lane library's error, whose
  // display text ("Command execution error: ...", "Command timed out after 5s", "Queue is
  // shutting down, not accepting new commands") is what the submitter reports.
  using Reply = lane::Outcome;

  virtual ~SessionLaneQueue() = default;

  // A new receiver of the queue's broadcast channel of events (external_task_pending, ...). A
  // receiver that falls behind is told so on its next receive; the channel closes with the queue.
  virtual platform::BroadcastReceiver<agent::AgentEvent> subscribe() = 0;

  // Enqueues `command` in the lane lane_from_tool_name(tool_name) picks and returns the receiver
  // of its reply. Never fails itself: a refusal (the queue shutting down) arrives on the receiver,
  // and the receiver closes without a value when the queue drops the command ("Channel closed").
  // Cancelling `cancel` gives the command up: it does not start, a running one is cancelled, an
  // external task stops waiting for the host, and none of it is retried.
  virtual platform::OneshotReceiver<Reply> submit_by_tool(
      std::string_view tool_name, std::shared_ptr<SessionCommand> command,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) = 0;
};

}  // namespace kelvra::core::queue
