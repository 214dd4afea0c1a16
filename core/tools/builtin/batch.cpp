#include "core/tools/builtin/batch.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/tools/executor.hpp"
#include "core/tools/registry.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::tools::builtin {

namespace {

using nlohmann::json;

// What one inner call came to. A task returns this rather than a Result so that a join error
// always means the task itself ended abnormally, never that the inner tool failed.
struct InnerOutcome {
  std::string tool;
  platform::Result<ToolResult> result;
};

InnerOutcome run_inner(ToolRegistry& registry, const json& invocation, const ToolContext& ctx,
                       const platform::CancellationToken& cancel) {
  std::string tool;
  if (auto it = invocation.find("tool"); it != invocation.end() && it->is_string()) {
    tool = it->get<std::string>();
  }
  platform::json::Value args = json::object();
  if (auto it = invocation.find("args"); it != invocation.end()) args = *it;
  if (tool.empty()) return {std::move(tool), platform::Error("tool name is required")};

  // The inner call goes through at its handles what the gate's decision on it allows, not what
  // the batch's own decision did.
  ToolContext inner = ctx;
  if (ctx.call_gate) {
    GateDecision decision = ctx.call_gate->admit(tool, args, cancel);
    if (!decision.allowed) return {std::move(tool), platform::Error(decision.refusal)};
    args = std::move(decision.arguments);
    inner.approval = std::move(decision.approval);
  }
  // The executor in the context is alive: the batch call that runs this task is still inside it,
  // and it awaits every task before it returns.
  platform::Result<ToolResult> result =
      ctx.executor != nullptr ? ctx.executor->execute_with_context(tool, args, inner, cancel)
                              : registry.execute_with_context(tool, args, inner, cancel);
  return {std::move(tool), std::move(result)};
}

}  // namespace

std::string BatchTool::name() const { return "batch"; }

std::string BatchTool::description() const {
  return "Execute multiple independent tool calls in parallel. Use this when you need to run "
         "several tools that don't depend on each other's results \u2014 it's faster than calling "
         "them one at a time. Each invocation specifies a tool name and its arguments.";
}

platform::json::Value BatchTool::parameters() const {
  json item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"tool", {{"type", "string"}, {"description", "Required. Name of the tool to call."}}},
        {"args",
         {{"type", "object"},
          {"description", "Required. Arguments to pass to the tool as a JSON object."}}}}},
      {"required", json::array({"tool", "args"})},
  };
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"invocations",
         {{"type", "array"},
          {"description", "List of tool calls to execute in parallel"},
          {"minItems", 1},
          {"items", std::move(item)}}}}},
      {"required", json::array({"invocations"})},
      {"examples",
       json::array(
           {json{{"invocations",
                  json::array({json{{"tool", "read"}, {"args", {{"file_path", "README.md"}}}},
                               json{{"tool", "glob"}, {"args", {{"pattern", "**/*.rs"}}}}})}}})},
  };
}

platform::Result<ToolOutput> BatchTool::execute(const platform::json::Value& args,
                                                const ToolContext& ctx,
                                                const platform::CancellationToken& cancel) {
  const json& a = *args;
  const json* invocations = nullptr;
  if (a.is_object()) {
    if (auto it = a.find("invocations"); it != a.end() && it->is_array()) invocations = &*it;
  }
  if (invocations == nullptr) return ToolOutput::error("invocations parameter is required");
  if (invocations->empty()) return ToolOutput::error("invocations array must not be empty");
  if (invocations->size() > kMostBatchCalls) {
    return ToolOutput::error("a batch holds at most " + std::to_string(kMostBatchCalls) +
                             " invocations; this one has " + std::to_string(invocations->size()) +
                             ": split it into several batches");
  }
  for (const json& inv : *invocations) {
    if (!inv.is_object()) continue;
    auto it = inv.find("tool");
    if (it != inv.end() && it->is_string() && it->get_ref<const std::string&>() == "batch") {
      return ToolOutput::error("nested batch calls are not allowed");
    }
  }
  std::shared_ptr<ToolRegistry> registry = registry_.lock();
  if (!registry) return platform::Error("batch: its tool registry no longer exists");

  // A few runners, each taking the next call not yet started, so that a call that waits holds
  // no thread. They share a token below the batch call's, so that abandoning the batch also
  // stops its inner calls (a command's process group is killed, not left running).
  struct Shared {
    std::vector<json> invocations;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::vector<std::optional<InnerOutcome>> done;
    std::optional<platform::Error> panic;  // the first call that ended abnormally
  };
  auto shared = std::make_shared<Shared>();
  for (const json& inv : *invocations) {
    shared->invocations.push_back(inv.is_object() ? inv : json::object());
  }
  shared->done.resize(shared->invocations.size());
  const platform::CancellationToken inner = cancel.child_token();
  const std::size_t runners = std::min(shared->invocations.size(), parallel_);
  std::vector<platform::Task<void>> running;
  running.reserve(runners);
  for (std::size_t r = 0; r < runners; ++r) {
    running.push_back(platform::spawn(
        [registry, shared, inner, inner_ctx = ctx](platform::CancellationToken token) {
          for (;;) {
            if (token.is_cancelled()) return;
            const std::size_t i = shared->next.fetch_add(1);
            if (i >= shared->invocations.size()) return;
            auto call = [&] {
              return run_inner(*registry, shared->invocations[i], inner_ctx, token);
            };
            platform::Result<InnerOutcome> result =
                platform::internal::run_task<InnerOutcome>(call, token);
            std::lock_guard<std::mutex> lock(shared->mu);
            if (result.ok()) {
              shared->done[i] = std::move(*result);
            } else if (!shared->panic && !token.is_cancelled()) {
              // One that ended abnormally ends the batch: the rest stop and are not started.
              shared->panic = std::move(result).error();
              inner.cancel();
            }
          }
        },
        inner));
  }
  // Every runner is awaited, so that no inner call outlives the batch call.
  for (auto& runner : running) {
    if (!runner.join(cancel).ok() && cancel.is_cancelled()) {
      inner.cancel();
      (void)runner.join();
    }
  }
  if (cancel.is_cancelled()) {
    return platform::Error(platform::ErrorKind::kCancelled, "batch cancelled");
  }
  std::vector<std::optional<InnerOutcome>> done;
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->panic) return platform::Error("task panicked: " + shared->panic->display());
    done = std::move(shared->done);
  }

  std::string out;
  bool failed = false;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (!done[i]) return platform::Error("task panicked: the call never ran");
    const InnerOutcome* joined = &*done[i];
    out += "--- [" + std::to_string(i + 1) + ": " + joined->tool + "] ---\n";
    if (!joined->result.ok()) {
      out += "ERROR: " + joined->result.error().display() + "\n";
      failed = true;
    } else if (joined->result->exit_code != 0) {
      out += "ERROR: " + joined->result->output + "\n";
      failed = true;
    } else {
      out += joined->result->output;
    }
    out += "\n";
  }
  return ToolOutput{std::move(out), !failed, {}, {}};
}

}  // namespace kelvra::core::tools::builtin
