// MCP servers added to and removed from a live session: their tools join and leave the session's
// tool executor at once.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/agent_api/session.hpp"
#include "core/mcp/tools/tools.hpp"
#include "platform/log.hpp"

namespace kelvra::core::agent_api {
namespace {

constexpr const char* kTarget = "kelvra_code_core::agent_api";

// A tool that calls `server`, told by the wrapper's own server name: a prefix of the tool name
// would also take the tools of a server named "fs__x" when removing "fs".
bool wraps_server(const tools::Tool& tool, const std::string& server) {
  const auto* wrapper = dynamic_cast<const mcp::tools::McpToolWrapper*>(&tool);
  return wrapper != nullptr && wrapper->server() == server;
}

}  // namespace

error::CodeResult<std::size_t> AgentSession::add_mcp_server(mcp::McpServerConfig config) {
  const std::string name = config.name;
  if (!mcp_manager_) {
    return error::CodeError::tool(name, "Failed to connect MCP server: no MCP manager");
  }
  mcp_manager_->register_server(std::move(config));
  if (auto connected = mcp_manager_->connect(name); !connected) {
    return error::CodeError::tool(name,
                                  "Failed to connect MCP server: " + connected.error().display());
  }
  auto wrapped =
      mcp::tools::create_mcp_tools(name, mcp_manager_->get_server_tools(name), mcp_manager_);
  std::set<const tools::Tool*> current;
  for (const auto& tool : wrapped) {
    current.insert(tool.get());
    tool_executor_->register_dynamic_tool(tool);
  }
  // A server added again under its name may list fewer tools than before; the wrappers of the
  // tools it no longer lists go, so the model is not offered calls the server cannot answer.
  tool_executor_->unregister_tools_if([&](const tools::Tool& tool) {
    return !current.contains(&tool) && wraps_server(tool, name);
  });
  KLOG_INFO(kTarget)
          .field("session_id", session_id_)
          .field("server", name)
          .field("tools", wrapped.size())
      << "MCP server added to live session";
  return wrapped.size();
}

error::CodeResult<void> AgentSession::remove_mcp_server(const std::string& name) {
  // The tools go first, so that no new call reaches a server being closed, and so that a close
  // that fails still leaves the session without them. A call already under way fails with the
  // closed connection and comes back to its run as a failed tool result.
  tool_executor_->unregister_tools_if(
      [&](const tools::Tool& tool) { return wraps_server(tool, name); });
  if (mcp_manager_) {
    if (auto closed = mcp_manager_->disconnect(name); !closed) {
      return error::CodeError::tool(name,
                                    "Failed to disconnect MCP server: " + closed.error().display());
    }
  }
  KLOG_INFO(kTarget).field("session_id", session_id_).field("server", name)
      << "MCP server removed from live session";
  return {};
}

}  // namespace kelvra::core::agent_api
