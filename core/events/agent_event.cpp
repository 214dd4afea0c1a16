/*
 * Turns agent events into JSON and names their kinds. One constant table, indexed by the variant's
 * position, serves agent_event_type_name() and AgentEvent::type(), while a separate tagged-union
 * declaration gives the JSON layout that to_json() uses. The two lists of names are independent,
 * so a new or renamed kind has to be changed in both, and the table must also keep the variant's
 * order. write_json_into() and to_json_text() both start from to_json(), so the merged form and
 * the text carry the same event keys as the object form. The functions share no mutable state.
 */
#include "core/events/agent_event.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::agent {

namespace json = platform::json;
using E = AgentEvent;

namespace {

// In the order of AgentEvent::Kind.
constexpr std::array<std::string_view, AgentEvent::kKinds> kTypeNames = {
    "agent_start",
    "turn_start",
    "text_delta",
    "tool_start",
    "tool_input_delta",
    "tool_end",
    "tool_output_delta",
    "turn_end",
    "agent_end",
    "error",
    "confirmation_required",
    "confirmation_received",
    "confirmation_timeout",
    "external_task_pending",
    "external_task_completed",
    "permission_denied",
    "context_resolving",
    "context_resolved",
    "command_dead_lettered",
    "command_retry",
    "queue_alert",
    "task_updated",
    "memory_stored",
    "memory_recalled",
    "memories_searched",
    "memory_cleared",
    "subagent_start",
    "subagent_progress",
    "subagent_end",
    "planning_start",
    "planning_end",
    "step_start",
    "step_end",
    "goal_extracted",
    "goal_progress",
    "goal_achieved",
    "context_compacted",
    "persistence_failed",
    "btw_answer",
};

}  // namespace

