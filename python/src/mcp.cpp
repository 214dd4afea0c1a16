// The Session methods over the MCP servers of a live session: adding one (its tools become
// session tools at once), removing one, their connection status, and the session's tool names.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/mcp/client.hpp"
#include "core/mcp/config.hpp"
#include "python/src/common.hpp"
#include "python/src/session.hpp"

namespace kelvra::py {
namespace {

using core::mcp::McpServerConfig;
using core::mcp::McpTransportConfig;

// Copies a Python dict into a C++ map, so that the result can be used later without touching
// Python objects. None gives an empty map, which makes a left-out argument equal to an empty dict.
// Keys and values both go through arg_str under the one argument name.
std::map<std::string, std::string> arg_str_map(py::handle value, const char* arg) {
  std::map<std::string, std::string> out;
  if (value.is_none()) return out;
  // This check must come before the loop: reinterpret_borrow only relabels the handle and does not
  // test its type. PyDict_Check also accepts subclasses of dict.
  if (!PyDict_Check(value.ptr())) raise_wrong_type(value, arg, "dict");
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    out.insert_or_assign(arg_str(item.first, arg), arg_str(item.second, arg));
  }
  return out;
}

// The transport the arguments name; checked before anything is registered.
McpTransportConfig transport_of(const std::string& transport,
                                const std::optional<std::string>& command,
                                std::vector<std::string> args,
                                const std::optional<std::string>& url,
                                std::map<std::string, std::string> headers) {
  // The names are matched exactly, case included, so "STDIO" ends at the throw below. Arguments
  // that belong to another transport are not looked at: a url given with "stdio" is dropped
  // without an error.
  if (transport == "stdio") {
    // Only a missing command is refused here; an empty string counts as present and is passed on.
    if (!command) throw std::runtime_error("'command' is required for stdio transport");
    return {McpTransportConfig::Stdio{*command, std::move(args)}};
  }
  if (transport == "http") {
    if (!url) throw std::runtime_error("'url' is required for http transport");
    return {McpTransportConfig::Http{*url, std::move(headers)}};
  }
  // Both spellings select the same transport, and the error text uses the hyphenated one.
  if (transport == "streamable-http" || transport == "streamable_http") {
    if (!url) throw std::runtime_error("'url' is required for streamable-http transport");
    return {McpTransportConfig::StreamableHttp{*url, std::move(headers)}};
  }
  throw std::runtime_error("Unknown transport '" + transport +
                           "'. Use 'stdio', 'http', or 'streamable-http'");
}

// Whole seconds of a tool call's time limit, at least one.
std::uint64_t tool_timeout_secs(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return 60;
  // The division rounds down, then zero is lifted to one: 1500 ms gives 1 s, 999 ms gives 0 and so
  // 1 s, 60000 ms gives 60 s.
  return std::max<std::uint64_t>(*timeout_ms / 1000, 1);
}

}  // namespace

