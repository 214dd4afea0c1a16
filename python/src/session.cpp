// Session and AgentResult: one conversation on a workspace, its prompts, history, cancellation and
// saving; ToolResult and the direct tool calls.
#include "python/src/session.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agent/config.hpp"
#include "core/commands/commands.hpp"
#include "core/memory/agent_memory.hpp"
#include "platform/json/writer.hpp"
#include "python/src/callbacks.hpp"
#include "python/src/stream.hpp"

namespace kelvra::py {
namespace {

using core::agent_api::AgentSession;
using core::agent_api::ToolCallResult;
using core::llm::Message;

struct PyAgentResult : Borrowable {
  std::string text;
  std::uint64_t tool_calls_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct PyToolResult : Borrowable {
  std::string name;
  std::string output;
  std::int32_t exit_code = 0;
};

}  // namespace

py::object make_result(const core::agent::AgentResult& result) {
  PyAgentResult out;
  out.text = result.text;
  out.tool_calls_count = result.tool_calls_count;
  out.prompt_tokens = result.usage.prompt_tokens;
  out.completion_tokens = result.usage.completion_tokens;
  out.total_tokens = result.usage.total_tokens;
  return py::cast(std::move(out));
}

namespace {

py::object make_tool_result(ToolCallResult result) {
  PyToolResult out;
  out.name = std::move(result.name);
  out.output = std::move(result.output);
  out.exit_code = result.exit_code;
  return py::cast(std::move(out));
}

// Runs one direct tool call with the lock released; engine failures raise RuntimeError with
// `prefix` before the engine's text.
// `call` takes the token that Ctrl-C cancels.
template <typename F>
auto run_tool(const PySession& self, std::string_view prefix, F&& call) {
  auto session = session_of(self);
  auto result = block_on_interruptible(
      [&](const platform::CancellationToken& cancel) { return call(*session, cancel); });
  return value_or_raise(std::move(result), prefix);
}

// A direct tool call of one text argument that answers with the tool's output text.
using TextTool = core::error::CodeResult<std::string> (AgentSession::*)(
    std::string_view, const platform::CancellationToken&);
void def_text_tool(py::class_<PySession>& cls, const char* name, const char* arg, TextTool call,
                   const char* doc) {
  cls.def(
      name,
      [arg, call](const PySession& self, py::handle value) {
        std::string text = arg_str(value, arg);
        return lossy_str(
            run_tool(self, "", [&](AgentSession& s, const platform::CancellationToken& cancel) {
              return (s.*call)(text, cancel);
            }));
      },
      py::arg(arg), doc);
}

}  // namespace

py::object make_session_object(std::shared_ptr<AgentSession> session) {
  PySession out;
  out.session = std::move(session);
  return py::cast(std::move(out));
}

std::shared_ptr<AgentSession> session_of(const PySession& self) {
  refuse_forked_child();  // a session's locks may have been held by a thread fork() left behind
  SharedBorrow borrow(self);
  return self.session;
}

py::object json_loads(const std::string& text) {
  return py::module_::import("json").attr("loads")(py::str(text));
}

namespace {

// Appends the compact JSON text of plain Python data: exact dicts with str keys, lists, tuples,
// str, int, float, bool and None. False for anything that needs json.dumps' own rules (other
// types and subclasses, other keys, non-finite floats, ints beyond 64 bits, deep nesting, text
// that is not UTF-8); the caller then goes through json.dumps, so the result and the errors are
// json.dumps' in every case, and only the common case is quicker.
bool write_plain_json(PyObject* obj, std::string& out, int depth) {
  if (depth > 200) return false;
  if (obj == Py_None) {
    out += "null";
  } else if (obj == Py_True) {
    out += "true";
  } else if (obj == Py_False) {
    out += "false";
  } else if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) {
      PyErr_Clear();
      return false;
    }
    platform::json::append_quoted(out, std::string_view(data, static_cast<std::size_t>(size)));
  } else if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out += std::to_string(value);
  } else if (PyFloat_CheckExact(obj)) {
    double value = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(value)) return false;
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return false;
    out.append(buffer, end);
  } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    PyObject* fast = obj;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    out += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += ',';
      if (!write_plain_json(items[i], out, depth + 1)) return false;
    }
    out += ']';
  } else if (PyDict_CheckExact(obj)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    out += '{';
    bool first = true;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (!first) out += ',';
      first = false;
      if (!write_plain_json(key, out, depth + 1)) return false;
      out += ':';
      if (!write_plain_json(value, out, depth + 1)) return false;
    }
    out += '}';
  } else {
    return false;
  }
  return true;
}

