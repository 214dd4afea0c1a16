// AgentSession: one conversation bound to a workspace directory.
//
// A session is made from its parts (tools, prompt, skills, memory, store, hooks, scheduler), which
// Agent::build_session assembles; it lives as long as the host holds it and needs no closing. Its
// settings (`config`, `tool_context`) never change after assembly; its history, hooks and usage
// totals change as it is used.
//
// Thread-safe: a session may serve several operations at once (a run, a save, hook
// registration). The history sits behind a reader-writer lock held only to copy or replace the
// list; the hook engine and the tool registry have their own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/config.hpp"
#include "core/commands/commands.hpp"
#include "core/config/code_config.hpp"
#include "core/error/error.hpp"
#include "core/events/agent_event.hpp"
#include "core/hooks/engine.hpp"
#include "core/llm/types.hpp"
#include "core/mcp/manager.hpp"
#include "core/queue/command.hpp"
#include "core/queue/config.hpp"
#include "core/queue/types.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/session_lane_queue/session_lane_queue.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core {
namespace memory {
class AgentMemory;
}  // namespace memory
namespace skills {
class SkillRegistry;
}  // namespace skills
namespace store {
class SessionStore;
struct SessionData;
}  // namespace store
namespace subagent {
class AgentRegistry;
}  // namespace subagent
namespace tools::task {
class TaskExecutor;
}  // namespace tools::task
}  // namespace kelvra::core

namespace kelvra::core::agent_api {

// A tool call the model started and that has not ended yet.
struct TrackedTool {
  std::string tool_name;
  uint64_t started_at_ms = 0;  // Unix milliseconds when its start was seen

  friend bool operator==(const TrackedTool&, const TrackedTool&) = default;
};

// The live picture of a session's runs: tool-call id to the call in progress. Fed by the event
// forwarding of every run, read by side questions, emptied when a run ends. Shared by handle
// so that a forwarding task needs nothing else of the session.
class RuntimeTracking {
 public:
  // Applies one event: tool_start records the call (replacing one with the same id); tool_end,
  // the confirmation events and permission_denied remove it; every other kind is passed over
  // without taking the lock.
  void apply(const agent::AgentEvent& event);
  void clear();
  std::map<std::string, TrackedTool> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TrackedTool> tools_;
};

// The answer to a side question.
struct BtwResult {
  std::string question;  // trimmed
  std::string answer;
  llm::TokenUsage usage;

  friend bool operator==(const BtwResult&, const BtwResult&) = default;
};

// The result of a direct tool call.
struct ToolCallResult {
  std::string name;
  std::string output;
  int32_t exit_code = 0;  // 0 when the tool succeeded, 1 when it failed

  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

// Everything a session is made of, built by the session assembly one part at a time and handed
// whole to the AgentSession constructor. A session reads its parts and never builds one itself,
// so each part can be made (and tested) on its own. Required: `llm_client`, `tool_executor`,
// `hook_engine`, `command_registry`, `cron_scheduler` and `fire_receiver` (a session uses them on
// every prompt); every other handle may be null, meaning the session goes without that part.
struct SessionParts {
  SessionParts() = default;
  SessionParts(SessionParts&&) = default;
  SessionParts& operator=(SessionParts&&) = default;
  SessionParts(const SessionParts&) = delete;
  SessionParts& operator=(const SessionParts&) = delete;
  // Parts that never became a session still let go of their executor: the Skill tool in its
  // registry holds the executor back otherwise.
  ~SessionParts();

  // --- identity ---
  std::filesystem::path workspace;  // canonical when it could be resolved, else as given
  std::string session_id;
  std::string model_name;  // "provider/model", or "unknown"

  // --- settings every run starts from ---
  // The loop settings; their tool list is the one recorded at assembly (the Skill tool and
  // later tools are not in it).
  agent::AgentConfig config = agent::AgentConfig::make_default();
  tools::ToolContext tool_context;                        // copied by every run for its tool calls
  std::shared_ptr<const config::CodeConfig> code_config;  // what /model builds clients from

  // --- services ---
  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<tools::ToolExecutor> tool_executor;  // with its registry of the session's tools
  std::shared_ptr<hooks::HookEngine> hook_engine;
  std::shared_ptr<hooks::HookExecutor> hook_executor;  // outside executor; null: the engine
  std::shared_ptr<skills::SkillRegistry> skill_registry;
  // The agent types the delegation tools run: the built-in agents and the definition files.
  std::shared_ptr<subagent::AgentRegistry> agent_registry;
  // What runs the delegation tools' tasks; the session ends its background tasks with it.
  std::shared_ptr<const tools::task::TaskExecutor> task_executor;
  std::shared_ptr<memory::AgentMemory> memory;
  // Why the session has no memory although its options asked for one.
  std::optional<std::string> init_warning;
  std::shared_ptr<store::SessionStore> session_store;
  bool auto_save = false;
  // The lane queue (started) that runs the session's tool calls; null: they run directly.
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;
  // The options' MCP manager, else the agent's, else an empty one.
  std::shared_ptr<mcp::McpManager> mcp_manager;

