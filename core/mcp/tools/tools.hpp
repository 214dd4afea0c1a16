// Every tool an MCP server lists, offered to the agent as one of its own tools named
// "mcp__{server}__{tool}", whose calls go to that server as "tools/call". A result, like every
// tool's, is held to the tool-output cap (core/tools/output_cap.hpp).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mcp/manager.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::mcp::tools {

// One server tool as an agent tool. Calls go through `manager` to the server and tool it was
// built from (so a server whose name holds "__" is still reached), and every failure comes back
// inside the output as "MCP tool error: {message}" (the error with its causes). A tool the
// server, listed anew, no longer has is not called: the call fails with mcp::tool_gone()'s text,
// also when the call itself finds the server restarted. Holds no state of its own; safe to call
// from several threads at once.
class McpToolWrapper final : public core::tools::Tool {
 public:
  McpToolWrapper(std::string server, McpTool tool, std::shared_ptr<McpManager> manager);

  std::string name() const override { return full_name_; }
  // The server's description, or "MCP tool" when it gave none.
  std::string description() const override;
  // The input schema exactly as the server listed it.
  platform::json::Value parameters() const override { return tool_.input_schema; }
  platform::Result<core::tools::ToolOutput> execute(
      const platform::json::Value& args, const core::tools::ToolContext& ctx,
      const platform::CancellationToken& cancel) override;

  const std::string& server() const { return server_; }

 private:
  const std::string full_name_;
  const std::string server_;
  const McpTool tool_;
  const std::shared_ptr<McpManager> manager_;
};

// One wrapper per listed tool, in list order; nothing is filtered or merged.
std::vector<std::shared_ptr<core::tools::Tool>> create_mcp_tools(
    const std::string& server, std::vector<McpTool> tools,
    const std::shared_ptr<McpManager>& manager);

// The wrappers of every (server, tool) pair listed, as McpManager::get_all_tools gives them: the
// servers in name order, each server's tools in list order.
std::vector<std::shared_ptr<core::tools::Tool>> create_all_mcp_tools(
    const std::vector<std::pair<std::string, McpTool>>& listed,
    const std::shared_ptr<McpManager>& manager);

}  // namespace kelvra::core::mcp::tools