std::string json_dumps(py::handle value) {
  return py::module_::import("json").attr("dumps")(value).cast<std::string>();
}

}  // namespace

// The UTF-8 of an exact str, or none (a subclass, or text with lone surrogates). Valid while
// the str lives.
std::optional<std::string_view> exact_str(PyObject* obj) {
  if (obj == nullptr || !PyUnicode_CheckExact(obj)) return std::nullopt;
  // ASCII text is its own UTF-8, stored right after the object: read in place, without a call.
  if (PyUnicode_IS_COMPACT_ASCII(obj)) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Makes `block` a text block of `text`, in the storage of the text it holds if it is one.
void set_text_block(core::llm::ContentBlock& block, std::string_view text) {
  if (auto* held = std::get_if<core::llm::ContentBlock::Text>(&block.value)) {
    held->text.assign(text);
  } else {
    block = core::llm::ContentBlock::text(std::string(text));
  }
}

namespace {

// Whether `obj` is the str `name`: the interned `interned` itself (keys and values written in the
// host's source are), else compared by its text (those json.loads made are not interned).
bool is_str(PyObject* obj, PyObject* interned, const char* name) {
  return obj == interned ||
         (PyUnicode_CheckExact(obj) && PyUnicode_CompareWithASCIIString(obj, name) == 0);
}

// The values of the two keys `a` and `b` of a dict of exactly those two, or false: read by
// walking its two entries, which costs less than looking each key up by its hash.
bool two_items(PyObject* dict, PyObject* a_key, const char* a_name, PyObject* b_key,
               const char* b_name, PyObject*& a, PyObject*& b) {
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != 2) return false;
  a = b = nullptr;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Two entries, so two steps: the dict's size says there is nothing after them.
  for (int i = 0; i < 2 && PyDict_Next(dict, &pos, &key, &value); ++i) {
    // Both interned keys first: comparing a key's text with the other name is the slow way.
    if (key == a_key) {
      a = value;
    } else if (key == b_key) {
      b = value;
    } else if (is_str(key, a_key, a_name)) {
      a = value;
    } else if (is_str(key, b_key, b_name)) {
      b = value;
    } else {
      return false;
    }
  }
  return a != nullptr && b != nullptr;
}

}  // namespace

