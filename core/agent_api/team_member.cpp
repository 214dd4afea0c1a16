/*
 * Puts this layer's agent behind the two interfaces that the team runner calls. The runner asks
 * the opener for a member; the opener turns the member options into session options, has the agent
 * open a session and wraps it in an executor. Later prompts go through that executor to the same
 * session, under the caller's cancel token.
 */
#include "core/agent_api/team_member.hpp"

#include <optional>
#include <utility>

#include "core/agent_api/agent.hpp"
#include "core/subagent/agent_definition.hpp"

namespace kelvra::core::agent_api {

namespace {

class AgentOpener : public agent_teams::MemberSessionOpener {
 public:
  explicit AgentOpener(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  error::CodeResult<std::shared_ptr<agent_teams::AgentExecutor>> open_member_session(
      std::string_view workspace, const subagent::AgentDefinition& definition,
      const std::optional<agent_teams::TeamMemberOptions>& options) override {
    std::optional<SessionOptions> session_options;
    // Without options `session_options` stays empty, so the agent can tell "none given" from
    // options whose fields are all unset.
    if (options) {
      SessionOptions o;
      o.model = options->model;
      o.prompt_slots = options->prompt_slots;
      o.max_tool_rounds = options->max_tool_rounds;
      session_options = std::move(o);
    }
    KELVRA_ASSIGN_OR_RETURN(
        std::shared_ptr<AgentSession> session,
        agent_->session_for_agent(workspace, definition, std::move(session_options)));
    return std::shared_ptr<agent_teams::AgentExecutor>(
        std::make_shared<SessionMemberExecutor>(std::move(session)));
  }

 private:
  std::shared_ptr<Agent> agent_;
};

}  // namespace

error::CodeResult<std::string> SessionMemberExecutor::execute(
    std::string_view prompt, const platform::CancellationToken& cancel) {
  return session_->execute_as_member(prompt, cancel);
}

std::shared_ptr<agent_teams::MemberSessionOpener> member_session_opener(
    std::shared_ptr<Agent> agent) {
  return std::make_shared<AgentOpener>(std::move(agent));
}

}  // namespace kelvra::core::agent_api
