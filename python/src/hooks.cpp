// Session.register_hook, unregister_hook and hook_count, and the adapter that makes a Python
// callable the handler of a hook.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/hooks/engine.hpp"
#include "core/hooks/events.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "python/src/callable.hpp"
#include "python/src/callbacks.hpp"

namespace kelvra::py {
namespace {

using core::hooks::Hook;
using core::hooks::HookAction;
using core::hooks::HookEvent;
using core::hooks::HookMatcher;
using core::hooks::HookResponse;

constexpr const char* kLogTarget = "kelvra_code::hooks";
// Used when a retry reply has no delay_ms, or one that is not an int or does not fit.
constexpr std::uint64_t kDefaultRetryDelayMs = 1000;

// The value under `key` of a dict, or null; a lookup that raises propagates.
PyObject* dict_item(py::handle dict, const char* key) {
  // The result is a borrowed reference, valid only while the dict keeps the entry. This variant of
  // the lookup leaves an error pending where the plain one would hide it, so null without an error
  // means that the key is absent.
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  if (!item && PyErr_Occurred()) throw py::error_already_set();
  return item;
}

constexpr size_t kReplyShownChars = 200;

// The reply of a handler as the engine's response; nullopt when the reply says nothing the
// engine can read (not None, not a dict with a known "action"). The reply never carries a
// modified event.
std::optional<HookResponse> read_reply(py::handle reply) {
  // The untouched default stands for going on: None and "continue" both return it as it is.
  HookResponse response;
  if (reply.is_none()) return response;
  if (!PyDict_Check(reply.ptr())) return std::nullopt;
  PyObject* action = dict_item(reply, "action");
  // A dict without a string action counts as unreadable, not as "continue". An empty dict
  // therefore blocks a guarded event instead of letting it pass.
  if (!action || !PyUnicode_Check(action)) return std::nullopt;
  const std::string name = py::reinterpret_borrow<py::str>(action);
  if (name == "continue") return response;
  if (name == "skip") {
    response.action = HookAction::Skip;
  } else if (name == "block") {
    response.action = HookAction::Block;
    PyObject* reason = dict_item(reply, "reason");
    // A missing reason or one that is not a string does not spoil the block; only its text falls
    // back to the default.
    response.reason = reason && PyUnicode_Check(reason)
                          ? std::string(py::reinterpret_borrow<py::str>(reason))
                          : std::string("Blocked by hook");
  } else if (name == "retry") {
    response.action = HookAction::Retry;
    response.delay_ms = kDefaultRetryDelayMs;
    if (PyObject* delay = dict_item(reply, "delay_ms"); delay && PyLong_Check(delay)) {
      unsigned long long ms = PyLong_AsUnsignedLongLong(delay);
      // The call returns the largest unsigned value on failure, which is also a legal delay, so
      // only the pending error tells the two apart. A delay of -5 fails this way and leaves 1000,
      // while 250 is taken as it is. The error has to be cleared, or it would surface in a later,
      // unrelated Python call.
      if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        response.delay_ms = ms;
      }
    }
  } else {
    return std::nullopt;
  }
  return response;
}

// The repr of an unreadable reply, cut to a length a log line and a tool result can carry.
std::string shown_reply(py::handle reply) {
  std::string text;
  // repr() runs the reply's own code and may raise. The text only serves an error message, so that
  // failure is replaced by a marker and the original complaint still gets out.
  try {
    text = py::repr(reply);
  } catch (const py::error_already_set&) {
    return "<repr() failed>";
  }
  if (text.size() > kReplyShownChars) text = text.substr(0, kReplyShownChars) + "...";
  return text;
}

// Makes a Python callable the handler of a hook. Whatever goes wrong is thrown to the hook
// engine, which blocks the events a guard can stop (a guard with a typo must not let `rm` run)
// and lets the others go on; an unreadable reply counts as going wrong only for those events,
// since an observer's reply is not used.
class PythonCallbackHandler final : public core::hooks::HookHandler {
 public:
  PythonCallbackHandler(py::object handler, std::shared_ptr<PyRefSet> owner)
      : handler_(std::move(handler), std::move(owner)) {}

