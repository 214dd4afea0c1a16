/*
 * Turns the orchestrator's records into JSON and short text. The larger conversions nest the
 * smaller ones: an event can hold a whole configuration, two states or a signal. What gets written
 * depends on the record's kind, an enumeration for states, activities and signals and the
 * variant's alternative for events. Names come from constant tables indexed by that kind, so their
 * order must follow the declarations. The conversions read their argument and leave it unchanged.
 */
#include "core/orchestrator/records.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/events/session_lane.hpp"
#include "platform/json/json.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::orchestrator {

namespace {

using nlohmann::json;

// An absent count becomes null, so its key stays in the object; a present one, 0 included, becomes
// a number.
json optional_count(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Merges several lambdas into one callable by inheriting from each and pulling in every call
// operator, so overload resolution picks the lambda for the alternative that std::visit hands
// over.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string default_workspace() { return "."; }

SubAgentConfig SubAgentConfig::make(std::string agent_type, std::string prompt) {
  SubAgentConfig c;
  c.agent_type = std::move(agent_type);
  c.prompt = std::move(prompt);
  return c;
}

// Callable on a temporary or a moved configuration, because it moves the whole object out: chain
// it after make and don't read the source afterwards.
SubAgentConfig SubAgentConfig::with_lane_config(queue::SessionQueueConfig config) && {
  lane_config = std::move(config);
  return std::move(*this);
}

AgentSlot AgentSlot::make(std::string agent_type, std::string prompt) {
  AgentSlot slot;
  slot.agent_type = std::move(agent_type);
  slot.prompt = std::move(prompt);
  return slot;
}

platform::json::Value to_json(const SubAgentConfig& c) {
  json out = {
      {"agent_type", c.agent_type},
      {"description", c.description},
      {"prompt", c.prompt},
      {"permissive", c.permissive},
      {"permissive_deny", c.permissive_deny},
      {"max_steps", optional_count(c.max_steps)},
      {"timeout_ms", optional_count(c.timeout_ms)},
      {"metadata", *c.metadata},
      {"workspace", c.workspace},
      {"agent_dirs", c.agent_dirs},
      {"skill_dirs", c.skill_dirs},
  };
  // Unlike the two counts, an absent parent or lane configuration leaves its key out, so a reader
  // must test for presence instead of null.
  if (c.parent_id) out["parent_id"] = *c.parent_id;
  if (c.lane_config) out["lane_config"] = *platform::json::to_value(*c.lane_config);
  return out;
}

// ----- states and activities -----

std::string_view SubAgentState::name() const {
  // Entries stand in the order of Kind: kPaused has the value 2 and picks "Paused". A kind added
  // in the middle shifts the rest, so both lists must change together.
  static constexpr std::array<std::string_view, 6> kNames = {"Initializing", "Running",   "Paused",
                                                             "Completed",    "Cancelled", "Error"};
  return kNames[static_cast<size_t>(kind)];
}

std::string SubAgentState::debug_text() const {
  switch (kind) {
    case Kind::kCompleted:
      return std::string("Completed { success: ") + (success ? "true" : "false") +
             ", output: " + platform::debug_quoted(output) + " }";
    case Kind::kError:
      return "Error { message: " + platform::debug_quoted(message) + " }";
    default:
      return std::string(name());
  }
}

// A kind with fields becomes an object with its name as the single key, such as {"Error":
// {"message": "x"}}; the others become a bare string, such as "Running".
platform::json::Value to_json(const SubAgentState& state) {
  switch (state.kind) {
    case SubAgentState::Kind::kCompleted:
      return json{{"Completed", {{"output", state.output}, {"success", state.success}}}};
    case SubAgentState::Kind::kError:
      return json{{"Error", {{"message", state.message}}}};
    default:
      return json(std::string(state.name()));
  }
}

std::string_view SubAgentActivity::name() const {
  static constexpr std::array<std::string_view, 4> kNames = {
      "idle", "calling_tool", "requesting_llm", "waiting_for_control"};
  return kNames[static_cast<size_t>(kind)];
}

// The result is serialized text, not a JSON value. It holds just the current kind's fields; those
// of other kinds are ignored even if set.
std::optional<std::string> SubAgentActivity::data() const {
  switch (kind) {
    case Kind::kCallingTool:
      return platform::json::dump(json{{"tool_name", tool_name}, {"args", *args}});
    case Kind::kRequestingLlm:
      return platform::json::dump(json{{"message_count", message_count}});
    case Kind::kWaitingForControl:
      return platform::json::dump(json{{"reason", reason}});
    default:
      return std::nullopt;
  }
}

// ----- signals and events -----

std::string_view ControlSignal::name() const {
  static constexpr std::array<std::string_view, 5> kNames = {"pause", "resume", "cancel",
                                                             "adjust_params", "inject_prompt"};
  return kNames[static_cast<size_t>(kind)];
}

platform::json::Value to_json(const ControlSignal& signal) {
  json out = {{"type", std::string(signal.name())}};
  if (signal.kind == ControlSignal::Kind::kAdjustParams) {
    if (signal.max_steps) out["max_steps"] = *signal.max_steps;
    if (signal.timeout_ms) out["timeout_ms"] = *signal.timeout_ms;
  }
  if (signal.kind == ControlSignal::Kind::kInjectPrompt) out["prompt"] = signal.prompt;
  return out;
}

// Compiles while every alternative has a string member called id. The reference points into the
// event, so it must not outlive the event or the alternative it holds.
const std::string& OrchestratorEvent::id() const {
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, value);
}

std::string_view OrchestratorEvent::event_type() const {
  // Sized by the variant, so a surplus name doesn't compile, but a shortfall does and leaves empty
  // names at the end. SubAgentCompleted has index 1, hence its name comes second.
  static constexpr std::array<std::string_view, std::variant_size_v<Kind>> kNames = {
      "sub_agent_started",       "sub_agent_completed",      "sub_agent_state_changed",
      "sub_agent_progress",      "sub_agent_internal_event", "planning_started",
      "planning_completed",      "tool_execution_started",   "tool_execution_completed",
      "control_signal_received", "control_signal_applied",   "external_task_pending",
      "external_task_completed"};
  return kNames[value.index()];
}

platform::json::Value to_json(const OrchestratorEvent& event) {
  using E = OrchestratorEvent;
  // An alternative without a branch fails to compile, and std::visit requires all branches to
  // return the same type, which is why each gives a json.
  json out = std::visit(
      Overloaded{
          [](const E::SubAgentStarted& e) {
            json j = {{"agent_type", e.agent_type},
                      {"description", e.description},
                      {"config", *to_json(e.config)}};
            if (e.parent_id) j["parent_id"] = *e.parent_id;
            return j;
          },
          [](const E::SubAgentCompleted& e) {
            json j = {{"success", e.success}, {"output", e.output}, {"duration_ms", e.duration_ms}};
            if (e.token_usage) j["token_usage"] = *platform::json::to_value(*e.token_usage);
            return j;
          },
          [](const E::SubAgentStateChanged& e) {
            return json{{"old_state", *to_json(e.old_state)}, {"new_state", *to_json(e.new_state)}};
          },
          [](const E::SubAgentProgress& e) {
            return json{{"step", e.step}, {"total_steps", e.total_steps}, {"message", e.message}};
          },
          [](const E::SubAgentInternalEvent& e) {
            // The child's event is flattened: its "type" and fields stand beside ours.
            platform::json::Value object(json::object());
            (void)agent::write_json_into(e.event, object);
            return object.take();
          },
          [](const E::PlanningStarted& e) { return json{{"goal", e.goal}}; },
          [](const E::PlanningCompleted& e) {
            return json{{"plan", *platform::json::to_value(e.plan)}};
          },
          [](const E::ToolExecutionStarted& e) {
            return json{{"tool_id", e.tool_id}, {"tool_name", e.tool_name}, {"args", *e.args}};
          },
          [](const E::ToolExecutionCompleted& e) {
            return json{{"tool_id", e.tool_id},
                        {"tool_name", e.tool_name},
                        {"result", e.result},
                        {"exit_code", e.exit_code},
                        {"duration_ms", e.duration_ms}};
          },
          [](const E::ControlSignalReceived& e) { return json{{"signal", *to_json(e.signal)}}; },
          [](const E::ControlSignalApplied& e) {
            json j = {{"signal", *to_json(e.signal)}, {"success", e.success}};
            if (e.error) j["error"] = *e.error;
            return j;
          },
          [](const E::ExternalTaskPending& e) {
            return json{{"task_id", e.task_id},
                        {"lane", std::string(queue::session_lane_name(e.lane))},
                        {"command_type", e.command_type},
                        {"payload", *e.payload},
                        {"timeout_ms", e.timeout_ms}};
          },
          [](const E::ExternalTaskCompleted& e) {
            return json{{"task_id", e.task_id}, {"success", e.success}};
          },
      },
      event.value);
  // Added after the visit so that every event gets both, whatever its alternative. Assignment also
  // replaces a field of the same name that the flattened child event may have written.
  out["event_type"] = std::string(event.event_type());
  out["id"] = event.id();
  return out;
}

}  // namespace kelvra::core::orchestrator
