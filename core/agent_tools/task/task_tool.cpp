/*
 * Parses JSON tool arguments into TaskParams, hands them to the shared TaskExecutor and shapes
 * what comes back into a ToolOutput. Malformed arguments leave as an Error with added context,
 * while an empty task list or a refused background start becomes a ToolOutput carrying the reason.
 * The schema builders only describe the arguments for parameters(); reading is done separately by
 * TaskParams::from_json and read_parallel, so a field that changes must change on both sides.
 */
#include "core/agent_tools/task/task_tool.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_tools/task/run_team_tool.hpp"
#include "core/tools/registry.hpp"

namespace kelvra::core::tools::task {

namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;

// Both description() methods append this text directly, so the literal before it has to end with a
// space.
constexpr const char* kBuiltInAgents =
    "Built-in agents: explore (read-only codebase search), general (full access multi-step), "
    "plan (read-only planning). Custom agents from agent_dirs are also available.";

// Builds the schema of a property that needs only a type and a description; properties with a
// default are written out in full.
json typed(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// Accepts two shapes: an object such as {"tasks": [a, b]}, or the positional form [[a, b]], an
// outer array whose single element is the list. A bare list [a, b] is rejected with "invalid
// length 2", and [a] passes the length test but fails the later array check, because a is an
// object. An empty list is returned as an empty vector for the caller to handle.
Result<std::vector<TaskParams>> read_parallel(const platform::json::Value& value) {
  const json& v = *value;
  // Points into `value` instead of copying the list, so it is good only while `value` lives, which
  // covers this whole function.
  const json* tasks = nullptr;
  if (v.is_array()) {
    if (v.size() != 1) {
      return Error("invalid length " + std::to_string(v.size()) +
                   ", expected an array of one task list");
    }
    tasks = &v[0];
  } else if (v.is_object()) {
    auto it = v.find("tasks");
    if (it == v.end()) return Error("missing field `tasks`");
    tasks = &*it;
  } else {
    return Error("invalid type: expected an object with `tasks`");
  }
  if (!tasks->is_array()) return Error("invalid type for `tasks`: expected an array");
  std::vector<TaskParams> out;
  for (size_t i = 0; i < tasks->size(); ++i) {
    auto params = TaskParams::from_json((*tasks)[i]);
    // The first bad entry ends the reading, and since the caller runs nothing until the whole list
    // is read, one malformed task stops them all. The index here counts from 0, whereas the report
    // in ParallelTaskTool::execute counts from 1: a fault in the second entry reads "task 1".
    if (!params.ok()) return std::move(params).error().context("task " + std::to_string(i));
    out.push_back(std::move(*params));
  }
  return out;
}

}  // namespace

platform::json::Value task_params_schema() {
  json properties = {
      {"agent", typed("string",
                      "Required. Canonical agent type to use (for example: explore, general, "
                      "plan). Always provide this exact field name: 'agent'.")},
      {"description", typed("string",
                            "Required. Short task label for display and tracking. Always provide "
                            "this exact field name: 'description'.")},
      {"prompt", typed("string",
                       "Required. Detailed instruction for the delegated subagent. Always provide "
                       "this exact field name: 'prompt'.")},
      {"background",
       {{"type", "boolean"},
        {"description", "Optional. Run the task in the background. Default: false."},
        {"default", false}}},
      {"max_steps", typed("integer", "Optional. Maximum number of steps for this task.")},
      {"permissive",
       {{"type", "boolean"},
        {"description",
         "Optional. Let the subagent run, without confirmation, every call the session allows; "
         "otherwise its agent type's rules decide, and a call they leave to a confirmation is "
         "refused. Default: false."},
        {"default", false}}},
  };
  // The second example also sets max_steps and permissive to show optional fields in use; these
  // samples are kept by hand and have to match `properties`.
  json examples = json::array({
      json{{"agent", "explore"},
           {"description", "Find C++ sources"},
           {"prompt", "Find the C++ source files in the workspace and summarize the layout."}},
      json{{"agent", "general"},
           {"description", "Investigate test failure"},
           {"prompt", "Inspect the failing tests and explain the root cause."},
           {"max_steps", 6},
           {"permissive", true}},
  });
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", json::array({"agent", "description", "prompt"})},
              {"properties", std::move(properties)},
              {"examples", std::move(examples)}};
}

