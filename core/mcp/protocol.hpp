// The JSON records exchanged with a Model Context Protocol server: the JSON-RPC 2.0 envelope, the
// decoded server notification, and the records of "initialize", "tools/list" and "tools/call".
//
// Keys are the protocol's camelCase keys. Readers ignore keys they do not know and also accept
// the array form of a record (its members' values in field order). The records that travel inside
// "params" are turned into a JSON value first, so their keys go out in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::mcp {

inline constexpr const char* kJsonRpcVersion = "2.0";
inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kClientName = "kelvra-code";
inline constexpr const char* kClientVersion = "1.5.8";

// --- JSON-RPC envelope -------------------------------------------------------------------------

// A request from the client. Written, never read.
struct JsonRpcRequest {
  std::string jsonrpc = kJsonRpcVersion;
  uint64_t id = 0;
  std::string method;
  std::optional<platform::json::Value> params;  // left out when absent

  static JsonRpcRequest create(uint64_t id, std::string method,
                               std::optional<platform::json::Value> params = std::nullopt);
};

// A notification in either direction. On read "jsonrpc" may be any text and an "id" is ignored,
// so a request from the server reads as a notification too.
struct JsonRpcNotification {
  std::string jsonrpc = kJsonRpcVersion;
  std::string method;
  std::optional<platform::json::Value> params;  // left out when absent; null reads as absent

  static JsonRpcNotification create(std::string method,
                                    std::optional<platform::json::Value> params = std::nullopt);
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<platform::json::Value> data;
};

// A server's reply. Only "jsonrpc" is required; "id" must be a non-negative integer when given.
struct JsonRpcResponse {
  std::string jsonrpc = kJsonRpcVersion;
  std::optional<uint64_t> id;
  std::optional<platform::json::Value> result;  // null reads as absent
  std::optional<JsonRpcError> error;
};

KELVRA_JSON_DECLARE(JsonRpcRequest);
KELVRA_JSON_DECLARE(JsonRpcNotification);
KELVRA_JSON_DECLARE(JsonRpcError);
KELVRA_JSON_DECLARE(JsonRpcResponse);

// --- decoded server notifications --------------------------------------------------------------

struct McpNotification {
  struct ToolsListChanged {
    friend bool operator==(const ToolsListChanged&, const ToolsListChanged&) = default;
  };
  struct ResourcesListChanged {
    friend bool operator==(const ResourcesListChanged&, const ResourcesListChanged&) = default;
  };
  struct PromptsListChanged {
    friend bool operator==(const PromptsListChanged&, const PromptsListChanged&) = default;
  };
  struct Progress {
    std::string progress_token;  // empty unless the token was a JSON string
    double progress = 0;
    std::optional<double> total;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct LogMessage {
    std::string level;
    std::optional<std::string> logger;
    platform::json::Value data;
    friend bool operator==(const LogMessage&, const LogMessage&) = default;
  };
  // Every other method, and progress or log messages that came without params.
  struct Other {
    std::string method;
    std::optional<platform::json::Value> params;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<ToolsListChanged, ResourcesListChanged, PromptsListChanged, Progress, LogMessage,
               Other>
      value;

  // Never fails: what cannot be used takes a default or passes on as Other.
  static McpNotification from_json_rpc(const JsonRpcNotification& notification);

  friend bool operator==(const McpNotification&, const McpNotification&) = default;
};

// --- initialize --------------------------------------------------------------------------------

struct RootsCapability {
  bool list_changed = false;
};
struct SamplingCapability {};

struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;
};

struct ClientInfo {
  std::string name;
  std::string version;
};

// The params of "initialize". Written, never read.
struct InitializeParams {
  std::string protocol_version;
  ClientCapabilities capabilities;
  ClientInfo client_info;
};

struct ToolsCapability {
  bool list_changed = false;
};
struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
};
struct PromptsCapability {
  bool list_changed = false;
};
// Any object reads as present; its members are ignored.
struct LoggingCapability {};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

// The result of "initialize". Read, never written.
struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;
};

KELVRA_JSON_DECLARE(RootsCapability);
KELVRA_JSON_DECLARE(SamplingCapability);
KELVRA_JSON_DECLARE(ClientCapabilities);
KELVRA_JSON_DECLARE(ClientInfo);
KELVRA_JSON_DECLARE(InitializeParams);
KELVRA_JSON_DECLARE(ToolsCapability);
KELVRA_JSON_DECLARE(ResourcesCapability);
KELVRA_JSON_DECLARE(PromptsCapability);
KELVRA_JSON_DECLARE(LoggingCapability);
KELVRA_JSON_DECLARE(ServerCapabilities);
KELVRA_JSON_DECLARE(ServerInfo);
KELVRA_JSON_DECLARE(InitializeResult);