// Fields in written order. Of the optional ones, tool_end's `metadata` and agent_end's `meta` are
// left out when absent; confirmation_received's `reason` and memories_searched's `query` are
// written as null, which consumers rely on to see that the key exists.
KELVRA_JSON_DEFINE(
    AgentEvent,
    json::tagged_union<AgentEvent>(
        "AgentEvent", "type", &AgentEvent::value,
        json::alternative("agent_start", json::variant_record<E::AgentStart>(
                                             "AgentEvent::AgentStart",
                                             json::field("prompt", &E::AgentStart::prompt))),
        json::alternative("turn_start",
                          json::variant_record<E::TurnStart>(
                              "AgentEvent::TurnStart", json::field("turn", &E::TurnStart::turn))),
        json::alternative("text_delta",
                          json::variant_record<E::TextDelta>(
                              "AgentEvent::TextDelta", json::field("text", &E::TextDelta::text))),
        json::alternative("tool_start",
                          json::variant_record<E::ToolStart>(
                              "AgentEvent::ToolStart", json::field("id", &E::ToolStart::id),
                              json::field("name", &E::ToolStart::name))),
        json::alternative("tool_input_delta", json::variant_record<E::ToolInputDelta>(
                                                  "AgentEvent::ToolInputDelta",
                                                  json::field("delta", &E::ToolInputDelta::delta))),
        json::alternative("tool_end",
                          json::variant_record<E::ToolEnd>(
                              "AgentEvent::ToolEnd", json::field("id", &E::ToolEnd::id),
                              json::field("name", &E::ToolEnd::name),
                              json::field("output", &E::ToolEnd::output),
                              json::field("exit_code", &E::ToolEnd::exit_code),
                              json::optional("metadata", &E::ToolEnd::metadata).omit_if_absent())),
        json::alternative("tool_output_delta",
                          json::variant_record<E::ToolOutputDelta>(
                              "AgentEvent::ToolOutputDelta",
                              json::field("id", &E::ToolOutputDelta::id),
                              json::field("name", &E::ToolOutputDelta::name),
                              json::field("delta", &E::ToolOutputDelta::delta))),
        json::alternative(
            "turn_end", json::variant_record<E::TurnEnd>("AgentEvent::TurnEnd",
                                                         json::field("turn", &E::TurnEnd::turn),
                                                         json::field("usage", &E::TurnEnd::usage))),
        json::alternative("agent_end",
                          json::variant_record<E::AgentEnd>(
                              "AgentEvent::AgentEnd", json::field("text", &E::AgentEnd::text),
                              json::field("usage", &E::AgentEnd::usage),
                              json::optional("meta", &E::AgentEnd::meta).omit_if_absent())),
        json::alternative("error", json::variant_record<E::Error>("AgentEvent::Error",
                                                                  json::field("message",
                                                                              &E::Error::message))),
        json::alternative("confirmation_required",
                          json::variant_record<E::ConfirmationRequired>(
                              "AgentEvent::ConfirmationRequired",
                              json::field("tool_id", &E::ConfirmationRequired::tool_id),
                              json::field("tool_name", &E::ConfirmationRequired::tool_name),
                              json::field("args", &E::ConfirmationRequired::args),
                              json::field("timeout_ms", &E::ConfirmationRequired::timeout_ms))),
        json::alternative("confirmation_received",
                          json::variant_record<E::ConfirmationReceived>(
                              "AgentEvent::ConfirmationReceived",
                              json::field("tool_id", &E::ConfirmationReceived::tool_id),
                              json::field("approved", &E::ConfirmationReceived::approved),
                              json::optional("reason", &E::ConfirmationReceived::reason))),
        json::alternative("confirmation_timeout",
                          json::variant_record<E::ConfirmationTimeout>(
                              "AgentEvent::ConfirmationTimeout",
                              json::field("tool_id", &E::ConfirmationTimeout::tool_id),
                              json::field("action_taken", &E::ConfirmationTimeout::action_taken))),
        json::alternative("external_task_pending",
                          json::variant_record<E::ExternalTaskPending>(
                              "AgentEvent::ExternalTaskPending",
                              json::field("task_id", &E::ExternalTaskPending::task_id),
                              json::field("session_id", &E::ExternalTaskPending::session_id),
                              json::field("lane", &E::ExternalTaskPending::lane),
                              json::field("command_type", &E::ExternalTaskPending::command_type),
                              json::field("payload", &E::ExternalTaskPending::payload),
                              json::field("timeout_ms", &E::ExternalTaskPending::timeout_ms))),
        json::alternative("external_task_completed",
                          json::variant_record<E::ExternalTaskCompleted>(
                              "AgentEvent::ExternalTaskCompleted",
                              json::field("task_id", &E::ExternalTaskCompleted::task_id),
                              json::field("session_id", &E::ExternalTaskCompleted::session_id),
                              json::field("success", &E::ExternalTaskCompleted::success))),
        json::alternative("permission_denied",
                          json::variant_record<E::PermissionDenied>(
                              "AgentEvent::PermissionDenied",
                              json::field("tool_id", &E::PermissionDenied::tool_id),
                              json::field("tool_name", &E::PermissionDenied::tool_name),
                              json::field("args", &E::PermissionDenied::args),
                              json::field("reason", &E::PermissionDenied::reason))),
        json::alternative("context_resolving",
                          json::variant_record<E::ContextResolving>(
                              "AgentEvent::ContextResolving",
                              json::field("providers", &E::ContextResolving::providers))),
        json::alternative("context_resolved",
                          json::variant_record<E::ContextResolved>(
                              "AgentEvent::ContextResolved",
                              json::field("total_items", &E::ContextResolved::total_items),
                              json::field("total_tokens", &E::ContextResolved::total_tokens))),
        json::alternative("command_dead_lettered",
                          json::variant_record<E::CommandDeadLettered>(
                              "AgentEvent::CommandDeadLettered",
                              json::field("command_id", &E::CommandDeadLettered::command_id),
                              json::field("command_type", &E::CommandDeadLettered::command_type),
                              json::field("lane", &E::CommandDeadLettered::lane),
                              json::field("error", &E::CommandDeadLettered::error),
                              json::field("attempts", &E::CommandDeadLettered::attempts))),
        json::alternative("command_retry",
                          json::variant_record<E::CommandRetry>(
                              "AgentEvent::CommandRetry",
                              json::field("command_id", &E::CommandRetry::command_id),
                              json::field("command_type", &E::CommandRetry::command_type),
                              json::field("lane", &E::CommandRetry::lane),
                              json::field("attempt", &E::CommandRetry::attempt),
                              json::field("delay_ms", &E::CommandRetry::delay_ms))),
        json::alternative("queue_alert",
                          json::variant_record<E::QueueAlert>(
                              "AgentEvent::QueueAlert", json::field("level", &E::QueueAlert::level),
                              json::field("alert_type", &E::QueueAlert::alert_type),
                              json::field("message", &E::QueueAlert::message))),
        json::alternative("task_updated",
                          json::variant_record<E::TaskUpdated>(
                              "AgentEvent::TaskUpdated",
                              json::field("session_id", &E::TaskUpdated::session_id),
                              json::field("tasks", &E::TaskUpdated::tasks))),
        json::alternative("memory_stored",
                          json::variant_record<E::MemoryStored>(
                              "AgentEvent::MemoryStored",
                              json::field("memory_id", &E::MemoryStored::memory_id),
                              json::field("memory_type", &E::MemoryStored::memory_type),
                              json::field("importance", &E::MemoryStored::importance),
                              json::field("tags", &E::MemoryStored::tags))),
        json::alternative("memory_recalled",
                          json::variant_record<E::MemoryRecalled>(
                              "AgentEvent::MemoryRecalled",
                              json::field("memory_id", &E::MemoryRecalled::memory_id),
                              json::field("content", &E::MemoryRecalled::content),
                              json::field("relevance", &E::MemoryRecalled::relevance))),
        json::alternative("memories_searched",
                          json::variant_record<E::MemoriesSearched>(
                              "AgentEvent::MemoriesSearched",
                              json::optional("query", &E::MemoriesSearched::query),
                              json::field("tags", &E::MemoriesSearched::tags),
                              json::field("result_count", &E::MemoriesSearched::result_count))),
        json::alternative("memory_cleared", json::variant_record<E::MemoryCleared>(
                                                "AgentEvent::MemoryCleared",
                                                json::field("tier", &E::MemoryCleared::tier),
                                                json::field("count", &E::MemoryCleared::count))),
        json::alternative(
            "subagent_start",
            json::variant_record<E::SubagentStart>(
                "AgentEvent::SubagentStart", json::field("task_id", &E::SubagentStart::task_id),
                json::field("session_id", &E::SubagentStart::session_id),
                json::field("parent_session_id", &E::SubagentStart::parent_session_id),
                json::field("agent", &E::SubagentStart::agent),
                json::field("description", &E::SubagentStart::description))),
        json::alternative("subagent_progress",
                          json::variant_record<E::SubagentProgress>(
                              "AgentEvent::SubagentProgress",
                              json::field("task_id", &E::SubagentProgress::task_id),
                              json::field("session_id", &E::SubagentProgress::session_id),
                              json::field("status", &E::SubagentProgress::status),
                              json::field("metadata", &E::SubagentProgress::metadata))),
        json::alternative("subagent_end",
                          json::variant_record<E::SubagentEnd>(
                              "AgentEvent::SubagentEnd",
                              json::field("task_id", &E::SubagentEnd::task_id),
                              json::field("session_id", &E::SubagentEnd::session_id),
                              json::field("agent", &E::SubagentEnd::agent),
                              json::field("output", &E::SubagentEnd::output),
                              json::field("success", &E::SubagentEnd::success))),
        json::alternative("planning_start", json::variant_record<E::PlanningStart>(
                                                "AgentEvent::PlanningStart",
                                                json::field("prompt", &E::PlanningStart::prompt))),
        json::alternative("planning_end",
                          json::variant_record<E::PlanningEnd>(
                              "AgentEvent::PlanningEnd", json::field("plan", &E::PlanningEnd::plan),
                              json::field("estimated_steps", &E::PlanningEnd::estimated_steps))),
        json::alternative("step_start",
                          json::variant_record<E::StepStart>(
                              "AgentEvent::StepStart",
                              json::field("step_id", &E::StepStart::step_id),
                              json::field("description", &E::StepStart::description),
                              json::field("step_number", &E::StepStart::step_number),
                              json::field("total_steps", &E::StepStart::total_steps))),
        json::alternative("step_end",
                          json::variant_record<E::StepEnd>(
                              "AgentEvent::StepEnd", json::field("step_id", &E::StepEnd::step_id),
                              json::field("status", &E::StepEnd::status),
                              json::field("step_number", &E::StepEnd::step_number),
                              json::field("total_steps", &E::StepEnd::total_steps))),
        json::alternative("goal_extracted", json::variant_record<E::GoalExtracted>(
                                                "AgentEvent::GoalExtracted",
                                                json::field("goal", &E::GoalExtracted::goal))),
        json::alternative("goal_progress",
                          json::variant_record<E::GoalProgress>(
                              "AgentEvent::GoalProgress",
                              json::field("goal", &E::GoalProgress::goal),
                              json::field("progress", &E::GoalProgress::progress),
                              json::field("completed_steps", &E::GoalProgress::completed_steps),
                              json::field("total_steps", &E::GoalProgress::total_steps))),
        json::alternative("goal_achieved",
                          json::variant_record<E::GoalAchieved>(
                              "AgentEvent::GoalAchieved",
                              json::field("goal", &E::GoalAchieved::goal),
                              json::field("total_steps", &E::GoalAchieved::total_steps),
                              json::field("duration_ms", &E::GoalAchieved::duration_ms))),
        json::alternative("context_compacted",
                          json::variant_record<E::ContextCompacted>(
                              "AgentEvent::ContextCompacted",
                              json::field("session_id", &E::ContextCompacted::session_id),
                              json::field("before_messages", &E::ContextCompacted::before_messages),
                              json::field("after_messages", &E::ContextCompacted::after_messages),
                              json::field("percent_before", &E::ContextCompacted::percent_before))),
        json::alternative("persistence_failed",
                          json::variant_record<E::PersistenceFailed>(
                              "AgentEvent::PersistenceFailed",
                              json::field("session_id", &E::PersistenceFailed::session_id),
                              json::field("operation", &E::PersistenceFailed::operation),
                              json::field("error", &E::PersistenceFailed::error))),
        json::alternative("btw_answer", json::variant_record<E::BtwAnswer>(
                                            "AgentEvent::BtwAnswer",
                                            json::field("question", &E::BtwAnswer::question),
                                            json::field("answer", &E::BtwAnswer::answer),
                                            json::field("usage", &E::BtwAnswer::usage)))))

