// A queued unit of work of a session's lane queue: a tool call of the agent loop, a host callable,
// or anything else a host submits.
#pragma once

#include <string_view>

#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::queue {

// The queue owns a command from submission until it has run; it may run it on any worker thread,
// and more than once when the lane retries it.
class SessionCommand {
 public:
  virtual ~SessionCommand() = default;

  // Runs the work and returns its JSON result, or an error with a readable chain of contexts.
  // `cancel` is cancelled when the queue gives up on the run (a lane time-out, a shutdown);
  // waits inside the work take it so that the run ends promptly then.
  virtual platform::Result<platform::json::Value> execute(
      const platform::CancellationToken& cancel) = 0;

  // A short name for the kind of work, shown in lane events and external tasks: a tool call
  // gives its tool name.
  virtual std::string_view command_type() const = 0;

  // The JSON arguments of the work, which a host receives when the lane hands the command out.
  // An empty JSON object unless the command has arguments of its own (never null).
  virtual platform::json::Value payload() const;

  // Called when a lane hands the command to the host instead of running it. From then on the
  // command counts as started: whatever the host answers is its outcome, and nothing may run it
  // again in its place.
  virtual void on_handed_out() {}

  // Whether a run that just failed may be followed by another (the lane's retry); `timed_out` when
  // the lane's time-out ended it. Work whose effects must not happen twice says no once a run of
  // it may have begun.
  virtual bool may_run_again(bool /*timed_out*/) const { return true; }

  // Whether the work ends within milliseconds and stops soon after its token is cancelled. An
  // idle lane may then run it on the submitting thread instead of handing it to a worker.
  virtual bool runs_in_place() const { return false; }
};

}  // namespace kelvra::core::queue
