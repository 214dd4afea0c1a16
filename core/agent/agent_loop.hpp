// The agent loop: one prompt on top of a conversation, run turn after turn against a model until
// it gives a final answer.
//
//   AgentLoop loop(config, tool_context, llm_client, tool_executor, lane_queue_or_null);
//   auto [tx, rx] = platform::bounded<AgentEvent>(256);
//   Result<AgentResult> result = loop.execute_with_session(history, "fix the test", session_id,
//                                                          std::move(tx), cancel_token);
//
// A run prepares once (agent_start, the pre_prompt hook, taint tracking, memory recall, context
// providers, the system prompt, the user message) and then repeats turns: ask the model (streamed
// when an event sender is given), record usage, compact when the conversation nears the context
// window, run the reply's tool calls through the call gate, or finish. Every event goes to the
// event sender when one is given; a run without one is silent.
//
// Cancelling the run's token stops it at the start of the next turn, before the next tool call,
// during a model call (streamed or not) and during a tool call; the run then fails with
// kCancelledMessage. Whatever ends a run, its conversation never holds a tool_use without the
// matching tool_result.
//
// An AgentLoop is built by its owner for one operation and only read while it runs. Copying it
// copies the tool context and shares the configuration (immutable), the client, the executor and
// the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/config.hpp"
#include "core/events/agent_event.hpp"
#include "core/hooks/events.hpp"
#include "core/llm/types.hpp"
#include "core/planning/llm_planner.hpp"
#include "core/planning/types.hpp"
#include "core/tools/registry.hpp"
#include "core/tools/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::queue {
class SessionLaneQueue;
}  // namespace kelvra::core::queue

namespace kelvra::core::tools {
class ToolExecutor;
}  // namespace kelvra::core::tools

namespace kelvra::core::agent {

namespace internal {
struct RunServices;
}  // namespace internal

// The sending end of a run's event channel (a bounded channel the caller creates and reads).
using EventSender = platform::Sender<AgentEvent>;

// The message a cancelled run fails with.
inline constexpr const char* kCancelledMessage = "Operation cancelled by user";
// The error of a prompt with nothing but white space in it: no request is made for it.
inline constexpr const char* kEmptyPromptMessage = "The prompt is empty";

// What one processed tool call leaves for the conversation.
struct CallOutcome {
  std::string content;  // what the model reads
  int32_t exit_code = 0;
  bool is_error = false;
  std::optional<platform::json::Value> metadata;
  std::vector<llm::Attachment> images;

  friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

class AgentLoop {
 public:
  AgentLoop(AgentConfig config, tools::ToolContext tool_context,
            std::shared_ptr<llm::LlmClient> llm_client,
            std::shared_ptr<tools::ToolExecutor> tool_executor,
            std::shared_ptr<queue::SessionLaneQueue> command_queue = nullptr);
  // The same on a configuration shared with its other holders: nothing is copied, and nothing
  // may change it while it is shared.
  AgentLoop(std::shared_ptr<const AgentConfig> config, tools::ToolContext tool_context,
            std::shared_ptr<llm::LlmClient> llm_client,
            std::shared_ptr<tools::ToolExecutor> tool_executor,
            std::shared_ptr<queue::SessionLaneQueue> command_queue = nullptr);

  const AgentConfig& config() const { return *config_; }
  const std::shared_ptr<const AgentConfig>& shared_config() const { return config_; }
  const tools::ToolContext& tool_context() const { return tool_context_; }
  const std::shared_ptr<llm::LlmClient>& llm_client() const { return llm_client_; }
  const std::shared_ptr<tools::ToolExecutor>& tool_executor() const { return tool_executor_; }
  const std::shared_ptr<queue::SessionLaneQueue>& command_queue() const { return command_queue_; }

  // --- entry operations ---
  //
  // Every run goes through the turn engine, execute_loop_inner. Around it:
  //  - execute_with_session, the normal entry: plans when the configuration says so, checks the
  //    prompt, logs and fires on_error / post_response;
  //  - execute_from_messages: the conversation already ends with the user's message; never plans,
  //    logs under its own name, fires no hook;
  //  - execute_plan_step (private): one step of a plan, whose run sends no start, end or error.
  // The plain turn loop for one prompt is execute_loop_inner with the prompt as both its user
  // message and its prompt.

  // The normal entry: `prompt` on top of `history`. Takes the planning path when the
  // configuration enables planning, else runs the turn engine with `prompt` as both the user
  // message and the prompt. Without `cancel` the run cannot be cancelled from outside. Fires
  // on_error (failure) or post_response (success), detached. A blank prompt fails at once with
  // kEmptyPromptMessage (kInvalidArgument), an Error event being its only event.
  platform::Result<AgentResult> execute_with_session(
      std::vector<llm::Message> history, std::string_view prompt,
      const std::optional<std::string>& session_id, std::optional<EventSender> event_tx,
      std::optional<platform::CancellationToken> cancel = std::nullopt) const;

