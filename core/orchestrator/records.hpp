// The records of the orchestrator: how to run a sub-agent, its states and activities, the
// signals that steer it and the events that report on it. Plain values with a JSON form (keys
// sorted); none is read back from JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent_teams/team.hpp"
#include "core/events/agent_event.hpp"
#include "core/llm/types.hpp"
#include "core/planning/types.hpp"
#include "core/queue/config.hpp"
#include "platform/json/value.hpp"
#include "platform/time.hpp"

namespace kelvra::core::orchestrator {

// The workspace of a sub-agent whose configuration names none: the current directory.
std::string default_workspace();

struct SubAgentConfig {
  std::string agent_type;
  std::string description;
  std::string prompt;
  bool permissive = false;  // every tool allowed but the denied ones
  std::vector<std::string> permissive_deny;
  std::optional<uint64_t> max_steps;
  std::optional<uint64_t> timeout_ms;  // carried for the host; no run reads it
  std::optional<std::string> parent_id;
  platform::json::Value metadata;
  std::string workspace = default_workspace();
  std::vector<std::string> agent_dirs;
  std::vector<std::string> skill_dirs;
  std::optional<queue::SessionQueueConfig> lane_config;

  static SubAgentConfig make(std::string agent_type, std::string prompt);
  SubAgentConfig with_lane_config(queue::SessionQueueConfig config) &&;
};

platform::json::Value to_json(const SubAgentConfig& config);

// One member of a team run: a sub-agent's settings and its role (absent: worker).
struct AgentSlot : SubAgentConfig {
  std::optional<agent_teams::TeamRole> role;

  static AgentSlot make(std::string agent_type, std::string prompt);
  SubAgentConfig config() const { return *this; }
};

struct OrchestratorConfig {
  std::string name = "agent";
  uint64_t event_buffer_size = 1000;   // each event channel's capacity; at least 1
  uint64_t control_buffer_size = 100;  // each control channel's slots; at least 1
  uint64_t max_concurrent_subagents = 50;
  // What the sub-agents' pace and the waits for them are timed by.
  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();
};

struct SubAgentState {
  enum class Kind { kInitializing, kRunning, kPaused, kCompleted, kCancelled, kError };
  Kind kind = Kind::kInitializing;
  bool success = false;  // Completed
  std::string output;    // Completed
  std::string message;   // Error

  static SubAgentState initializing() { return {}; }
  static SubAgentState of(Kind kind) {
    SubAgentState s;
    s.kind = kind;
    return s;
  }
  static SubAgentState running() { return of(Kind::kRunning); }
  static SubAgentState paused() { return of(Kind::kPaused); }
  static SubAgentState completed(bool success, std::string output) {
    return {Kind::kCompleted, success, std::move(output), {}};
  }
  static SubAgentState cancelled() { return of(Kind::kCancelled); }
  static SubAgentState error(std::string message) {
    return {Kind::kError, false, {}, std::move(message)};
  }

  // Initializing, running or paused.
  bool is_active() const {
    return kind == Kind::kInitializing || kind == Kind::kRunning || kind == Kind::kPaused;
  }
  std::string_view name() const;
  // "Running", or `Completed { success: true, output: "..." }`, `Error { message: "..." }`.
  std::string debug_text() const;

  friend bool operator==(const SubAgentState&, const SubAgentState&) = default;
};

platform::json::Value to_json(const SubAgentState& state);

struct SubAgentActivity {
  enum class Kind { kIdle, kCallingTool, kRequestingLlm, kWaitingForControl };
  Kind kind = Kind::kIdle;
  std::string tool_name;       // calling_tool
  platform::json::Value args;  // calling_tool
  uint64_t message_count = 0;  // requesting_llm
  std::string reason;          // waiting_for_control

  static SubAgentActivity idle() { return {}; }
  static SubAgentActivity calling_tool(std::string tool_name, platform::json::Value args) {
    return {Kind::kCallingTool, std::move(tool_name), std::move(args), 0, {}};
  }
  static SubAgentActivity requesting_llm(uint64_t message_count) {
    return {Kind::kRequestingLlm, {}, {}, message_count, {}};
  }
  static SubAgentActivity waiting_for_control(std::string reason) {
    return {Kind::kWaitingForControl, {}, {}, 0, std::move(reason)};
  }

  // "idle", "calling_tool", "requesting_llm" or "waiting_for_control".
  std::string_view name() const;
  // The compact JSON object of the kind's fields; none for idle.
  std::optional<std::string> data() const;

