/*
 * Runs a goal through a team of one lead, one worker and one reviewer, and returns a text report
 * of the outcome. The arguments are checked first, then a new team is created and handed to a
 * runner, and each member name is bound to an executor before the run starts. When the runner
 * needs a member's turn, it goes through that executor, which runs a delegated child task and
 * returns its text or its failure. All three members share one TaskExecutor and the step limit
 * from the call, but each has its own agent type.
 */
#include "core/agent_tools/task/run_team_tool.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent_tools/task/internal/params.hpp"
#include "platform/encoding.hpp"

namespace kelvra::core::tools::task {

namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;

constexpr size_t kFields = 5;
// The order matters: it is the element order of the array form, and from_json relies on the four
// strings coming first and max_steps being at index 4.
constexpr const char* kKeys[kFields] = {"goal", "lead_agent", "worker_agent", "reviewer_agent",
                                        "max_steps"};

// A team of the tool's fixed shape: one lead, one worker, one reviewer.
agent_teams::TeamConfig team_config() {
  agent_teams::TeamConfig config;
  config.max_tasks = 50;
  config.channel_buffer = 128;
  config.max_rounds = 10;
  config.poll_interval_ms = 200;
  return config;
}

json described(const char* type, std::string description) {
  return json{{"type", type}, {"description", description}};
}

json agent_property(const char* role) {
  json p = described(
      "string", std::string("Optional. Agent type for the ") + role + " member. Default: general.");
  p["default"] = "general";
  return p;
}

// The run's failure as a chain, so that the tool's error can carry it as its cause.
Error chain_of(const error::CodeError& failure) {
  // A source is returned as it is, without the outer error's own text; only an error without a
  // source is flattened to its display string.
  if (auto source = failure.source()) return *source;
  return Error(failure.display());
}

}  // namespace

Result<RunTeamParams> RunTeamParams::from_json(const platform::json::Value& value) {
  const json& v = *value;
  // Both shapes are reduced to one pointer per setting, null where a key is absent, so the checks
  // below are written once. The pointers refer into the caller's value and are not kept after the
  // return.
  const json* values[kFields] = {};
  if (v.is_array()) {
    if (v.size() != kFields) {
      return Error("invalid length " + std::to_string(v.size()) +
                   ", expected an array of 5 team settings");
    }
    for (size_t i = 0; i < kFields; ++i) values[i] = &v[i];
  } else if (v.is_object()) {
    // Only the known keys are looked up, so extra ones such as {"extra":1} pass without an error.
    for (size_t i = 0; i < kFields; ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end()) values[i] = &*it;
    }
  } else {
    return Error("invalid type: expected an object of team settings");
  }
  // Only an absent goal ends here. A goal of JSON null has a non-null pointer and fails below as a
  // wrong type.
  if (values[0] == nullptr) return Error("missing field `goal`");
  RunTeamParams p;
  std::string* texts[] = {&p.goal, &p.lead_agent, &p.worker_agent, &p.reviewer_agent};
  for (size_t i = 0; i < 4; ++i) {
    // An absent name keeps the default that RunTeamParams gives it, while an explicit null is
    // refused as a non-string.
    if (values[i] == nullptr) continue;
    if (!values[i]->is_string()) {
      return Error(std::string("invalid type for `") + kKeys[i] + "`: expected a string");
    }
    *texts[i] = values[i]->get<std::string>();
  }
  // Unlike the names, max_steps may be null, which means the same as leaving it out. This lets the
  // array form, which needs all five elements, go without a limit:
  // ["g","plan","explore","general",null].
  if (values[4] != nullptr && !values[4]->is_null()) {
    KELVRA_ASSIGN_OR_RETURN(p.max_steps, internal::read_max_steps(*values[4]));
  }
  return p;
}

platform::json::Value run_team_params_schema() {
  json properties = {
      {"goal", described("string",
                         "Required. Goal for the team to accomplish. The Lead decomposes it into "
                         "tasks, Workers execute them, and the Reviewer approves results.")},
      {"lead_agent", agent_property("Lead")},
      {"worker_agent", agent_property("Worker")},
      {"reviewer_agent", agent_property("Reviewer")},
      {"max_steps", described("integer", "Optional. Maximum steps per team member agent.")},
  };
  json example = {
      {"goal", "Fix the failing integration test and explain the root cause."},
      {"lead_agent", "general"},
      {"worker_agent", "explore"},
      {"reviewer_agent", "general"},
      {"max_steps", 6},
  };
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", std::move(properties)},
              {"required", json::array({"goal"})},
              {"examples", json::array({std::move(example)})}};
}

