// AgentEvent: one engine event flattened into a kind string and eleven optional fields; the
// kinds a host has no use for arrive bare, as "unknown". EventType: the kind strings as
// constants.
#include "python/src/events.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra::py {
namespace {

using Event = core::agent::AgentEvent;

// An empty optional reaches Python as None, so a field holding an empty text or a 0 stays distinct
// from one its kind does not fill. The fields are shared between kinds: text is a piece of the
// model's writing for text_delta but the session id for subagent_start, so a reader has to look at
// event_type first.
struct PyAgentEvent {
  // The view owns nothing, so it may be set only from string literals; a kind string built at run
  // time would dangle as soon as its buffer was freed.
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

// Carries no data: the constants become attributes of the Python class itself, so reading them
// needs no instance.
struct PyEventType : Borrowable {};

// The flattening of every kind the host sees; the others keep only their kind "unknown".
PyAgentEvent flatten(Event&& event) {
  PyAgentEvent out;
  // Set before the visit because the chain below has no final else: a kind without a branch
  // changes nothing and leaves with this value and every field empty.
  out.event_type = "unknown";
  // The chain is resolved at compile time for each alternative of the variant, so a branch may
  // name members that only its own type has. An alternative newly added to the engine still
  // compiles without a branch here and then arrives as unknown.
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
          // This kind leaves tool_id and tool_name empty, unlike tool_output_delta below, which
          // fills both.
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
          // A piece of output travels in text; tool_output is filled only by the two end kinds,
          // tool_end and subagent_end, so the field tells a piece from a result.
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
          // The task id goes into tool_id for all three sub-agent kinds, which lets a host match
          // start, progress and end by the same field it uses for tools.
          out.tool_id = std::move(kind.task_id);
          out.text = std::move(kind.session_id);
          out.tool_name = std::move(kind.agent);
          out.prompt = std::move(kind.description);
        } else if constexpr (std::is_same_v<K, Event::SubagentProgress>) {
          out.event_type = "subagent_progress";
          out.tool_id = std::move(kind.task_id);
          // Session id and status share one field here, for example "s1: turn_start". A status may
          // contain the separator itself, as in "s1: tool_start: grep", so a reader should split
          // at the first ": " and keep the rest whole.
          out.text = kind.session_id + ": " + kind.status;
        } else if constexpr (std::is_same_v<K, Event::SubagentEnd>) {
          out.event_type = "subagent_end";
          out.tool_id = std::move(kind.task_id);
          out.text = std::move(kind.session_id);
          out.tool_name = std::move(kind.agent);
          out.tool_output = std::move(kind.output);
          // Success is turned into the 0 or 1 of a process exit code, so one test on exit_code
          // covers both tool_end and subagent_end.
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

// Three kinds show one detail and the rest show their kind alone: an end with 42 tokens gives
// AgentEvent(type='end', tokens=42), a turn_end gives AgentEvent(type='turn_end') even though it
// has tokens too. The value_or defaults keep the function total should a field be empty.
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
    "TOOL_INPUT_DELTA",
    "SUBAGENT_START",
    "SUBAGENT_PROGRESS",
    "SUBAGENT_END",
    "BTW_ANSWER",
    "UNKNOWN",
};

// AgentEvent is a type of its own rather than a bound class: a stream makes one for every event,
// and a plain object holding the flattened event inline costs a fraction of a bound instance to
// make, to read and to free. Its fields are converted to Python values when they are read. An
// event never changes, so its reads need no borrow.
struct EventObject {
  // The object header has to come first, since a PyObject pointer is cast to this struct and back.
  // The event behind it is a C++ object that Python's allocator knows nothing about: event_object
  // constructs it in place and event_dealloc destroys it by hand, and each must happen exactly
  // once.
  PyObject_HEAD PyAgentEvent event;
};

// Null until the AgentEvent class is registered, and event_object uses it without a check, so
// registration has to come before the first event. It owns the reference PyType_FromSpec returned.
PyTypeObject* g_event_type = nullptr;

// The cast is unchecked. It holds because Python's getter and slot wrappers verify the type of
// self before they call into the functions below.
const PyAgentEvent& event_of(PyObject* self) { return reinterpret_cast<EventObject*>(self)->event; }

// The value `make` gives as a new reference, or null with the Python error set.
template <typename Make>
PyObject* guarded(Make make) {
  // Python calls the getters and slots as C functions, through which no C++ exception may pass.
  // Each failure is therefore turned into a pending Python error plus a null result, the pair the
  // interpreter expects.
  try {
    return make().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread CPython ends: it must unwind past the module
  } catch (...) {
    // Gives pybind11's registered translators the exception in flight, and they set the matching
    // Python error. This clause must stay after the forced-unwind one, which it would otherwise
    // swallow.
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// The field is a template argument, so each attribute gets its own plain function pointer for the
// getter table and needs no closure data. The conversion runs again at each read; nothing is
// cached in the event.
template <std::optional<std::string> PyAgentEvent::*Field>
PyObject* get_text(PyObject* self, void*) {
  const std::optional<std::string>& value = event_of(self).*Field;
  if (!value) Py_RETURN_NONE;
  return guarded([&] { return lossy_str(*value); });
}

template <typename Int, std::optional<Int> PyAgentEvent::*Field>
PyObject* get_int(PyObject* self, void*) {
  const std::optional<Int>& value = event_of(self).*Field;
  if (!value) Py_RETURN_NONE;
  // The signedness picks the conversion: an exit_code of -1 must stay -1, while a uint64 above
  // 9223372036854775807 would turn negative if it went through the signed call. Both calls report
  // failure by returning null with the error set, so guarded is not needed.
  if constexpr (std::is_signed_v<Int>) return PyLong_FromLongLong(*value);
  return PyLong_FromUnsignedLongLong(*value);
}

PyObject* get_event_type(PyObject* self, void*) {
  std::string_view kind = event_of(self).event_type;
  // The length is passed explicitly because a string_view does not promise a terminating null.
  return PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()));
}

PyObject* event_repr_slot(PyObject* self) {
  return guarded([&] { return lossy_str(event_repr(event_of(self))); });
}

// The order matters: the type is read first because tp_free gives the object's memory back, the
// event's destructor runs while that memory is still valid, and the type's reference is dropped
// last because tp_free is reached through the type.
void event_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<EventObject*>(self)->event.~PyAgentEvent();
  type->tp_free(self);
  Py_DECREF(type);  // an instance of a heap type holds a reference to it
}

// The null setters make the attributes read-only, so an assignment from Python raises
// AttributeError. The all-null entry ends the table and must stay last.
PyGetSetDef kEventFields[] = {
    {"event_type", &get_event_type, nullptr, nullptr, nullptr},
    {"text", &get_text<&PyAgentEvent::text>, nullptr, nullptr, nullptr},
    {"tool_name", &get_text<&PyAgentEvent::tool_name>, nullptr, nullptr, nullptr},
    {"tool_id", &get_text<&PyAgentEvent::tool_id>, nullptr, nullptr, nullptr},
    {"tool_output", &get_text<&PyAgentEvent::tool_output>, nullptr, nullptr, nullptr},
    {"exit_code", &get_int<std::int32_t, &PyAgentEvent::exit_code>, nullptr, nullptr, nullptr},
    {"turn", &get_int<std::uint64_t, &PyAgentEvent::turn>, nullptr, nullptr, nullptr},
    {"prompt", &get_text<&PyAgentEvent::prompt>, nullptr, nullptr, nullptr},
    {"error", &get_text<&PyAgentEvent::error>, nullptr, nullptr, nullptr},
    {"total_tokens", &get_int<std::uint64_t, &PyAgentEvent::total_tokens>, nullptr, nullptr,
     nullptr},
    {"question", &get_text<&PyAgentEvent::question>, nullptr,
     "For btw_answer event: the original question", nullptr},
    {"answer", &get_text<&PyAgentEvent::answer>, nullptr, "For btw_answer event: the LLM's answer",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new is replaced because an instance made from Python would hold an event that was never
// constructed. event_object does not pass through this slot; it allocates directly.
PyType_Slot kEventSlots[] = {
    {Py_tp_doc, const_cast<char*>("A single event from the agent's streaming output.\n\n"
                                  "Which fields each kind fills, and how tool and sub-agent\n"
                                  "events pair up, is told by EventType; the other fields are\n"
                                  "None.")},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&event_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&event_repr_slot)},
    {Py_tp_getset, kEventFields},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass AgentEvent. Garbage-collector support is
// left out as well, which is sound only while an event holds strings and numbers and no reference
// to a Python object.
PyType_Spec kEventSpec = {
    "kelvra_code.AgentEvent",
    static_cast<int>(sizeof(EventObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    kEventSlots,
};

}  // namespace

py::object event_object(Event&& event, bool& ends) {
  // The kind is tested before the event is moved from in the next step.
  ends = event.is<Event::AgentEnd>() || event.is<Event::Error>();
  // Flattening may throw, so it comes before the allocation. If it failed afterwards, releasing
  // the new object would run event_dealloc on an event that was never constructed; after the
  // allocation only moves that cannot throw remain.
  PyAgentEvent flat = flatten(std::move(event));
  // tp_alloc also takes the reference to the heap type that event_dealloc gives back.
  PyObject* out = g_event_type->tp_alloc(g_event_type, 0);
  if (!out) throw py::error_already_set();
  new (&reinterpret_cast<EventObject*>(out)->event) PyAgentEvent(std::move(flat));
  // The allocation already returned an owned reference, so it is stolen; borrowing would add a
  // second one and leak the event.
  return py::reinterpret_steal<py::object>(out);
}

KELVRA_PY_CLASS(AgentEvent) {
  PyObject* type = PyType_FromSpec(&kEventSpec);
  if (!type) throw py::error_already_set();
  // Kept as long as the process, as the module's other types are.
  g_event_type = reinterpret_cast<PyTypeObject*>(type);
  hide_constructor(type);
  // Borrowing adds a reference for the module attribute, so g_event_type keeps its own even if
  // Python code deletes the attribute.
  m.attr("AgentEvent") = py::reinterpret_borrow<py::object>(type);
}

KELVRA_PY_CLASS(EventType) {
  auto cls = make_class<PyEventType>(
      m, "EventType", nullptr,
      "Event type constants: the possible values of `AgentEvent.event_type`.\n\n"
      "A stream delivers start, turn_start, text_delta, tool_start, tool_input_delta\n"
      "(pieces of a tool call's arguments as the model writes them), tool_output_delta,\n"
      "tool_end, turn_end, subagent_start, subagent_progress, subagent_end, btw_answer, and\n"
      "last end or error; any other kind of engine event (confirmations, external tasks,\n"
      "permission denials, a plan's steps among them) arrives as unknown, with no fields.\n"
      "One start opens the stream and one end or error closes it, also when the session\n"
      "plans (its plan's steps run in between), and every turn_start has its turn_end.\n\n"
      "Every tool_start (tool_id, tool_name) is followed by exactly one tool_end with the\n"
      "same tool_id (tool_output, exit_code): also a call that a hook blocks or a rule\n"
      "denies ends, failed (exit_code 1), with its refusal as tool_output, and a call that a\n"
      "cancel or a failure cut short ends with its reason. A run that is cancelled ends its\n"
      "stream after those ends, with neither end nor error.\n\n"
      "A call of task (but one with background: true), parallel_task or run_team reports\n"
      "each sub-agent it runs between its tool_start and tool_end: subagent_start (tool_id: the "
      "task's id, text: its session\n"
      "id, tool_name: the agent type, prompt: the task's description), subagent_progress for\n"
      "each step of the sub-agent (tool_id; text: \"<session id>: <status>\", the status one\n"
      "of agent_start, turn_start, \"tool_start: <tool>\", \"tool_end: <tool>\" (\"tool_end:\n"
      "<tool> (refused)\" for a call the sub-agent's rules refused), turn_end, agent_end,\n"
      "error), then subagent_end (tool_id, text, tool_name, tool_output: the\n"
      "sub-agent's answer, exit_code: 0 when it succeeded, 1 when not). The sub-agents of\n"
      "parallel_task run at once: their events interleave, told apart by tool_id.\n\n"
      "A background task (task with background: true) shows only its call's tool_start and\n"
      "tool_end (tool_output: the task id): no sub-agent event, and no event when it ends.\n"
      "Of the hooks, only pre_tool_use fires for the calls of sub-agents (foreground and\n"
      "background), with the session's own session_id.\n\n"
      "Example:\n"
      "    for event in session.stream(\"What is this project?\"):\n"
      "        if event.event_type == EventType.TEXT_DELTA:\n"
      "            print(event.text, end=\"\")\n"
      "        elif event.event_type == EventType.END:\n"
      "            print(f\"\\nTokens: {event.total_tokens}\")");
  // Nothing ties this table to flatten: a new kind needs both a branch there and a name here. Some
  // names, such as CONFIRMATION_REQUIRED, have no branch, so no event carries their value.
  for (const char* name : kEventTypes) {
    std::string value(name);
    for (char& c : value) {
      // Only ASCII capitals change and the underscore passes through, so TURN_START becomes
      // turn_start whatever the locale. The result has to equal the literal in flatten, or
      // comparisons in host code would quietly fail.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    cls.attr(name) = py::str(value);
  }
  // EventType defines no __init__ and passes false here.
  finish_class(cls, false);
}

}  // namespace kelvra::py
