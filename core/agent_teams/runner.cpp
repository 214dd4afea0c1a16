/*
 * Carries a goal through a team: the lead's JSON plan is posted to the team's task board, then
 * rounds of concurrent work followed by review run until no task is rejected or the limit is
 * reached. Members do not call each other; workers leave results on the board and the reviewer
 * reads them. Workers are joined before the review starts, so the phases do not overlap. Executors
 * must be bound before the run: a lead without one fails it, while a worker or reviewer without
 * one is skipped. The same max_rounds bounds rounds, idle polls and review passes.
 */
#include "core/agent_teams/runner.hpp"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/subagent/agent_definition.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace kelvra::core::agent_teams {

namespace {

using error::CodeError;
using error::CodeResult;

constexpr const char* kTarget = "kelvra_code_core::agent_teams";

constexpr const char* kLeadTemplate =
    "You are the lead agent in a team. Your goal is: {goal}\n"
    "\n"
    "Decompose this goal into concrete, self-contained tasks for your team workers.\n"
    "Each task should be independently executable by an AI coding agent.\n"
    "\n"
    "Respond with ONLY valid JSON in this exact format:\n"
    "{{\"tasks\": [\"task description 1\", \"task description 2\", ...]}}\n"
    "\n"
    "No markdown, no explanation, just the JSON.\n";

// The two answers asked for here are the words review_approves searches for, in this spelling and
// case, so the template and that function have to change together.
constexpr const char* kReviewerTemplate =
    "Review the following completed task:\n"
    "\n"
    "Task: {task}\n"
    "Result: {result}\n"
    "\n"
    "If the result satisfactorily completes the task, respond with \"APPROVED: <brief reason>\".\n"
    "If the result is incomplete or incorrect, respond with \"REJECTED: <specific feedback for "
    "improvement>\".\n";

// The reply of a reviewer whose executor failed.
constexpr const char* kFailedReview = "REJECTED: execution error";

CodeError generic(std::string message) {
  return CodeError::internal(platform::Error(std::move(message)));
}

// Unlike generic(), this marks the error with the kCancelled kind, so a cancelled run differs from
// a failed one by more than its text.
CodeError cancelled() {
  return CodeError::internal(platform::Error(platform::ErrorKind::kCancelled, kTeamRunCancelled));
}

// What a caller naming an agent type without a definition is told: why its file was left out,
// when one was.
std::string not_found(const subagent::AgentRegistry* registry, std::string_view agent_type) {
  if (registry) {
    if (std::optional<std::string> failure = registry->load_failure(agent_type)) return *failure;
  }
  return "agent '" + std::string(agent_type) + "' not found in registry";
}

}  // namespace

std::string lead_prompt(std::string_view goal) {
  return prompts::render(kLeadTemplate, {{"goal", std::string(goal)}});
}

std::string reviewer_prompt(std::string_view task, std::string_view result) {
  // The task is put in first, so a "{result}" in its text is filled too.
  return prompts::render(kReviewerTemplate,
                         {{"task", std::string(task)}, {"result", std::string(result)}});
}

// The first "APPROVED" decides, and only the text before it is searched for a rejection. In
// "REJECTED: not APPROVED" it stands at 14 and the 14 characters before it hold "REJECTED", so the
// answer is no. A reply with neither word does not approve.
bool review_approves(std::string_view reply) {
  const size_t approved = reply.find("APPROVED");
  if (approved == std::string_view::npos) return false;
  return reply.substr(0, approved).find("REJECTED") == std::string_view::npos;
}

