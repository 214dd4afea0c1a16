/*
 * Ties the JSON-RPC and MCP message types to their JSON form and sorts the text a server sends.
 * The record tables drive reading and writing; tool content has hand-written functions around its
 * table, so that unknown kinds of item survive. Incoming text gets a cheap scan of its top level
 * first, which decides between notification and response, and then a full typed read. Requests
 * from the server are handled on the raw text instead, so that their id can be sent back exactly
 * as it came.
 */
#include "core/mcp/protocol.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::mcp {

namespace json = platform::json;

// In these tables the quoted names are the ones on the wire and the member pointers say where each
// value lives, as with "protocolVersion" and protocol_version. A C++ member can be renamed freely,
// but changing a quoted name breaks the exchange with servers.
KELVRA_JSON_DEFINE(JsonRpcRequest,
                   json::record<JsonRpcRequest>(
                       "JsonRpcRequest", json::field("jsonrpc", &JsonRpcRequest::jsonrpc),
                       json::field("id", &JsonRpcRequest::id),
                       json::field("method", &JsonRpcRequest::method),
                       json::optional("params", &JsonRpcRequest::params).omit_if_absent()))

KELVRA_JSON_DEFINE(JsonRpcNotification,
                   json::record<JsonRpcNotification>(
                       "JsonRpcNotification", json::field("jsonrpc", &JsonRpcNotification::jsonrpc),
                       json::field("method", &JsonRpcNotification::method),
                       json::optional("params", &JsonRpcNotification::params).omit_if_absent()))

KELVRA_JSON_DEFINE(JsonRpcError, json::record<JsonRpcError>(
                                     "JsonRpcError", json::field("code", &JsonRpcError::code),
                                     json::field("message", &JsonRpcError::message),
                                     json::optional("data", &JsonRpcError::data).omit_if_absent()))

KELVRA_JSON_DEFINE(JsonRpcResponse,
                   json::record<JsonRpcResponse>(
                       "JsonRpcResponse", json::field("jsonrpc", &JsonRpcResponse::jsonrpc),
                       json::optional("id", &JsonRpcResponse::id).omit_if_absent(),
                       json::optional("result", &JsonRpcResponse::result).omit_if_absent(),
                       json::optional("error", &JsonRpcResponse::error).omit_if_absent()))

KELVRA_JSON_DEFINE(RootsCapability,
                   json::record<RootsCapability>("RootsCapability",
                                                 json::field("listChanged",
                                                             &RootsCapability::list_changed)))
KELVRA_JSON_DEFINE(SamplingCapability, json::record<SamplingCapability>("SamplingCapability"))
KELVRA_JSON_DEFINE(ClientCapabilities,
                   json::record<ClientCapabilities>(
                       "ClientCapabilities",
                       json::optional("roots", &ClientCapabilities::roots).omit_if_absent(),
                       json::optional("sampling", &ClientCapabilities::sampling).omit_if_absent()))
KELVRA_JSON_DEFINE(ClientInfo,
                   json::record<ClientInfo>("ClientInfo", json::field("name", &ClientInfo::name),
                                            json::field("version", &ClientInfo::version)))
KELVRA_JSON_DEFINE(InitializeParams,
                   json::record<InitializeParams>(
                       "InitializeParams",
                       json::field("protocolVersion", &InitializeParams::protocol_version),
                       json::field("capabilities", &InitializeParams::capabilities),
                       json::field("clientInfo", &InitializeParams::client_info)))

KELVRA_JSON_DEFINE(ToolsCapability,
                   json::record<ToolsCapability>("ToolsCapability",
                                                 json::defaulted("listChanged",
                                                                 &ToolsCapability::list_changed)))
KELVRA_JSON_DEFINE(ResourcesCapability,
                   json::record<ResourcesCapability>(
                       "ResourcesCapability",
                       json::defaulted("subscribe", &ResourcesCapability::subscribe),
                       json::defaulted("listChanged", &ResourcesCapability::list_changed)))
KELVRA_JSON_DEFINE(PromptsCapability,
                   json::record<PromptsCapability>(
                       "PromptsCapability",
                       json::defaulted("listChanged", &PromptsCapability::list_changed)))
KELVRA_JSON_DEFINE(LoggingCapability, json::record<LoggingCapability>("LoggingCapability"))
KELVRA_JSON_DEFINE(ServerCapabilities,
                   json::record<ServerCapabilities>(
                       "ServerCapabilities",
                       json::optional("tools", &ServerCapabilities::tools).omit_if_absent(),
                       json::optional("resources", &ServerCapabilities::resources).omit_if_absent(),
                       json::optional("prompts", &ServerCapabilities::prompts).omit_if_absent(),
                       json::optional("logging", &ServerCapabilities::logging).omit_if_absent()))