// The messages of a history made only of plain text, read straight from the Python objects:
// each item an exact dict of exactly "role" (str) and "content", a list of exact dicts of exactly
// "type": "text" and "text" (str). False for anything else, which then goes the way of the JSON
// text; for these shapes both ways give the same messages, and this one skips writing and
// reading the text again on every send. `out` comes with messages whose storage is used again
// (each is written anew, whole); it holds the history when true, messages of no meaning when
// false. The storage of messages beyond the history's is moved to `beyond` rather than let go,
// and taken from there when `out` has fewer than the history: letting go of a long
// conversation's thousands of strings, and allocating them again for the next long one, cost
// more than reading it. `roles_plain` tells whether every role is "user" or "assistant", looked
// at while each message is at hand rather than in another pass over them.
bool plain_text_messages(PyObject* list, std::vector<Message>& out, std::vector<Message>& beyond,
                         bool& roles_plain) {
  if (!PyList_CheckExact(list)) return false;
  // Interned once and kept for the process, as the module's types are.
  static PyObject* const kRole = PyUnicode_InternFromString("role");
  static PyObject* const kContent = PyUnicode_InternFromString("content");
  static PyObject* const kType = PyUnicode_InternFromString("type");
  static PyObject* const kText = PyUnicode_InternFromString("text");
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  // Room for the prompt and the answer the run adds.
  out.reserve(n + 2);
  if (out.size() < n && !beyond.empty()) {
    const size_t take = std::min(n - out.size(), beyond.size());
    const auto from = beyond.end() - static_cast<std::ptrdiff_t>(take);
    out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(beyond.end()));
    beyond.erase(from, beyond.end());
  }
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    PyObject* role_value = nullptr;
    PyObject* content = nullptr;
    if (!two_items(item, kRole, "role", kContent, "content", role_value, content)) return false;
    const std::optional<std::string_view> role = exact_str(role_value);
    if (!role || !PyList_CheckExact(content)) return false;
    roles_plain =
        roles_plain && (*role == core::llm::kRoleUser || *role == core::llm::kRoleAssistant);
    Message& message = i < out.size() ? out[i] : out.emplace_back();
    message.role.assign(*role);
    message.reasoning_content.reset();
    const auto blocks = static_cast<std::size_t>(PyList_GET_SIZE(content));
    if (message.content.size() > blocks) {
      message.content.erase(message.content.begin() + static_cast<std::ptrdiff_t>(blocks),
                            message.content.end());
    }
    if (message.content.capacity() < blocks) message.content.reserve(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      PyObject* block = PyList_GET_ITEM(content, static_cast<Py_ssize_t>(b));
      PyObject* type = nullptr;
      PyObject* text_value = nullptr;
      if (!two_items(block, kType, "type", kText, "text", type, text_value) ||
          !is_str(type, kText, "text")) {
        return false;
      }
      const std::optional<std::string_view> text = exact_str(text_value);
      if (!text) return false;
      if (b < message.content.size()) {
        set_text_block(message.content[b], *text);
      } else {
        message.content.push_back(core::llm::ContentBlock::text(std::string(*text)));
      }
    }
  }
  const size_t extra = out.size() - n;
  if (extra <= n + beyond.size()) {
    // Kept where that costs about as much as the messages themselves: not when it would move
    // far more messages kept already to new storage.
    const auto end = out.begin() + static_cast<std::ptrdiff_t>(n);
    if (beyond.size() + extra <= beyond.capacity() || beyond.size() <= extra) {
      beyond.insert(beyond.end(), std::make_move_iterator(end), std::make_move_iterator(out.end()));
    }
    out.erase(end, out.end());
  } else {
    // Far fewer messages than the storage holds (a short conversation after a long one): the
    // history moves to new storage and the old is kept whole, the storage kept before in the
    // places the history left (what does not fit there is let go).
    std::vector<Message> history;
    history.reserve(n + 2);
    history.insert(history.end(), std::make_move_iterator(out.begin()),
                   std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(n)));
    const auto fill = static_cast<std::ptrdiff_t>(std::min(n, beyond.size()));
    std::move(beyond.end() - fill, beyond.end(), out.begin());
    beyond = std::move(out);
    out = std::move(history);
  }
  return true;
}

namespace {

constexpr const char* kBlocksExample = "e.g. [{\"type\": \"text\", \"text\": ...}]";

// What a value is, as a history's fault tells it ("got a string").
std::string kind_of(PyObject* value) {
  if (value == Py_None) return "None";
  if (PyBool_Check(value)) return "a bool";
  if (PyUnicode_Check(value)) return "a string";
  if (PyLong_Check(value) || PyFloat_Check(value)) return "a number";
  if (PyDict_Check(value)) return "a dict";
  if (PyList_Check(value)) return "a list";
  if (PyTuple_Check(value)) return "a tuple";
  return std::string("a '") + Py_TYPE(value)->tp_name + "'";
}

[[noreturn]] void history_fault(size_t index, const std::string& what) {
  throw py::type_error("Invalid history format: history message " + std::to_string(index) + ": " +
                       what);
}

// The shape of message `index` of a history, as far as it can be told without the reader: what
// is missing or of the wrong kind, named by its key.
void check_message_shape(size_t index, PyObject* item) {
  if (!PyDict_Check(item)) {
    history_fault(index,
                  "must be a dict {\"role\": ..., \"content\": [...]}; got " + kind_of(item));
  }
  PyObject* role = PyDict_GetItemString(item, "role");
  if (role == nullptr) history_fault(index, "`role` is missing; it is \"user\" or \"assistant\"");
  if (!PyUnicode_Check(role)) {
    history_fault(index, "`role` must be \"user\" or \"assistant\"; got " + kind_of(role));
  }
  PyObject* content = PyDict_GetItemString(item, "content");
  if (content == nullptr) {
    history_fault(index,
                  std::string("`content` is missing; it is a list of blocks, ") + kBlocksExample);
  }
  if (!PyList_Check(content) && !PyTuple_Check(content)) {
    history_fault(index, std::string("`content` must be a list of blocks, ") + kBlocksExample +
                             "; got " + kind_of(content));
  }
  const Py_ssize_t blocks = PySequence_Fast_GET_SIZE(content);
  for (Py_ssize_t b = 0; b < blocks; ++b) {
    PyObject* block = PySequence_Fast_GET_ITEM(content, b);
    const std::string which = "`content[" + std::to_string(b) + "]`";
    if (!PyDict_Check(block)) {
      history_fault(index,
                    which + " must be a block such as {\"type\": \"text\", \"text\": ...}; got " +
                        kind_of(block));
    }
    PyObject* type = PyDict_GetItemString(block, "type");
    if (type == nullptr) {
      history_fault(index, which +
                               " has no `type` (\"text\", \"image\", \"tool_use\" or "
                               "\"tool_result\")");
    }
  }
}

// The reader's description without the place in a JSON text the caller never wrote.
std::string without_place(std::string text) {
  const size_t at = text.rfind(" at line ");
  if (at != std::string::npos && text.find(" column ", at) != std::string::npos) text.resize(at);
  return text;
}

// Why a history that does not read as messages fails, naming the message and its field.
[[noreturn]] void raise_history_fault(py::handle list, const std::string& reader_error) {
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    check_message_shape(static_cast<size_t>(i), item);
    // The message alone, read as a history of one, tells the field the reader refused.
    py::list one;
    one.append(py::handle(item));
    auto read = core::llm::messages_from_json(json_dumps(one));
    if (!read) history_fault(static_cast<size_t>(i), without_place(read.error().display()));
  }
  throw py::type_error("Invalid history format: " + reader_error);
}

