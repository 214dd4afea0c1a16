/*
 * Maps MCP configuration and token replies between JSON and C++ records. Transports in tagged
 * form, OAuth settings and token replies are read through declarative descriptions, which are
 * strict about the types of their fields. A server entry is read by hand in json_read, which loads
 * the whole object, looks its keys up one by one and hands nested transport and oauth objects back
 * to those descriptions. Writing an entry goes through a description of its own.
 */
#include "core/mcp/config.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/json/record.hpp"

namespace kelvra::core::mcp {

namespace json = platform::json;

using Stdio = McpTransportConfig::Stdio;
using Http = McpTransportConfig::Http;
using StreamableHttp = McpTransportConfig::StreamableHttp;

// Command and url are required, while args and headers may be absent but must have the right type
// when present: "args":"x" is an error here, where the string form of transport falls back to an
// empty list.
KELVRA_JSON_DEFINE(
    McpTransportConfig,
    json::tagged_union<McpTransportConfig>(
        "McpTransportConfig", "type", &McpTransportConfig::value,
        json::alternative("stdio",
                          json::record<Stdio>("Stdio", json::field("command", &Stdio::command),
                                              json::defaulted("args", &Stdio::args))),
        json::alternative("http", json::record<Http>("Http", json::field("url", &Http::url),
                                                     json::defaulted("headers", &Http::headers))),
        json::alternative(
            "streamable-http",
            json::record<StreamableHttp>("StreamableHttp", json::field("url", &StreamableHttp::url),
                                         json::defaulted("headers", &StreamableHttp::headers)))))

// The HCL loader turns the attribute names of an `oauth` block into camelCase, so both spellings
// are read; an entry written by hand in JSON keeps snake_case.
KELVRA_JSON_DEFINE(
    OAuthConfig,
    json::record<OAuthConfig>(
        "OAuthConfig", json::field("auth_url", &OAuthConfig::auth_url).also_read_as("authUrl"),
        json::field("token_url", &OAuthConfig::token_url).also_read_as("tokenUrl"),
        json::field("client_id", &OAuthConfig::client_id).also_read_as("clientId"),
        json::optional("client_secret", &OAuthConfig::client_secret).also_read_as("clientSecret"),
        json::defaulted("scopes", &OAuthConfig::scopes),
        json::field("redirect_uri", &OAuthConfig::redirect_uri).also_read_as("redirectUri"),
        json::optional("access_token", &OAuthConfig::access_token).also_read_as("accessToken")))

KELVRA_JSON_DEFINE(TokenResponse,
                   json::record<TokenResponse>(
                       "TokenResponse", json::field("access_token", &TokenResponse::access_token),
                       json::field("token_type", &TokenResponse::token_type),
                       json::optional("expires_in", &TokenResponse::expires_in),
                       json::optional("refresh_token", &TokenResponse::refresh_token)))

platform::Result<TokenResponse> parse_token_response(std::string_view body) {
  return json::from_text<TokenResponse>(body);
}

namespace {

// Used for writing only, as json_read does not consult it. A field added to McpServerConfig
// therefore has to be added in both places.
const auto& server_description() {
  // Leaked, as every record's description: configurations are read on the engine's threads
  // while the exit handlers run.
  static const auto& description = *new auto(json::record<McpServerConfig>(
      "McpServerConfig", json::field("name", &McpServerConfig::name),
      json::field("transport", &McpServerConfig::transport),
      json::field("enabled", &McpServerConfig::enabled), json::field("env", &McpServerConfig::env),
      json::optional("oauth", &McpServerConfig::oauth),
      json::field("tool_timeout_secs", &McpServerConfig::tool_timeout_secs)));
  return description;
}

// The pointer leads into object and is valid only as long as that is. Null means the key is
// absent; a key whose value is JSON null gives a pointer to that value, a difference the time-out
// lookup relies on.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A map of strings when every value is one; nothing otherwise.
std::optional<std::map<std::string, std::string>> string_map(const nlohmann::json* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v->items()) {
    // One bad value drops the whole map: {"a":"1","b":2} gives nothing, not a map with a alone.
    if (!e.is_string()) return std::nullopt;
    out.emplace(k, e.get<std::string>());
  }
  return out;
}

std::vector<std::string> string_list_or_empty(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A value of the wrong type is reported like an absent one, so "name":5 gives "missing field
// `name`". The last line relies on fail not returning, since v may be null.
std::string required_string(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string())
    json::Reader::fail("missing field `" + std::string(key) + "`");
  return v->get<std::string>();
}

// The transport named by a string, its fields taken from the server entry itself.
McpTransportConfig transport_from_name(const std::string& kind, const nlohmann::json& server) {
  if (kind == "stdio") {
    return {
        Stdio{required_string(server, "command"), string_list_or_empty(member(server, "args"))}};
  }
  // The underscore spelling is accepted in this form only; the tagged form knows just the
  // hyphenated one.
  const bool streamable = kind == "streamable-http" || kind == "streamable_http";
  if (kind == "http" || streamable) {
    std::string url = required_string(server, "url");
    auto headers =
        string_map(member(server, "headers")).value_or(std::map<std::string, std::string>{});
    if (streamable) return {StreamableHttp{std::move(url), std::move(headers)}};
    return {Http{std::move(url), std::move(headers)}};
  }
  json::Reader::fail("unknown variant `" + kind +
                     "`, expected one of `stdio`, `http`, `streamable-http`");
}

// Works on how the number is stored, not on its value alone: 30 passes and -5 does not, and 3e1 is
// turned away as well, because it is parsed as floating point although it is whole.
bool is_non_negative_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

}  // namespace

