// One run of the turn engine, everything it uses, and the gate its tool calls pass. Private to the
// loop: the loop builds a run's services from its own parts and starts the run; the run never
// calls back into the loop, so a test can hand a run its own fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/events/agent_event.hpp"
#include "core/llm/types.hpp"
#include "core/llm/written_messages.hpp"
#include "core/tools/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::tools {
class ToolRegistry;
}  // namespace kelvra::core::tools

namespace kelvra::core::agent::internal {

inline constexpr const char* kTarget = "kelvra_code_core::agent";

// Everything one run uses, built by the loop that starts it. The configuration carries the
// settings and the services that come with them: hooks, permissions and confirmation, skills,
// memory, security, context providers, prompt slots, the outer gate. The clock is platform::Clock.
struct RunServices {
  const AgentConfig& config;
  // What every tool call's context starts from.
  const tools::ToolContext& tool_context;
  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<tools::ToolExecutor> tool_executor;
  // Where tool calls go when the session has a lane queue; null runs them directly.
  std::shared_ptr<queue::SessionLaneQueue> command_queue;
  // A step of a plan: the plan's own run sends the stream's start and its closing end or error,
  // so the step's would open and close the stream again (a reader would stop at the first end).
  bool plan_step = false;
  // `config` as a shared, immutable value when the loop has it so (null otherwise): what lies in
  // it stays the same for as long as anyone holds it.
  std::shared_ptr<const AgentConfig> shared_config = nullptr;
};

// The system prompt the configured slots build, with the tools the executor offers, the
// project's hint and the context providers' results added.
std::string augmented_system_prompt(const RunServices& services,
                                    const std::vector<context::ContextResult>& results);

// Runs one admitted call: through the lane queue when there is one (falling back to direct
// execution only when the queue could not accept or start the command), else directly under the
// configured tool time-out.
platform::Result<tools::ToolResult> execute_tool(const RunServices& services,
                                                 std::string_view tool_name,
                                                 const platform::json::Value& args,
                                                 const tools::ToolContext& context,
                                                 const platform::CancellationToken& cancel);
// Whether `error` is the lane's time-out of a call as execute_tool reports it: the call may have
// run in part, so it is not one the model is told it may simply try again.
bool is_lane_time_out(const platform::Error& error);

// Detached hooks: each starts one task and returns at once; the answer is discarded. Nothing
// happens without a hook executor in `config`.
void fire_on_error(const AgentConfig& config, std::string session_id, hooks::ErrorType error_type,
                   std::string error_message, platform::json::Value context);
// `output` is copied only when the hook executor wants the event: it may be megabytes.
void fire_post_tool_use(const AgentConfig& config, std::string session_id, std::string tool_name,
                        platform::json::Value args, const std::string& output, bool success,
                        uint64_t duration_ms);
void fire_post_response(const AgentConfig& config, std::string session_id,
                        std::string response_text, uint64_t tool_calls_count,
                        const llm::TokenUsage& usage, uint64_t duration_ms);

// A reply's token usage as the hook events carry it.
hooks::TokenUsageInfo usage_info(const llm::TokenUsage& usage);

// Where a run's events go. Copies share one sender, which close() releases for all of them: once
// the run has ended nothing it left behind (a tool's context inside a queued command, a tool
// thread that outlived its call) keeps the caller's channel open.
class RunEventOutlet {
 public:
  // `frames`: false leaves out the run's start, end and error (a plan step's run, see
  // RunServices::plan_step); every other event goes out.
  explicit RunEventOutlet(std::optional<EventSender> tx, bool frames = true);

  bool present() const { return present_; }
  // Sends, waiting while the channel is full (or until `cancel` is cancelled). False when there is
  // nobody to send to (no sender, the receiver is gone, or the outlet was closed); callers go on
  // regardless.
  bool send(AgentEvent event,
            const platform::CancellationToken& cancel = platform::CancellationToken::none()) const;
  // Sends the events in order as send would, under one lock and one wake-up of the receiver per
  // run of them that fits, and empties `events` either way. For a writer that produces in bursts.
  bool send_all(std::vector<AgentEvent>& events, const platform::CancellationToken& cancel =
                                                     platform::CancellationToken::none()) const;
  // Sends only if that needs no waiting; false otherwise, as for send.
  bool try_send(AgentEvent event) const;
  void close() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::optional<EventSender> tx;
  };
  std::shared_ptr<Shared> shared_;
  bool present_ = false;
  bool frames_ = true;
};