  // --- slash commands and scheduled prompts ---
  std::shared_ptr<commands::CommandRegistry> command_registry;
  std::shared_ptr<scheduler::CronScheduler> cron_scheduler;  // not started yet
  scheduler::FireReceiver fire_receiver;

  // --- what a stored record brings back; empty for a new session ---
  std::vector<llm::Message> history;
  llm::TokenUsage total_usage;
  std::optional<int64_t> created_at;  // Unix seconds of the first save
};

class AgentSession {
 public:
  // A session of `parts` (see SessionParts for the ones it cannot go without). The history,
  // usage totals and creation time are those of a record the parts restore, if any.
  explicit AgentSession(SessionParts parts);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // --- what the host reads ---
  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  // The session's model as "provider/model", or "unknown".
  std::string model_name() const;
  // Set when the session's memory could not be made; every later prompt reports it.
  const std::optional<std::string>& init_warning() const { return init_warning_; }

  // The loop settings every run starts from; its tool list is the one recorded at assembly.
  const agent::AgentConfig& config() const { return config_; }
  // The context every run copies for its tool calls.
  const tools::ToolContext& tool_context() const { return tool_context_; }
  std::shared_ptr<llm::LlmClient> llm_client() const;
  const std::shared_ptr<tools::ToolExecutor>& tool_executor() const { return tool_executor_; }
  const std::shared_ptr<mcp::McpManager>& mcp_manager() const { return mcp_manager_; }
  // The state of every server registered with the session's MCP manager.
  std::map<std::string, mcp::McpServerStatus> mcp_status() const;
  // Registers `config` with the session's MCP manager (replacing a server of that name),
  // connects it and offers its tools ("mcp__{server}__{tool}") to later runs at once, in place of
  // any the server offered before. Gives the number of tools added. The tools of every server the
  // session offers are kept in step with what it lists: a server listed anew (its session or
  // process made again) with other tools has them offered the same way. A failed connect registers
  // no tool and is a Tool error "Failed to connect MCP server: {cause}" under the server's name.
  error::CodeResult<std::size_t> add_mcp_server(mcp::McpServerConfig config);
  // Takes the server's tools out of the session, then closes its connection (its child process
  // or listener ends before this returns); its record stays registered, as not connected. An
  // unknown name does nothing. A failed close is a Tool error "Failed to disconnect MCP server:
  // {cause}", the tools already gone.
  error::CodeResult<void> remove_mcp_server(const std::string& name);
  const std::shared_ptr<hooks::HookEngine>& hook_engine() const { return hook_engine_; }
  // The outside hook executor from the options; null when the session's engine is used.
  const std::shared_ptr<hooks::HookExecutor>& hook_executor() const { return hook_executor_; }
  const std::shared_ptr<memory::AgentMemory>& memory() const { return memory_; }
  const std::shared_ptr<store::SessionStore>& session_store() const { return session_store_; }
  bool auto_save() const { return auto_save_; }
  // The session's own skills (a copy of the agent's, plus what the options added).
  const std::shared_ptr<skills::SkillRegistry>& skill_registry() const { return skill_registry_; }
  // The agent types the session's delegation tools can run.
  const std::shared_ptr<subagent::AgentRegistry>& agent_registry() const { return agent_registry_; }
  const std::shared_ptr<scheduler::CronScheduler>& cron_scheduler() const {
    return cron_scheduler_;
  }

  // --- slash commands ---
  // The registry the session dispatches prompts starting with "/" to.
  const std::shared_ptr<commands::CommandRegistry>& command_registry() const {
    return command_registry_;
  }
  // Adds `command`, replacing one of the same name (a built-in one too) for this session only.
  void register_command(std::shared_ptr<commands::SlashCommand> command);
  // What a slash command may read of the session now.
  commands::CommandContext build_command_context() const;

  // --- runs ---
  // Starts the scheduler's ticker the first time; later calls do nothing.
  void ensure_cron_started();
  // A fresh loop for one run: the session's settings with its hook executor (the outside one,
  // else the session's engine) and every tool registered by now. A run whose events nobody reads
  // but the session's own tracking leaves tool output out of them. The loops share one
  // configuration, made again only when the session's tools have changed since the last one.
  agent::AgentLoop build_agent_loop(bool tool_output_events = true) const;

