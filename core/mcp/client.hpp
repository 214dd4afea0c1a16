// The protocol session with one MCP server over one transport: the initialize handshake, the
// tool list (kept as a cache) and tool calls. The client never closes its transport; whoever
// disconnects the server does.
//
// A request the server no longer knows the session of (the transport says so with
// ErrorKind::kNotFound: the server restarted) makes the client start a new session once, with
// "initialize", "notifications/initialized" and a new tool listing, and send the request again;
// when that fails the request fails with "MCP server '{name}' restarted and could not be
// reconnected: {cause}". One session is made at a time, on a task of its own: every request that
// finds the session gone while it is being made shares it and is sent again in it, or fails with
// its failure; each waits no longer than its own time-out (the transport's, and a quarter more,
// from when the request began), then fails with "MCP server '{name}' restarted and could not be
// reconnected: the new session was not ready within {time-out}" (ErrorKind::kTimedOut) while the
// session goes on being made for later requests. A server without sessions shows no restart that
// way: when its transport has seen its process or connection end since the tools were listed, the
// next call's answer is followed by a new listing; and since it can restart between two requests
// with nothing seen at all, its list is also taken anew once it has grown old (relist_if_older,
// which the manager runs at the start of a run). A request that times out or is
// cancelled is announced to the server with "notifications/cancelled", so that it stops the work; a
// reply that still comes is dropped by the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/mcp/protocol.hpp"
#include "core/mcp/shared_work.hpp"
#include "core/mcp/transport/transport.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::mcp {

// A server that pages its tool list is asked for at most this many pages.
inline constexpr size_t kMaxToolPages = 100;
// At most this many tools of one server are offered; the rest are left out (and logged).
inline constexpr size_t kMaxToolsPerServer = 256;
// A tool's description or input schema longer than this (the schema as JSON text) is cut, so that
// one server cannot fill every request.
inline constexpr size_t kMaxToolTextBytes = size_t{16} * 1024;

