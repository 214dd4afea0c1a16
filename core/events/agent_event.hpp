// What a running operation reports to its caller.
//
// An AgentEvent is a plain value that travels over channels: the per-operation event channel,
// the lane queue's broadcast channel, sub-agent event streams. It is one of 39 kinds, each a
// struct nested in AgentEvent and held in its `value` variant, in a fixed order:
//
//   send(AgentEvent{AgentEvent::TurnStart{turn}});
//   if (const auto* end = event.as<AgentEvent::ToolEnd>()) ...
//   std::visit([](const auto& kind) { ... }, event.value);
//
// Copies are deep (texts, lists and JSON values), so one event can go to several consumers.
//
// The vocabulary stands in a module of its own, below everything that produces or forwards
// events (the loop, the lane queue, sub-agents), so that none of them needs another's module.
//
// Where an outside consumer needs text, an event is written as one JSON object: "type" holds the
// kind's snake_case name and each field stands under its own name. The object is a JSON value,
// so its keys are in ascending byte order at every depth, and 32-bit floats are widened to the
// double they hold (0.8 becomes 0.800000011920929). `metadata` of tool_end and `meta` of
// agent_end are left out when absent; `reason` of confirmation_received and `query` of
// memories_searched are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/events/session_lane.hpp"
#include "core/llm/types.hpp"
#include "core/planning/types.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::agent {

struct AgentEvent {
  using Json = platform::json::Value;

