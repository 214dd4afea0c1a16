#include "core/mcp/client.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kelvra::core::mcp {

using platform::Error;
using platform::Result;

namespace {
constexpr const char* kTarget = "kelvra_code_core::mcp::client";
}  // namespace

McpTool bounded_tool(const std::string& server, McpTool tool) {
  if (tool.description && tool.description->size() > kMaxToolTextBytes) {
    constexpr std::string_view kMark = "\u2026 [description truncated]";
    KLOG_WARN(kTarget) << "MCP server '" << server << "' tool '" << tool.name
                       << "': description of " << tool.description->size() << " bytes cut to "
                       << kMaxToolTextBytes;
    std::string cut(
        platform::prefix_on_char_boundary(*tool.description, kMaxToolTextBytes - kMark.size()));
    cut += kMark;
    tool.description = std::move(cut);
  }
  const std::size_t schema_bytes = platform::json::dump(tool.input_schema).size();
  if (schema_bytes <= kMaxToolTextBytes) return tool;
  // The argument names and their types keep the tool callable; the rest (descriptions,
  // nested shapes) is what made it long.
  const nlohmann::json& full = *tool.input_schema;
  nlohmann::json reduced = {{"type", "object"}};
  if (full.is_object()) {
    auto properties = full.find("properties");
    if (properties != full.end() && properties->is_object()) {
      nlohmann::json names = nlohmann::json::object();
      for (const auto& [name, property] : properties->items()) {
        nlohmann::json kept = nlohmann::json::object();
        if (property.is_object()) {
          auto type = property.find("type");
          if (type != property.end()) kept["type"] = *type;
        }
        names[name] = std::move(kept);
      }
      reduced["properties"] = std::move(names);
    }
    auto required = full.find("required");
    if (required != full.end() && required->is_array()) reduced["required"] = *required;
  }
  if (platform::json::dump(reduced).size() > kMaxToolTextBytes) {
    reduced = {{"type", "object"}};
  }
  KLOG_WARN(kTarget) << "MCP server '" << server << "' tool '" << tool.name << "': input schema of "
                     << schema_bytes << " bytes reduced to its argument names and types";
  tool.input_schema = platform::json::Value(std::move(reduced));
  return tool;
}

McpClient::McpClient(std::string name, std::shared_ptr<transport::McpTransport> transport)
    : name_(std::move(name)), transport_(std::move(transport)) {}

Result<platform::json::Value> McpClient::round_trip(std::string method,
                                                    std::optional<platform::json::Value> params,
                                                    const char* error_text,
                                                    const char* no_result_text,
                                                    const platform::CancellationToken& token) {
  const uint64_t id = next_id_.fetch_add(1);
  KELVRA_ASSIGN_OR_RETURN(
      JsonRpcResponse response,
      transport_->request(JsonRpcRequest::create(id, std::move(method), std::move(params)), token));
  if (response.error) {
    return Error(std::string(error_text) + response.error->message + " (" +
                 std::to_string(response.error->code) + ")");
  }
  if (!response.result) return Error(no_result_text);
  return std::move(*response.result);
}

Result<InitializeResult> McpClient::initialize(const platform::CancellationToken& token) {
  InitializeParams params{kProtocolVersion, {}, {kClientName, kClientVersion}};
  KELVRA_ASSIGN_OR_RETURN(auto value,
                          round_trip("initialize", to_params(params),
                                     "MCP initialize error: ", "No result in response", token));
  KELVRA_ASSIGN_OR_RETURN(InitializeResult result, read_initialize_result(value));
  {
    std::unique_lock lock(capabilities_mu_);
    capabilities_ = result.capabilities;
  }
  KELVRA_RETURN_IF_ERROR(
      transport_->notify(JsonRpcNotification::create("notifications/initialized"), token));
  {
    std::unique_lock lock(initialized_mu_);
    initialized_ = true;
  }
  KLOG_INFO(kTarget) << "MCP client '" << name_ << "' initialized with server '"
                     << result.server_info.name << "' v" << result.server_info.version;
  return result;
}

Result<std::vector<McpTool>> McpClient::list_tools(const platform::CancellationToken& token) {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  std::set<std::string> cursors_seen;
  size_t left_out = 0;
  for (size_t page = 0; page < kMaxToolPages; ++page) {
    std::optional<platform::json::Value> params;
    if (cursor) params = to_params(ListToolsParams{cursor});
    KELVRA_ASSIGN_OR_RETURN(auto value, round_trip("tools/list", std::move(params),
                                                   "MCP list_tools error: ", "No result", token));
    KELVRA_ASSIGN_OR_RETURN(ListToolsResult listed, read_list_tools_result(value));
    for (McpTool& tool : listed.tools) {
      if (tools.size() < kMaxToolsPerServer) {
        tools.push_back(bounded_tool(name_, std::move(tool)));
      } else {
        ++left_out;
      }
    }
    // A server that hands out a cursor it gave before would page forever.
    if (!listed.next_cursor || !cursors_seen.insert(*listed.next_cursor).second) break;
    cursor = std::move(listed.next_cursor);
    if (page + 1 == kMaxToolPages) {
      KLOG_WARN(kTarget) << "MCP server '" << name_ << "' lists more than " << kMaxToolPages
                         << " pages of tools; the rest are left out";
    }
  }
  if (left_out > 0) {
    KLOG_WARN(kTarget) << "MCP server '" << name_ << "' lists " << tools.size() + left_out
                       << " tools; only the first " << kMaxToolsPerServer << " are offered, "
                       << left_out << " left out";
  }
  {
    std::unique_lock lock(tools_mu_);
    tools_ = tools;
  }
  return tools;
}

Result<CallToolResult> McpClient::call_tool(const std::string& name,
                                            std::optional<platform::json::Value> arguments,
                                            const platform::CancellationToken& token) {
  KELVRA_ASSIGN_OR_RETURN(
      auto value, round_trip("tools/call", to_params(CallToolParams{name, std::move(arguments)}),
                             "MCP call_tool error: ", "No result", token));
  return read_call_tool_result(value);
}

std::vector<McpTool> McpClient::get_cached_tools() const {
  std::shared_lock lock(tools_mu_);
  return tools_;
}

bool McpClient::is_connected() const { return transport_->is_connected(); }

ServerCapabilities McpClient::capabilities() const {
  std::shared_lock lock(capabilities_mu_);
  return capabilities_;
}

bool McpClient::initialized() const {
  std::shared_lock lock(initialized_mu_);
  return initialized_;
}

}  // namespace kelvra::core::mcp
