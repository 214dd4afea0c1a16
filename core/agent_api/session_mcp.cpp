// MCP servers added to and removed from a live session: their tools join and leave the session's
// tool executor at once, and follow what the servers list when they are listed anew.
#include <memory>
#include <mutex>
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

// The servers whose tools the session offers. Offering is serialised, so that a listing that
// comes in while the host adds the server again leaves the tools of one listing, not a mix.
struct AgentSession::McpOffer {
  std::weak_ptr<tools::ToolExecutor> executor;
  std::shared_ptr<mcp::McpManager> manager;
  std::mutex mu;
  std::set<std::string> servers;

  // Offers exactly the tools the server's client lists now: a wrapper for each, and none for a
  // tool it no longer lists, so the model is not offered calls the server cannot answer.
  size_t offer(const std::string& server) {
    std::lock_guard lock(mu);
    servers.insert(server);
    return offer_listed(server);
  }

  // A server listed anew: offered again when the session offers it.
  void relisted(const std::string& server) {
    std::lock_guard lock(mu);
    if (!servers.contains(server)) return;
    const size_t count = offer_listed(server);
    KLOG_INFO(kTarget).field("server", server).field("tools", count)
        << "MCP server listed other tools; the session offers them now";
  }

  void withdraw(const std::string& server) {
    std::lock_guard lock(mu);
    servers.erase(server);
    if (auto held = executor.lock()) {
      held->unregister_tools_if(
          [&](const tools::Tool& tool) { return wraps_server(tool, server); });
    }
  }

 private:
  size_t offer_listed(const std::string& server) {
    std::shared_ptr<tools::ToolExecutor> held = executor.lock();
    if (!held) return 0;
    auto wrapped = mcp::tools::create_mcp_tools(server, manager->get_server_tools(server), manager);
    std::set<const tools::Tool*> current;
    for (const auto& tool : wrapped) {
      current.insert(tool.get());
      held->register_dynamic_tool(tool);
    }
    held->unregister_tools_if([&](const tools::Tool& tool) {
      return !current.contains(&tool) && wraps_server(tool, server);
    });
    return wrapped.size();
  }
};

void AgentSession::watch_mcp_tools() {
  if (!mcp_manager_ || !tool_executor_) return;
  mcp_offer_ = std::make_shared<McpOffer>();
  mcp_offer_->executor = tool_executor_;
  mcp_offer_->manager = mcp_manager_;
  // The servers the assembly offered tools of, told from the tools themselves: every session
  // makes this pass as it opens, and building each tool's definition (its schema) for it was a
  // third of the cost of opening a session.
  for (const auto& tool : tool_executor_->registry()->tools()) {
    const auto* wrapper = dynamic_cast<const mcp::tools::McpToolWrapper*>(tool.get());
    if (wrapper != nullptr) mcp_offer_->servers.insert(wrapper->server());
  }
  mcp_watch_ = mcp_manager_->watch_tools(
      [offer = std::weak_ptr<McpOffer>(mcp_offer_)](const std::string& server) {
        if (auto held = offer.lock()) held->relisted(server);
      });
}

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
  const size_t count = mcp_offer_ ? mcp_offer_->offer(name) : 0;
  KLOG_INFO(kTarget).field("session_id", session_id_).field("server", name).field("tools", count)
      << "MCP server added to live session";
  return count;
}

error::CodeResult<void> AgentSession::remove_mcp_server(const std::string& name) {
  // The tools go first, so that no new call reaches a server being closed, and so that a close
  // that fails still leaves the session without them. A call already under way fails with the
  // closed connection and comes back to its run as a failed tool result.
  if (mcp_offer_) {
    mcp_offer_->withdraw(name);
  } else {
    tool_executor_->unregister_tools_if(
        [&](const tools::Tool& tool) { return wraps_server(tool, name); });
  }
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