// The arguments arrive as plain handles, so the arg_ helpers do the conversion and raise errors
// that name the argument, instead of pybind11's own overload error.
void define_mcp_methods(py::class_<PySession>& cls) {
  cls.def(
      "add_mcp_server",
      [](const PySession& self, py::handle name, py::handle transport, py::handle command,
         py::handle args, py::handle url, py::handle headers, py::handle env,
         py::handle timeout_ms) {
        // Every Python value is turned into a C++ one before block_on, because the interpreter
        // lock is released during the wait and Python objects may not be touched then.
        McpServerConfig config;
        config.name = arg_str(name, "name");
        const std::string kind = arg_str(transport, "transport");
        auto cmd = arg_opt_str(command, "command");
        std::vector<std::string> argv;
        if (!args.is_none()) argv = arg_str_list(args, "args");
        auto address = arg_opt_str(url, "url");
        auto header_map = arg_str_map(headers, "headers");
        config.env = arg_str_map(env, "env");
        config.tool_timeout_secs = tool_timeout_secs(arg_opt_u64(timeout_ms, "timeout_ms"));
        // A wrong transport or a missing command or url throws here, before the session is asked
        // for anything; pybind11 turns it into a RuntimeError. argv and header_map are moved from
        // and must not be read afterwards.
        config.transport = transport_of(kind, cmd, std::move(argv), address, std::move(header_map));
        config.enabled = true;
        auto session = session_of(self);
        // Capturing by reference works because block_on returns only once the call has its result,
        // so the locals outlive it. config is moved away inside the call.
        auto added = block_on([&] { return session->add_mcp_server(std::move(config)); });
        // A failed result becomes an exception with this prefix; otherwise the value it holds is
        // returned as a Python int.
        return py::int_(value_or_raise(std::move(added), "add_mcp_server failed: "));
      },
      py::arg("name"), py::arg("transport") = py::str("stdio"), py::arg("command") = py::none(),
      py::arg("args") = py::none(), py::arg("url") = py::none(), py::arg("headers") = py::none(),
      py::arg("env") = py::none(), py::arg("timeout_ms") = py::none(),
      method_doc("add_mcp_server",
                 "(self, name, transport='stdio', command=None, args=None, url=None, "
                 "headers=None, env=None, timeout_ms=None)",
                 "Add an MCP server to this live session.\n\n"
                 "Args:\n"
                 "    name: The server's name; its tools are named mcp__{name}__{tool}.\n"
                 "    transport: \"stdio\", \"http\" or \"streamable-http\".\n"
                 "    command, args: The child process of a stdio server.\n"
                 "    url, headers: The address of an http or streamable-http server.\n"
                 "    env: Environment variables of a stdio server's process.\n"
                 "    timeout_ms: The time limit of each tool call (whole seconds, at least\n"
                 "        one; 60 seconds when None).\n\n"
                 "Returns the number of tools registered."));

  cls.def(
      "remove_mcp_server",
      [](const PySession& self, py::handle name) {
        // The name is copied out of the Python object first, since the lambda below runs without
        // the interpreter lock.
        std::string n = arg_str(name, "name");
        auto session = session_of(self);
        auto removed = block_on([&] { return session->remove_mcp_server(n); });
        // Called for its exception alone: the value is dropped, so Python gets None on success.
        value_or_raise(std::move(removed), "remove_mcp_server failed: ");
      },
      py::arg("name"),
      method_doc("remove_mcp_server", "(self, name)",
                 "Remove an MCP server from this session.\n\n"
                 "Its tools leave the session and its connection is closed; the server stays\n"
                 "listed by mcp_status as not connected."));

  cls.def(
      "mcp_status",
      [](const PySession& self) {
        auto session = session_of(self);
        // The status comes back as a plain value with no failure to unwrap, unlike the results of
        // adding and removing. The dicts are built after the wait, not inside the lambda, because
        // creating Python objects needs the interpreter lock.
        auto status = block_on([&] { return session->mcp_status(); });
        py::dict out;
        for (const auto& [name, s] : status) {
          py::dict row;
          row["connected"] = py::bool_(s.connected);
          row["tool_count"] = py::int_(s.tool_count);
          row["error"] = to_py(s.error);
          row["state"] = py::str(std::string(core::mcp::state_name(s.state)));
          if (s.error_at) {
            // A duration of double in its default unit is seconds with the fraction kept: 1500 ms
            // after the epoch gives 1.5.
            row["error_at"] =
                py::float_(std::chrono::duration<double>(s.error_at->time_since_epoch()).count());
          } else {
            // The key is set to None rather than left out, so each row has the same keys and
            // callers can index it without a test.
            row["error_at"] = py::none();
          }
          row["reconnects"] = py::int_(s.reconnects);
          out[py::str(name)] = std::move(row);
        }
        return out;
      },
      method_doc("mcp_status", "(self)",
                 "Return the connection status of all MCP servers for this session.\n\n"
                 "Maps each server name to {\"connected\", \"tool_count\", \"error\",\n"
                 "\"state\", \"error_at\", \"reconnects\"}: state is \"connected\",\n"
                 "\"reconnecting\", \"failed\" or \"disconnected\"; error is the last error's\n"
                 "text and error_at when it happened (seconds since the epoch, as time.time());\n"
                 "reconnects counts the sessions or processes made anew after a loss."));
}

}  // namespace kelvra::py