// The verdict of the gate on one proposed call.
struct Verdict {
  enum class Kind {
    kRun,           // run it with `args`
    kMalformed,     // the model's argument text was not JSON; `content` is "Error: ..."
    kSkillRefused,  // no active skill permits the tool
    kHookBlocked,   // the pre_tool_use hook blocked it
    kDenied,        // the permission policy denies it
    kNoConfirmer,   // it needs confirmation and nobody can confirm
    kRejected,      // a human rejected it, the confirmation timed out or its channel closed
    kCancelled,     // the run was cancelled while the call waited for an answer
    kRunEnded,      // asked after the run had ended
    kOuterRefused,  // the outer gate (the parent run's) refused it; `content` says why
  };
  Kind kind = Kind::kRun;
  platform::json::Value args;  // the arguments to run with (a hook may have replaced them)
  std::string content;         // the refusal text the model reads
  // kRun after an "ask" decision that the confirmation manager waived: the call's completion
  // then adds no memory entry and no recent signature.
  bool confirmation_waived = false;
  // kRun: what the call's ask rules allow at its handles (the files the decision was made on).
  std::shared_ptr<const tools::CallApproval> approval;
};

// The checks every call passes before it runs, in order: the argument check, the skill gate,
// the pre_tool_use hook (whose modified arguments replace the model's), the permission policy
// and confirmation. The run uses it for the model's calls; it is also put into every call's
// context so that a tool which runs other tools holds each of them to the same checks.
class CallJudge : public tools::ToolCallGate {
 public:
  // `tools` tells which paths a call reads and writes (what the permission policy judges); null
  // judges calls by their names alone.
  CallJudge(const AgentConfig& config, std::string workspace, std::string session_id,
            RunEventOutlet events, std::shared_ptr<tools::ToolRegistry> tools = nullptr);

  // The permission checker's answer on a call, judged by the paths it reads and writes too, as
  // looked up once here; `approval` is set to what a call so decided may go through at its
  // handles: those lookups and the files the decision was made on (nothing approved when the
  // decision is not to run it).
  permissions::PermissionDecision permission(
      std::string_view name, const platform::json::Value& args,
      std::shared_ptr<const tools::CallApproval>& approval) const;

  // The full check of one call; sends the permission and confirmation events it implies. A call
  // this run admits is then put to the outer gate, when the configuration has one.
  Verdict check(std::string_view call_id, std::string_view name, const platform::json::Value& args,
                const platform::CancellationToken& cancel);

  // ToolCallGate, for calls a tool makes: refused when check() gives anything but kRun.
  tools::GateDecision admit(std::string_view tool_name, const platform::json::Value& arguments,
                            const platform::CancellationToken& cancel) override;

  // Records a completed call for the hooks' view of recent calls (the newest 8 are kept).
  void add_signature(std::string signature);
  std::vector<std::string> signatures() const;

  // Refuses every later check; called when the run ends.
  void end_run();

  // The same checks, not ended with this run: the skill gate, the hooks (with the recent calls
  // seen so far), the policy and the outer gate's lasting form, for work that a call of this run
  // starts and that goes on after the call has answered. It reports no events (the run's reader
  // may be gone), and a call that needs a confirmation is refused as one nobody can confirm:
  // nobody waits for the questions of work that answered already.
  std::shared_ptr<tools::ToolCallGate> lasting() const override;

 private:
  struct Lasting {};
  CallJudge(const CallJudge& from, Lasting);

  // The text of a call refused because it needs a confirmation nobody can give, or (at a
  // handle) because the file it reached is not the one it was confirmed or allowed for.
  // Why the policy refuses the call (tools::explain_call), on the lookups it was decided on.
  std::string refusal_reason(std::string_view name, const platform::json::Value& args,
                             const tools::CallApproval* approval) const;
  std::string no_confirmer_message(std::string_view tool, std::string_view why = {}) const;
  std::string unconfirmed_file_message(std::string_view tool) const;