KELVRA_JSON_DEFINE(ServerInfo,
                   json::record<ServerInfo>("ServerInfo", json::field("name", &ServerInfo::name),
                                            json::field("version", &ServerInfo::version)))
KELVRA_JSON_DEFINE(InitializeResult,
                   json::record<InitializeResult>(
                       "InitializeResult",
                       json::field("protocolVersion", &InitializeResult::protocol_version),
                       json::field("capabilities", &InitializeResult::capabilities),
                       json::field("serverInfo", &InitializeResult::server_info)))

KELVRA_JSON_DEFINE(
    McpTool,
    json::record<McpTool>("McpTool", json::field("name", &McpTool::name),
                          json::optional("description", &McpTool::description).omit_if_absent(),
                          json::field("inputSchema", &McpTool::input_schema)))
KELVRA_JSON_DEFINE(ListToolsParams,
                   json::record<ListToolsParams>(
                       "ListToolsParams",
                       json::optional("cursor", &ListToolsParams::cursor).omit_if_absent()))
KELVRA_JSON_DEFINE(
    ListToolsResult,
    json::record<ListToolsResult>(
        "ListToolsResult", json::field("tools", &ListToolsResult::tools),
        json::optional("nextCursor", &ListToolsResult::next_cursor).omit_if_absent()))
KELVRA_JSON_DEFINE(CallToolParams,
                   json::record<CallToolParams>(
                       "CallToolParams", json::field("name", &CallToolParams::name),
                       json::optional("arguments", &CallToolParams::arguments).omit_if_absent()))
KELVRA_JSON_DEFINE(ResourceContent,
                   json::record<ResourceContent>(
                       "ResourceContent", json::field("uri", &ResourceContent::uri),
                       json::optional("mimeType", &ResourceContent::mime_type).omit_if_absent(),
                       json::optional("text", &ResourceContent::text).omit_if_absent(),
                       json::optional("blob", &ResourceContent::blob).omit_if_absent()))
namespace {

// The kinds of item this client reads, as a union of their own.
struct KnownContent {
  // Has no alternative for ToolContent::Other, which stands for many type names and so has no
  // single tag in the union below.
  std::variant<ToolContent::Text, ToolContent::Image, ToolContent::Resource> value;
};
KELVRA_JSON_DECLARE(KnownContent);
// The "type" member picks the alternative: {"type":"image","data":"AAAA","mimeType":"image/png"}
// becomes an Image. The tags must match the list in other_type(); a kind added only here would
// still be read as Other.
KELVRA_JSON_DEFINE(
    KnownContent,
    json::tagged_union<KnownContent>(
        "ToolContent", "type", &KnownContent::value,
        json::alternative("text",
                          json::variant_record<ToolContent::Text>(
                              "ToolContent::Text", json::field("text", &ToolContent::Text::text))),
        json::alternative("image",
                          json::variant_record<ToolContent::Image>(
                              "ToolContent::Image", json::field("data", &ToolContent::Image::data),
                              json::field("mimeType", &ToolContent::Image::mime_type))),
        json::alternative("resource",
                          json::variant_record<ToolContent::Resource>(
                              "ToolContent::Resource",
                              json::field("resource", &ToolContent::Resource::resource)))))

// The type of an item that names one this client does not read.
std::optional<std::string> other_type(const json::Value& item) {
  // An item that is no object, or whose type is missing or not a string, gives nothing, just like
  // a known type. It then goes on to the typed read in json_read(), which is where malformed items
  // are turned down.
  if (!item->is_object()) return std::nullopt;
  auto type = item->find("type");
  if (type == item->end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "text" || name == "image" || name == "resource") return std::nullopt;
  return name;
}

}  // namespace

// The item is read whole before its type is looked at, because "type" may stand anywhere in the
// object and an unknown item has to be kept complete. {"type":"audio","data":"AA"} ends as Other
// with "audio" and the entire object, instead of failing the result it is part of.
void json_read(json::Reader& reader, ToolContent& out) {
  json::Value item;
  reader.read_value(item);
  if (std::optional<std::string> type = other_type(item)) {
    out.value = ToolContent::Other{std::move(*type), std::move(item)};
    return;
  }
  auto known = json::from_value<KnownContent>(item);
  // The visit below uses the value unchecked, so it relies on fail() not returning.
  if (!known.ok()) json::Reader::fail(known.error().message());
  std::visit([&](auto& alternative) { out.value = std::move(alternative); }, known->value);
}