// --- tools -------------------------------------------------------------------------------------

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  platform::json::Value input_schema;  // held unchanged; null included

  friend bool operator==(const McpTool&, const McpTool&) = default;
};

// The params of "tools/list" when a further page is asked for.
struct ListToolsParams {
  std::optional<std::string> cursor;
};

// The result of "tools/list".
struct ListToolsResult {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;  // present when the server has a further page
};

// The params of "tools/call". Written, never read.
struct CallToolParams {
  std::string name;
  std::optional<platform::json::Value> arguments;  // left out when absent
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;

  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

// One item of a tool result, tagged by "type". An item of a type other than "text", "image" and
// "resource" reads as Other; an item of those types that does not read as its type is an error.
struct ToolContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string data;  // as the server sent it (base64)
    std::string mime_type;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Resource {
    ResourceContent resource;
    friend bool operator==(const Resource&, const Resource&) = default;
  };
  // A kind of item this client does not know ("audio", "resource_link", ...), kept as it came so
  // that the items beside it still reach the model.
  struct Other {
    std::string type;
    platform::json::Value item;  // the whole item
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Text, Image, Resource, Other> value;

  friend bool operator==(const ToolContent&, const ToolContent&) = default;
};

// The result of "tools/call". Read, never written.
struct CallToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;
  // "structuredContent": the result as one JSON value, beside (or in place of) the items.
  std::optional<platform::json::Value> structured_content;
};

KELVRA_JSON_DECLARE(McpTool);
KELVRA_JSON_DECLARE(ListToolsParams);
KELVRA_JSON_DECLARE(ListToolsResult);
KELVRA_JSON_DECLARE(CallToolParams);
KELVRA_JSON_DECLARE(ResourceContent);
KELVRA_JSON_DECLARE(ToolContent);
KELVRA_JSON_DECLARE(CallToolResult);

// --- reading what a server sends ---------------------------------------------------------------

// Longest message line a transport takes from a server.
inline constexpr size_t kMaxMessageBytes = size_t{16} * 1024 * 1024;

// Why a message of the server's was not read: "The MCP server's message of {size} bytes is over
// the limit of {kMaxMessageBytes} bytes", without "of {size} bytes" when its size is not known.
std::string over_limit_message(std::optional<size_t> size);

// One message from a server as a transport routes it. An object carrying "method" is a
// notification (or a request of the server's, which reads as one) and never the reply to a
// pending request; every other message is read as a response.
struct ServerMessage {
  enum class Kind { kResponse, kNotification, kInvalid };
  Kind kind = Kind::kInvalid;
  JsonRpcResponse response;          // kResponse
  JsonRpcNotification notification;  // kNotification
  // kInvalid: why the text does not read, and the request id it names when one could be found,
  // so that the request waiting for it fails at once instead of at its time-out.
  std::optional<platform::Error> error;
  std::optional<uint64_t> id;
};

// Reads one message; never fails (a bad message is Kind::kInvalid). Nesting is limited to 128
// levels; the caller bounds the length.
ServerMessage read_server_message(std::string_view text);

// The raw JSON text of the "id" of a message that carries a method and an id (a string or a
// number): a request of the server's, which the client has to answer.
std::optional<std::string> server_request_id(std::string_view text);

// The client's answer to the server's request `method` whose raw id is `id`: an empty result for
// "ping", the JSON-RPC "method not found" error for anything else.
std::string answer_to_server_request(std::string_view method, std::string_view id);

// Compact JSON text of the envelope records, for the transports.
std::string to_json_text(const JsonRpcRequest& request);
std::string to_json_text(const JsonRpcNotification& notification);

// The JSON value of a params record (keys sorted).
platform::json::Value to_params(const InitializeParams& params);
platform::json::Value to_params(const ListToolsParams& params);
platform::json::Value to_params(const CallToolParams& params);

// Reads a method's result record from the "result" value of a response.
platform::Result<InitializeResult> read_initialize_result(const platform::json::Value& result);
platform::Result<ListToolsResult> read_list_tools_result(const platform::json::Value& result);
platform::Result<CallToolResult> read_call_tool_result(const platform::json::Value& result);

}  // namespace kelvra::core::mcp