CodeResult<std::vector<std::string>> parse_task_list(std::string_view reply) {
  const size_t open = reply.find('{');
  if (open == std::string_view::npos) {
    return generic("lead response contains no JSON object: " + std::string(reply));
  }
  // Cutting from the first "{" to the last "}" drops prose around the object. "} then {" has its
  // last "}" at 0 and its first "{" at 7, so without the order check the length below would wrap
  // around.
  const size_t close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) {
    return generic("lead response JSON object is unclosed");
  }
  nlohmann::json value;
  try {
    // The parser throws on bad input; catching it here turns a malformed plan into an ordinary
    // error result. A further brace pair in the prose after the object lengthens the slice and
    // ends up here too.
    value = nlohmann::json::parse(reply.substr(open, close - open + 1));
  } catch (const nlohmann::json::exception& e) {
    return generic(std::string("failed to parse lead JSON response: ") + e.what());
  }
  auto tasks = value.is_object() ? value.find("tasks") : value.end();
  if (!value.is_object() || tasks == value.end() || !tasks->is_array()) {
    return generic("lead JSON response missing 'tasks' array");
  }
  std::vector<std::string> out;
  for (const auto& task : *tasks) {
    // Elements that are not strings are passed over without an error: ["a", 3, "b"] gives "a" and
    // "b".
    if (task.is_string()) out.push_back(task.get<std::string>());
  }
  return out;
}

void run_worker(TeamTaskBoard& board, const std::string& member_id, AgentExecutor& executor,
                uint64_t max_rounds, std::chrono::milliseconds poll_interval,
                const platform::CancellationToken& cancel) {
  uint64_t idle = 0;
  while (!cancel.is_cancelled()) {
    if (std::optional<TeamTask> task = board.claim(member_id)) {
      // Only empty polls in a row count towards the limit, so a worker that keeps finding tasks is
      // not stopped by it.
      idle = 0;
      // The description is the whole prompt, as it stands.
      auto answer = executor.execute(task->description, cancel);
      if (cancel.is_cancelled()) return;  // a cut-off answer is no result
      // A failed execution still completes the task, with the error text as its result. The worker
      // goes on to the next task, and the reviewer judges the error like any other answer.
      std::string result =
          answer.ok() ? std::move(*answer) : "execution error: " + answer.error().display();
      (void)board.complete(task->id, std::move(result));
      continue;
    }
    if (board.stats().outstanding() == 0) return;
    // The limit is tested before the sleep: with max_rounds 10 a worker makes ten empty claims in
    // a row but sleeps only nine times.
    if (++idle >= max_rounds) return;
    if (!platform::sleep_for(poll_interval, cancel)) return;
  }
}

uint64_t run_reviewer(TeamTaskBoard& board, AgentExecutor& executor, uint64_t max_rounds,
                      std::chrono::milliseconds poll_interval,
                      const platform::CancellationToken& cancel) {
  uint64_t passes = 0;
  while (!cancel.is_cancelled()) {
    for (const TeamTask& task : board.by_status(TaskStatus::kInReview)) {
      auto reply =
          executor.execute(reviewer_prompt(task.description, task.result.value_or("")), cancel);
      if (cancel.is_cancelled()) return passes;
      // A failed reviewer counts as a rejection, which keeps unreviewed work from being reported
      // as done. The string chosen here lives until the call returns, so the view passed to
      // review_approves stays valid.
      const bool approved = review_approves(reply.ok() ? *reply : kFailedReview);
      (void)(approved ? board.approve(task.id) : board.reject(task.id));
      std::this_thread::yield();
    }
    // Tested before the pass is counted, so a pass that settles the last outstanding task adds
    // nothing: a run whose work is all approved at first sight returns 0.
    if (board.stats().outstanding() == 0) return passes;
    if (++passes >= max_rounds) return passes;
    if (!platform::sleep_for(poll_interval, cancel)) return passes;
  }
  return passes;
}

// ----- the runner -----

TeamRunner::TeamRunner(AgentTeam team) : team_(std::move(team)) {}

TeamRunner TeamRunner::with_agent(AgentTeam team, std::shared_ptr<MemberSessionOpener> agent,
                                  std::string workspace,
                                  std::shared_ptr<subagent::AgentRegistry> registry) {
  TeamRunner runner(std::move(team));
  runner.context_ =
      DefaultAgentContext{std::move(agent), std::move(workspace), std::move(registry)};
  return runner;
}