// A history holds the user's and the assistant's messages; anything else fails here, before a
// request, with the message's index.
void check_roles(const std::vector<Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& role = messages[i].role;
    if (role == core::llm::kRoleUser || role == core::llm::kRoleAssistant) continue;
    if (role == core::llm::kRoleSystem) {
      history_fault(i,
                    "a \"system\" message does not go in a history; pass the system prompt in "
                    "the session options: SessionOptions.extra (instructions added to the "
                    "system prompt) or SessionOptions.role (the agent's identity)");
    }
    std::string hint;
    std::string lower = role;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == core::llm::kRoleUser || lower == core::llm::kRoleAssistant) {
      hint = " (roles are lower-case)";
    } else if (lower == "tool") {
      hint =
          "; a tool's result goes in a \"user\" message as a {\"type\": \"tool_result\", ...} "
          "block";
    }
    history_fault(i, "`role` must be \"user\" or \"assistant\"; got " + debug_quote(role) + hint);
  }
}

}  // namespace

std::vector<Message> py_list_to_messages(py::handle list) {
  HistoryStorage none;
  return py_list_to_messages(list, none);
}

std::vector<Message> py_list_to_messages(py::handle list, HistoryStorage& spare) {
  bool roles_plain = true;
  if (plain_text_messages(list.ptr(), spare.messages, spare.beyond, roles_plain)) {
    if (!roles_plain) check_roles(spare.messages);
    return std::move(spare.messages);
  }
  std::string text;
  const bool plain = write_plain_json(list.ptr(), text, 0);
  if (!plain) text = json_dumps(list);
  auto messages = core::llm::messages_from_json(text);
  if (!messages) raise_history_fault(list, messages.error().display());
  check_roles(*messages);
  return std::move(*messages);
}

std::optional<std::vector<Message>> history_argument(py::handle history) {
  HistoryStorage none;
  return history_argument(history, none);
}

std::optional<std::vector<Message>> history_argument(py::handle history, HistoryStorage& spare) {
  if (history.is_none()) return std::nullopt;
  if (!PyList_Check(history.ptr())) raise_wrong_type(history, "history", "list");
  return py_list_to_messages(history, spare);
}

platform::json::Value py_dict_to_json(py::handle value, std::string_view prefix) {
  std::string text = json_dumps(value);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw py::value_error(std::string(prefix) + e.what());
  }
}

