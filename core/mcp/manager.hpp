// The registry of the MCP servers an agent and its sessions use: their configurations by name,
// the connected clients, the last connect error of each, and tool calls by full tool name
// ("mcp__{server}__{tool}").
//
// Thread-safe. No lock is held across a request, a process start or a token exchange. A client
// that is replaced or dropped (by disconnect, a later connect, or the manager going away) closes
// its transport once its last holder lets go of it, so no server process or listener outlives
// the manager and the calls still running on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mcp/client.hpp"
#include "core/mcp/config.hpp"
#include "core/mcp/protocol.hpp"
#include "core/mcp/shared_work.hpp"
#include "core/mcp/transport/transport.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::core::mcp {

inline constexpr std::string_view kToolNamePrefix = "mcp__";

// The longest tool name providers take; names are made of ASCII letters, digits, "_" and "-".
inline constexpr size_t kMaxToolNameLength = 64;
bool is_valid_tool_name(std::string_view name);

// The name a server's tool is offered to the model under: "mcp__{server}__{tool}", joined as they
// are, when that is a valid tool name that splits back into them (the server has no "__" and
// neither starts nor ends with "_", the tool does not start with "_"). Otherwise a valid name of
// its own, "mcp__{server}___{tool}_{hash}" with both parts in name characters and shortened, and
// 12 hex digits of a hash of both, so that the same tool always gets the same name and no two
// tools ever share one.
std::string full_tool_name(std::string_view server, std::string_view tool);

// The state of one registered server.
struct McpServerStatus {
  std::string name;
  // A client is held, its transport is connected and the last exchange with the server worked
  // (the state is kConnected).
  bool connected = false;
  bool enabled = true;
  uint64_t tool_count = 0;  // tools in the client's cache; 0 without a client
  // The last error's message: of a failed connect, a lost session or process, a failed call.
  std::optional<std::string> error;
  McpServerState state = McpServerState::kDisconnected;
  std::optional<std::chrono::system_clock::time_point> error_at;  // when `error` happened
  uint64_t reconnects = 0;  // sessions or processes made anew after a loss

  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

// Told the name of a server whose tools, listed anew, differ from those listed before.
using ToolsChanged = std::function<void(const std::string& server)>;

class ToolWatchers;

class McpManager {
 public:
  McpManager();
  // A manager that reaches its HTTP servers with the waits and the clock of `http` (a test
  // shortens them, or hands in a clock it moves itself); its time-out, when set, takes the place
  // of each server's tool time-out there. connect_all() measures its bounds on that clock too.
  explicit McpManager(transport::HttpTransportOptions http);
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // Stores `config` under its name, replacing an earlier one; connects nothing.
  void register_server(McpServerConfig config);

  // Connects the named server: its bearer token (from its OAuth settings), its transport, the
  // initialize handshake and the tool listing. A success replaces the client held for the name
  // and clears its last error; a failure keeps the client held before and records the error's
  // outermost message.
  platform::Status connect(const std::string& name, const platform::CancellationToken& token =
                                                        platform::CancellationToken::none());

  // Connects the named servers at once, each bounded by the time-out its requests run with (its
  // tool time-out, or for an HTTP server this manager's own when it has one), and returns their
  // outcomes in the order of `names` (each also recorded as connect() does).
  std::vector<platform::Status> connect_all(const std::vector<std::string>& names);

  // Drops the named server's client and closes its transport; nothing to do without one.
  platform::Status disconnect(const std::string& name);

  std::vector<McpServerConfig> all_configs() const;
  // What the start of a run does: lists anew the tools of each connected server that may restart
  // unseen (one without sessions) whose list is as old as the HTTP options' relist_interval, so
  // that the run is offered what such a server offers now. A listing that fails is logged, and
  // the old list stays.
  void relist_stale(const platform::CancellationToken& token = platform::CancellationToken::none());

  // (server name, tool) for every tool cached by a connected server.
  std::vector<std::pair<std::string, McpTool>> get_all_tools() const;
  std::vector<McpTool> get_server_tools(const std::string& name) const;
  // Whether the named server's client lists `tool`; none without a client.
  std::optional<bool> lists_tool(const std::string& server, std::string_view tool) const;