  // A conversation that already ends with the user's message (for example one carrying images):
  // no user message is appended, the prompt is the text of the last "user" message. Never plans.
  platform::Result<AgentResult> execute_from_messages(
      std::vector<llm::Message> messages, const std::optional<std::string>& session_id,
      std::optional<EventSender> event_tx,
      std::optional<platform::CancellationToken> cancel = std::nullopt) const;

  // The turn engine itself, with no planning, no log and no hook of an entry's. `user_message` is
  // appended when not empty; `prompt` is what the run reports, hooks, recalls and searches context
  // with. When `conversation` is given it receives
  // the conversation as the run left it, also when the run failed or was cancelled (every
  // tool_use in it then has its tool_result).
  platform::Result<AgentResult> execute_loop_inner(
      std::vector<llm::Message> history, std::string_view user_message, std::string_view prompt,
      const std::optional<std::string>& session_id, std::optional<EventSender> event_tx,
      const platform::CancellationToken& cancel,
      std::vector<llm::Message>* conversation = nullptr) const;

  // --- planning mode (plan_execution.cpp) ---

  // The planning path of execute_with_session: the prompt becomes a plan whose steps run in
  // waves of ready steps, each step a loop run without a session id. Cancelling `cancel`
  // cancels the plan: no step starts after it and the operation fails with kCancelledMessage.
  platform::Result<AgentResult> execute_with_planning(
      const std::vector<llm::Message>& history, std::string_view prompt,
      std::optional<EventSender> event_tx, const platform::CancellationToken& cancel) const;
  // execute_with_planning without the run's start and closing event.
  platform::Result<AgentResult> plan_and_execute(const std::vector<llm::Message>& history,
                                                 std::string_view prompt,
                                                 const std::optional<EventSender>& event_tx,
                                                 const platform::CancellationToken& cancel) const;
  // Runs `plan` on top of `history`: a lone ready step inline, several at once on copies of the
  // conversation, folded back as one summary message.
  platform::Result<AgentResult> execute_plan(const std::vector<llm::Message>& history,
                                             const planning::ExecutionPlan& plan,
                                             std::optional<EventSender> event_tx,
                                             const platform::CancellationToken& cancel) const;
  // The model's plan for `prompt`, or the heuristic plan when asking fails. Never fails.
  planning::ExecutionPlan plan(std::string_view prompt,
                               const platform::CancellationToken& cancel) const;
  // The model's goal for `prompt`, or the heuristic goal. Never fails.
  planning::AgentGoal extract_goal(std::string_view prompt,
                                   const platform::CancellationToken& cancel) const;
  // The model's verdict on `goal` given `state`, or the heuristic verdict. Never fails.
  planning::AchievementResponse check_goal_achievement(
      const planning::AgentGoal& goal, std::string_view state,
      const platform::CancellationToken& cancel) const;

  // --- system prompt ---

  // The prompt the configured slots build.
  std::string system_prompt() const;
  // That prompt with the MCP tools, the project hint and the context results added.
  std::string build_augmented_system_prompt(
      const std::vector<context::ContextResult>& results) const;

 private:
  // What a run of this loop uses; it refers to the loop's own parts.
  internal::RunServices services() const;
  // One step of a plan: a turn loop for `prompt` whose events go out without its own start, end
  // and error, the plan's run sending those.
  platform::Result<AgentResult> execute_plan_step(std::vector<llm::Message> history,
                                                  std::string_view prompt,
                                                  std::optional<EventSender> event_tx,
                                                  const platform::CancellationToken& cancel) const;

  std::shared_ptr<const AgentConfig> config_;  // never null
  tools::ToolContext tool_context_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::shared_ptr<tools::ToolExecutor> tool_executor_;
  std::shared_ptr<queue::SessionLaneQueue> command_queue_;
};

// True when a final answer looks unfinished (empty, a short line ending in ":", "...", "…" or
// ",", or a text announcing its next step), so that the loop asks the model to go on.
bool looks_incomplete(std::string_view text);

// The outcome of one execution: its output and exit code, or for an error the text
// "Tool execution error: ..." tagged transient or permanent, exit code 1.
CallOutcome call_outcome_of(const platform::Result<tools::ToolResult>& result);
// The same, taking the output over rather than copying it.
CallOutcome call_outcome_of(platform::Result<tools::ToolResult>&& result);

}  // namespace kelvra::core::agent
