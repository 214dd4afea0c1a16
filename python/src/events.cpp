// AgentEvent: one engine event flattened into a kind string and eleven optional fields; the
// kinds a host has no use for arrive bare, as "unknown". EventType: the kind strings as
// constants.
#include "python/src/events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra::py {
namespace {

using Event = core::agent::AgentEvent;

struct PyAgentEvent : Borrowable {
  std::string_view event_type;  // one of the static kind strings below
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_id;
  std::optional<std::string> tool_output;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> turn;
  std::optional<std::string> prompt;
  std::optional<std::string> error;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::string> question;
  std::optional<std::string> answer;
};

struct PyEventType : Borrowable {};

// The flattening of every kind the host sees; the others keep only their kind "unknown".
PyAgentEvent flatten(Event&& event) {
  PyAgentEvent out;
  out.event_type = "unknown";
  std::visit(
      [&out](auto&& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Event::AgentStart>) {
          out.event_type = "start";
          out.prompt = std::move(kind.prompt);
        } else if constexpr (std::is_same_v<K, Event::TurnStart>) {
          out.event_type = "turn_start";
          out.turn = kind.turn;
        } else if constexpr (std::is_same_v<K, Event::TextDelta>) {
          out.event_type = "text_delta";
          out.text = std::move(kind.text);
        } else if constexpr (std::is_same_v<K, Event::ToolStart>) {
          out.event_type = "tool_start";
          out.tool_id = std::move(kind.id);
          out.tool_name = std::move(kind.name);
        } else if constexpr (std::is_same_v<K, Event::ToolInputDelta>) {
          out.event_type = "tool_input_delta";
          out.text = std::move(kind.delta);
        } else if constexpr (std::is_same_v<K, Event::ToolEnd>) {
          out.event_type = "tool_end";
          out.tool_id = std::move(kind.id);
          out.tool_name = std::move(kind.name);
          out.tool_output = std::move(kind.output);
          out.exit_code = kind.exit_code;
        } else if constexpr (std::is_same_v<K, Event::ToolOutputDelta>) {
          out.event_type = "tool_output_delta";
          out.tool_id = std::move(kind.id);
          out.tool_name = std::move(kind.name);
          out.text = std::move(kind.delta);
        } else if constexpr (std::is_same_v<K, Event::TurnEnd>) {
          out.event_type = "turn_end";
          out.turn = kind.turn;
          out.total_tokens = kind.usage.total_tokens;
        } else if constexpr (std::is_same_v<K, Event::AgentEnd>) {
          out.event_type = "end";
          out.text = std::move(kind.text);
          out.total_tokens = kind.usage.total_tokens;
        } else if constexpr (std::is_same_v<K, Event::Error>) {
          out.event_type = "error";
          out.error = std::move(kind.message);
        } else if constexpr (std::is_same_v<K, Event::SubagentStart>) {
          out.event_type = "subagent_start";
          out.tool_id = std::move(kind.task_id);
          out.text = std::move(kind.session_id);
          out.tool_name = std::move(kind.agent);
          out.prompt = std::move(kind.description);
        } else if constexpr (std::is_same_v<K, Event::SubagentProgress>) {
          out.event_type = "subagent_progress";
          out.tool_id = std::move(kind.task_id);
          out.text = kind.session_id + ": " + kind.status;
        } else if constexpr (std::is_same_v<K, Event::SubagentEnd>) {
          out.event_type = "subagent_end";
          out.tool_id = std::move(kind.task_id);
          out.text = std::move(kind.session_id);
          out.tool_name = std::move(kind.agent);
          out.tool_output = std::move(kind.output);
          out.exit_code = kind.success ? 0 : 1;
        } else if constexpr (std::is_same_v<K, Event::BtwAnswer>) {
          out.event_type = "btw_answer";
          out.question = std::move(kind.question);
          out.answer = std::move(kind.answer);
          out.total_tokens = kind.usage.total_tokens;
        }
      },
      std::move(event.value));
  return out;
}

