#include "core/mcp/client.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "platform/log.hpp"

namespace kelvra::core::mcp {

using platform::Error;
using platform::Result;

namespace {
constexpr const char* kTarget = "kelvra_code_core::mcp::client";
}  // namespace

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
  for (size_t page = 0; page < kMaxToolPages; ++page) {
    std::optional<platform::json::Value> params;
    if (cursor) params = to_params(ListToolsParams{cursor});
    KELVRA_ASSIGN_OR_RETURN(auto value, round_trip("tools/list", std::move(params),
                                                   "MCP list_tools error: ", "No result", token));
    KELVRA_ASSIGN_OR_RETURN(ListToolsResult listed, read_list_tools_result(value));
    for (McpTool& tool : listed.tools) tools.push_back(std::move(tool));
    // A server that hands out a cursor it gave before would page forever.
    if (!listed.next_cursor || !cursors_seen.insert(*listed.next_cursor).second) break;
    cursor = std::move(listed.next_cursor);
    if (page + 1 == kMaxToolPages) {
      KLOG_WARN(kTarget) << "MCP server '" << name_ << "' lists more than " << kMaxToolPages
                         << " pages of tools; the rest are left out";
    }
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
