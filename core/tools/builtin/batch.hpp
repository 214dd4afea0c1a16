// The "batch" tool: runs several independent tool calls at once and reports them in the order
// asked, one section per call.
//
// Wrapping a call in a batch never lets it do more than it could alone. Each inner call first
// passes the context's ToolCallGate when there is one (the agent loop's permission policy,
// confirmation, pre_tool_use hook and skill gate; a host's direct call has none), then runs
// through the ToolExecutor's pipeline: guard policy, workspace boundary, file snapshot, the tool.
// A refusal at any step becomes that call's "ERROR: " section and the tool does not run.
#pragma once

#include <memory>
#include <string>

#include "core/tools/types.hpp"

namespace kelvra::core::tools {
class ToolExecutor;
}  // namespace kelvra::core::tools

namespace kelvra::core::tools::builtin {

class BatchTool : public Tool {
 public:
  // The executor whose registry holds this tool. Held weakly: the registry (which holds the tool)
  // belongs to the executor, and a strong handle would keep both alive for ever.
  explicit BatchTool(std::weak_ptr<ToolExecutor> executor) : executor_(std::move(executor)) {}

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;

  // Error values: an inner task that ended abnormally ("task panicked: ..."), the batch call
  // cancelled while it waits, or an executor that no longer exists.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::weak_ptr<ToolExecutor> executor_;
};

// Registers a BatchTool for `executor` as a built-in of the executor's registry.
void register_batch(const std::shared_ptr<ToolExecutor>& executor);

}  // namespace kelvra::core::tools::builtin
