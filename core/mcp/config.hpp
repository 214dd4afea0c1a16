// How the engine reaches an MCP server and authenticates to it.
//
// These records are only ever read. The server entry reader is lenient on purpose: only a value
// that is not an object, a missing or malformed transport, and a missing name fail it; malformed
// optional keys (arguments, headers of the string form, enabled, env, oauth, time-out) fall back
// to their defaults without a report, so a hand-written entry with a typo in an optional key still
// connects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/declare.hpp"
#include "platform/result.hpp"

namespace kelvra::core::mcp {

struct McpTransportConfig {
  // A child process speaking over its standard input and output.
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  // HTTP with server-sent events; `headers` go with every request.
  struct Http {
    std::string url;
    std::map<std::string, std::string> headers;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // Streamable HTTP on one endpoint.
  struct StreamableHttp {
    std::string url;
    std::map<std::string, std::string> headers;
    friend bool operator==(const StreamableHttp&, const StreamableHttp&) = default;
  };

  std::variant<Stdio, Http, StreamableHttp> value;

  friend bool operator==(const McpTransportConfig&, const McpTransportConfig&) = default;
};

// Where a bearer token for the server comes from. Keys are read in snake_case and in camelCase.
struct OAuthConfig {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::optional<std::string> access_token;  // a ready token: no exchange needed

  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

// The token endpoint's reply.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<uint64_t> expires_in;  // seconds
  std::optional<std::string> refresh_token;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

inline constexpr uint64_t kDefaultToolTimeoutSecs = 60;

// One configured server.
struct McpServerConfig {
  std::string name;  // key in the manager; middle part of the server's tool names
  McpTransportConfig transport;
  bool enabled = true;                     // false: the manager refuses to connect it
  std::map<std::string, std::string> env;  // for a server started as a child process
  std::optional<OAuthConfig> oauth;
  uint64_t tool_timeout_secs = kDefaultToolTimeoutSecs;

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// The tagged form {"type": "stdio" | "http" | "streamable-http", ...fields}.
KELVRA_JSON_DECLARE(McpTransportConfig);
KELVRA_JSON_DECLARE(OAuthConfig);
KELVRA_JSON_DECLARE(TokenResponse);
// Read only (writing produces the tagged transport form and every field); see the header comment.
KELVRA_JSON_DECLARE(McpServerConfig);

// The token endpoint's reply body; errors end with the line and column in the text.
platform::Result<TokenResponse> parse_token_response(std::string_view body);

}  // namespace kelvra::core::mcp