// Items offer only the three required fields; background, max_steps and permissive are not
// advertised here, although each entry is read by the same TaskParams::from_json as a single task.
platform::json::Value parallel_task_params_schema() {
  json item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::array({"agent", "description", "prompt"})},
      {"properties",
       {{"agent", typed("string", "Required. Canonical agent type for this task.")},
        {"description", typed("string", "Required. Short task label for display and tracking.")},
        {"prompt", typed("string", "Required. Detailed instruction for the delegated subagent.")}}},
  };
  json tasks = {
      {"type", "array"},
      {"description",
       "List of tasks to execute in parallel. Each task runs as an independent subagent "
       "concurrently."},
      {"minItems", 1},
      {"items", std::move(item)},
  };
  json example = {
      {"tasks",
       json::array({json{{"agent", "explore"},
                         {"description", "Find C++ sources"},
                         {"prompt", "Find the C++ source files under src/ in the workspace."}},
                    json{{"agent", "explore"},
                         {"description", "Find tests"},
                         {"prompt", "List test files and summarize their purpose."}}})},
  };
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"required", json::array({"tasks"})},
              {"properties", {{"tasks", std::move(tasks)}}},
              {"examples", json::array({std::move(example)})}};
}

// The std::string wrapper is required, since two C string pointers cannot be joined with +.
std::string TaskTool::description() const {
  return std::string(
             "Delegate a task to a specialized subagent. The subagent runs under its agent "
             "type's rules: a call they leave to a confirmation is refused, unless \"permissive\": "
             "true lets it run what the session allows. ") +
         kBuiltInAgents;
}

Result<ToolOutput> TaskTool::execute(const platform::json::Value& args, const ToolContext& ctx,
                                     const platform::CancellationToken& cancel) {
  auto params = TaskParams::from_json(args);
  if (!params.ok()) return std::move(params).error().context("Invalid task parameters");
  // The background branch returns only the task ID, so the subagent's output is not part of this
  // answer.
  if (params->background) {
    auto id = executor_->execute_background(*params, ctx, cancel);
    // A refusal is the session's state, not the call's fault: a failed result that says what to
    // do, without the tag that would tell the model never to call again.
    if (!id.ok()) return ToolOutput::error(id.error().message());
    return ToolOutput::ok("Task started in background. Task ID: " + *id);
  }
  KELVRA_ASSIGN_OR_RETURN(TaskResult result, executor_->execute(*params, ctx, cancel));
  ToolOutput out = ToolOutput::ok(std::move(result.output));
  // ok() is used to carry the output, then the flag is overwritten, so a subagent that ran but
  // failed still delivers its text, with success false.
  out.success = result.success;
  return out;
}

std::string ParallelTaskTool::description() const {
  return std::string(
             "Execute multiple subagent tasks in parallel. All tasks run concurrently and results "
             "are returned when all complete. Each subagent runs under its agent type's rules: a "
             "call they leave to a confirmation is refused; for a subagent that must run what the "
             "session allows, use task with \"permissive\": true. ") +
         kBuiltInAgents;
}

Result<ToolOutput> ParallelTaskTool::execute(const platform::json::Value& args,
                                             const ToolContext& ctx,
                                             const platform::CancellationToken& cancel) {
  auto tasks = read_parallel(args);
  if (!tasks.ok()) return std::move(tasks).error().context("Invalid parallel task parameters");
  // The schema asks for at least one item, but read_parallel lets {"tasks": []} through, so the
  // empty case is answered here before the executor is called.
  if (tasks->empty()) return ToolOutput::error("No tasks provided");
  const std::vector<TaskResult> results = executor_->execute_parallel(*tasks, ctx, cancel);
  std::string content = "Executed " + std::to_string(tasks->size()) + " tasks in parallel:\n\n";
  // Sections follow the order of `results`, and a failed task shows only as [ERR] in its heading,
  // for example "--- Task 2 (explore) [ERR] ---", followed by its output.
  for (size_t i = 0; i < results.size(); ++i) {
    const TaskResult& r = results[i];
    content += "--- Task " + std::to_string(i + 1) + " (" + r.agent + ") " +
               (r.success ? "[OK]" : "[ERR]") + " ---\n" + r.output + "\n\n";
  }
  return ToolOutput::ok(std::move(content));
}

// TaskTool and ParallelTaskTool each keep a shared_ptr copy, so the executor lives at least as
// long as they do. Their execute methods dereference it without a test, so it must not be null.
void register_task_tools(ToolRegistry& registry,
                         const std::shared_ptr<const TaskExecutor>& executor) {
  registry.register_builtin(std::make_shared<TaskTool>(executor));
  registry.register_builtin(std::make_shared<ParallelTaskTool>(executor));
  registry.register_builtin(std::make_shared<RunTeamTool>(executor));
}

}  // namespace kelvra::core::tools::task
