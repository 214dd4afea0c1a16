// The tool interface and the per-call environment a tool runs in.
//
// Every tool the model can call (workspace tools, skills, delegation, document tools, MCP
// wrappers) implements Tool: it is run with its JSON arguments and a ToolContext, and answers a
// ToolOutput. An ordinary failure (a missing file, a bad argument, a failing command) is a
// ToolOutput with success false and the explanation as content; the error result is for failures
// of the machinery itself. Both reach the model as a failed tool result.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tools/call_paths.hpp"
#include "common/tools/paths.hpp"
#include "core/llm/types.hpp"
#include "core/permissions/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::agent {
struct AgentEvent;
}  // namespace kelvra::core::agent

namespace kelvra::core::config {
struct SearchConfig;
struct AgenticSearchConfig;
struct AgenticParseConfig;
struct DefaultParserConfig;
}  // namespace kelvra::core::config

namespace kelvra::core::docs {
class DocumentParserRegistry;
}  // namespace kelvra::core::docs

namespace kelvra::platform {
class ProcessScope;
}  // namespace kelvra::platform

namespace kelvra::core::tools {

using ::kelvra::common::tools::CallPaths;
using ::kelvra::common::tools::PathAccess;

class ToolExecutor;

// The result of one run of a tool.
struct ToolOutput {
  std::string content;  // what the model reads as the result
  bool success = true;
  // Structured extras for the host (an edited file's path, a command's exit code); never shown to
  // the model.
  std::optional<platform::json::Value> metadata;
  std::vector<llm::Attachment> images;  // images returned with the result

  // A successful output with `content`, no metadata and no images.
  static ToolOutput ok(std::string content) { return {std::move(content), true, {}, {}}; }
  // A failed output with the explanation as `content`, no metadata and no images.
  static ToolOutput error(std::string content) { return {std::move(content), false, {}, {}}; }

  // The same output with `metadata` replaced (an earlier value is dropped).
  ToolOutput with_metadata(platform::json::Value metadata) &&;
  ToolOutput with_metadata(platform::json::Value metadata) const&;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// One increment of a tool's output text while the tool runs (a command's tools send one per chunk
// they read). The loop forwards each as a tool_output_delta agent event.
struct ToolStreamEvent {
  std::string delta;

  friend bool operator==(const ToolStreamEvent&, const ToolStreamEvent&) = default;
};

// What a sandboxed command printed and how it ended.
struct SandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;  // 0 means success

  friend bool operator==(const SandboxOutput&, const SandboxOutput&) = default;
};

// A place to run shell commands other than the host's shell, supplied by a host. When a context
// carries one, the bash tool hands its commands to it instead of starting a process.
class BashSandbox {
 public:
  virtual ~BashSandbox() = default;

  // Runs `command` with `working_directory` as seen inside the sandbox. An error carries the
  // sandbox's own text. Ends promptly once `cancel` is cancelled.
  virtual platform::Result<SandboxOutput> exec_command(
      std::string_view command, std::string_view working_directory,
      const platform::CancellationToken& cancel) = 0;
};

// The sending end of the event channel of one running operation. Held behind a shared handle so
// that this header needs only the declaration of AgentEvent; every copy of a context shares the
// one sender, which goes away with the last of them.
using AgentEventSender = std::shared_ptr<platform::BroadcastSender<agent::AgentEvent>>;

// The events of the run a call belongs to, for a tool that reports work of its own while the call
// lasts (the delegation tools report their sub-agents there). Unlike a broadcast, a send waits
// while the run's reader is behind, so nothing a reader was promised is dropped; and it is refused
// once the run has ended, so a tool that outlives its call cannot hold the run's stream open.
class RunEventSink {
 public:
  virtual ~RunEventSink() = default;