// `tool` within kMaxToolTextBytes: a long description cut on a character boundary and marked; a
// long schema reduced to its argument names and types, or to a bare object schema when even that
// is too long. Says on `server`'s behalf, at WARN, what was cut.
McpTool bounded_tool(const std::string& server, McpTool tool);
// How long the notice of a cancelled request may take to go out before it is given up.
inline constexpr std::chrono::milliseconds kCancelNoticeWait{2'000};

enum class McpServerState {
  kDisconnected,  // no client: never connected, or disconnected on purpose
  kConnected,
  kReconnecting,  // a new session or process is being made, or a stream is opened again
  kFailed,        // the last attempt to reach the server failed
};
// "disconnected", "connected", "reconnecting", "failed".
std::string_view state_name(McpServerState state);

// Why a call of `tool` is not sent: the server, listed anew, no longer lists it. "MCP server
// '{server}' no longer has the tool '{tool}': the server's tools changed".
platform::Error tool_gone(const std::string& server, const std::string& tool);

// What one server's connection has been through, kept across the clients made for it (a server
// process started again, a session started anew). Thread-safe.
class ServerHealth {
 public:
  struct View {
    McpServerState state = McpServerState::kDisconnected;
    std::optional<std::string> error;  // the last error's message
    std::optional<std::chrono::system_clock::time_point> error_at;
    uint64_t reconnects = 0;  // sessions or processes made anew after a loss
  };

  // Reachable: the state turns connected; the last error is kept.
  void connected();
  // Disconnected on purpose.
  void disconnected();
  // A loss that is being recovered from.
  void reconnecting(std::string error);
  // Recovered: counted, and connected.
  void reconnected();
  void failed(std::string error);
  // Records an error without changing the state.
  void error(std::string error);
  // Forgets the last error (a fresh connect).
  void clear_error();
  View view() const;

 private:
  void record(std::string error);

  mutable std::mutex mu_;
  View view_;
};

class McpClient {
 public:
  // `health` is where the client reports what happens to the connection; one of its own when
  // null. `tools_changed`, when set, is called after a new listing found other tools than the
  // cache held, on the thread of a request: the one that listed them, or for a new session's
  // listing the first that goes on after it.
  McpClient(std::string name, std::shared_ptr<transport::McpTransport> transport,
            std::shared_ptr<ServerHealth> health = nullptr,
            std::function<void()> tools_changed = nullptr);
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  // Stops a session still being made and waits for its task.
  ~McpClient();

  // Sends "initialize" (id 1 on a new client), stores the server's capabilities, then sends
  // "notifications/initialized".
  platform::Result<InitializeResult> initialize(
      const platform::CancellationToken& token = platform::CancellationToken::none());
  // Lists the server's tools, following its pages, and replaces the cache with them: the first
  // kMaxToolsPerServer, each held to kMaxToolTextBytes (bounded_tool).
  platform::Result<std::vector<McpTool>> list_tools(
      const platform::CancellationToken& token = platform::CancellationToken::none());
  // Calls a tool; a result flagged "isError" is returned as it is, for the caller to judge. When
  // the call finds the session gone and the new session no longer lists the tool, it is not sent
  // again and fails with tool_gone().
  platform::Result<CallToolResult> call_tool(
      const std::string& name, std::optional<platform::json::Value> arguments,
      const platform::CancellationToken& token = platform::CancellationToken::none());

  // Lists the tools anew when the server's transport cannot show every restart (a server without
  // sessions, restarted between two requests) and they were last listed (or tried) `age` ago or
  // more; tools_changed is called, on this thread, when the listing differs.
  platform::Status relist_if_older(
      std::chrono::milliseconds age,
      const platform::CancellationToken& token = platform::CancellationToken::none());

  std::vector<McpTool> get_cached_tools() const;
  // Whether the cache holds a tool of that name.
  bool lists_tool(std::string_view name) const;
  bool is_connected() const;

  const std::string& name() const { return name_; }
  // The transport, for whoever disconnects the server.
  const std::shared_ptr<transport::McpTransport>& transport() const { return transport_; }
  ServerCapabilities capabilities() const;
  bool initialized() const;
  const std::shared_ptr<ServerHealth>& health() const { return health_; }

 private:
  // Sends one request and returns its "result", or the failure: the transport's, the server's
  // error as `error_text` ("... {message} ({code})"), or `no_result_text`. With `may_renew`, a
  // session the server no longer knows is started anew once (see the top of this file); the
  // requests that start one go without.
  platform::Result<platform::json::Value> round_trip(
      std::string method, std::optional<platform::json::Value> params, const char* error_text,
      const char* no_result_text, const platform::CancellationToken& token, bool may_renew,
      const std::string* tool = nullptr);
  // One request on the transport, announcing its end to the server when it times out or is
  // cancelled.
  platform::Result<JsonRpcResponse> send(const std::string& method,
                                         const std::optional<platform::json::Value>& params,
                                         const platform::CancellationToken& token);
  void announce_cancel(uint64_t id, const platform::Error& why);
  // Waits for a new session (initialize, and list the tools again), unless another request has
  // made one since `epoch`: the one being made, or one started now on its own task. Gives up at
  // the request's own deadline, counted from `started`.
  platform::Status renew_session(uint64_t epoch, const platform::Error& cause,
                                 const platform::CancellationToken& token,
                                 platform::Clock::time_point started);
  platform::Status make_session(const platform::Error& cause,
                                const platform::CancellationToken& token);
  // Calls tools_changed_ when a new session's listing found other tools since it was last called.
  void announce_tools();
  // Lists the tools anew when the transport has seen the server restart since they were listed
  // (a server without sessions, which says so in no other way).
  platform::Status relist_after_restart(const platform::CancellationToken& token);
  // Lists the tools anew and tells of a change; under renew_mu_.
  platform::Status relist(const platform::CancellationToken& token);
  platform::Result<InitializeResult> handshake(const platform::CancellationToken& token);
  // Lists the tools anew after a call of `tool` was answered as of a tool the server does not
  // know, unless they have been listed since `epoch` or such an answer already found it listed.
  platform::Status relist_for_unknown(uint64_t epoch, const std::string& tool,
                                      const platform::CancellationToken& token);
  platform::Result<std::vector<McpTool>> list_all_tools(const platform::CancellationToken& token,
                                                        bool may_renew);

  const std::string name_;
  const std::shared_ptr<transport::McpTransport> transport_;
  const std::shared_ptr<ServerHealth> health_;
  const std::function<void()> tools_changed_;
  std::atomic<uint64_t> next_id_{1};
  // Serialises the making of new sessions and listings; counts them.
  std::mutex renew_mu_;
  std::atomic<uint64_t> session_epoch_{0};
  // The session being made, and the requests waiting for it.
  SharedWork<platform::Status> renewal_;
  std::atomic<bool> tools_unannounced_{false};  // a new session listed other tools
  // transport_->restarts_seen() as it was when the tools were last listed.
  std::atomic<uint64_t> listed_at_restarts_{0};
  // When the tools were last listed (or tried), in steady-clock ticks.
  std::atomic<platform::Clock::duration::rep> listed_at_{0};
  // Tools a server answered as unknown and still listed when asked (guarded by renew_mu_).
  std::set<std::string> unknown_but_listed_;

  mutable std::shared_mutex capabilities_mu_;
  ServerCapabilities capabilities_;
  mutable std::shared_mutex tools_mu_;
  std::vector<McpTool> tools_;
  mutable std::shared_mutex initialized_mu_;
  bool initialized_ = false;
};

}  // namespace kelvra::core::mcp
