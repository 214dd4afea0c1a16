// The delegation tools: "task" runs one delegated task (in the foreground or the background) and
// "parallel_task" runs several at once, both through the session's TaskExecutor. They only read
// their arguments and shape the answer, hold nothing mutable, and serve concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "core/agent_tools/task/task_executor.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::tools {
class ToolRegistry;
}  // namespace kelvra::core::tools

namespace kelvra::core::tools::task {

inline constexpr const char* kTaskToolName = "task";
inline constexpr const char* kParallelTaskToolName = "parallel_task";

platform::json::Value task_params_schema();
platform::json::Value parallel_task_params_schema();

class TaskTool : public Tool {
 public:
  explicit TaskTool(std::shared_ptr<const TaskExecutor> executor)
      : executor_(std::move(executor)) {}

  std::string name() const override { return kTaskToolName; }
  std::string description() const override;
  platform::json::Value parameters() const override { return task_params_schema(); }

  // Fails with "Invalid task parameters" (the reading error as its cause) or "Unknown agent
  // type: '<name>'" (foreground only). A background task answers at once with its id.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
};

class ParallelTaskTool : public Tool {
 public:
  explicit ParallelTaskTool(std::shared_ptr<const TaskExecutor> executor)
      : executor_(std::move(executor)) {}

  std::string name() const override { return kParallelTaskToolName; }
  std::string description() const override;
  platform::json::Value parameters() const override { return parallel_task_params_schema(); }

  // Fails with "Invalid parallel task parameters"; otherwise answers with one section per task,
  // in the order given, and success true whatever the tasks came to.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
};

// Registers "task", "parallel_task" and "run_team", in that order, as built-in tools of
// `registry`, all holding `executor`.
void register_task_tools(ToolRegistry& registry,
                         const std::shared_ptr<const TaskExecutor>& executor);

}  // namespace kelvra::core::tools::task