  // False when nobody reads the run's events any more, or when `cancel` ended the wait.
  virtual bool send(agent::AgentEvent event, const platform::CancellationToken& cancel) const = 0;
};

// What a run's decision to let a call go settled about its ask rules, for the checks the tool
// makes on what it then holds open: an ask rule holds there as a deny rule does, except for the
// files the decision was made on. So an approval (or an allow) given for one file never covers
// another that a name swapped in later leads to.
struct CallApproval {
  // The policy whose ask rules hold at the handles (the run's); null: none do.
  std::shared_ptr<const permissions::PermissionChecker> checker;
  // Where the call's paths led when the decision was made: regular files by device and inode,
  // anything else by its place.
  std::vector<permissions::HeldPath> approved;
  // The failed output of a call holding a file that an ask rule covers and that is none of them.
  std::string refusal;
  // The call's paths as they were looked up for the decision (null when it names none): the
  // executor opens the call's files through them, unless the call waited since.
  std::shared_ptr<const CallPaths> paths;
  // Whether the call waited between its decision and its run (for a person's answer, an outer
  // gate's hooks, in the lane queue, for a worker of the pool): its paths are then looked up
  // again, since a folder on their way may have been moved meanwhile. Set where the wait is.
  bool waited = false;

  // Whether `held` is one of the approved files.
  bool approves(const permissions::HeldPath& held) const;
};

// `approval` marked as that of a call that waits after its decision (CallApproval::waited); the
// same handle when it holds no lookups to give up.
std::shared_ptr<const CallApproval> after_wait(std::shared_ptr<const CallApproval> approval);

// What a gate answers for one proposed tool call.
struct GateDecision {
  // False when the call must not run; `refusal` then says why (it becomes the call's failed
  // result).
  bool allowed = true;
  // The arguments to run the call with: the proposed ones, or those a pre_tool_use hook
  // substituted.
  platform::json::Value arguments;
  std::string refusal;
  // For an allowed call: what its ask rules allow at its handles (null: they do not hold there).
  std::shared_ptr<const CallApproval> approval;
};

// The checks a call of the model passes before it runs: argument check, skill gate, the
// pre_tool_use hook, the permission policy and confirmation. The agent loop puts one in every
// call's context so that a tool which runs other tools (batch, skills) holds each inner call to
// exactly what it could do on its own.
class ToolCallGate {
 public:
  virtual ~ToolCallGate() = default;

  // Decides whether `tool_name` may run with `arguments`. Blocks while a confirmation is pending;
  // ends promptly once `cancel` is cancelled (refusing the call).
  virtual GateDecision admit(std::string_view tool_name, const platform::json::Value& arguments,
                             const platform::CancellationToken& cancel) = 0;