  // This run's own checks, before the outer gate.
  Verdict check_own(std::string_view call_id, std::string_view name,
                    const platform::json::Value& args, const platform::CancellationToken& cancel);

  std::shared_ptr<skills::SkillRegistry> skill_registry_;
  std::shared_ptr<hooks::HookExecutor> hook_executor_;
  std::shared_ptr<permissions::PermissionChecker> permission_checker_;
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager_;
  std::shared_ptr<tools::ToolCallGate> outer_gate_;
  std::string confirmation_hint_;
  // Not owned: the gate travels in every call's context, and a tool that keeps its context
  // would otherwise keep the registry that holds the tool, and so itself, alive for good.
  std::weak_ptr<tools::ToolRegistry> tools_;
  std::string workspace_;
  // The same as a path, made once: every call naming a path is looked up below it.
  std::filesystem::path workspace_path_;
  std::string session_id_;
  RunEventOutlet events_;

  mutable std::mutex mu_;
  std::vector<std::string> signatures_;
  bool ended_ = false;
};

// The task that forwards one call's output increments. It is started by the call's first
// increment, so that a call which streams nothing costs no task and no wait.
class OutputForwarder {
 public:
  explicit OutputForwarder(platform::CancellationToken answered) : answered_(std::move(answered)) {}
  void started(platform::Task<void> task);
  // The task, when the call has sent anything; otherwise an empty handle.
  platform::Task<void> take();
  // Tells the task the call has its result: output the sanitiser still holds back goes out now,
  // before the call's tool_end, even when the tool keeps its context (and so its channel) open.
  void answered() { answered_.cancel(); }

 private:
  std::mutex mu_;
  platform::Task<void> task_;
  platform::CancellationToken answered_;
};

// A copy of `base` whose output increments reach `events` as tool_output_delta events (through
// the sanitiser when a security provider is given), and what forwards them. Without an event outlet
// the copy is unchanged and there is no forwarder.
struct StreamedContext {
  tools::ToolContext context;
  std::shared_ptr<OutputForwarder> forwarder;
};
StreamedContext streamed_context(const tools::ToolContext& base, const RunEventOutlet& events,
                                 std::string call_id, std::string tool_name,
                                 std::shared_ptr<security::SecurityProvider> security,
                                 const platform::CancellationToken& run_done);

// The refusal text of the skill gate, or nullopt when the active skills permit the tool.
std::optional<std::string> skill_refusal(const skills::SkillRegistry* registry,
                                         std::string_view tool_name);

// What a run's tools report to the run's reader through their context (run_events). It knows
// the sub-agents whose start went out and whose end has not, so that a run cut short (cancelled
// while a delegation runs on, abandoned) ends them for the reader before the delegating call's
// own end; what comes after that is refused.
class ToolEvents : public tools::RunEventSink {
 public:
  explicit ToolEvents(RunEventOutlet events) : events_(std::move(events)) {}
  bool send(AgentEvent event, const platform::CancellationToken& cancel) const override;
  // A failed subagent_end with "Task failed: <reason>" for each sub-agent still open; every
  // report after it is refused.
  void close(std::string_view reason) const;

 private:
  RunEventOutlet events_;
  mutable std::mutex mu_;
  mutable std::vector<AgentEvent::SubagentEnd> open_;
  mutable bool closed_ = false;
};

// One run of the turn engine: set-up, turns, tool calls, final answer. Built and executed once.
class Run {
 public:
  Run(RunServices services, std::vector<llm::Message> history, std::string prompt,
      const std::optional<std::string>& session_id, std::optional<EventSender> event_tx,
      const platform::CancellationToken& cancel);
  // Ends whatever the run left running (forwarders) and closes its event outlet.
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  platform::Result<AgentResult> execute(std::string_view user_message);
  // The conversation as a failed run left it.
  std::vector<llm::Message> take_messages() { return std::move(messages_); }