  friend bool operator==(const SubAgentActivity&, const SubAgentActivity&) = default;
};

struct SubAgentInfo {
  std::string id;
  std::string agent_type;
  std::string description;
  std::string state;  // the state's debug text
  std::optional<std::string> parent_id;
  uint64_t created_at = 0;  // Unix milliseconds
  uint64_t updated_at = 0;  // Unix milliseconds at which this summary was made
  std::optional<SubAgentActivity> current_activity;
};

struct ControlSignal {
  enum class Kind { kPause, kResume, kCancel, kAdjustParams, kInjectPrompt };
  Kind kind = Kind::kPause;
  std::optional<uint64_t> max_steps;   // adjust_params
  std::optional<uint64_t> timeout_ms;  // adjust_params
  std::string prompt;                  // inject_prompt

  static ControlSignal of(Kind kind) {
    ControlSignal s;
    s.kind = kind;
    return s;
  }
  static ControlSignal pause() { return of(Kind::kPause); }
  static ControlSignal resume() { return of(Kind::kResume); }
  static ControlSignal cancel() { return of(Kind::kCancel); }
  static ControlSignal adjust_params(std::optional<uint64_t> max_steps,
                                     std::optional<uint64_t> timeout_ms) {
    return {Kind::kAdjustParams, max_steps, timeout_ms, {}};
  }
  static ControlSignal inject_prompt(std::string prompt) {
    return {Kind::kInjectPrompt, {}, {}, std::move(prompt)};
  }
  std::string_view name() const;

  friend bool operator==(const ControlSignal&, const ControlSignal&) = default;
};

platform::json::Value to_json(const ControlSignal& signal);

struct OrchestratorEvent {
  struct SubAgentStarted {
    std::string id;
    std::string agent_type;
    std::string description;
    std::optional<std::string> parent_id;
    SubAgentConfig config;
  };
  struct SubAgentCompleted {
    std::string id;
    bool success = false;
    std::string output;
    uint64_t duration_ms = 0;
    std::optional<llm::TokenUsage> token_usage;
  };
  struct SubAgentStateChanged {
    std::string id;
    SubAgentState old_state;
    SubAgentState new_state;
  };
  struct SubAgentProgress {
    std::string id;
    uint64_t step = 0;
    uint64_t total_steps = 0;
    std::string message;
  };
  struct SubAgentInternalEvent {
    std::string id;
    agent::AgentEvent event;
  };
  struct PlanningStarted {
    std::string id;
    std::string goal;
  };
  struct PlanningCompleted {
    std::string id;
    planning::ExecutionPlan plan;
  };
  struct ToolExecutionStarted {
    std::string id;
    std::string tool_id;
    std::string tool_name;
    platform::json::Value args;
  };
  struct ToolExecutionCompleted {
    std::string id;
    std::string tool_id;
    std::string tool_name;
    std::string result;
    int32_t exit_code = 0;
    uint64_t duration_ms = 0;
  };
  struct ControlSignalReceived {
    std::string id;
    ControlSignal signal;
  };
  struct ControlSignalApplied {
    std::string id;
    ControlSignal signal;
    bool success = false;
    std::optional<std::string> error;
  };
  struct ExternalTaskPending {
    std::string id;
    std::string task_id;
    queue::SessionLane lane = queue::SessionLane::Execute;
    std::string command_type;
    platform::json::Value payload;
    uint64_t timeout_ms = 0;
  };
  struct ExternalTaskCompleted {
    std::string id;
    std::string task_id;
    bool success = false;
  };

  using Kind =
      std::variant<SubAgentStarted, SubAgentCompleted, SubAgentStateChanged, SubAgentProgress,
                   SubAgentInternalEvent, PlanningStarted, PlanningCompleted, ToolExecutionStarted,
                   ToolExecutionCompleted, ControlSignalReceived, ControlSignalApplied,
                   ExternalTaskPending, ExternalTaskCompleted>;
  Kind value;

  OrchestratorEvent() = default;
  template <typename K>
    requires(!std::is_same_v<std::decay_t<K>, OrchestratorEvent> &&
             std::is_constructible_v<Kind, K &&>)
  OrchestratorEvent(K&& kind)  // NOLINT(google-explicit-constructor): a kind is an event
      : value(std::forward<K>(kind)) {}

  // The sub-agent the event is about.
  const std::string& id() const;
  // "sub_agent_started", "tool_execution_completed", ...
  std::string_view event_type() const;
  template <typename K>
  const K* as() const {
    return std::get_if<K>(&value);
  }
};

platform::json::Value to_json(const OrchestratorEvent& event);

}  // namespace kelvra::core::orchestrator