  // A gate that judges calls as this one does for as long as its holder keeps it, also once the
  // run this gate belongs to has ended: for work a call starts that goes on after the call has
  // answered (a background task). Null: this gate itself judges alike after its run.
  virtual std::shared_ptr<ToolCallGate> lasting() const { return nullptr; }
};

// The environment of one tool call. Copied by value: texts are duplicated; the channel sender and
// every shared handle are shared with the copy. A copied stream sender counts as one more sender,
// so the stream channel closes only when every copy of the context has been dropped. The settings
// records are immutable once built and shared rather than duplicated, which reads the same.
//
// Whoever builds a context sets the fields directly: the session when it assembles its tools, the
// tool registry for its default context, and the loop for each call (which gives every call its
// own event_tx).
struct ToolContext {
  // The canonical workspace directory; every path argument is resolved against it.
  std::filesystem::path workspace;
  // The workspace's open handle for one call, opened by the executor when the call starts and
  // shared by its boundary check, the tool and the calls it makes, so that resolving a path does
  // not open the workspace again. Absent outside a call (a session's own context holds no
  // descriptor); a handle that failed to open (error() set) when the workspace could not be
  // opened as the call started, so that nothing of the call resolves below a folder opened
  // later; a handle of another path than `workspace` is not used.
  std::shared_ptr<const platform::BeneathRoot> workspace_root;
  // The call's paths as looked up once below workspace_root: by the gate that decided the call,
  // or by the executor (set by the executor for each call; null outside one). The boundary check
  // reads them and the tool's first resolution of each path argument opens through its lookup.
  std::shared_ptr<const CallPaths> paths;
  // The session the call serves.
  std::optional<std::string> session_id;
  // Where the tool streams its output while it runs; absent when nobody listens. Mutable so that
  // a tool can send through the context it is handed read-only: sending changes the channel, not
  // the context, and one sender may be used from several threads at once.
  mutable std::optional<platform::Sender<ToolStreamEvent>> event_tx;
  // Where a tool may publish agent events of its own (the delegation tools publish their
  // sub-agents' events there); null when absent.
  AgentEventSender agent_event_tx;
  // The events of the calling run, set by the loop for each call of a run that has a reader; null
  // otherwise. A tool that has it reports there instead of on agent_event_tx.
  std::shared_ptr<const RunEventSink> run_events;
  // Settings of web_search, agentic_search, agentic_parse and the default document parser; null
  // when absent.
  std::shared_ptr<const config::SearchConfig> search_config;
  std::shared_ptr<const config::AgenticSearchConfig> agentic_search_config;
  std::shared_ptr<const config::AgenticParseConfig> agentic_parse_config;
  std::shared_ptr<const config::DefaultParserConfig> default_parser_config;
  // Whether web_fetch and the search engines' page fetcher may connect to addresses that are not
  // public (platform/address_ranges.hpp): the configuration's web-fetch setting (off unless it
  // says so).
  bool allow_private_addresses = false;
  // When present, bash runs its commands here instead of the host shell.
  std::shared_ptr<BashSandbox> sandbox;
  // Extra environment variables that bash adds to the environment of each command it starts.
  std::shared_ptr<const std::map<std::string, std::string>> command_env;
  // What bash commands leave running in the background lives as long as this scope (the
  // session's); without one it ends with its command.
  std::shared_ptr<platform::ProcessScope> process_scope;
  // The parsers the document tools consult.
  std::shared_ptr<docs::DocumentParserRegistry> document_parsers;
  // The checks a call must pass; set by the agent loop for every call it runs, null outside a
  // run (a host's direct call is not gated).
  std::shared_ptr<ToolCallGate> call_gate;
  // The executor running this call, set by the executor for the duration of the call (null for a
  // call made straight through a registry). A tool that runs other tools sends them down the same
  // road, so they pass the executor's guard, boundary check and snapshots too. Not owned: valid
  // only until the call returns, and never to be kept beyond it.
  ToolExecutor* executor = nullptr;
  // The policies the call was admitted under (the run's, the executor's guard). A tool asks them
  // again about what it holds open (denies_held) before it reads, lists or writes through it,
  // and a tool that walks a folder leaves out of what it reads and reports every file one of
  // them denies reading. Set by the agent loop and the executor for each call.
  std::vector<std::shared_ptr<const permissions::PermissionChecker>> read_guards;
  // What the run's decision on this call allows its ask rules at the handles; set by the agent
  // loop for each call it runs (null outside a run: no ask rule holds there).
  std::shared_ptr<const CallApproval> approval;

  // Whether a guard denies reading `path`, relative to the workspace (as a walk finds it).
  bool read_denied(std::string_view path) const;
  // Whether the tool may not go through what it holds: a guard's deny rule covers it
  // (PermissionChecker::covers_held), or an ask rule of the run's policy covers it and the call
  // was not decided on that file. A walking tool leaves such an entry out.
  bool denies_held(const permissions::HeldPath& held) const;
  // The failed output's text for a tool that may not go through what it holds: the policy's
  // refusal "Permission denied: Tool '<tool>' is blocked by permission policy." followed by the
  // rule and the file when a guard denies it, the run's ask refusal when an ask rule keeps it;
  // nothing when it may.
  std::optional<std::string> held_refusal(std::string_view tool,
                                          const permissions::HeldPath& held) const;