py::object text_or_none(const std::optional<std::string>& value) {
  return value ? py::object(lossy_str(*value)) : py::object(py::none());
}

py::object int_or_none(const std::optional<std::int32_t>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

std::string event_repr(const PyAgentEvent& e) {
  if (e.event_type == "end") {
    return "AgentEvent(type='end', tokens=" + std::to_string(e.total_tokens.value_or(0)) + ")";
  }
  if (e.event_type == "text_delta") {
    return "AgentEvent(type='text_delta', text=" + debug_quote(e.text.value_or("")) + ")";
  }
  if (e.event_type == "tool_start") {
    return "AgentEvent(type='tool_start', tool='" + e.tool_name.value_or("") + "')";
  }
  return "AgentEvent(type='" + std::string(e.event_type) + "')";
}

// The constants, in their declared order; each value is its name in lower case.
constexpr const char* kEventTypes[] = {
    "START",
    "TURN_START",
    "TEXT_DELTA",
    "TOOL_START",
    "TOOL_END",
    "TOOL_OUTPUT_DELTA",
    "TURN_END",
    "END",
    "ERROR",
    "CONFIRMATION_REQUIRED",
    "CONFIRMATION_RECEIVED",
    "CONFIRMATION_TIMEOUT",
    "EXTERNAL_TASK_PENDING",
    "EXTERNAL_TASK_COMPLETED",
    "PERMISSION_DENIED",
};

}  // namespace

py::object event_object(Event&& event, bool& ends) {
  ends = event.is<Event::AgentEnd>() || event.is<Event::Error>();
  return py::cast(flatten(std::move(event)));
}

KELVRA_PY_CLASS(AgentEvent) {
  using Self = PyAgentEvent;
  auto cls = make_class<Self>(m, "AgentEvent", nullptr,
                              "A single event from the agent's streaming output.");
  def_readonly(cls, "event_type",
               [](const Self& e) { return py::str(e.event_type.data(), e.event_type.size()); });
  def_readonly(cls, "text", [](const Self& e) { return text_or_none(e.text); });
  def_readonly(cls, "tool_name", [](const Self& e) { return text_or_none(e.tool_name); });
  def_readonly(cls, "tool_id", [](const Self& e) { return text_or_none(e.tool_id); });
  def_readonly(cls, "tool_output", [](const Self& e) { return text_or_none(e.tool_output); });
  def_readonly(cls, "exit_code", [](const Self& e) { return int_or_none(e.exit_code); });
  def_readonly(cls, "turn", [](const Self& e) { return to_py(e.turn); });
  def_readonly(cls, "prompt", [](const Self& e) { return text_or_none(e.prompt); });
  def_readonly(cls, "error", [](const Self& e) { return text_or_none(e.error); });
  def_readonly(cls, "total_tokens", [](const Self& e) { return to_py(e.total_tokens); });
  def_readonly(
      cls, "question", [](const Self& e) { return text_or_none(e.question); },
      "For btw_answer event: the original question");
  def_readonly(
      cls, "answer", [](const Self& e) { return text_or_none(e.answer); },
      "For btw_answer event: the LLM's answer");
  cls.def("__repr__", [](const Self& e) {
    SharedBorrow borrow(e);
    return lossy_str(event_repr(e));
  });
  finish_class(cls, false);
}

KELVRA_PY_CLASS(EventType) {
  auto cls = make_class<PyEventType>(
      m, "EventType", nullptr,
      "Event type constants: the possible values of `AgentEvent.event_type`.\n\n"
      "Example:\n"
      "    for event in session.stream(\"What is this project?\"):\n"
      "        if event.event_type == EventType.TEXT_DELTA:\n"
      "            print(event.text, end=\"\")\n"
      "        elif event.event_type == EventType.END:\n"
      "            print(f\"\\nTokens: {event.total_tokens}\")");
  for (const char* name : kEventTypes) {
    std::string value(name);
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    cls.attr(name) = py::str(value);
  }
  finish_class(cls, false);
}

}  // namespace kelvra::py