void json_read(json::Reader& reader, McpServerConfig& out) {
  if (reader.peek_value() != '{') reader.invalid_type("a map");
  json::Value value;
  reader.read_value(value);
  const nlohmann::json& server = *value;

  // Filled in locally and moved to out at the very end, so an entry that fails part way leaves out
  // untouched.
  McpServerConfig config;
  const nlohmann::json* transport = member(server, "transport");
  if (transport == nullptr) json::Reader::fail("missing field `transport`");
  if (transport->is_string()) {
    config.transport = transport_from_name(transport->get<std::string>(), server);
  } else if (transport->is_object()) {
    auto tagged = json::from_value<McpTransportConfig>(json::Value(*transport));
    if (!tagged.ok()) json::Reader::fail(tagged.error().display());
    config.transport = std::move(tagged).value();
  } else {
    json::Reader::fail("transport must be a string or object");
  }

  // Checked after the transport, so an empty object is reported as lacking its transport, not its
  // name.
  config.name = required_string(server, "name");

  if (const nlohmann::json* enabled = member(server, "enabled");
      enabled != nullptr && enabled->is_boolean()) {
    config.enabled = enabled->get<bool>();
  }
  config.env = string_map(member(server, "env")).value_or(std::map<std::string, std::string>{});

  // An object that does not decode, such as {"auth_url":"a"} without its other required keys,
  // leaves oauth unset and the entry still loads.
  if (const nlohmann::json* oauth = member(server, "oauth");
      oauth != nullptr && (oauth->is_object() || oauth->is_array())) {
    auto read = json::from_value<OAuthConfig>(json::Value(*oauth));
    if (read.ok()) config.oauth = std::move(read).value();
  }

  // The snake_case key decides when present, even when its value is unusable.
  const nlohmann::json* timeout = member(server, "tool_timeout_secs");
  // Reached only when the first key is absent: "30" under tool_timeout_secs beside 45 under
  // toolTimeoutSecs ends at the default of 60, not at 45.
  if (timeout == nullptr) timeout = member(server, "toolTimeoutSecs");
  if (timeout != nullptr && is_non_negative_integer(*timeout)) {
    config.tool_timeout_secs = timeout->get<uint64_t>();
  }
  out = std::move(config);
}

void json_write(json::Writer& writer, const McpServerConfig& value) {
  server_description().write(writer, value);
}

}  // namespace kelvra::core::mcp
