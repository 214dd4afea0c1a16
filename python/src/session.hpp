// Agent and Session: the engine's entry object and its sessions as Python sees them, and the
// conversions every sending method shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "core/agent_api/session.hpp"
#include "core/llm/types.hpp"
#include "platform/json/value.hpp"
#include "python/src/callable.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

struct PyAgent : Borrowable {
  std::shared_ptr<core::agent_api::Agent> agent;
};

// Storage kept between sends for the next given history to be read into: the conversation of the
// last send given one, and the messages beyond it of an earlier, longer history (a host that
// gives several conversations in turn, or cut its own, gives a longer one again). Never more than
// the longest history given since the last send without one.
struct HistoryStorage {
  std::vector<core::llm::Message> messages;
  std::vector<core::llm::Message> beyond;
};

struct PySession : Borrowable {
  std::shared_ptr<core::agent_api::AgentSession> session;
  // The Python objects the session's engine side keeps (hook handlers, slash commands, queued
  // callables), seen by Python's collector through this object.
  std::shared_ptr<PyRefSet> refs = std::make_shared<PyRefSet>();
  // What the next given history is read into (a host that keeps its conversation gives it again,
  // longer). Used with the interpreter lock held.
  mutable HistoryStorage spare_history;
  // Nothing but this object keeps the engine session (no call of it is running).
  bool owns_refs_alone() const { return session && session.use_count() == 1; }
};

// A new Python Session around an engine session.
py::object make_session_object(std::shared_ptr<core::agent_api::AgentSession> session);

// The engine session of `self`, taken under a shared borrow, so that a waiting call can hold it
// with the interpreter lock released.
std::shared_ptr<core::agent_api::AgentSession> session_of(const PySession& self);

// A new Python AgentResult of an engine result.
py::object make_result(const core::agent::AgentResult& result);

// A history argument: a list (or a subclass of list) of message dicts, through json.dumps and
// the engine's message reader. TypeError "Invalid history format: ..." when it does not read as
// messages; exceptions of json.dumps propagate unchanged. None gives no history.
std::optional<std::vector<core::llm::Message>> history_argument(py::handle history);
std::vector<core::llm::Message> py_list_to_messages(py::handle list);
// The same, read into the storage of `spare` where the history is plain text (its messages then
// taken from it, the storage of any beyond the history's kept in it).
std::optional<std::vector<core::llm::Message>> history_argument(py::handle history,
                                                                HistoryStorage& spare);
std::vector<core::llm::Message> py_list_to_messages(py::handle list, HistoryStorage& spare);

// A Python object through json.dumps into the engine's JSON value; ValueError with `prefix` and
// the parser's message when the text does not parse (NaN, Infinity).
platform::json::Value py_dict_to_json(py::handle value,
                                      std::string_view prefix = "Invalid JSON args: ");

// Engine JSON text through json.loads.
py::object json_loads(const std::string& text);

// The Session methods over the session's MCP servers (mcp.cpp).
void define_mcp_methods(py::class_<PySession>& cls);

}  // namespace kelvra::py