std::string_view agent_event_type_name(size_t index) {
  // Looks the name up by position: index 0 gives "agent_start", 5 gives "tool_end" and 38, the
  // last, gives "btw_answer", while 39 and above give an empty view. The index is unsigned, so a
  // -1 converted by the caller becomes a huge number and also takes the empty branch. No name in
  // the table is empty, which lets a caller walk upward from 0 and stop at the first empty result.
  // The view points at a string literal and stays valid for the whole run.
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view();
}

// Indexes without the range check of agent_event_type_name(): the table has kKinds entries, so the
// index of a variant that holds a value falls inside it. The event must hold one, since a
// valueless variant reports variant_npos. A default-constructed event holds the first alternative
// and answers "agent_start". Because the table's size comes from the variant, a surplus name fails
// to compile, but a forgotten one still compiles: it leaves an empty entry at the end and, if
// dropped from the middle, gives each later kind its neighbour's name.
std::string_view AgentEvent::type() const { return kTypeNames[value.index()]; }

// Goes through the tagged-union declaration above, not through kTypeNames, so the text under
// "type" is the one written beside each alternative there. A TurnStart with turn 3 becomes
// {"turn":3,"type":"turn_start"}. A ToolEnd yields five keys without metadata and six with it. The
// result is a new value returned to the caller, which is why write_json_into() can move parts out
// of it without touching the event.
json::Value to_json(const AgentEvent& event) { return json::to_value(event); }

