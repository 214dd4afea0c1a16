// Human-in-the-loop confirmation of tool calls: the policy that says how long to wait and what a
// time-out means, the answer a human gives, and the interface the agent loop expects of a
// confirmation manager. The engine ships no manager; a host supplies one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/session_lane.hpp"
#include "platform/channel.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"

namespace kelvra::core::hitl {

// What a confirmation time-out means: the call is refused, or it runs as if approved.
enum class TimeoutAction { Reject, AutoApprove };

// Part of a session's persisted settings. Every key is required on reading; the array form holds
// the four values in field order.
struct ConfirmationPolicy {
  bool enabled = true;  // whether confirmations are asked at all (the manager's business)
  uint64_t default_timeout_ms = 30000;  // how long the loop waits for an answer
  TimeoutAction timeout_action = TimeoutAction::Reject;
  std::set<queue::SessionLane> yolo_lanes;  // lanes whose tools need no confirmation

  friend bool operator==(const ConfirmationPolicy&, const ConfirmationPolicy&) = default;
};

// A human's answer, delivered once.
struct ConfirmationResponse {
  bool approved = false;
  std::optional<std::string> reason;  // shown to the model when the call is rejected

  friend bool operator==(const ConfirmationResponse&, const ConfirmationResponse&) = default;
};

// One confirmation that waits for an answer, as a manager lists it.
struct PendingConfirmationInfo {
  std::string tool_call_id;
  std::string tool_name;
  platform::json::Value args;
  uint64_t remaining_ms = 0;  // until the request times out

  friend bool operator==(const PendingConfirmationInfo&, const PendingConfirmationInfo&) = default;
};

// The confirmation manager, held by the loop configuration as a shared handle. Every operation
// may block (the loop runs it on its own thread) and must not throw.
class ConfirmationManager {
 public:
  virtual ~ConfirmationManager() = default;

  // Asked once for every call whose permission decision is "ask"; false lets it run at once.
  virtual bool requires_confirmation(std::string_view tool_name) = 0;

  // Starts a request. The receiver yields exactly one response when a human answers; a manager
  // that drops the sender without answering makes the loop treat the call as rejected.
  virtual platform::OneshotReceiver<ConfirmationResponse> request_confirmation(
      std::string_view tool_call_id, std::string_view tool_name,
      const platform::json::Value& args) = 0;

  // Asked once per confirmation, before the request; the loop reads only the time-out and the
  // time-out action.
  virtual ConfirmationPolicy policy() = 0;

  // Called once after a wait has timed out, before the loop applies the time-out action itself;
  // a manager may settle or drop its expired requests here.
  virtual void check_timeouts() = 0;

  // The requests still waiting for an answer.
  virtual std::vector<PendingConfirmationInfo> pending_confirmations() = 0;
};

// "Reject" or "AutoApprove", exactly.
KELVRA_JSON_DECLARE(TimeoutAction);
// {"enabled", "default_timeout_ms", "timeout_action", "yolo_lanes"} in that order.
KELVRA_JSON_DECLARE(ConfirmationPolicy);

}  // namespace kelvra::core::hitl