// An unknown item is written from the stored object, so it goes out with all the members it came
// with. The separate type string in Other is not consulted; changing that alone does not change
// the output.
void json_write(json::Writer& writer, const ToolContent& value) {
  if (const auto* other = std::get_if<ToolContent::Other>(&value.value)) {
    writer.value(other->item);
    return;
  }
  KnownContent known;
  std::visit(
      [&](const auto& alternative) {
        using Alternative = std::decay_t<decltype(alternative)>;
        // The lambda is compiled for every alternative, Other included, although Other has
        // returned above. Without this condition the assignment would not compile, as KnownContent
        // cannot hold an Other.
        if constexpr (!std::is_same_v<Alternative, ToolContent::Other>) known.value = alternative;
      },
      value.value);
  json_write(writer, known);
}

KELVRA_JSON_DEFINE(CallToolResult,
                   json::record<CallToolResult>(
                       "CallToolResult", json::field("content", &CallToolResult::content),
                       json::defaulted("isError", &CallToolResult::is_error),
                       json::defaulted("structuredContent", &CallToolResult::structured_content)))

JsonRpcRequest JsonRpcRequest::create(uint64_t id, std::string method,
                                      std::optional<json::Value> params) {
  // The values are matched to members by position, so this order has to follow the order in which
  // the struct declares them. The same goes for the notification below.
  return {kJsonRpcVersion, id, std::move(method), std::move(params)};
}

JsonRpcNotification JsonRpcNotification::create(std::string method,
                                                std::optional<json::Value> params) {
  return {kJsonRpcVersion, std::move(method), std::move(params)};
}

