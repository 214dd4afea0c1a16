// The run_team tool: hands a whole goal to a fresh team of three delegated agents (a lead that
// breaks it into tasks, a worker that carries them out, a reviewer that approves or rejects each
// result) and answers with a report of the done and rejected tasks. Every prompt a member gets is
// one delegated task of the session's TaskExecutor, so members are bounded as every delegated
// child is, and a cancelled call ends them all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/agent_teams/runner.hpp"
#include "core/agent_tools/task/task_executor.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::tools::task {

inline constexpr const char* kRunTeamToolName = "run_team";

struct RunTeamParams {
  std::string goal;
  std::string lead_agent = "general";
  std::string worker_agent = "general";
  std::string reviewer_agent = "general";
  std::optional<uint64_t> max_steps;  // every member's tool-round limit

  // Reads an object with "goal" (required), "lead_agent", "worker_agent", "reviewer_agent"
  // (texts) and "max_steps" (unsigned or null), other keys ignored; or an array of exactly these
  // five values in that order.
  static platform::Result<RunTeamParams> from_json(const platform::json::Value& value);
};

platform::json::Value run_team_params_schema();

// A team member whose every prompt is a fresh delegated task of one agent type.
class MemberExecutor : public agent_teams::AgentExecutor {
 public:
  // `ctx` is the calling tool's context; the member reports and is bounded through it.
  MemberExecutor(std::optional<uint64_t> max_steps, std::string agent_type,
                 std::shared_ptr<const TaskExecutor> executor, const ToolContext& ctx);

  // The child run's answer ("Task failed: ..." when the run failed); fails only with the
  // executor's unknown-agent error.
  error::CodeResult<std::string> execute(std::string_view prompt,
                                         const platform::CancellationToken& cancel) override;

 private:
  std::optional<uint64_t> max_steps_;
  std::string agent_type_;
  std::shared_ptr<const TaskExecutor> executor_;
  ToolContext ctx_;
};

class RunTeamTool : public Tool {
 public:
  explicit RunTeamTool(std::shared_ptr<const TaskExecutor> executor)
      : executor_(std::move(executor)) {}

  std::string name() const override { return kRunTeamToolName; }
  std::string description() const override;
  platform::json::Value parameters() const override { return run_team_params_schema(); }

  // Fails with "Invalid run_team parameters" or "Team run failed", the cause behind each.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
};

// The report of a finished run: a summary line, then the done tasks with their results and the
// rejected tasks, each group in posting order.
std::string team_report(const agent_teams::TeamRunResult& result);

}  // namespace kelvra::core::tools::task