bool TeamRunner::has_executor(std::string_view member_id) const {
  return executors_.find(member_id) != executors_.end();
}

CodeResult<void> TeamRunner::bind_session(const std::string& member_id,
                                          std::shared_ptr<AgentExecutor> executor) {
  if (!team_.role_of(member_id)) {
    return generic("member '" + member_id + "' not found in team '" + team_.name() + "'");
  }
  executors_[member_id] = std::move(executor);
  return {};
}

CodeResult<void> TeamRunner::bind_agent(const std::string& member_id, MemberSessionOpener& agent,
                                        std::string_view workspace, std::string_view agent_type,
                                        const subagent::AgentRegistry& registry) {
  std::optional<subagent::AgentDefinition> def = registry.get(agent_type);
  if (!def) return generic(not_found(&registry, agent_type));
  // Membership is checked last, by bind_session, so with an unknown member id the session is
  // opened first and then dropped.
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<AgentExecutor> session,
                          agent.open_member_session(workspace, *def, std::nullopt));
  return bind_session(member_id, std::move(session));
}

CodeResult<std::shared_ptr<AgentExecutor>> TeamRunner::create_session_from_default(
    std::string_view agent_type, const std::optional<TeamMemberOptions>& options) {
  if (!context_) return generic("no default agent context: the runner was made without an agent");
  std::optional<subagent::AgentDefinition> def =
      context_->registry ? context_->registry->get(agent_type) : std::nullopt;
  if (!def) return generic(not_found(context_->registry.get(), agent_type));
  const std::string& workspace =
      options && options->workspace ? *options->workspace : context_->workspace;
  std::optional<TeamMemberOptions> session_options;
  // The workspace was already taken out above. Options that set nothing else are passed on as
  // none, so a member given only "/other" opens there with the agent type's plain session.
  if (options && options->shapes_session()) session_options = options;
  return context_->agent->open_member_session(workspace, *def, session_options);
}

CodeResult<void> TeamRunner::add_with_role(const std::string& member_id, TeamRole role,
                                           std::string_view agent_type,
                                           const std::optional<TeamMemberOptions>& options) {
  // The session is opened before the team is touched, so a failure leaves both the member list and
  // the executors as they were.
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<AgentExecutor> session,
                          create_session_from_default(agent_type, options));
  team_.add_member(member_id, role);
  executors_[member_id] = std::move(session);
  return {};
}

CodeResult<void> TeamRunner::add_lead(std::string_view agent_type,
                                      const std::optional<TeamMemberOptions>& options) {
  return add_with_role("lead", TeamRole::kLead, agent_type, options);
}

CodeResult<void> TeamRunner::add_worker(std::string_view agent_type,
                                        const std::optional<TeamMemberOptions>& options) {
  const std::string id = "worker-" + std::to_string(++worker_counter_);
  return add_with_role(id, TeamRole::kWorker, agent_type, options);
}

CodeResult<void> TeamRunner::add_reviewer(std::string_view agent_type,
                                          const std::optional<TeamMemberOptions>& options) {
  return add_with_role("reviewer", TeamRole::kReviewer, agent_type, options);
}