  // The event crosses as JSON text: it is written first, then the interpreter is entered, the text
  // is parsed into a dict, the handler is called with it and the answer read. Since the dict is
  // built anew for each call, a handler that changes it does not change the engine's event.
  HookResponse handle(const HookEvent& event) override {
    // Decided before anything can fail, because several exits below depend on it: an event that
    // cannot be blocked returns the default response where a guard throws.
    const bool guards = core::hooks::hook_event_can_block(event.event_type());
    // The event's text is written before the interpreter is touched.
    std::string text;
    try {
      text = platform::json::to_text(event);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("the event could not be written as JSON: ") + e.what());
    }
    PythonEntry python;
    // Has to be checked before any Python object is used; once the interpreter is going away, not
    // even the handler may be touched.
    if (!python.entered()) {
      if (!guards) return {};
      throw std::runtime_error("the Python interpreter is shutting down");
    }
    release_dropped_refs();
    std::string failure;
    if (!handler_.get()) {
      // Let go by the collector with the session that kept it: a guard can no longer decide.
      if (!guards) return {};
      throw std::runtime_error("the Python hook handler was released with its session");
    }
    // The block covers parsing, the call and the reading of the reply, so a dict lookup that
    // raises is reported like a handler that raises. A raise is thrown on for every kind of event;
    // only an unreadable reply is ignored for observers.
    try {
      py::object reply = handler_.get()(json_loads(text));
      std::optional<HookResponse> response = read_reply(reply);
      if (response) return *response;
      if (!guards) return {};
      failure = "Python hook handler returned an unreadable reply: " + shown_reply(reply) +
                " (expected None or a dict whose \"action\" is \"continue\", \"block\", "
                "\"retry\" or \"skip\")";
    } catch (py::error_already_set& e) {
      failure = "Python hook handler raised " + exception_text(e);
    }
    // Thrown after the block has ended, so the reply and the Python exception are destroyed while
    // the interpreter is still entered, and what reaches the engine is a plain C++ exception with
    // a text.
    throw std::runtime_error(failure);
  }

 private:
  PyRef handler_;
};

// An absent key leaves the field unset. A key that is present goes to arg_str whatever its value,
// None included, so None is not a way to leave a field out.
std::optional<std::string> matcher_value(py::handle matcher, const char* key) {
  PyObject* value = dict_item(matcher, key);
  if (!value) return std::nullopt;
  return arg_str(value, nullptr);
}

// Only these five keys are looked up; any other key in the dict is ignored without an error.
HookMatcher read_matcher(py::handle matcher) {
  HookMatcher out;
  out.tool = matcher_value(matcher, "tool");
  out.path_pattern = matcher_value(matcher, "path_pattern");
  out.command_pattern = matcher_value(matcher, "command_pattern");
  out.session_id = matcher_value(matcher, "session_id");
  out.skill = matcher_value(matcher, "skill");
  return out;
}

// Only keys that are present overwrite a value: {"priority": 5} changes the priority and keeps the
// other settings Hook::make gave the hook.
void read_config(py::handle config, core::hooks::HookConfig& out) {
  if (PyObject* v = dict_item(config, "priority")) out.priority = arg_i32(v, nullptr);
  if (PyObject* v = dict_item(config, "timeout_ms")) out.timeout_ms = arg_u64(v, nullptr);
  if (PyObject* v = dict_item(config, "async_execution"))
    out.async_execution = arg_flag(v, nullptr);
  if (PyObject* v = dict_item(config, "max_retries")) out.max_retries = arg_u32(v, nullptr);
}

// Checks without converting, so None passes through and the caller must still test for it. A
// subclass of dict is accepted too.
py::handle optional_dict(py::handle value, const char* arg) {
  if (!value.is_none() && !PyDict_Check(value.ptr())) raise_wrong_type(value, arg, "dict");
  return value;
}

}  // namespace

