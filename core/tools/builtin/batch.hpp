// The "batch" tool: runs several independent tool calls at once and reports them in the order
// asked, one section per call.
//
// Wrapping a call in a batch never lets it do more than it could alone. Each inner call first
// passes the context's ToolCallGate when there is one (the agent loop's permission policy,
// confirmation, pre_tool_use hook and skill gate; a host's direct call has none). Then it takes
// the road the batch call itself came by: through the ToolExecutor running the batch (guard
// policy, workspace boundary, file snapshot, the tool) or, for a batch called straight through
// its registry, through that registry. A refusal at any step becomes that call's "ERROR: "
// section and the tool does not run.
//
// At most kBatchParallel inner calls run at a time, each runner taking the next call not yet
// started as one ends, so that a long batch holds that many threads, processes and descriptors
// at most, however long it is; a batch of more than kMostBatchCalls calls is refused.
//
// Every inner call has ended when execute returns: on cancellation, and when one task fails
// abnormally, the others are cancelled and awaited, so that nothing a batch started runs on
// after it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/tools/types.hpp"

namespace kelvra::core::tools {
class ToolRegistry;
}  // namespace kelvra::core::tools

namespace kelvra::core::tools::builtin {

inline constexpr std::size_t kBatchParallel = 8;
inline constexpr std::size_t kMostBatchCalls = 512;

class BatchTool : public Tool {
 public:
  // The registry this tool is registered in. Held weakly, since that registry holds the tool.
  // `parallel`: how many inner calls run at once (at least one).
  explicit BatchTool(std::weak_ptr<ToolRegistry> registry, std::size_t parallel = kBatchParallel)
      : registry_(std::move(registry)), parallel_(parallel == 0 ? 1 : parallel) {}

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;

  // Error values: an inner task that ended abnormally ("task panicked: ..."), the batch call
  // cancelled, or a registry that no longer exists.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  std::weak_ptr<ToolRegistry> registry_;
  std::size_t parallel_;
};

}  // namespace kelvra::core::tools::builtin