 private:
  // --- set-up and turns (run.cpp) ---
  void start_queue_forwarder();
  // Stops the queue forwarder once it has passed on every event the queue announced so far; the
  // run's closing event goes after it, so no queue event arrives after the end or gets lost.
  void finish_queue_events();
  void fire_pre_prompt(const std::string& system_prompt);
  std::string recall_memories(const std::string& system_prompt);
  std::string resolve_context(const std::string& system_prompt);
  platform::Result<llm::LlmResponse> call_llm();
  void auto_compact(const llm::LlmResponse& reply);
  void notify_turn_complete(const std::string& final_text);
  platform::Error cancelled();
  // A turn_end for the turn whose turn_start went out and whose turn_end has not: a reader pairs
  // each start with one end, also when a failure or a cancel cut the turn short.
  void end_open_turn();
  std::string session_text() const { return session_id_.value_or(""); }
  // Appends to the conversation, growing it by an eighth rather than doubling: a long history
  // gains a few hundred messages in a run, and a doubled array would be mostly empty.
  void append(llm::Message message);

  // --- tool calls (tool_calls.cpp) ---
  // Processes the turn's calls in order and appends their results. An error ends the run.
  platform::Status process_tool_calls(const std::vector<llm::ToolCall>& calls);
  bool forms_write_batch(const std::vector<llm::ToolCall>& calls) const;
  platform::Status run_write_batch(const std::vector<llm::ToolCall>& calls);
  platform::Status process_call(const llm::ToolCall& call);
  // Runs an admitted call; nullopt when the run was cancelled meanwhile.
  std::optional<CallOutcome> execute_call(const llm::ToolCall& call,
                                          const platform::json::Value& args,
                                          std::shared_ptr<const tools::CallApproval> approval);
  void complete_call(const llm::ToolCall& call, const platform::json::Value& args,
                     CallOutcome outcome, platform::Clock::time_point started);
  void append_result(const std::string& id, CallOutcome outcome);
  void send_tool_end(const llm::ToolCall& call, const CallOutcome& outcome);
  void send_tool_end(const std::string& id, const std::string& name, std::string output,
                     int32_t exit_code, std::optional<platform::json::Value> metadata);
  // A failed tool_end with `reason` for every tool_start sent that has none yet: a reader pairs
  // each start with one end, whatever cut the call short (a refusal, a failed or cancelled run,
  // a reply that was abandoned).
  void end_open_tool_starts(std::string_view reason);

  const RunServices services_;
  const AgentConfig& config_;
  const platform::CancellationToken& cancel_;
  std::optional<std::string> session_id_;
  RunEventOutlet events_;
  // What the run's tools report through their context (null without a reader); closed with
  // events_.
  std::shared_ptr<const ToolEvents> tool_events_;
  // The calls whose tool_start went out and whose tool_end has not, in the order started.
  std::vector<std::pair<std::string, std::string>> open_tool_starts_;
  // A turn_start went out whose turn_end has not.
  bool turn_open_ = false;
  // Cancelled when the run ends: the forwarders it started stop with it.
  platform::CancellationToken run_done_;
  std::shared_ptr<CallJudge> gate_;
  platform::Task<void> queue_forwarder_;
  // Asks the queue forwarder to drain what it has and stop.
  platform::CancellationToken queue_stop_;

  std::vector<llm::Message> messages_;
  // What the model client is told of messages_ with each call: the leading messages untouched
  // since the previous call (appending touches none), so that it need not compare them again.
  const uint64_t conversation_id_ = llm::new_conversation_id();
  uint64_t llm_calls_ = 0;
  size_t unchanged_ = 0;
  bool offered_configured_tools_ = false;  // the previous call offered config_.tools as they are
  // The tools the calls in messages_[0, named_) name, in the order first named.
  std::vector<std::string> called_tools_;
  size_t named_ = 0;
  uint64_t turn_ = 0;
  llm::TokenUsage usage_;
  uint64_t tool_calls_count_ = 0;
  uint32_t continuations_ = 0;
  // The text of the replies of a turn the provider paused, which its later replies go on from.
  std::string paused_text_;
  uint32_t parse_errors_ = 0;
  std::string prompt_;
  // Always present (perhaps empty); held as the optional that model calls take, so that no call
  // copies it.
  std::optional<std::string> system_prompt_{std::string()};
};

// Appends an error tool_result for every tool_use of the last assistant message that has none
// yet, so that the conversation stays acceptable to a provider after a run was cut off.
void close_open_tool_uses(std::vector<llm::Message>& messages, std::string_view content);

}  // namespace kelvra::core::agent::internal