// Checks the target's shape, builds the event's object, then writes it over the target key by key,
// one level deep. With {"seq":7,"type":"x"} and a TurnStart of turn 3 the outcome is
// {"seq":7,"turn":3,"type":"turn_start"}. A key the event leaves out is not cleared: a ToolEnd
// without metadata lets an older "metadata" stand, whereas a ConfirmationReceived without a reason
// overwrites an older "reason" with null. Reusing one object for several events therefore keeps
// keys of earlier kinds that the later kind does not write.
platform::Status write_json_into(const AgentEvent& event, json::Value& object) {
  // Const access, for looking only: the shape is judged before the mutable reference is taken
  // below, so a refused call returns with the caller's value as it was. This name is not used
  // after the check; from then on the value is reached through target.
  const nlohmann::json& current = std::as_const(object).get();
  // Null and object are the two shapes that can take string keys: nlohmann's operator[] with a
  // string key throws type_error on an array, string, number or boolean. Testing first turns that
  // exception into a returned Status, and does so before any work goes into converting the event.
  // An empty object passes and is simply filled; an empty array is refused like a full one.
  if (!current.is_null() && !current.is_object()) {
    // type_name() supplies the last word, so an array ends the message with "JSON array", while 42
    // and 4.2 both end it with "JSON number". The std::string wrapper is needed because a literal
    // and a C string pointer cannot be joined with +.
    return platform::Error(std::string("cannot write an event's keys into a JSON ") +
                           current.type_name());
  }
  // The event is converted in full before the target is touched, so if the conversion threw, for
  // instance for lack of memory, the caller's object would still be unchanged. The result also
  // needs a name of its own: items() returns a proxy that only refers to the JSON, and ranging
  // over the items() of a temporary would leave the loop with a dangling reference under the rules
  // before C++23.
  json::Value value = to_json(event);
  // A reference, because the assignments below have to land in the caller's value; with a plain
  // copy the function would fill a local object and report success while the caller saw no change.
  nlohmann::json& target = *object;
  // Only null is replaced, so keys the caller put in beforehand survive up to the loop. Together
  // with the check above this leaves one case: from here on target is an object, empty if it was
  // null.
  if (target.is_null()) target = nlohmann::json::object();
  // Assignment through operator[] inserts a missing key and replaces a present one, where insert()
  // or emplace() would keep the old value. The whole value is replaced: an existing "usage" object
  // is dropped, not merged with the event's. Moving spares a second copy of long outputs and
  // nested JSON, and is allowed because value is local and not read again. The loop walks value
  // and writes target, two separate objects, so insertions cannot disturb the iteration.
  for (auto& item : value->items()) target[item.key()] = std::move(item.value());
  // Reached with an object that holds at least "type", since the union writes its tag beside the
  // fields of whichever kind is held; a caller that sees success can rely on that key.
  return platform::ok_status();
}

// Serialises the very value to_json() returns, so the text and the object form cannot drift apart.
// A TextDelta holding hi gives {"text":"hi","type":"text_delta"}: keys are sorted, so a reader
// must not expect the tag to come first. A caller that wants extra keys in the text can fill a
// value with write_json_into() and dump that.
std::string to_json_text(const AgentEvent& event) { return json::dump(to_json(event)); }

}  // namespace kelvra::core::agent