namespace {

// A member of `params` when they are an object; nothing otherwise.
const nlohmann::json* param(const std::optional<json::Value>& params, const char* key) {
  // The pointer returned leads into "params" and is good only as long as they live unchanged; the
  // callers copy from it at once. Null covers missing params, params of another shape and a
  // missing key alike, and number() and text() accept it.
  if (!params || !(*params)->is_object()) return nullptr;
  auto it = (*params)->find(key);
  return it == (*params)->end() ? nullptr : &*it;
}

std::optional<double> number(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> text(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Never fails: a method not listed here comes back as Other with its name and params. Members that
// are missing or of the wrong type fall back to defaults.
McpNotification McpNotification::from_json_rpc(const JsonRpcNotification& notification) {
  const std::string& method = notification.method;
  const auto& params = notification.params;
  if (method == "notifications/tools/list_changed") return {ToolsListChanged{}};
  if (method == "notifications/resources/list_changed") return {ResourcesListChanged{}};
  if (method == "notifications/prompts/list_changed") return {PromptsListChanged{}};
  // Progress without params falls through to Other. With params {"progressToken":"t","progress":3}
  // it gives token "t", progress 3.0 and no total, so a caller can tell an unknown total from one
  // of zero.
  if (method == "notifications/progress" && params) {
    return {Progress{text(param(params, "progressToken")).value_or(""),
                     number(param(params, "progress")).value_or(0.0),
                     number(param(params, "total"))}};
  }
  if (method == "notifications/message" && params) {
    const nlohmann::json* data = param(params, "data");
    return {LogMessage{text(param(params, "level")).value_or("info"), text(param(params, "logger")),
                       data != nullptr ? json::Value(*data) : json::Value()}};
  }
  return {Other{method, params}};
}

namespace {

// What a quick look at the top level of an object finds, without building anything.
struct TopLevel {
  bool has_method = false;
  std::optional<uint64_t> id;  // the first "id" that is a non-negative integer
};

// Lets read_server_message() choose the type to read, and saves the id in case that read fails. A
// text that is not an object gives neither a method nor an id.
TopLevel scan_top_level(std::string_view text) {
  TopLevel out;
  json::Reader reader(text);
  try {
    if (reader.peek() != '{') return out;
    reader.enter();
    bool first = true;
    std::string_view key;
    while (reader.next_key(first, key)) {
      const bool is_method = key == "method";
      const bool is_id = key == "id";
      reader.colon();
      // The key alone decides; the value of "method" is not looked at here, so one of the wrong
      // type is reported by the typed read.
      if (is_method) out.has_method = true;
      const int c = reader.peek();
      // Only the first usable id is kept. A string or a negative number does not start with a
      // digit and is skipped, and 1.5 is read but not stored, not being an unsigned integer. Both
      // branches consume the value, which the loop needs to reach the next key.
      if (is_id && !out.id && c >= '0' && c <= '9') {
        json::Number n = reader.read_number("u64");
        if (n.kind == json::Number::Kind::kUnsigned) out.id = n.u;
      } else {
        reader.skip_value();
      }
    }
  } catch (const json::ReadError&) {  // NOLINT(bugprone-empty-catch)
    // Bad text: the full read that follows reports it.
  }
  // What was found before an error still counts: text that breaks off after {"id":7,"result":
  // gives id 7, so the failure can be tied to that request.
  return out;
}

}  // namespace

// Any text with a top-level "method" is read as a notification, even when it has an id as well;
// server_request_id() is what tells such a request apart. When the typed read fails, "error" is
// set and "kind" is left as it was initialised.
ServerMessage read_server_message(std::string_view text) {
  ServerMessage out;
  const TopLevel top = scan_top_level(text);
  if (top.has_method) {
    auto notification = json::from_text<JsonRpcNotification>(text);
    if (notification.ok()) {
      out.kind = ServerMessage::Kind::kNotification;
      out.notification = std::move(notification).value();
    } else {
      out.error = std::move(notification).error();
    }
    return out;
  }
  auto response = json::from_text<JsonRpcResponse>(text);
  if (response.ok()) {
    out.kind = ServerMessage::Kind::kResponse;
    out.response = std::move(response).value();
  } else {
    out.error = std::move(response).error();
    // Only a failed response needs this, since a good one carries its own id.
    out.id = top.id;
  }
  return out;
}

// Returns the id as JSON text, not as a decoded value: {"id":"a-1","method":"ping"} gives "a-1"
// with its quotes, and a long number keeps all its digits. Nothing is returned for a notification,
// which has no id, or for a response, which has no method. If the key is repeated, the last usable
// id wins.
std::optional<std::string> server_request_id(std::string_view text) {
  json::Reader reader(text);
  std::optional<std::string> id;
  bool has_method = false;
  try {
    if (reader.peek() != '{') return std::nullopt;
    reader.enter();
    bool first = true;
    std::string_view key;
    while (reader.next_key(first, key)) {
      const bool is_id = key == "id";
      has_method = has_method || key == "method";
      reader.colon();
      const int c = reader.peek();
      const size_t start = reader.offset();
      reader.skip_value();
      // Judged by the first character: strings and numbers count as ids, while null, true, objects
      // and arrays are passed over as if there were no id.
      if (is_id && (c == '"' || c == '-' || (c >= '0' && c <= '9'))) {
        id = std::string(text.substr(start, reader.offset() - start));
      }
    }
  } catch (const json::ReadError&) {
    // Unlike the scan above, an id found before the error is dropped, so broken text gets no
    // answer.
    return std::nullopt;
  }
  if (!has_method) return std::nullopt;
  return id;
}

// The id is pasted in unescaped, so it must already be valid JSON text, as server_request_id()
// returns it. For "ping" and 7 the answer is {"jsonrpc":"2.0","id":7,"result":{}}; every other
// method gets the JSON-RPC error for an unknown method.
std::string answer_to_server_request(std::string_view method, std::string_view id) {
  std::string text = std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id);
  if (method == "ping") return text + R"(,"result":{}})";
  return text + R"(,"error":{"code":-32601,"message":"Method not found"}})";
}

std::string to_json_text(const JsonRpcRequest& request) { return json::to_text(request); }
std::string to_json_text(const JsonRpcNotification& notification) {
  return json::to_text(notification);
}

// These turn typed params into the generic value that JsonRpcRequest::create() takes; the read
// functions below go the other way for the "result" of a response.
json::Value to_params(const InitializeParams& params) { return json::to_value(params); }
json::Value to_params(const ListToolsParams& params) { return json::to_value(params); }
json::Value to_params(const CallToolParams& params) { return json::to_value(params); }

platform::Result<InitializeResult> read_initialize_result(const json::Value& result) {
  return json::from_value<InitializeResult>(result);
}
platform::Result<ListToolsResult> read_list_tools_result(const json::Value& result) {
  return json::from_value<ListToolsResult>(result);
}
// The size is optional for callers that do not know it. Each piece ends in a blank, so the
// sentence reads correctly with or without the middle part.
std::string over_limit_message(std::optional<size_t> size) {
  std::string text = "The MCP server's message ";
  if (size) text += "of " + std::to_string(*size) + " bytes ";
  return text + "is over the limit of " + std::to_string(kMaxMessageBytes) + " bytes";
}

// The content items pass through json_read() for ToolContent, so an unknown kind of item does not
// fail the result, but a malformed known one does.
platform::Result<CallToolResult> read_call_tool_result(const json::Value& result) {
  return json::from_value<CallToolResult>(result);
}

}  // namespace kelvra::core::mcp