// What every direct tool call's docstring says of the session's rules.
#define KELVRA_HOST_CALL_RULES                                                                \
  "\n\n"                                                                                      \
  "A direct call is the host's own, and the host is trusted: it runs without the session's\n" \
  "rules (the permissive setting, an agent type's permissions). A host that wants them to\n"  \
  "hold opens the session with the agent type whose rules should hold\n"                      \
  "(Agent.session_for_agent) and asks for the work through `send`, where every call the\n"    \
  "model makes is judged."

KELVRA_PY_CLASS(Session) {
  auto cls = make_class<PySession>(
      m, "Session", nullptr, "Workspace-bound session. All LLM and tool operations happen here.",
      collectable_type<PySession>());

  cls.def(
      "send",
      [](const PySession& self, py::handle prompt, py::handle history) {
        std::string text = arg_str(prompt, "prompt");
        // The last send's conversation, whose storage the given history is read into. Taken
        // and put back with the interpreter lock held.
        HistoryStorage spare = std::exchange(self.spare_history, {});
        auto messages = history_argument(history, spare);
        const bool messages_given = messages.has_value();
        auto session = session_of(self);
        auto send = [&](const platform::CancellationToken&) {
          auto sent = session->send(text, std::move(messages));
          // The result's conversation is not handed to Python; it is kept for the next send's
          // history when one was given (it is mostly that history), else let go here, without
          // the interpreter lock.
          if (sent.ok()) {
            if (messages_given) {
              spare.messages = std::move(sent.value().messages);
            } else {
              std::vector<Message>().swap(sent.value().messages);
            }
          }
          if (!messages_given) spare = HistoryStorage();
          return sent;
        };
        // A slash command answers on the calling thread itself, where its Python handler runs
        // as on any thread of the host's; a run of the loop answers Ctrl-C.
        auto result = core::commands::CommandRegistry::is_command(text)
                          ? block_on([&] { return send(platform::CancellationToken::none()); })
                          : block_on_interruptible(send, [&] { session->cancel(); });
        if (self.spare_history.messages.empty() && self.spare_history.beyond.empty()) {
          self.spare_history = std::move(spare);
        }
        return make_result(value_or_raise(std::move(result), "Agent execution failed: "));
      },
      py::arg("prompt"), py::arg("history") = py::none(),
      method_doc("send", "(self, prompt, history=None)",
                 "Send a prompt and wait for the complete response.\n\n"
                 "Args:\n"
                 "    prompt: The prompt text.\n"
                 "    history: Optional conversation to run on instead of the session's own,\n"
                 "        as a list of dicts such as\n"
                 "        [{\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": "
                 "\"...\"}]}].\n"
                 "        The session's history is neither read nor changed then.\n\n"
                 "Returns:\n"
                 "    AgentResult with the final text, the tool-call count and the usage."));

  cls.def(
      "cancel",
      [](const PySession& self) {
        auto session = session_of(self);
        return block_on([&] { return session->cancel(); });
      },
      method_doc("cancel", "(self)",
                 "Cancel the current ongoing operation (send/stream) and the background tasks.\n\n"
                 "An operation in progress is stopped as soon as possible: a `send` or\n"
                 "`send_with_attachments` it stops raises CancelledError (a RuntimeError), a\n"
                 "stream it stops ends with neither \"end\" nor \"error\". The session's\n"
                 "background tasks (``task`` calls with ``background: true``, of this run or\n"
                 "earlier ones) are cancelled too: those waiting for a turn never start, those\n"
                 "running end.\n\n"
                 "Returns:\n"
                 "    True if an operation or a background task was cancelled, False if there\n"
                 "    was none."));

  cls.def(
      "end_background_processes",
      [](const PySession& self) {
        auto session = session_of(self);
        // Quick, and never waits on the engine: callable from a hook or callback too.
        GilReleased released;
        session->end_background_processes();
      },
      method_doc("end_background_processes", "(self)",
                 "End every process the session's commands left running in the background.\n\n"
                 "Servers and jobs started with ``&`` or ``nohup`` are ended, whole process\n"
                 "tree and all, as when the session is dropped; the session stays usable and\n"
                 "its next commands may start new ones."));

  cls.def(
      "history",
      [](const PySession& self) -> py::object {
        std::string text = core::llm::messages_to_json(session_of(self)->history());
        py::object loaded = json_loads(text);
        if (!PyList_Check(loaded.ptr())) {
          throw std::runtime_error("Unexpected serialization result: expected a list, got '" +
                                   std::string(Py_TYPE(loaded.ptr())->tp_name) + "'");
        }
        return loaded;
      },
      method_doc("history", "(self)",
                 "Return the session's conversation history as a list of dicts.\n\n"
                 "Each item is {\"role\": str, \"content\": [{\"type\": \"text\", \"text\": str}, "
                 "...]}. The list is a new copy on every call."));

  cls.def(
      "save",
      [](const PySession& self) {
        auto session = session_of(self);
        auto result = block_on([&] { return session->save(); });
        value_or_raise(std::move(result), "Save failed: ");
      },
      method_doc("save", "(self)",
                 "Save the session to the configured store.\n\n"
                 "What is saved is the session's id, workspace and history. A session saves\n"
                 "itself only when ``SessionOptions.auto_save`` is set, after each `send`;\n"
                 "streamed runs write no history, so after streams alone this saves the\n"
                 "history as the last `send` left it (empty when there was none).\n\n"
                 "Returns None; without a configured store nothing is written."));

  def_readonly(
      cls, "session_id", [](const PySession& s) { return py::str(s.session->session_id()); },
      "Return the session ID.");
  def_readonly(
      cls, "workspace",
      [](const PySession& s) { return lossy_str(s.session->workspace().string()); },
      "Return the workspace path.");
  def_readonly(
      cls, "init_warning", [](const PySession& s) { return to_py(s.session->init_warning()); },
      "Return any deferred init warning (e.g. memory store failed to initialize).");
  def_readonly(
      cls, "has_memory",
      [](const PySession& s) { return py::bool_(s.session->memory() != nullptr); },
      "Check if memory is configured for this session.");

  cls.def("__repr__", [](const PySession& self) {
    auto session = session_of(self);
    return py::str("Session(id='" + session->session_id() + "', workspace='") +
           lossy_str(session->workspace().string()) + py::str("')");
  });

  // Direct tool calls: the session's tools without the model, and without its rules.
  def_text_tool(cls, "read_file", "path", &AgentSession::read_file,
                method_doc("read_file", "(self, path)",
                           "Read a file from the workspace.\n\n"
                           "Returns the read tool's output, also its error text when the read "
                           "fails." KELVRA_HOST_CALL_RULES));
  def_text_tool(
      cls, "bash", "command", &AgentSession::bash,
      method_doc(
          "bash", "(self, command)",
          "Execute a bash command in the workspace.\n\n"
          "Returns the command's output text, whatever its exit status." KELVRA_HOST_CALL_RULES));
  cls.def(
      "glob",
      [](const PySession& self, py::handle pattern) {
        std::string p = arg_str(pattern, "pattern");
        std::vector<std::string> lines;
        for (std::string& line :
             run_tool(self, "", [&](AgentSession& s, const platform::CancellationToken& cancel) {
               return s.glob(p, cancel);
             })) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!line.empty()) lines.push_back(std::move(line));
        }
        return to_py_list(lines);
      },
      py::arg("pattern"),
      method_doc("glob", "(self, pattern)",
                 "Search for files matching a glob pattern.\n\n"
                 "Returns the non-empty lines of the glob tool's output; raises RuntimeError\n"
                 "with the tool's message when the glob fails." KELVRA_HOST_CALL_RULES));
  def_text_tool(cls, "grep", "pattern", &AgentSession::grep,
                method_doc("grep", "(self, pattern)",
                           "Search file contents with a regex pattern.\n\n"
                           "Returns the grep tool's output text." KELVRA_HOST_CALL_RULES));
  cls.def(
      "tool",
      [](const PySession& self, py::handle name, py::handle args) {
        std::string n = arg_str(name, "name");
        if (!PyDict_Check(args.ptr())) raise_wrong_type(args, "args", "dict");
        platform::json::Value value = py_dict_to_json(args);
        return make_tool_result(run_tool(
            self,
            "Tool execution failed: ", [&](AgentSession& s, const platform::CancellationToken& c) {
              return s.tool(n, std::move(value), c);
            }));
      },
      py::arg("name"), py::arg("args"),
      method_doc("tool", "(self, name, args)",
                 "Execute a tool by name, bypassing the LLM.\n\n"
                 "Args:\n"
                 "    name: The tool's name, for example \"read\" or \"bash\".\n"
                 "    args: The tool's arguments as a dict.\n\n"
                 "Returns:\n"
                 "    ToolResult; a tool that fails or is unknown gives exit_code "
                 "1." KELVRA_HOST_CALL_RULES));
  cls.def(
      "run_team",
      [](const PySession& self, py::handle goal, py::handle lead_agent, py::handle worker_agent,
         py::handle reviewer_agent, py::handle max_steps) {
        nlohmann::json args = {{"goal", arg_str(goal, "goal")},
                               {"lead_agent", arg_str(lead_agent, "lead_agent")},
                               {"worker_agent", arg_str(worker_agent, "worker_agent")},
                               {"reviewer_agent", arg_str(reviewer_agent, "reviewer_agent")}};
        if (auto steps = arg_opt_u64(max_steps, "max_steps")) args["max_steps"] = *steps;
        platform::json::Value value(std::move(args));
        return make_tool_result(run_tool(
            self, "run_team failed: ", [&](AgentSession& s, const platform::CancellationToken& c) {
              return s.tool("run_team", std::move(value), c);
            }));
      },
      py::arg("goal"), py::arg("lead_agent") = py::str("general"),
      py::arg("worker_agent") = py::str("general"), py::arg("reviewer_agent") = py::str("general"),
      py::arg("max_steps") = py::none(),
      method_doc("run_team",
                 "(self, goal, lead_agent='general', worker_agent='general', "
                 "reviewer_agent='general', max_steps=None)",
                 "Run a goal through the built-in `run_team` tool.\n\n"
                 "A lead agent splits the goal into tasks, workers carry them out and a reviewer\n"
                 "approves or rejects them. Returns the team's summary as a ToolResult."));

  cls.def(
      "tool_names",
      [](const PySession& self) { return to_py_list(session_of(self)->tool_names()); },
      method_doc("tool_names", "(self)",
                 "Return the names of all tools currently available in this session.\n\n"
                 "Tools added later (an MCP server's) are listed as soon as they are added."));

  define_stream_methods(cls);
  define_attachment_methods(cls);
  define_hook_methods(cls);
  define_command_methods(cls);
  define_memory_methods(cls);
  define_queue_methods(cls);
  define_mcp_methods(cls);
  finish_class(cls, false);
}

