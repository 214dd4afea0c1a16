// The team loop: the lead breaks a goal into tasks on the board, the workers claim and carry them
// out concurrently, the reviewer approves or rejects each result, and rejected tasks go round
// again, up to the team's round limit.
//
//   TeamRunner runner(std::move(team));
//   runner.bind_session("lead", lead);       // any AgentExecutor
//   runner.bind_session("worker-1", worker);
//   runner.bind_session("reviewer", reviewer);
//   auto result = runner.run_until_done("Document the API", cancel);
//
// A run is bounded by the round limit whatever the members answer, and cancelling its token ends
// every member at once (the run then fails with "team run cancelled").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_teams/team.hpp"
#include "core/error/error.hpp"
#include "core/prompts/prompts.hpp"
#include "platform/cancellation.hpp"

namespace kelvra::core::subagent {
struct AgentDefinition;
class AgentRegistry;
}  // namespace kelvra::core::subagent

namespace kelvra::core::agent_teams {

inline constexpr const char* kTeamRunCancelled = "team run cancelled";

// One member's way of answering a prompt. One executor may serve several members, which then
// call it concurrently.
class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  // The member's answer to `prompt`; cancelling `cancel` ends the work promptly.
  virtual error::CodeResult<std::string> execute(std::string_view prompt,
                                                 const platform::CancellationToken& cancel) = 0;
};

// Settings of one member's session; all optional.
struct TeamMemberOptions {
  std::optional<std::string> workspace;  // replaces the default context's workspace
  std::optional<std::string> model;      // "provider/model"
  std::optional<prompts::SystemPromptSlots> prompt_slots;
  std::optional<uint64_t> max_tool_rounds;

  // Whether the options say anything of the session itself (the workspace does not count).
  bool shapes_session() const { return model || prompt_slots || max_tool_rounds; }
};

// What opens a member's session of an agent type: the engine's agent, seen from below it.
class MemberSessionOpener {
 public:
  virtual ~MemberSessionOpener() = default;
  // A session on `workspace` set up for `definition`; `options`, when given, shape it (their
  // workspace is not read). Its failure passes on unchanged.
  virtual error::CodeResult<std::shared_ptr<AgentExecutor>> open_member_session(
      std::string_view workspace, const subagent::AgentDefinition& definition,
      const std::optional<TeamMemberOptions>& options) = 0;
};

// What a runner needs to open member sessions by itself.
struct DefaultAgentContext {
  std::shared_ptr<MemberSessionOpener> agent;
  std::string workspace;
  std::shared_ptr<subagent::AgentRegistry> registry;
};

struct TeamRunResult {
  std::vector<TeamTask> done_tasks;      // in posting order
  std::vector<TeamTask> rejected_tasks;  // in posting order
  uint64_t rounds = 0;                   // the reviewer's passes, summed over all rounds
};

class TeamRunner {
 public:
  explicit TeamRunner(AgentTeam team);
  static TeamRunner with_agent(AgentTeam team, std::shared_ptr<MemberSessionOpener> agent,
                               std::string workspace,
                               std::shared_ptr<subagent::AgentRegistry> registry);

  AgentTeam& team() { return team_; }
  const AgentTeam& team() const { return team_; }
  bool has_executor(std::string_view member_id) const;

  // Binds `executor` to a member, replacing an earlier one. Fails with "member '<id>' not found
  // in team '<name>'" for an id that is no member.
  error::CodeResult<void> bind_session(const std::string& member_id,
                                       std::shared_ptr<AgentExecutor> executor);
  // Opens a session of agent type `agent_type` (from `registry`) on `workspace` and binds it.
  // Fails with "agent '<name>' not found in registry", the opener's failure, or bind_session's.
  error::CodeResult<void> bind_agent(const std::string& member_id, MemberSessionOpener& agent,
                                     std::string_view workspace, std::string_view agent_type,
                                     const subagent::AgentRegistry& registry);
  // A session of `agent_type` from the default context. Fails with "no default agent context;
  // use TeamRunner::with_agent", "agent '<name>' not found in registry" or the opener's failure.
  error::CodeResult<std::shared_ptr<AgentExecutor>> create_session_from_default(
      std::string_view agent_type, const std::optional<TeamMemberOptions>& options = {});

  // Open a session from the default context and add it as "lead", "worker-<n>" (the counter
  // advanced first, so a failed call uses up a number) or "reviewer". A failure changes nothing
  // else.
  error::CodeResult<void> add_lead(std::string_view agent_type,
                                   const std::optional<TeamMemberOptions>& options = {});
  error::CodeResult<void> add_worker(std::string_view agent_type,
                                     const std::optional<TeamMemberOptions>& options = {});
  error::CodeResult<void> add_reviewer(std::string_view agent_type,
                                       const std::optional<TeamMemberOptions>& options = {});

  // Runs the team loop for `goal`. Fails with "team has no Lead member", "no executor bound for
  // lead member '<id>'", "Team lead failed: <its cause>", a failure of parse_task_list (which
  // reads only a reply the lead gave), or kTeamRunCancelled;
  // everything after the tasks are posted is absorbed into the board.
  error::CodeResult<TeamRunResult> run_until_done(
      std::string_view goal,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());

 private:
  error::CodeResult<void> add_with_role(const std::string& member_id, TeamRole role,
                                        std::string_view agent_type,
                                        const std::optional<TeamMemberOptions>& options);

  AgentTeam team_;
  std::optional<DefaultAgentContext> context_;
  std::map<std::string, std::shared_ptr<AgentExecutor>, std::less<>> executors_;
  uint64_t worker_counter_ = 0;
};

// The prompt that asks the lead to break `goal` into tasks.
std::string lead_prompt(std::string_view goal);
// The prompt that asks the reviewer to judge `result` for `task`.
std::string reviewer_prompt(std::string_view task, std::string_view result);
// Whether a reviewer's reply approves: it says "APPROVED", with no "REJECTED" before it.
bool review_approves(std::string_view reply);

// The task texts of the lead's reply: the string elements of the "tasks" array of the JSON
// object between the reply's first "{" and its last "}".
error::CodeResult<std::vector<std::string>> parse_task_list(std::string_view reply);

// One worker's part of a round: claims and carries out tasks until nothing is left to claim for
// `max_rounds` polls in a row, nothing is outstanding, or `cancel` is cancelled.
void run_worker(TeamTaskBoard& board, const std::string& member_id, AgentExecutor& executor,
                uint64_t max_rounds, std::chrono::milliseconds poll_interval,
                const platform::CancellationToken& cancel);
// The reviewer's part of a round: reviews what is in review, pass after pass, until nothing is
// outstanding or `max_rounds` passes have been made; returns the number of passes.
uint64_t run_reviewer(TeamTaskBoard& board, AgentExecutor& executor, uint64_t max_rounds,
                      std::chrono::milliseconds poll_interval,
                      const platform::CancellationToken& cancel);

}  // namespace kelvra::core::agent_teams
