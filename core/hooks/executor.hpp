// The hook dispatch interface: what the agent loop calls at each lifecycle point.
//
// The session's hook engine implements it, and so does the supervision client, which forwards
// events to an outside harness. The loop holds one as an optional shared handle and calls fire()
// from any of its threads, concurrently.
#pragma once

#include <string>

#include "core/hooks/events.hpp"
#include "platform/cancellation.hpp"

namespace kelvra::core::hooks {

class HookExecutor {
 public:
  virtual ~HookExecutor() = default;

  // A short description of the executor and its state, for logs and debugging.
  virtual std::string debug_string() const = 0;

  // Runs the hooks that answer `event` and folds their answers into one result. Blocks until the
  // answer is known; the implementation bounds its own waits. Never fails: how a hook that cannot
  // answer counts is the implementation's to say (the hook engine blocks the events that
  // hook_event_can_block names and lets the others go on).
  virtual HookResult fire(const HookEvent& event) = 0;

  // As fire(), for a caller that stops waiting when `cancel` is cancelled: the wait for the
  // answers then ends within moments, the event counts as blocked and nothing is logged as a
  // failure. A handler still running is left to finish (it is the host's), and its late answer
  // is dropped. An executor that cannot stop waiting answers as fire() does.
  virtual HookResult fire_cancellable(const HookEvent& event,
                                      const platform::CancellationToken& cancel) {
    (void)cancel;
    return fire(event);
  }

  // Whether fire() could do anything with an event of `type`. False lets the caller skip making
  // the event, which may hold a tool's whole output. True unless the executor knows better.
  virtual bool wants(HookEventType type) const {
    (void)type;
    return true;
  }
};

}  // namespace kelvra::core::hooks