  // Answers one prompt. A prompt starting with "/" (after white space) is a slash command,
  // answered at once without the model. Anything else is one run of the agent loop over a copy
  // of `history`, or of the session's history when none is given; only in that second case does
  // the session keep the new conversation (and save it when auto_save is on). After a successful
  // run the scheduled prompts that have come due run, each as a send of its own.
  //
  // Runs of one session (send, stream, scheduled prompts) take turns: a second one waits until
  // the first has finished. cancel() stops the one in progress.
  error::CodeResult<agent::AgentResult> send(
      std::string_view prompt, const std::optional<std::vector<llm::Message>>& history = {});
  // The same, running on `history` itself rather than on a copy of it.
  error::CodeResult<agent::AgentResult> send(std::string_view prompt,
                                             std::optional<std::vector<llm::Message>>&& history);
  // A prompt with images; never a slash command, runs no scheduled prompts. cancel() stops it
  // as it stops a send.
  error::CodeResult<agent::AgentResult> send_with_attachments(
      std::string_view prompt, const std::vector<llm::Attachment>& attachments,
      const std::optional<std::vector<llm::Message>>& history = {});

  // The events of a run as they happen, and the task whose end marks the end of the whole
  // operation. Returns before the model is called. A stream writes no history, saves nothing and
  // runs no scheduled prompt: the agent_end event carries the answer. Dropping the receiver
  // does not stop the run; cancel() does.
  struct Stream {
    platform::Receiver<agent::AgentEvent> events;
    platform::Task<void> done;
  };
  Stream stream(std::string_view prompt,
                const std::optional<std::vector<llm::Message>>& history = {});
  Stream stream_with_attachments(std::string_view prompt,
                                 const std::vector<llm::Attachment>& attachments,
                                 const std::optional<std::vector<llm::Message>>& history = {});
  // Takes a run's events, burst by burst, in order and one call at a time; answers false once it
  // wants no more.
  using EventSink = std::function<bool(std::vector<agent::AgentEvent>&)>;
  // stream() on the calling thread: the events go to `events` as they happen (those of a slash
  // command's answer too), from a pool thread, and the call returns once the whole operation has
  // ended and every event was handed over. `cancel` ends the run as cancel() does. For a caller
  // that has a thread to give (a sub-agent's task), which would otherwise keep it waiting on
  // `done` while another thread runs the loop.
  void stream_to(std::string_view prompt, EventSink events,
                 const platform::CancellationToken& cancel,
                 const std::optional<std::vector<llm::Message>>& history = {});

  // A send without a history, giving the final text (a slash command's answer too).
  error::CodeResult<std::string> execute(std::string_view prompt);
  // One prompt of an agent team member: always a run of the loop, even when it starts with "/"
  // (a task someone else wrote is never a command of this session), giving the final text.
  // Cancelling `cancel` ends the run as cancel() does.
  error::CodeResult<std::string> execute_as_member(std::string_view prompt,
                                                   const platform::CancellationToken& cancel);

  // Points later runs at another model of the agent's configuration ("provider/model"). A bad
  // name leaves the current model in place and says why.
  error::CodeResult<void> switch_model(std::string_view model);

  // --- hooks ---
  size_t hook_count() const;
  // Stores `hook` under its id, replacing one with the same id. Runs consult these hooks only
  // when the session has no outside hook executor.
  void register_hook(hooks::Hook hook);
  std::optional<hooks::Hook> unregister_hook(std::string_view id);
  void register_hook_handler(std::string id, std::shared_ptr<hooks::HookHandler> handler);
  void unregister_hook_handler(std::string_view id);

  // --- agent types ---
  // Loads the agent definitions of `dir` into the session's agent registry, a definition
  // replacing one of the same name, and gives how many were loaded. The delegation tools see them
  // at once. Never fails: a directory that cannot be read gives 0, and files that do not read
  // are skipped by the loader.
  size_t register_agent_dir(const std::filesystem::path& dir);

  // --- tools and history ---
  // Every tool now in the executor's registry (including tools added after assembly).
  std::vector<std::string> tool_names() const;
  // A copy of the conversation so far.
  std::vector<llm::Message> history() const;
  // Replaces the conversation (resuming, clearing, a finished run).
  void set_history(std::vector<llm::Message> messages);

  // The running usage totals of the session's runs (restored on resume).
  llm::TokenUsage total_usage() const;
  void add_usage(const llm::TokenUsage& usage);

