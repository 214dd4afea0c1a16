// Agent: the engine's entry object. One agent holds one parsed configuration, its default model
// client and the loop settings every session starts from; it opens, resumes and assembles
// sessions on workspaces.
//
//   auto agent = Agent::create("~/.kelvra/agent.hcl");          // or inline HCL text
//   if (!agent.ok()) return agent.error().display();
//   auto session = (*agent)->session("/work/repo", SessionOptions().with_permissive_policy());
//
// An agent has no states: once made it is complete, and the configuration is never re-read.
// Sessions share its default client and copy its settings. Thread-safe: sessions may be opened
// from several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/config.hpp"
#include "core/agent_api/options.hpp"
#include "core/agent_api/session.hpp"
#include "core/config/code_config.hpp"
#include "core/error/error.hpp"
#include "core/llm/types.hpp"
#include "core/mcp/manager.hpp"

namespace kelvra::core::subagent {
struct AgentDefinition;
}  // namespace kelvra::core::subagent

namespace kelvra::core::agent_api {

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Builds an agent from a configuration source: the path of a configuration file or the
  // configuration text itself.
  //  - A source starting with "~/" is taken relative to HOME (else USERPROFILE); nothing else is
  //    expanded.
  //  - A source whose extension is exactly "hcl" or "json" is a file, read as HCL either way.
  //    A file that cannot be found fails with the Config error "Config file not found: {path}";
  //    one that cannot be read or parsed with "Failed to load config: {path}" before the
  //    reader's error.
  //  - Anything else is HCL text ("Failed to parse config as HCL string" before the parser's
  //    error).
  // `confirmation_hint`: what the host offers in place of confirmations, told the model after
  // the refusal of every call that needs one (the loop configuration's `confirmation_hint`).
  static error::CodeResult<std::shared_ptr<Agent>> create(std::string_view source,
                                                          std::string confirmation_hint = {});

  // Builds an agent from a parsed configuration. Fails with "default_model must be set in
  // 'provider/model' format with a valid API key: <what is wrong>" when the default model is
  // missing, malformed, unknown or has no API key.
  static error::CodeResult<std::shared_ptr<Agent>> from_config(config::CodeConfig config,
                                                               std::string confirmation_hint = {});

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::shared_ptr<llm::LlmClient>& llm_client() const { return llm_client_; }
  const config::CodeConfig& code_config() const { return *code_config_; }
  // The loop settings every session starts from.
  const agent::AgentConfig& config() const { return config_; }
  // The manager of the configured MCP servers; null when the configuration lists none.
  const std::shared_ptr<mcp::McpManager>& mcp_manager() const { return mcp_manager_; }
  // The tools of the agent's MCP servers as listed when it was made, or at the last refresh.
  std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools() const;
  // Takes the tool list again from every server connected in the agent's manager.
  void refresh_mcp_tools();

  // Opens a new session on `workspace`. Options not given count as SessionOptions(). With
  // `options.model` set the session gets its own client for that model (and the options'
  // temperature and thinking budget); otherwise it shares the agent's default client. The
  // session gets the agent's MCP tools; servers of the options' own MCP manager are connected
  // (each failure logged and skipped) and give their tools to this session.
  error::CodeResult<std::shared_ptr<AgentSession>> session(
      std::string_view workspace, std::optional<SessionOptions> options = std::nullopt);

  // Opens a new session set up for an agent type: where the options leave them unset, the
  // definition's policy (when it has a deny or an allow rule) becomes the permission checker, its
  // step limit the tool-round limit, its model ("provider/model", "anthropic" for no provider)
  // the model override, and its prompt the `extra` prompt slot. Then as session().
  error::CodeResult<std::shared_ptr<AgentSession>> session_for_agent(
      std::string_view workspace, const subagent::AgentDefinition& definition,
      std::optional<SessionOptions> options = std::nullopt);

  // Rebuilds the session saved under `session_id` in `options.session_store` on the workspace it
  // was saved with, with its id and conversation. Session errors: "resume_session requires a
  // session_store in SessionOptions", "Failed to load session {id}: {error}", "Session not
  // found: {id}".
  error::CodeResult<std::shared_ptr<AgentSession>> resume_session(std::string_view session_id,
                                                                  SessionOptions options);

  // Assembles a session, building its parts one step at a time in a fixed order. Never fails:
  // an optional part that cannot be made is logged and left out (a memory failure is also kept
  // as the session's init_warning).
  std::shared_ptr<AgentSession> build_session(std::string workspace,
                                              std::shared_ptr<llm::LlmClient> client,
                                              const SessionOptions& options) const;

 private:
  Agent(std::shared_ptr<llm::LlmClient> client, config::CodeConfig code_config,
        agent::AgentConfig config, std::shared_ptr<mcp::McpManager> mcp_manager,
        std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools)
      : llm_client_(std::move(client)),
        code_config_(std::make_shared<const config::CodeConfig>(std::move(code_config))),
        config_(std::move(config)),
        mcp_manager_(std::move(mcp_manager)),
        mcp_tools_(std::move(mcp_tools)) {}

  // Brings the options' MCP servers in before an assembly (see session()) and returns the MCP
  // tools that session gets.
  std::vector<std::pair<std::string, mcp::McpTool>> prepare_mcp(SessionOptions& options) const;
  SessionParts assemble(std::string workspace, std::shared_ptr<llm::LlmClient> client,
                        const SessionOptions& options,
                        std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools) const;

  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<const config::CodeConfig> code_config_;  // shared with the sessions
  agent::AgentConfig config_;
  std::shared_ptr<mcp::McpManager> mcp_manager_;
  mutable std::mutex mcp_tools_mu_;
  std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools_;
};

}  // namespace kelvra::core::agent_api
