#include "core/mcp/tools/tools.hpp"

#include <map>
#include <utility>

#include "core/tools/output_cap.hpp"

namespace kelvra::core::mcp::tools {

McpToolWrapper::McpToolWrapper(std::string server, McpTool tool,
                               std::shared_ptr<McpManager> manager)
    : full_name_(full_tool_name(server, tool.name)),
      server_(std::move(server)),
      tool_(std::move(tool)),
      manager_(std::move(manager)) {}

std::string McpToolWrapper::description() const { return tool_.description.value_or("MCP tool"); }

namespace {

core::tools::ToolOutput failed(std::string message) {
  // A server's error text can be of any size: it is held to the cap.
  message.insert(0, "MCP tool error: ");
  core::tools::cap_output(message);
  return core::tools::ToolOutput::error(std::move(message));
}

}  // namespace

platform::Result<core::tools::ToolOutput> McpToolWrapper::execute(
    const platform::json::Value& args, const core::tools::ToolContext& /*ctx*/,
    const platform::CancellationToken& cancel) {
  // The server has been listed anew without the tool since the model was offered it.
  if (manager_->lists_tool(server_, tool_.name) == false) {
    return failed(tool_gone(server_, tool_.name).message());
  }
  auto result = manager_->call_server_tool(server_, tool_.name, args, cancel);
  // With its causes: the outermost message alone ("... POST to {url} failed") hides why.
  if (!result.ok()) return failed(result.error().display());
  // A server's answer can be of any size: it is held to the cap.
  std::string text = tool_result_to_string(*result);
  core::tools::cap_output(text);
  core::tools::ToolOutput output = core::tools::ToolOutput::ok(std::move(text));
  output.success = !result->is_error;
  return output;
}

std::vector<std::shared_ptr<core::tools::Tool>> create_mcp_tools(
    const std::string& server, std::vector<McpTool> tools,
    const std::shared_ptr<McpManager>& manager) {
  std::vector<std::shared_ptr<core::tools::Tool>> out;
  out.reserve(tools.size());
  for (McpTool& tool : tools) {
    out.push_back(std::make_shared<McpToolWrapper>(server, std::move(tool), manager));
  }
  return out;
}

std::vector<std::shared_ptr<core::tools::Tool>> create_all_mcp_tools(
    const std::vector<std::pair<std::string, McpTool>>& listed,
    const std::shared_ptr<McpManager>& manager) {
  std::map<std::string, std::vector<McpTool>> by_server;
  for (const auto& [server, tool] : listed) by_server[server].push_back(tool);
  std::vector<std::shared_ptr<core::tools::Tool>> out;
  out.reserve(listed.size());
  for (auto& [server, tools] : by_server) {
    for (auto& tool : create_mcp_tools(server, std::move(tools), manager)) {
      out.push_back(std::move(tool));
    }
  }
  return out;
}

}  // namespace kelvra::core::mcp::tools
