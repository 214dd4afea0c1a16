// Delegated tasks: one task is one child agent run of a chosen agent type, on the calling
// session's workspace and model client, with a tool executor, context and loop of its own.
//
//   auto executor = std::make_shared<TaskExecutor>(TaskExecutor::Parts{workspace, agents, client,
//                                                                      parent_limits});
//   Result<TaskResult> done = executor->execute(params, ctx, cancel);   // waits for the child
//
// A child never gets more than the session that delegates to it:
//  - its own checker is its agent type's policy: allow runs, deny refuses, and ask is refused
//    with the confirmation text (a child has nobody to ask). A permissive task turns the type's
//    ask into allow, but only where the session's own policy allows without asking;
//  - the session's policy decides too, and its deny always wins;
//  - every call the child's own checks admit must then pass the gate of the calling run (its
//    hooks, its skill gate, its policy), when the call came from a run;
//  - the type's deny rules are also the child executor's guard;
//  - the child gets the session's security provider, and the calling context's sandbox and
//    command environment, so that its commands run where the session's run.
// A child gets no delegation tools, so delegation is one level deep. It gets the tools of the
// session's MCP servers, less those its agent type refuses whatever the arguments (a deny rule
// naming the tool or its server, or a default of deny that no allow or ask rule lifts for it).
//
// While a task runs it reports "subagent_start", then what the child run does, then
// "subagent_end", in that order. Called from a run that has a reader (the context's run_events),
// it reports there, waiting while the reader is behind, and the child's turn and tool events
// arrive as "subagent_progress" of the task (status "turn_start", "tool_start: read", ...; the
// child's text increments are left out). Otherwise it reports every event of the child unchanged
// on the context's agent-event broadcast, when it has one. A background task reports to the
// broadcast only: its events outlive the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/subagent/agent_definition.hpp"
#include "core/tools/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm {
class LlmClient;
}  // namespace kelvra::core::llm

namespace kelvra::core::permissions {
class PermissionChecker;
}  // namespace kelvra::core::permissions

namespace kelvra::core::security {
class SecurityProvider;
}  // namespace kelvra::core::security

namespace kelvra::core::tools::task {

// The tool-round limit of a child whose task and agent type give none.
inline constexpr uint64_t kDefaultTaskSteps = 20;

// How many children of one parallel call run at once, unless the environment variable below
// (read once, when the first parallel call is made) says otherwise; the rest wait their turn.
inline constexpr std::size_t kDefaultMaxParallelTasks = 16;
inline constexpr const char* kMaxParallelTasksVariable = "KELVRA_CODE_MAX_PARALLEL_TASKS";
// The number in force. It bounds the children of a session at once, whatever started them:
// single tasks, parallel calls and background tasks share it.
std::size_t max_parallel_tasks();

// How many background tasks a session holds at once, running or waiting for their turn; a
// background call beyond it is refused (kBackgroundTasksFull), so that one reply of thousands of
// background calls cannot queue thousands of runs.
inline constexpr std::size_t kMaxBackgroundTasks = 256;
inline constexpr const char* kBackgroundTasksFull =
    "Too many background tasks: this session already has 256 running or waiting; wait for some "
    "to finish before starting more";
// The refusal of a background call once the session has ended.
inline constexpr const char* kBackgroundTasksEnded =
    "The session has ended: no background task starts any more";

// The settings of one task.
struct TaskParams {
  std::string agent;        // the agent type, looked up exactly as written
  std::string description;  // a short label for the events
  std::string prompt;       // the child's user prompt
  bool background = false;  // read by the task tool only
  std::optional<uint64_t> max_steps;
  bool permissive = false;