  // --- runtime tracking ---
  const std::shared_ptr<RuntimeTracking>& runtime_tracking() const { return runtime_tracking_; }
  static void apply_runtime_event(const std::shared_ptr<RuntimeTracking>& tracking,
                                  const agent::AgentEvent& event) {
    tracking->apply(event);
  }
  void clear_runtime_tracking() { runtime_tracking_->clear(); }

  // --- side questions ---
  // One model call, without tools, over a copy of the history plus the question (and a note of
  // the session's live state); nothing of it enters the history. Errors: Session "btw: question
  // cannot be empty", Llm "btw: ephemeral LLM call failed: {error}".
  error::CodeResult<BtwResult> btw(
      std::string_view question,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  // The same with a text of the host's own that describes its state.
  error::CodeResult<BtwResult> btw_with_context(
      std::string_view question, std::optional<std::string_view> host_context,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  // The session's live state as the side question's model reads it; empty when nothing runs.
  std::string build_btw_runtime_context() const;
  // The system prompt of every side question.
  static const char* btw_system_prompt();
  // `value` on one line of at most 180 bytes (plus "..." when cut): a string as it is, null as
  // nothing, anything else as compact JSON; runs of white space become one space.
  static std::string compact_json_value(const platform::json::Value& value);

  // --- direct tool calls: the executor's own checks only (no policy, hooks or events) ---
  // A tool's failure comes back as its text; only a failure of the executor itself (the guard
  // denying the tool, a tool ending in an error) is an error.
  error::CodeResult<std::string> read_file(
      std::string_view path,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  error::CodeResult<std::string> grep(
      std::string_view pattern,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  // The output's lines, the tool's summary line included.
  error::CodeResult<std::vector<std::string>> glob(
      std::string_view pattern,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  // Runs in the session's own tool context (its sandbox, if any).
  error::CodeResult<std::string> bash(
      std::string_view command,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  error::CodeResult<ToolCallResult> tool(
      std::string_view name, platform::json::Value args,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());

  // --- the lane queue ---
  // Null when the session has none; then the operations below give their neutral answers and
  // only submitting fails ("No queue configured on this session").
  const std::shared_ptr<session_lane_queue::SessionLaneQueue>& lane_queue() const {
    return lane_queue_;
  }
  using QueueReceiver = platform::OneshotReceiver<queue::SessionLaneQueue::Reply>;
  error::CodeResult<QueueReceiver> submit(queue::SessionLane lane,
                                          std::shared_ptr<queue::SessionCommand> command);
  // One receiver per command, in order; fails without a queue even for an empty list.
  error::CodeResult<std::vector<QueueReceiver>> submit_batch(
      queue::SessionLane lane, std::vector<std::shared_ptr<queue::SessionCommand>> commands);
  // False without a queue, or when no task of that id waits.
  bool complete_external_task(std::string_view task_id, queue::ExternalTaskResult result);
  std::vector<queue::ExternalTask> pending_external_tasks() const;
  queue::SessionQueueStats queue_stats() const;
  std::vector<lane::DeadLetter> dead_letters() const;
  std::optional<lane::MetricsSnapshot> queue_metrics() const;
  // Does nothing without a queue.
  void set_lane_handler(queue::SessionLane lane, queue::LaneHandlerConfig config);

  // --- cancellation ---
  // Cancels the send or stream in progress and the session's background tasks (waiting ones
  // never start, running ones end); false when there was neither.
  bool cancel();
  // Ends every process the session's commands left running in the background (servers, jobs),
  // keeping the session: its next commands may start new ones.
  void end_background_processes();

  // --- persistence ---
  // The record `save` writes now, at `now_secs` (Unix seconds). The creation time is that of the
  // first save (or of the record the session was resumed from), kept by later saves.
  store::SessionData to_session_data(int64_t now_secs) const;
  // Writes the session to its store. Without a store it succeeds and writes nothing. A failed
  // save is an Internal error carrying the store's error and changes nothing.
  error::CodeResult<void> save();

  // Milliseconds since 1970-01-01 UTC; 0 when the system clock is earlier.
  static uint64_t now_ms();

 private:
  agent::AgentConfig config_;
  tools::ToolContext tool_context_;
  std::filesystem::path workspace_;
  std::string session_id_;
  std::string model_name_;
  std::optional<std::string> init_warning_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<tools::ToolExecutor> tool_executor_;
  std::shared_ptr<hooks::HookEngine> hook_engine_;
  std::shared_ptr<hooks::HookExecutor> hook_executor_;
  std::shared_ptr<memory::AgentMemory> memory_;
  std::shared_ptr<store::SessionStore> session_store_;
  bool auto_save_ = false;
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue_;
  std::shared_ptr<mcp::McpManager> mcp_manager_;
  // The MCP servers whose tools the session offers (session_mcp.cpp), and the handle that has
  // the manager tell it of their new tool lists.
  struct McpOffer;
  std::shared_ptr<McpOffer> mcp_offer_;
  std::shared_ptr<const void> mcp_watch_;
  void watch_mcp_tools();
  std::shared_ptr<skills::SkillRegistry> skill_registry_;
  std::shared_ptr<subagent::AgentRegistry> agent_registry_;
  std::shared_ptr<const tools::task::TaskExecutor> task_executor_;
  std::shared_ptr<commands::CommandRegistry> command_registry_;
  std::shared_ptr<scheduler::CronScheduler> cron_scheduler_;
  // Scheduled prompts that have come due, run after the next successful send.
  std::mutex fire_mu_;
  scheduler::FireReceiver fire_receiver_;
  std::atomic<bool> cron_started_{false};
  std::atomic<bool> draining_fires_{false};

  // Lets one run of the session go at a time. Released by whoever ends the run, on any thread.
  class RunGate {
   public:
    void acquire();
    // Waits for the gate unless `token` is cancelled first; false when it was.
    bool acquire(const platform::CancellationToken& token);
    void release();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
  };
  struct RunPermit;

  // One run of the loop for `prompt`, never a command; `outer` cancels it too.
  error::CodeResult<agent::AgentResult> run_prompt(std::string_view prompt,
                                                   std::optional<std::vector<llm::Message>> history,
                                                   const platform::CancellationToken& outer);
  // The command's answer as the result of a send, when `prompt` is a command.
  std::optional<error::CodeResult<agent::AgentResult>> answer_command(
      std::string_view prompt, const std::optional<std::vector<llm::Message>>& history);
  // Carries out what a command's output asks (clearing, compacting, switching the model, a side
  // question) and gives the send result for it.
  error::CodeResult<agent::AgentResult> apply_command_output(
      commands::CommandOutput output, const std::optional<std::vector<llm::Message>>& history);
  void run_due_fires();
  void auto_save_after_run();
  // The task that streams a slash command's answer to `caller_tx`, when `prompt` is one.
  std::optional<platform::Task<void>> stream_command(
      std::string_view prompt, const std::optional<std::vector<llm::Message>>& history,
      platform::Sender<agent::AgentEvent>& caller_tx, const platform::CancellationToken& parent);
  // One streamed run of the loop, with what it needs of the session taken when it is made.
  struct StreamedRun;
  StreamedRun streamed_run(std::string_view prompt,
                           const std::optional<std::vector<llm::Message>>& history,
                           EventSink caller, platform::CancellationToken token) const;

  // The configuration of the loops build_agent_loop makes, with or without tool output in their
  // events, and the tool list it was made with.
  std::shared_ptr<const agent::AgentConfig> loop_config(bool tool_output_events) const;
  struct KeptLoopConfig {
    std::shared_ptr<const std::vector<llm::ToolDefinition>> tools;
    std::shared_ptr<const agent::AgentConfig> config;
  };
  mutable std::mutex loop_config_mu_;
  mutable KeptLoopConfig loop_configs_[2];

  // Where the running send or stream keeps its token for cancel().
  struct CancelSlot {
    std::mutex mu;
    std::optional<platform::CancellationToken> token;
  };

  std::shared_ptr<RuntimeTracking> runtime_tracking_ = std::make_shared<RuntimeTracking>();
  std::shared_ptr<CancelSlot> cancel_slot_ = std::make_shared<CancelSlot>();
  std::shared_ptr<RunGate> run_gate_ = std::make_shared<RunGate>();
  // What /model needs to build a client for another model.
  std::shared_ptr<const config::CodeConfig> code_config_;
  // The client and model name, which /model may replace.
  mutable std::mutex client_mu_;

  // The conversation, shared by handle so that a stream waiting for its turn can read it then.
  struct HistoryBox {
    mutable std::shared_mutex mu;
    std::vector<llm::Message> messages;

    std::vector<llm::Message> copy() const;
  };
  std::shared_ptr<HistoryBox> history_ = std::make_shared<HistoryBox>();

  // The usage totals and the first save's time; guarded together.
  mutable std::mutex record_mu_;
  llm::TokenUsage total_usage_;
  std::optional<int64_t> created_at_;
};

}  // namespace kelvra::core::agent_api