CodeResult<TeamRunResult> TeamRunner::run_until_done(std::string_view goal,
                                                     const platform::CancellationToken& cancel) {
  const std::vector<std::string> leads = team_.members_by_role(TeamRole::kLead);
  if (leads.empty()) return generic("team has no Lead member");
  const std::string& lead = leads.front();
  auto lead_executor = executors_.find(lead);
  if (lead_executor == executors_.end()) {
    return generic("no executor bound for lead member '" + lead + "'");
  }

  auto reply = lead_executor->second->execute(lead_prompt(goal), cancel);
  // Cancellation is looked at before the reply, because a cancelled lead may also come back with
  // an error, and that must not be reported as a lead failure.
  if (cancel.is_cancelled()) return cancelled();
  // A failed lead says why; only a reply the model gave is read as a plan.
  if (!reply.ok()) return generic("Team lead failed: " + reply.error().display());
  KELVRA_ASSIGN_OR_RETURN(std::vector<std::string> tasks, parse_task_list(*reply));

  const std::shared_ptr<TeamTaskBoard> board = team_.task_board();
  size_t dropped = 0;
  for (std::string& description : tasks) {
    // A blank task is no work: run, it would fail at once (an empty prompt), and it must not
    // come back as done.
    if (platform::trim_unicode(description).empty()) {
      KLOG_WARN(kTarget).field("team", team_.name()) << "The lead posted an empty task: left out";
      continue;
    }
    // A refused post does not end the loop, so `dropped` counts each task the board turned away:
    // 60 tasks on a board for 50 give 10. Blank tasks are not in that count.
    if (!board->post(std::move(description), lead)) ++dropped;
  }
  if (dropped > 0) {
    KLOG_WARN(kTarget).field("team", team_.name()) << "Task board is full: dropped " << dropped
                                                   << " of the lead's " << tasks.size() << " tasks";
  }

  const TeamConfig& config = team_.config();
  const auto poll = std::chrono::milliseconds(config.poll_interval_ms);
  // Workers and reviewer are looked up once, before the first round. The copied pointers keep the
  // executors alive for the whole run.
  std::vector<std::pair<std::string, std::shared_ptr<AgentExecutor>>> workers;
  for (const std::string& id : team_.members_by_role(TeamRole::kWorker)) {
    auto it = executors_.find(id);
    if (it != executors_.end()) workers.emplace_back(id, it->second);
  }
  std::shared_ptr<AgentExecutor> reviewer;
  const std::vector<std::string> reviewers = team_.members_by_role(TeamRole::kReviewer);
  if (!reviewers.empty()) {
    auto it = executors_.find(reviewers.front());
    if (it != executors_.end()) reviewer = it->second;
  }

  uint64_t passes = 0;
  // With max_rounds 0 the loop is skipped: the tasks stay on the board unworked and the run still
  // succeeds.
  for (uint64_t round = 0; round < config.max_rounds; ++round) {
    std::vector<platform::Task<void>> running;
    running.reserve(workers.size());
    for (const auto& [id, executor] : workers) {
      running.push_back(platform::spawn(
          [board, id = id, executor = executor, max_rounds = config.max_rounds,
           poll](platform::CancellationToken token) {
            run_worker(*board, id, *executor, max_rounds, poll, token);
          },
          cancel));
    }
    // Workers see the run's token and end promptly once it is cancelled, so this wait is short
    // then too; no worker outlives the run.
    for (platform::Task<void>& worker : running) {
      auto joined = worker.join();
      if (!joined.ok()) {
        KLOG_DEBUG(kTarget) << "Team worker ended abnormally: " << joined.error().display();
      }
    }
    if (cancel.is_cancelled()) return cancelled();
    if (reviewer) passes += run_reviewer(*board, *reviewer, config.max_rounds, poll, cancel);
    // run_reviewer returns just a count when it is cut short, so the token has to be asked again
    // here.
    if (cancel.is_cancelled()) return cancelled();
    // Only rejected tasks call for another round. Tasks that nobody worked or reviewed do not, so
    // a team without workers stops after its first round.
    if (board->stats().rejected == 0) break;
  }

  TeamRunResult result;
  // Tasks in any other state, such as those still in review because the team has no reviewer,
  // appear in neither list and can be seen only on the board.
  result.done_tasks = board->by_status(TaskStatus::kDone);
  result.rejected_tasks = board->by_status(TaskStatus::kRejected);
  result.rounds = passes;
  return result;
}

}  // namespace kelvra::core::agent_teams