  // Reads an object with "agent", "description" and "prompt" (texts, required, reported missing
  // in that order), "background" and "permissive" (booleans), "max_steps" (unsigned or null);
  // other keys are ignored. Also the positional form: an array of three to six of these values
  // in that order.
  static platform::Result<TaskParams> from_json(const platform::json::Value& value);
};

// The outcome of one task.
struct TaskResult {
  std::string task_id;     // "task-<uuid>"
  std::string session_id;  // "subagent-<task id>"; empty for entries that never ran
  std::string agent;
  std::string output;  // the child's final answer, or "Task failed: ..."
  bool success = false;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// What bounds every child of a session: the session's own policy and security provider.
struct ParentLimits {
  std::shared_ptr<permissions::PermissionChecker> permission_checker;  // null: every call asks
  std::shared_ptr<security::SecurityProvider> security_provider;
};

// What a delegated task uses of its caller's context, alone: a copy of the whole context would
// keep the calling tool call's output stream open, and its executor pointer is valid only during
// the call. It keeps every field a child of its own session inherits (tools::child_context,
// kOwnSession), so a child started from a view (in the background, in parallel, in a team) gets
// what a foreground task's child gets: the same sandbox, environment, process scope and engines.
ToolContext caller_view(const ToolContext& ctx);

// Immutable once made, but for the session's count of children running; shared by the session's
// delegation tools and used concurrently.
class TaskExecutor : public std::enable_shared_from_this<TaskExecutor> {
 public:
  struct Parts {
    std::filesystem::path workspace;
    std::shared_ptr<subagent::AgentRegistry> agent_registry;
    std::shared_ptr<llm::LlmClient> llm_client;  // every child's, whatever its type names
    ParentLimits limits;
    // Built-ins that live in modules above this one (web_search), registered in every child's
    // executor beside the workspace tools.
    std::vector<std::shared_ptr<Tool>> child_builtins;
    // The tools of the session's MCP servers that are connected now, made afresh for each child
    // (servers come and go during a session). The wrappers live in a module above this one, so
    // the session hands over the maker; none: children get no MCP tools.
    std::function<std::vector<std::shared_ptr<Tool>>()> mcp_tools;
  };
  explicit TaskExecutor(Parts parts);

  // Runs one task in the caller's thread and waits for it, and for its turn first when
  // max_parallel_tasks() children of the session run already. `ctx` is the calling tool's context:
  // its agent-event sender, call gate, sandbox and command environment are used. Fails only with
  // "Unknown agent type: '<name>'", before anything is sent. A child run that fails is a
  // TaskResult with "Task failed: ..." and success false. Cancelling `cancel` ends the child run.
  platform::Result<TaskResult> execute(const TaskParams& params, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) const;

  // Starts the task on a task of its own, as soon as the session has a child's turn free (no
  // thread waits for it meanwhile), and returns at once its own id ("task-<uuid>"; the run's
  // events carry another). The task outlives the call and the run that made it: its calls are
  // judged by the lasting form of the calling run's gate (ToolCallGate::lasting), so that the
  // run's hooks and rules hold for it after the run has ended too, and it ends with its own
  // limits, with cancel_background() and end_background(), never with the call's `cancel` or
  // with its run. Its outcome reaches only the events, and an unknown agent type only the log
  // ("Background task <id> failed: ..."). Fails with kBackgroundTasksFull when the session holds
  // kMaxBackgroundTasks, and with kBackgroundTasksEnded after end_background().
  platform::Result<std::string> execute_background(const TaskParams& params, const ToolContext& ctx,
                                                   const platform::CancellationToken& cancel) const;

  // Cancels the session's background tasks so far: those waiting never start, those running end
  // (their commands with them). Tasks started later run. False when there was none.
  bool cancel_background() const;
  // The same for good, when the session ends: later background calls are refused.
  void end_background() const;

  // Background tasks of the session running or waiting for their turn (for tests and statistics).
  std::size_t background_tasks() const;

  // Runs the tasks, max_parallel_tasks() of them at a time, and returns one result per task, in
  // the order given; never fails.
  // An unknown agent type is a failed entry; cancelling `cancel` cancels every child.
  std::vector<TaskResult> execute_parallel(const std::vector<TaskParams>& tasks,
                                           const ToolContext& ctx,
                                           const platform::CancellationToken& cancel) const;

 private:
  class Turns;
  // The child run itself, once it has its turn.
  TaskResult run_child(const subagent::AgentDefinition& def, const TaskParams& params,
                       const ToolContext& ctx, const platform::CancellationToken& cancel) const;

  Parts parts_;
  std::shared_ptr<Turns> turns_;
};

}  // namespace kelvra::core::tools::task
