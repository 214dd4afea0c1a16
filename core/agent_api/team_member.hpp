// Agent team members bound to sessions of this agent.
//
//   auto runner = agent_teams::TeamRunner::with_agent(std::move(team),
//   member_session_opener(agent),
//                                                     "/work/repo", session->agent_registry());
//   runner.add_worker("general");   // a session of the "general" type on /work/repo
//
// A member bound to a session keeps that session's history between its prompts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/agent_teams/runner.hpp"

namespace kelvra::core::agent_api {

class Agent;
class AgentSession;

// Answers each prompt as one run of the session (never as a slash command).
class SessionMemberExecutor : public agent_teams::AgentExecutor {
 public:
  explicit SessionMemberExecutor(std::shared_ptr<AgentSession> session)
      : session_(std::move(session)) {}

  error::CodeResult<std::string> execute(std::string_view prompt,
                                         const platform::CancellationToken& cancel) override;
  const std::shared_ptr<AgentSession>& session() const { return session_; }

 private:
  std::shared_ptr<AgentSession> session_;
};

// Opens member sessions with Agent::session_for_agent: the member options' model, prompt slots
// and tool-round limit become the session options.
std::shared_ptr<agent_teams::MemberSessionOpener> member_session_opener(
    std::shared_ptr<Agent> agent);

}  // namespace kelvra::core::agent_api