 private:
  // Whether an ask rule of the run's policy covers `held` and the call was not decided on it.
  bool unconfirmed_held(const permissions::HeldPath& held) const;

 public:
  // Adds `guard` unless it is null or already there.
  void add_read_guard(std::shared_ptr<const permissions::PermissionChecker> guard);

  // A context for `workspace` in its canonical form (absolute; symbolic links, "." and ".."
  // resolved). A path that cannot be canonicalised (a directory that does not exist) is kept
  // exactly as given, without an error. Every other field is empty.
  static ToolContext make(std::filesystem::path workspace);

  // The handle paths are resolved below: workspace_root when it is the workspace's, else one
  // opened now.
  std::shared_ptr<const platform::BeneathRoot> root() const;
  // A path argument resolved below root() (common::tools::resolve_in_workspace), through the
  // call's lookup of it the first time.
  platform::Result<common::tools::WorkspacePath> resolve(std::string_view path,
                                                         PathAccess access) const;

  // The same context with agent_event_tx replaced (the earlier sender, if any, is released).
  ToolContext with_agent_event_tx(AgentEventSender tx) && {
    agent_event_tx = std::move(tx);
    return std::move(*this);
  }
  ToolContext with_agent_event_tx(AgentEventSender tx) const& {
    return ToolContext(*this).with_agent_event_tx(std::move(tx));
  }
};

// Where a child agent's run stands to the call that starts it, and so how much of the call's
// context it takes over (child_context).
enum class ChildPlace {
  // A session of its own on a fresh executor (a delegated task): the child takes over only what
  // every child does; nothing of the calling call (its output stream, handles, resolved paths,
  // gate, run events, event sender, read guards, approval) and none of the document tools'
  // settings, which the child's own executor and run set or go without.
  kOwnSession,
  // The caller's session, on the caller's executor (a skill): the child takes over the whole
  // context, the calling call's own fields included. Its run sets anew for each of its calls what
  // the loop sets (gate, run events, approval) and the executor what it sets (handles, resolved
  // paths); the rest stays the caller's, so that the child's tools stream into the calling call's
  // output and answer to its read guards.
  kCallersSession,
};

// The context a child agent's run starts from, made from `parent`, the context of the call that
// starts it, with `workspace` and `session_id` the child's. The one place that says what a child
// inherits: every child takes over where its commands run and with what (sandbox, command_env,
// process_scope) and how web_search reaches the session's engines (search_config); a child in the
// caller's session takes over the rest as well (ChildPlace). kOwnSession starts from
// ToolContext::make(workspace). A sub-agent the orchestrator spawns is no child in this sense: it
// runs in a session of its own that the session assembly builds from the agent's settings, as it
// builds a host's, and inherits no context.
ToolContext child_context(const ToolContext& parent, ChildPlace place,
                          std::filesystem::path workspace, std::optional<std::string> session_id);

// A path argument a tool declares: the executor confines it to the workspace before the tool
// runs, snapshots the file of a written one and names it in the result, and the loop may run
// calls writing different files together.
struct PathArgument {
  std::string name;  // the argument's member name ("file_path")
  PathAccess use = PathAccess::kRead;
  // A read the tool makes only when the file already exists (write reads what it replaces to
  // report it): judged as a read in that case alone.
  bool if_exists = false;
};

// A tool the model can call. Held as a shared handle and run from several threads at once.
class Tool {
 public:
  virtual ~Tool() = default;

  // The name, description and parameters are the tool's for its whole life: a registry builds
  // the definition the model is offered once and hands it out until the tool is replaced.
  // The name the model calls the tool by (lower case by convention: "read", "web_fetch").
  virtual std::string name() const = 0;
  // The description sent to the model.
  virtual std::string description() const = 0;
  // A JSON Schema object describing the arguments.
  virtual platform::json::Value parameters() const = 0;