MemberExecutor::MemberExecutor(std::optional<uint64_t> max_steps, std::string agent_type,
                               std::shared_ptr<const TaskExecutor> executor, const ToolContext& ctx)
    : max_steps_(max_steps),
      agent_type_(std::move(agent_type)),
      executor_(std::move(executor)),
      ctx_(caller_view(ctx)) {}

error::CodeResult<std::string> MemberExecutor::execute(std::string_view prompt,
                                                       const platform::CancellationToken& cancel) {
  TaskParams params;
  params.agent = agent_type_;
  params.description = "team-member";
  params.prompt = std::string(prompt);
  params.max_steps = max_steps_;
  // A member gets what every delegated child gets: the session's own permissions decide, and
  // nothing the session would ask about runs unasked.
  params.permissive = false;
  auto done = executor_->execute(params, ctx_, cancel);
  // The kind is copied along with the message, so a cancelled child is still recognisable as
  // cancelled further up. This branch is for a task that could not be carried out; a child that
  // ran and failed is handled below.
  if (!done.ok())
    return error::CodeError::internal(Error(done.error().kind(), done.error().message()));
  // A child that failed gave no answer: its "Task failed: ..." text is the failure, never a reply
  // to read (a provider's JSON error body in it would pass for a plan).
  if (!done->success) return error::CodeError::internal(Error(std::move(done->output)));
  return std::move(done->output);
}

std::string RunTeamTool::description() const {
  return "Run a complex goal through a Lead\u2192Worker\u2192Reviewer team. The Lead decomposes "
         "the goal into tasks, Workers execute them concurrently, and the Reviewer approves or "
         "rejects results (with rejected tasks retried). Use when: the goal has an unknown "
         "number of subtasks, results need quality verification, or tasks may need retry with "
         "feedback.";
}

// Done tasks come first, each with its result or a placeholder, then rejected ones by description
// only.
std::string team_report(const agent_teams::TeamRunResult& result) {
  std::string out = "Team run complete. Done: " + std::to_string(result.done_tasks.size()) +
                    ", Rejected: " + std::to_string(result.rejected_tasks.size()) +
                    ", Rounds: " + std::to_string(result.rounds) + "\n\n";
  for (const agent_teams::TeamTask& task : result.done_tasks) {
    out += "[DONE] " + task.description + "\n  Result: " + task.result.value_or("(no result)") +
           "\n\n";
  }
  for (const agent_teams::TeamTask& task : result.rejected_tasks) {
    out += "[REJECTED] " + task.description + "\n\n";
  }
  return out;
}

Result<ToolOutput> RunTeamTool::execute(const platform::json::Value& args, const ToolContext& ctx,
                                        const platform::CancellationToken& cancel) {
  auto params = RunTeamParams::from_json(args);
  if (!params.ok()) return std::move(params).error().context("Invalid run_team parameters");

  // The random suffix gives each call a team name of its own.
  auto team = agent_teams::AgentTeam::create("team-" + platform::uuid_v4(), team_config());
  if (!team.ok()) return std::move(team).error().context("Team run failed");
  // Members are added before the team is moved into the runner, and the names must match those
  // used for binding below.
  team->add_member("lead", agent_teams::TeamRole::kLead);
  team->add_member("worker", agent_teams::TeamRole::kWorker);
  team->add_member("reviewer", agent_teams::TeamRole::kReviewer);
  agent_teams::TeamRunner runner(std::move(*team));

  // The pointers refer into params, which lives until the end of the call; each agent type is
  // copied when its executor is made.
  const std::pair<const char*, const std::string*> members[] = {
      {"lead", &params->lead_agent},
      {"worker", &params->worker_agent},
      {"reviewer", &params->reviewer_agent},
  };
  for (const auto& [member, agent_type] : members) {
    // max_steps goes to each member separately: with 6, the lead, the worker and the reviewer each
    // get 6, not a shared total.
    auto bound = runner.bind_session(
        member, std::make_shared<MemberExecutor>(params->max_steps, *agent_type, executor_, ctx));
    if (!bound.ok()) {
      return chain_of(bound.error()).context(std::string("Failed to bind ") + member + " session");
    }
  }

  auto run = runner.run_until_done(params->goal, cancel);
  if (!run.ok()) return chain_of(run.error()).context("Team run failed");
  // A finished run is a successful tool call even if tasks were rejected; the caller learns of
  // them from the report.
  return ToolOutput::ok(team_report(*run));
}

}  // namespace kelvra::core::tools::task