  // --- turns and text ---
  struct AgentStart {
    std::string prompt;
    friend bool operator==(const AgentStart&, const AgentStart&) = default;
  };
  struct TurnStart {
    uint64_t turn = 0;
    friend bool operator==(const TurnStart&, const TurnStart&) = default;
  };
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };

  // --- tools ---
  struct ToolStart {
    std::string id;
    std::string name;
    friend bool operator==(const ToolStart&, const ToolStart&) = default;
  };
  struct ToolInputDelta {
    std::string delta;  // a fragment of the argument JSON text
    friend bool operator==(const ToolInputDelta&, const ToolInputDelta&) = default;
  };
  struct ToolEnd {
    std::string id;
    std::string name;
    std::string output;
    int32_t exit_code = 0;
    std::optional<Json> metadata;  // left out of the JSON when absent
    friend bool operator==(const ToolEnd&, const ToolEnd&) = default;
  };
  struct ToolOutputDelta {
    std::string id;
    std::string name;
    std::string delta;
    friend bool operator==(const ToolOutputDelta&, const ToolOutputDelta&) = default;
  };
  struct TurnEnd {
    uint64_t turn = 0;
    llm::TokenUsage usage;
    friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
  };
  struct AgentEnd {
    std::string text;
    llm::TokenUsage usage;
    std::optional<llm::LlmResponseMeta> meta;  // left out of the JSON when absent
    friend bool operator==(const AgentEnd&, const AgentEnd&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  // --- confirmation, external tasks, permissions ---
  struct ConfirmationRequired {
    std::string tool_id;
    std::string tool_name;
    Json args;
    uint64_t timeout_ms = 0;
    friend bool operator==(const ConfirmationRequired&, const ConfirmationRequired&) = default;
  };
  struct ConfirmationReceived {
    std::string tool_id;
    bool approved = false;
    std::optional<std::string> reason;  // written as null when absent
    friend bool operator==(const ConfirmationReceived&, const ConfirmationReceived&) = default;
  };
  struct ConfirmationTimeout {
    std::string tool_id;
    std::string action_taken;
    friend bool operator==(const ConfirmationTimeout&, const ConfirmationTimeout&) = default;
  };
  struct ExternalTaskPending {
    std::string task_id;
    std::string session_id;
    queue::SessionLane lane = queue::SessionLane::Execute;
    std::string command_type;
    Json payload;
    uint64_t timeout_ms = 0;
    friend bool operator==(const ExternalTaskPending&, const ExternalTaskPending&) = default;
  };
  struct ExternalTaskCompleted {
    std::string task_id;
    std::string session_id;
    bool success = false;
    friend bool operator==(const ExternalTaskCompleted&, const ExternalTaskCompleted&) = default;
  };
  struct PermissionDenied {
    std::string tool_id;
    std::string tool_name;
    Json args;
    std::string reason;
    friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
  };

  // --- context ---
  struct ContextResolving {
    std::vector<std::string> providers;
    friend bool operator==(const ContextResolving&, const ContextResolving&) = default;
  };
  struct ContextResolved {
    uint64_t total_items = 0;
    uint64_t total_tokens = 0;
    friend bool operator==(const ContextResolved&, const ContextResolved&) = default;
  };

  // --- queue ---
  struct CommandDeadLettered {
    std::string command_id;
    std::string command_type;
    std::string lane;  // free text, not a SessionLane
    std::string error;
    uint32_t attempts = 0;
    friend bool operator==(const CommandDeadLettered&, const CommandDeadLettered&) = default;
  };
  struct CommandRetry {
    std::string command_id;
    std::string command_type;
    std::string lane;  // free text, not a SessionLane
    uint32_t attempt = 0;
    uint64_t delay_ms = 0;
    friend bool operator==(const CommandRetry&, const CommandRetry&) = default;
  };
  struct QueueAlert {
    std::string level;
    std::string alert_type;
    std::string message;
    friend bool operator==(const QueueAlert&, const QueueAlert&) = default;
  };
  struct TaskUpdated {
    std::string session_id;
    std::vector<planning::Task> tasks;
    friend bool operator==(const TaskUpdated&, const TaskUpdated&) = default;
  };

  // --- memory ---
  struct MemoryStored {
    std::string memory_id;
    std::string memory_type;
    float importance = 0;
    std::vector<std::string> tags;
    friend bool operator==(const MemoryStored&, const MemoryStored&) = default;
  };
  struct MemoryRecalled {
    std::string memory_id;
    std::string content;
    float relevance = 0;
    friend bool operator==(const MemoryRecalled&, const MemoryRecalled&) = default;
  };
  struct MemoriesSearched {
    std::optional<std::string> query;  // written as null when absent
    std::vector<std::string> tags;
    uint64_t result_count = 0;
    friend bool operator==(const MemoriesSearched&, const MemoriesSearched&) = default;
  };
  struct MemoryCleared {
    std::string tier;
    uint64_t count = 0;
    friend bool operator==(const MemoryCleared&, const MemoryCleared&) = default;
  };

  // --- sub-agents ---
  struct SubagentStart {
    std::string task_id;
    std::string session_id;
    std::string parent_session_id;
    std::string agent;
    std::string description;
    friend bool operator==(const SubagentStart&, const SubagentStart&) = default;
  };
  struct SubagentProgress {
    std::string task_id;
    std::string session_id;
    std::string status;
    Json metadata;
    friend bool operator==(const SubagentProgress&, const SubagentProgress&) = default;
  };
  struct SubagentEnd {
    std::string task_id;
    std::string session_id;
    std::string agent;
    std::string output;
    bool success = false;
    friend bool operator==(const SubagentEnd&, const SubagentEnd&) = default;
  };

  // --- planning and goals ---
  struct PlanningStart {
    std::string prompt;
    friend bool operator==(const PlanningStart&, const PlanningStart&) = default;
  };
  struct PlanningEnd {
    planning::ExecutionPlan plan;
    uint64_t estimated_steps = 0;
    friend bool operator==(const PlanningEnd&, const PlanningEnd&) = default;
  };
  struct StepStart {
    std::string step_id;
    std::string description;
    uint64_t step_number = 0;  // 1-based position in the plan
    uint64_t total_steps = 0;
    friend bool operator==(const StepStart&, const StepStart&) = default;
  };
  struct StepEnd {
    std::string step_id;
    planning::TaskStatus status = planning::TaskStatus::Pending;
    uint64_t step_number = 0;
    uint64_t total_steps = 0;
    friend bool operator==(const StepEnd&, const StepEnd&) = default;
  };
  struct GoalExtracted {
    planning::AgentGoal goal;
    friend bool operator==(const GoalExtracted&, const GoalExtracted&) = default;
  };
  struct GoalProgress {
    std::string goal;
    float progress = 0;
    uint64_t completed_steps = 0;
    uint64_t total_steps = 0;
    friend bool operator==(const GoalProgress&, const GoalProgress&) = default;
  };
  struct GoalAchieved {
    std::string goal;
    uint64_t total_steps = 0;
    int64_t duration_ms = 0;
    friend bool operator==(const GoalAchieved&, const GoalAchieved&) = default;
  };

  // --- compaction, persistence, side questions ---
  struct ContextCompacted {
    std::string session_id;
    uint64_t before_messages = 0;
    uint64_t after_messages = 0;
    float percent_before = 0;
    friend bool operator==(const ContextCompacted&, const ContextCompacted&) = default;
  };
  struct PersistenceFailed {
    std::string session_id;
    std::string operation;
    std::string error;
    friend bool operator==(const PersistenceFailed&, const PersistenceFailed&) = default;
  };
  struct BtwAnswer {
    std::string question;
    std::string answer;
    llm::TokenUsage usage;
    friend bool operator==(const BtwAnswer&, const BtwAnswer&) = default;
  };

  // The kinds in their fixed order; the index of a kind is its number.
  using Kind =
      std::variant<AgentStart, TurnStart, TextDelta, ToolStart, ToolInputDelta, ToolEnd,
                   ToolOutputDelta, TurnEnd, AgentEnd, Error, ConfirmationRequired,
                   ConfirmationReceived, ConfirmationTimeout, ExternalTaskPending,
                   ExternalTaskCompleted, PermissionDenied, ContextResolving, ContextResolved,
                   CommandDeadLettered, CommandRetry, QueueAlert, TaskUpdated, MemoryStored,
                   MemoryRecalled, MemoriesSearched, MemoryCleared, SubagentStart, SubagentProgress,
                   SubagentEnd, PlanningStart, PlanningEnd, StepStart, StepEnd, GoalExtracted,
                   GoalProgress, GoalAchieved, ContextCompacted, PersistenceFailed, BtwAnswer>;
  static constexpr size_t kKinds = std::variant_size_v<Kind>;

  Kind value;

  AgentEvent() = default;
  // Any kind converts to an event: AgentEvent e = AgentEvent::TextDelta{"hi"};
  template <typename K>
    requires(!std::is_same_v<std::decay_t<K>, AgentEvent> && std::is_constructible_v<Kind, K &&>)
  AgentEvent(K&& kind)  // NOLINT(google-explicit-constructor): a kind is an event
      : value(std::forward<K>(kind)) {}

  // The kind's snake_case name, as written under "type": "agent_start", "tool_end", ...
  std::string_view type() const;

  // The kind held, or null.
  template <typename K>
  const K* as() const {
    return std::get_if<K>(&value);
  }
  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(value);
  }

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

// The snake_case name of the kind with this index (see AgentEvent::Kind); empty past the end.
std::string_view agent_event_type_name(size_t index);

// The event as a JSON object: "type" and the kind's fields, keys sorted at every depth, 32-bit
// floats widened. Never fails: texts are written as valid UTF-8 (ill-formed bytes replaced) and a
// non-finite float becomes null.
platform::json::Value to_json(const AgentEvent& event);

// Adds the event's keys to `object`, which may already hold keys of its own; a key the event also
// writes ("type" among them) takes the event's value. A null `object` becomes an object. Fails,
// leaving `object` unchanged, when it is any other kind of JSON value.
platform::Status write_json_into(const AgentEvent& event, platform::json::Value& object);

// The event as compact JSON text, keys sorted: json::dump(to_json(event)).
std::string to_json_text(const AgentEvent& event);

// Reads the object form back (tag under "type", anywhere in the object). Not needed by the loop;
// there for consumers that store or forward events as text.
KELVRA_JSON_DECLARE(AgentEvent);

}  // namespace kelvra::core::agent
