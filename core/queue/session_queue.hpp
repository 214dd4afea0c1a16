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
#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::queue {

class SessionLaneQueue {
 public:
  // What a submitted command finally yields: its JSON result or its error.
  using Reply = platform::Result<platform::json::Value>;

  virtual ~SessionLaneQueue() = default;

  // A new receiver of the queue's broadcast channel of events (external_task_pending, ...). A
  // receiver that falls behind is told so on its next receive; the channel closes with the queue.
  virtual platform::BroadcastReceiver<agent::AgentEvent> subscribe() = 0;

  // Enqueues `command` in the lane lane_from_tool_name(tool_name) picks and returns the receiver
  // of its reply. The receiver closes without a value when the queue drops the command. Fails
  // when the queue cannot accept the command at all (it is shut down, the lane is full).
  virtual platform::Result<platform::OneshotReceiver<Reply>> submit_by_tool(
      std::string_view tool_name, std::shared_ptr<SessionCommand> command) = 0;
};

}  // namespace kelvra::core::queue