KELVRA_PY_CLASS(AgentResult) {
  auto cls = make_class<PyAgentResult>(m, "AgentResult", nullptr,
                                       "Result of a non-streaming agent execution.");
  def_readonly(cls, "text", [](const PyAgentResult& r) { return lossy_str(r.text); });
  def_readonly(cls, "tool_calls_count",
               [](const PyAgentResult& r) { return py::int_(r.tool_calls_count); });
  def_readonly(cls, "prompt_tokens",
               [](const PyAgentResult& r) { return py::int_(r.prompt_tokens); });
  def_readonly(cls, "completion_tokens",
               [](const PyAgentResult& r) { return py::int_(r.completion_tokens); });
  def_readonly(cls, "total_tokens",
               [](const PyAgentResult& r) { return py::int_(r.total_tokens); });
  cls.def("__str__", [](const PyAgentResult& r) {
    SharedBorrow borrow(r);
    return lossy_str(r.text);
  });
  cls.def("__repr__", [](const PyAgentResult& r) {
    SharedBorrow borrow(r);
    return "AgentResult(text=" + debug_quote(cut_text(r.text, 80)) +
           ", tool_calls=" + std::to_string(r.tool_calls_count) +
           ", tokens=" + std::to_string(r.total_tokens) + ")";
  });
  finish_class(cls, false);
}

KELVRA_PY_CLASS(ToolResult) {
  auto cls = make_class<PyToolResult>(m, "ToolResult", nullptr,
                                      "Result of a direct tool execution (no LLM).");
  def_readonly(cls, "name", [](const PyToolResult& r) { return py::str(r.name); });
  def_readonly(cls, "output", [](const PyToolResult& r) { return lossy_str(r.output); });
  def_readonly(cls, "exit_code", [](const PyToolResult& r) { return py::int_(r.exit_code); });
  cls.def("__repr__", [](const PyToolResult& r) {
    SharedBorrow borrow(r);
    return "ToolResult(name='" + r.name + "', exit_code=" + std::to_string(r.exit_code) + ")";
  });
  finish_class(cls, false);
}

}  // namespace kelvra::py