  // Calls `listener` each time a server's tools, listed anew (its session started anew, its
  // process started again, or the server connected again), differ from those it listed before,
  // for as long as the returned handle is held. It is called on the thread that listed them,
  // holding no lock of the manager, and may call the manager.
  std::shared_ptr<const void> watch_tools(ToolsChanged listener);
  // The named server's client; null when it is not connected.
  std::shared_ptr<McpClient> client(const std::string& name) const;
  // One status per registered server.
  std::map<std::string, McpServerStatus> get_status() const;

  // Calls a tool by its full name: the listed tool of a connected server that has it, else the
  // name split at the first "__" after the prefix. A server whose process has ended is started
  // again first, once for all the calls that meet it while it starts; each waits for that start
  // at most its server's time-out and a quarter more, then fails with "MCP server '{name}' could
  // not be started again: it was not ready within {time-out}" (ErrorKind::kTimedOut). One that
  // fails to start is marked failed and the call fails with why.
  platform::Result<CallToolResult> call_tool(
      std::string_view full_name, platform::json::Value arguments,
      const platform::CancellationToken& token = platform::CancellationToken::none());
  // Calls `tool` of `server` as they are, whatever "__" either holds.
  platform::Result<CallToolResult> call_server_tool(
      const std::string& server, const std::string& tool, platform::json::Value arguments,
      const platform::CancellationToken& token = platform::CancellationToken::none());

  // (server, tool) of a full tool name. Errors: "Invalid MCP tool name: {}" without the prefix,
  // "Invalid MCP tool name format: {}" without a "__" after it.
  static platform::Result<std::pair<std::string, std::string>> parse_tool_name(
      std::string_view full_name);

 private:
  // A connected client for the named server: its transport, handshake and tool listing.
  platform::Result<std::shared_ptr<McpClient>> make_client(
      const std::string& name, const platform::CancellationToken& token);
  platform::Status do_connect(const std::string& name, const platform::CancellationToken& token);
  void record_outcome(const std::string& name, const platform::Status& outcome);
  // The named server's record, made on first use.
  std::shared_ptr<ServerHealth> health_of(const std::string& name);
  // The starts of one server's process anew: one at a time, shared by the calls that meet it.
  struct Restarts {
    SharedWork<platform::Result<std::shared_ptr<McpClient>>> work;
    std::atomic<bool> unannounced{false};  // a start found other tools; no call has told of it
  };
  std::shared_ptr<Restarts> restarts_of(const std::string& name);
  // Tells the watchers of other tools a start found, once.
  void announce_restart(const std::string& name);
  // Starts the server of `dead`, whose transport can no longer serve, again, unless another call
  // has already; the client to call. Waits for a start under way rather than make one of its
  // own, and gives up at its own deadline (the server's time-out and a quarter more, from
  // `started`), while the start goes on for the others.
  platform::Result<std::shared_ptr<McpClient>> restart(const std::string& name,
                                                       std::shared_ptr<McpClient> dead,
                                                       const platform::CancellationToken& token,
                                                       platform::Clock::time_point started);
  // The start's own part, on its task.
  platform::Result<std::shared_ptr<McpClient>> start_again(const std::string& name,
                                                           Restarts& restarts,
                                                           const platform::CancellationToken& stop);

  const transport::HttpTransportOptions http_;
  const std::shared_ptr<ToolWatchers> watchers_;
  mutable std::shared_mutex configs_mu_;
  std::map<std::string, McpServerConfig> configs_;
  mutable std::shared_mutex clients_mu_;
  std::map<std::string, std::shared_ptr<McpClient>> clients_;
  mutable std::shared_mutex health_mu_;
  std::map<std::string, std::shared_ptr<ServerHealth>> health_;
  // One per server; the last members, so that their tasks end before anything they use.
  std::mutex restart_mu_;
  std::map<std::string, std::shared_ptr<Restarts>> restarts_;
};

// The headers an HTTP server is reached with: its configured ones and, with a bearer token,
// "Authorization: Bearer {token}" in place of any configured header of that name in any case.
std::map<std::string, std::string> headers_with_bearer(std::map<std::string, std::string> headers,
                                                       const std::optional<std::string>& token);

// A tool result as text: each text item and line, "[Image: {mime}]" for an image, a resource's
// text or "[Resource: {uri}]", with the trailing white space of the whole removed. A result
// without content items but with structured content is that content's JSON text.
std::string tool_result_to_string(const CallToolResult& result);

}  // namespace kelvra::core::mcp
