// The protocol session with one MCP server over one transport: the initialize handshake, the
// tool list (kept as a cache) and tool calls. The client never closes its transport; whoever
// disconnects the server does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/mcp/protocol.hpp"
#include "core/mcp/transport/transport.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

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

class McpClient {
 public:
  McpClient(std::string name, std::shared_ptr<transport::McpTransport> transport);

  // Sends "initialize" (id 1 on a new client), stores the server's capabilities, then sends
  // "notifications/initialized".
  platform::Result<InitializeResult> initialize(
      const platform::CancellationToken& token = platform::CancellationToken::none());
  // Lists the server's tools, following its pages, and replaces the cache with them: the first
  // kMaxToolsPerServer, each held to kMaxToolTextBytes (bounded_tool).
  platform::Result<std::vector<McpTool>> list_tools(
      const platform::CancellationToken& token = platform::CancellationToken::none());
  // Calls a tool; a result flagged "isError" is returned as it is, for the caller to judge.
  platform::Result<CallToolResult> call_tool(
      const std::string& name, std::optional<platform::json::Value> arguments,
      const platform::CancellationToken& token = platform::CancellationToken::none());

  std::vector<McpTool> get_cached_tools() const;
  bool is_connected() const;

  const std::string& name() const { return name_; }
  // The transport, for whoever disconnects the server.
  const std::shared_ptr<transport::McpTransport>& transport() const { return transport_; }
  ServerCapabilities capabilities() const;
  bool initialized() const;

 private:
  // Sends one request and returns its "result", or the failure: the transport's, the server's
  // error as `error_text` ("... {message} ({code})"), or `no_result_text`.
  platform::Result<platform::json::Value> round_trip(std::string method,
                                                     std::optional<platform::json::Value> params,
                                                     const char* error_text,
                                                     const char* no_result_text,
                                                     const platform::CancellationToken& token);

  const std::string name_;
  const std::shared_ptr<transport::McpTransport> transport_;
  std::atomic<uint64_t> next_id_{1};

  mutable std::shared_mutex capabilities_mu_;
  ServerCapabilities capabilities_;
  mutable std::shared_mutex tools_mu_;
  std::vector<McpTool> tools_;
  mutable std::shared_mutex initialized_mu_;
  bool initialized_ = false;
};

}  // namespace kelvra::core::mcp
