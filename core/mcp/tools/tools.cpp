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

platform::Result<core::tools::ToolOutput> McpToolWrapper::execute(
    const platform::json::Value& args, const core::tools::ToolContext& /*ctx*/,
    const platform::CancellationToken& cancel) {
  auto result = manager_->call_server_tool(server_, tool_.name, args, cancel);
  // A server's answer, and its error text, can be of any size: both are held to the cap.
  if (!result.ok()) {
    std::string message = "MCP tool error: " + result.error().message();
    core::tools::cap_output(message);
    return core::tools::ToolOutput::error(std::move(message));
  }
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
