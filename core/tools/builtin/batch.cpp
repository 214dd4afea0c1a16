#include "core/tools/builtin/batch.hpp"

#include <nlohmann/json.hpp>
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
  for (const json& inv : *invocations) {
    if (!inv.is_object()) continue;
    auto it = inv.find("tool");
    if (it != inv.end() && it->is_string() && it->get_ref<const std::string&>() == "batch") {
      return ToolOutput::error("nested batch calls are not allowed");
    }
  }
  std::shared_ptr<ToolRegistry> registry = registry_.lock();
  if (!registry) return platform::Error("batch: its tool registry no longer exists");

  // Every call starts before the first is awaited. The tasks share a token below the batch
  // call's, so that abandoning the batch also stops its inner calls (a command's process group
  // is killed, not left running).
  const platform::CancellationToken inner = cancel.child_token();
  std::vector<platform::Task<InnerOutcome>> tasks;
  tasks.reserve(invocations->size());
  for (const json& inv : *invocations) {
    json invocation = inv.is_object() ? inv : json::object();
    tasks.push_back(platform::spawn(
        [registry, invocation = std::move(invocation),
         inner_ctx = ctx](platform::CancellationToken token) {
          return run_inner(*registry, invocation, inner_ctx, token);
        },
        inner));
  }
  // Stops and awaits whatever is still running, so that no inner call outlives the batch call.
  auto stop_rest = [&](std::size_t from) {
    inner.cancel();
    for (std::size_t j = from; j < tasks.size(); ++j) (void)tasks[j].join();
  };

  std::string out;
  bool failed = false;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    platform::Result<InnerOutcome> joined = tasks[i].join(cancel);
    if (!joined.ok()) {
      if (cancel.is_cancelled()) {
        stop_rest(i);
        return platform::Error(platform::ErrorKind::kCancelled, "batch cancelled");
      }
      stop_rest(i + 1);
      return platform::Error("task panicked: " + joined.error().display());
    }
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