  // Runs one call. `cancel` is cancelled when the call is abandoned (its time-out passed, the run
  // was cancelled); a tool that waits passes it to its waits and returns promptly.
  virtual platform::Result<ToolOutput> execute(const platform::json::Value& args,
                                               const ToolContext& ctx,
                                               const platform::CancellationToken& cancel) = 0;

  // The path arguments the tool takes, a list the tool holds for its whole life (every call asks
  // for it several times); none unless it says so.
  virtual const std::vector<PathArgument>& path_arguments() const;

  // Whether no call waits on anything but the workspace's own regular files and folders (no
  // process, peer, pipe or device) and every call stops soon after `cancel` is cancelled,
  // checking it between bounded steps (an entry, a block of a file). Most such calls are over in
  // microseconds. Such a call may run on the caller's own thread instead of a task that a cancel
  // could leave behind: nothing is lost, since the tool itself ends as promptly. False unless the
  // tool says so.
  virtual bool finishes_quickly() const { return false; }

  // The programs a call starts, each as the command line a shell would read to start it. The
  // call is judged as a "bash" call of each as well, so that a rule on a program holds however
  // the program is started. None unless the tool says so.
  virtual std::vector<std::string> commands_started(const platform::json::Value& args) const {
    (void)args;
    return {};
  }

  // Paths a call makes, changes or reads beyond its path arguments: judged as those are, but not
  // confined to the workspace (the tool places them itself). None unless the tool says so.
  virtual std::vector<permissions::CallPath> other_paths(const platform::json::Value& args) const {
    (void)args;
    return {};
  }
};

// The paths a call of `tool` with `args` reads and writes: each path argument the tool declares
// that the call gives as a JSON string, then the tool's other_paths. None for a null tool.
std::vector<permissions::CallPath> call_paths(const Tool* tool, const platform::json::Value& args);

// `checker`'s answer on a call of `name` (the tool `tool`, null when unknown) judged by what it
// reads and writes as the call's lookups `looked` name it (PermissionChecker::decide; null: the
// call names no path) as well as by its name, and as a "bash" call of each program it starts
// (Tool::commands_started): a deny rule on one denies the call, an ask rule asks
// (PermissionChecker::restriction). `seen`, when given, gets where the call's paths led when
// judged.
permissions::PermissionDecision decide_call(const permissions::PermissionChecker& checker,
                                            const Tool* tool, std::string_view name,
                                            const platform::json::Value& args,
                                            const CallPaths* looked,
                                            std::vector<permissions::HeldPath>* seen = nullptr);

// Why decide_call does not allow the call (PermissionChecker::explain), for the one who set the
// rules; for a call refused as a program it starts, that program's command and what the rules
// say of it. Empty when it is allowed or the checker cannot say.
std::string explain_call(const permissions::PermissionChecker& checker, const Tool* tool,
                         std::string_view name, const platform::json::Value& args,
                         const CallPaths* looked);

// The paths a call of `tool` with `args` names (call_paths) looked up below `root`; null when
// it names none.
std::shared_ptr<const CallPaths> look_up_call_paths(
    std::shared_ptr<const platform::BeneathRoot> root, const Tool* tool,
    const platform::json::Value& args);
// The same below `workspace` (canonical), opened only when the call names a path (a workspace
// that cannot be opened, or none, gives lookups that all failed: the paths are still named).
std::shared_ptr<const CallPaths> look_up_call_paths(const std::filesystem::path& workspace,
                                                    const Tool* tool,
                                                    const platform::json::Value& args);
// Whether `looked` holds a lookup of every path argument `tool` declares that the call gives.
bool holds_declared_paths(const CallPaths& looked, const Tool& tool,
                          const platform::json::Value& args);

// The value of the first path argument `tool` declares with `use`, when the call gives it as a
// JSON string.
std::optional<std::string> declared_path(const Tool& tool, const platform::json::Value& args,
                                         PathAccess use);

}  // namespace kelvra::core::tools