void define_hook_methods(py::class_<PySession>& cls) {
  cls.def(
      "register_hook",
      [](const PySession& self, py::handle hook_id, py::handle event_type, py::handle matcher,
         py::handle config, py::handle handler) {
        // The arguments are all checked and read before the session is touched, so a wrong type or
        // an unknown event name raises with nothing registered.
        std::string id = arg_str(hook_id, "hook_id");
        std::string type_name = arg_str(event_type, "event_type");
        optional_dict(matcher, "matcher");
        optional_dict(config, "config");
        auto type = core::hooks::parse_hook_event_type(type_name);
        if (!type) {
          throw py::value_error("Invalid hook event type: '" + type_name +
                                "'. Expected one of: pre_tool_use, post_tool_use, "
                                "generate_start, generate_end, session_start, session_end, "
                                "skill_load, skill_unload, pre_prompt, post_response, on_error");
        }
        // The id is passed as a copy here because it is needed again for the handler, where it is
        // finally moved away.
        Hook hook = Hook::make(id, *type);
        if (!matcher.is_none()) hook.matcher = read_matcher(matcher);
        if (!config.is_none()) read_config(config, hook.config);

        std::shared_ptr<PythonCallbackHandler> adapter;
        if (!handler.is_none()) {
          // The adapter takes its own reference to the callable and shares the session's reference
          // set, through which the callable can be let go together with the session.
          adapter = std::make_shared<PythonCallbackHandler>(
              py::reinterpret_borrow<py::object>(handler), self.refs);
        }
        auto session = session_of(self);
        // The hook goes in before its handler, and unregister_hook removes them in the opposite
        // order, so neither method leaves a handler under an id whose hook is gone.
        session->register_hook(std::move(hook));
        if (adapter) session->register_hook_handler(std::move(id), std::move(adapter));
        release_dropped_refs();
      },
      py::arg("hook_id"), py::arg("event_type"), py::arg("matcher") = py::none(),
      py::arg("config") = py::none(), py::arg("handler") = py::none(),
      method_doc(
          "register_hook", "(self, hook_id, event_type, matcher=None, config=None, handler=None)",
          "Register a hook for lifecycle event interception.\n\n"
          "Args:\n"
          "    hook_id: Unique id; registering it again replaces the hook.\n"
          "    event_type: One of pre_tool_use, post_tool_use, generate_start,\n"
          "        generate_end, session_start, session_end, skill_load, skill_unload,\n"
          "        pre_prompt, post_response, on_error.\n"
          "    matcher: Optional dict with any of \"tool\", \"path_pattern\",\n"
          "        \"command_pattern\", \"session_id\", \"skill\" (str values).\n"
          "    config: Optional dict with \"priority\" (lower runs first, default 100),\n"
          "        \"timeout_ms\" (default 30000), \"async_execution\" (default False),\n"
          "        \"max_retries\" (default 0).\n"
          "    handler: Optional callable taking the event dict {\"event_type\", \"payload\"}\n"
          "        and returning None or {\"action\": \"continue\" | \"block\" | \"skip\" |\n"
          "        \"retry\", \"reason\": str, \"delay_ms\": int}. A pre_tool_use\n"
          "        handler that raises, does not answer within timeout_ms or returns\n"
          "        anything else blocks the call. A pre_prompt handler cannot stop the\n"
          "        prompt: a block (answered, or from a handler that fails) is logged as\n"
          "        a warning and the turn goes on; for other events it goes on too.\n"
          "        A cancel (Session.cancel, Ctrl-C) ends a run waiting for a handler at\n"
          "        once; the handler is not interrupted and its late answer is dropped.\n"
          "        Of a sub-agent's calls only pre_tool_use fires, with the session's id."));

  cls.def(
      "unregister_hook",
      [](const PySession& self, py::handle hook_id) {
        std::string id = arg_str(hook_id, "hook_id");
        auto session = session_of(self);
        session->unregister_hook_handler(id);
        // The removed hook itself is dropped; only whether there was one is reported, so an
        // unknown id gives False and not an error.
        bool removed = session->unregister_hook(id).has_value();
        release_dropped_refs();
        return removed;
      },
      py::arg("hook_id"),
      method_doc("unregister_hook", "(self, hook_id)",
                 "Unregister a hook by ID.\n\n"
                 "Returns True when a hook with that id was registered."));

  cls.def(
      "hook_count", [](const PySession& self) { return py::int_(session_of(self)->hook_count()); },
      method_doc("hook_count", "(self)", "Get the number of registered hooks."));
}

}  // namespace kelvra::py
