/*
 * Starts agent runs and reports how they went. An entry operation settles the prompt and the
 * cancellation token, then execute_loop_inner or execute_plan_step bundles the loop's parts into a
 * RunServices and gives it to an internal::Run, which does the turns; with planning enabled,
 * execute_with_session takes the planning path instead. The entries log the start and the outcome,
 * and execute_with_session also fires hooks. Hooks go out on detached tasks, so a slow one does
 * not hold up the result. The loop's members are not changed by a run, which is why the operations
 * are const.
 */
#include "core/agent/agent_loop.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent/internal/run.hpp"
#include "core/hooks/executor.hpp"
#include "core/prompts/prompts.hpp"
#include "core/queue/session_queue.hpp"
#include "core/tools/executor.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/unicode_case.hpp"

namespace kelvra::core::agent {

using llm::Message;
using platform::Level;
using platform::Result;

namespace {

constexpr const char* kTarget = internal::kTarget;

// A cancel is what the host asked for, not a fault: it is no warning.
Level failure_level(const platform::Error& error) {
  return error.is(platform::ErrorKind::kCancelled) ? Level::kDebug : Level::kWarn;
}

}  // namespace

// Wraps the configuration in a shared pointer and delegates, so both constructors end in the same
// member list.
AgentLoop::AgentLoop(AgentConfig config, tools::ToolContext tool_context,
                     std::shared_ptr<llm::LlmClient> llm_client,
                     std::shared_ptr<tools::ToolExecutor> tool_executor,
                     std::shared_ptr<queue::SessionLaneQueue> command_queue)
    : AgentLoop(std::make_shared<const AgentConfig>(std::move(config)), std::move(tool_context),
                std::move(llm_client), std::move(tool_executor), std::move(command_queue)) {}

// The configuration must not be null, since it is dereferenced without a check throughout. The
// command queue may be null.
AgentLoop::AgentLoop(std::shared_ptr<const AgentConfig> config, tools::ToolContext tool_context,
                     std::shared_ptr<llm::LlmClient> llm_client,
                     std::shared_ptr<tools::ToolExecutor> tool_executor,
                     std::shared_ptr<queue::SessionLaneQueue> command_queue)
    : config_(std::move(config)),
      tool_context_(std::move(tool_context)),
      llm_client_(std::move(llm_client)),
      tool_executor_(std::move(tool_executor)),
      command_queue_(std::move(command_queue)) {}

std::string AgentLoop::system_prompt() const { return config_->prompt_slots.build(); }

std::string AgentLoop::build_augmented_system_prompt(
    const std::vector<context::ContextResult>& results) const {
  return internal::augmented_system_prompt(services(), results);
}

// The values are positional and must follow the field order of RunServices. The configuration goes
// in both as a reference and as a shared pointer. The result refers to parts of this loop, so it
// must not outlive it.
internal::RunServices AgentLoop::services() const {
  return {*config_, tool_context_, llm_client_, tool_executor_, command_queue_, false, config_};
}

namespace internal {

std::string augmented_system_prompt(const RunServices& services,
                                    const std::vector<context::ContextResult>& results) {
  std::vector<prompts::ToolSummary> tools;
  // Without an executor the tool list stays empty and the prompt is still built.
  if (services.tool_executor) {
    for (const auto& d : *services.tool_executor->registry()->shared_definitions()) {
      tools.push_back({d.name, d.description});
    }
  }
  return prompts::build_augmented_system_prompt(services.config.prompt_slots, tools,
                                                services.tool_context.workspace, results);
}

namespace {

// Hands `event` to the executor on a task nobody waits for; its answer is discarded.
void fire_detached(const std::shared_ptr<hooks::HookExecutor>& executor, hooks::HookEvent event) {
  // Callers check for null before they ask wants(), so this guards a call made without that check.
  if (!executor) return;
  // The task can outlive the caller, so the closure keeps its own share of the executor and owns
  // the event. Capturing either by reference would leave it dangling.
  platform::spawn([executor, event = std::move(event)] { (void)executor->fire(event); }).detach();
}

}  // namespace

// The texts are taken by value so that they can move into the event. The configuration is used
// only before the return, so the detached task does not depend on its lifetime.
void fire_on_error(const AgentConfig& config, std::string session_id, hooks::ErrorType error_type,
                   std::string error_message, platform::json::Value context) {
  if (!config.hook_executor || !config.hook_executor->wants(hooks::HookEventType::OnError)) return;
  fire_detached(config.hook_executor, hooks::HookEvent{hooks::OnErrorEvent{
                                          std::move(session_id), error_type,
                                          std::move(error_message), std::move(context)}});
}

void fire_post_tool_use(const AgentConfig& config, std::string session_id, std::string tool_name,
                        platform::json::Value args, const std::string& output, bool success,
                        uint64_t duration_ms) {
  if (!config.hook_executor || !config.hook_executor->wants(hooks::HookEventType::PostToolUse)) {
    return;
  }
  // The exit code is derived from the success flag, not taken from the tool: a failed call of 40
  // ms gives {false, output, 1, 40}. The output is copied here because the caller keeps its own.
  hooks::ToolResultData result{success, output, success ? 0 : 1, duration_ms};
  fire_detached(config.hook_executor, hooks::HookEvent{hooks::PostToolUseEvent{
                                          std::move(session_id), std::move(tool_name),
                                          std::move(args), std::move(result)}});
}

// The hook event has 32-bit counts. The casts are explicit because braces refuse an implicit
// narrowing.
hooks::TokenUsageInfo usage_info(const llm::TokenUsage& usage) {
  return {static_cast<int32_t>(usage.prompt_tokens), static_cast<int32_t>(usage.completion_tokens),
          static_cast<int32_t>(usage.total_tokens)};
}

void fire_post_response(const AgentConfig& config, std::string session_id,
                        std::string response_text, uint64_t tool_calls_count,
                        const llm::TokenUsage& usage, uint64_t duration_ms) {
  // Without a hook or channel for it, no job is started to deliver it to nobody.
  if (!config.hook_executor || !config.hook_executor->wants(hooks::HookEventType::PostResponse)) {
    return;
  }
  fire_detached(config.hook_executor, hooks::HookEvent{hooks::PostResponseEvent{
                                          std::move(session_id), std::move(response_text),
                                          tool_calls_count, usage_info(usage), duration_ms}});
}

}  // namespace internal

Result<AgentResult> AgentLoop::execute_loop_inner(
    std::vector<Message> history, std::string_view user_message, std::string_view prompt,
    const std::optional<std::string>& session_id, std::optional<EventSender> event_tx,
    const platform::CancellationToken& cancel, std::vector<Message>* conversation) const {
  // The run gets its own copy of the prompt, while user_message remains a view that has to stay
  // valid until execute returns.
  internal::Run run(services(), std::move(history), std::string(prompt), session_id,
                    std::move(event_tx), cancel);
  Result<AgentResult> result = run.execute(user_message);
  // A good result already holds the messages, and they are copied because the result is returned
  // as well. A failed one holds none, so they are taken from the run, which must happen after
  // execute and before the run goes out of scope.
  if (conversation) *conversation = result.ok() ? result->messages : run.take_messages();
  return result;
}

Result<AgentResult> AgentLoop::execute_plan_step(std::vector<Message> history,
                                                 std::string_view prompt,
                                                 std::optional<EventSender> event_tx,
                                                 const platform::CancellationToken& cancel) const {
  internal::RunServices step = services();
  // services() builds a fresh value on each call, so the flag set here does not reach later runs
  // of the same loop.
  step.plan_step = true;
  // The step gets no session id. Its prompt serves both as the message to append and as the text
  // the run reports with.
  internal::Run run(std::move(step), std::move(history), std::string(prompt), std::nullopt,
                    std::move(event_tx), cancel);
  return run.execute(prompt);
}

Result<AgentResult> AgentLoop::execute_loop(std::vector<Message> history, std::string_view prompt,
                                            const std::optional<std::string>& session_id,
                                            std::optional<EventSender> event_tx,
                                            const platform::CancellationToken& cancel) const {
  return execute_loop_inner(std::move(history), prompt, prompt, session_id, std::move(event_tx),
                            cancel);
}

Result<AgentResult> AgentLoop::execute_with_session(
    std::vector<Message> history, std::string_view prompt,
    const std::optional<std::string>& session_id, std::optional<EventSender> event_tx,
    std::optional<platform::CancellationToken> cancel) const {
  const platform::CancellationToken token = cancel ? *cancel : platform::CancellationToken();
  // This comes before the clock, the log and the hooks, so a blank prompt leaves no log entry here
  // and fires no on_error.
  if (!llm::sends_text(prompt)) {
    // Nothing to ask: a request without it would end on the last answer, which providers refuse
    // (or the model just goes on with it).
    if (event_tx) (void)event_tx->send(AgentEvent{AgentEvent::Error{kEmptyPromptMessage}}, token);
    return platform::Error(platform::ErrorKind::kInvalidArgument, kEmptyPromptMessage);
  }
  // Started before the choice of path, so the reported duration includes the time spent on
  // planning.
  const auto started = platform::Clock::now();
  KLOG(Level::kInfo, kTarget, "kelvra.agent.execute started",
       {{"kelvra.session.id", session_id.value_or("none")},
        {"kelvra.agent.max_turns", config_->max_tool_rounds}});
  // Just one branch is evaluated, so moving event_tx in both is sound; afterwards no event can be
  // sent from here. Planning gets the history by reference and is not told the session id.
  Result<AgentResult> result =
      config_->planning_enabled
          ? execute_with_planning(history, prompt, std::move(event_tx), token)
          : execute_loop(std::move(history), prompt, session_id, std::move(event_tx), token);
  if (!result.ok()) {
    const std::string message = result.error().message();
    KLOG(failure_level(result.error()), kTarget, "kelvra.agent.execute failed",
         {{"error", message}});
    // A missing session id reaches the hooks as an empty string, while the log shows "none".
    internal::fire_on_error(*config_, session_id.value_or(""), hooks::ErrorType::Other, message,
                            nlohmann::json{{"phase", "execute"}});
    return result;
  }
  KLOG(Level::kInfo, kTarget, "kelvra.agent.execute completed",
       {{"kelvra.agent.tool_calls_count", result->tool_calls_count},
        {"kelvra.llm.total_tokens", result->usage.total_tokens}});
  const uint64_t duration_ms = platform::ms_since(started);
  // The text is copied into the event, since the result still has to be returned whole.
  internal::fire_post_response(*config_, session_id.value_or(""), result->text,
                               result->tool_calls_count, result->usage, duration_ms);
  return result;
}

Result<AgentResult> AgentLoop::execute_from_messages(
    std::vector<Message> messages, const std::optional<std::string>& session_id,
    std::optional<EventSender> event_tx, std::optional<platform::CancellationToken> cancel) const {
  const platform::CancellationToken token = cancel ? *cancel : platform::CancellationToken();
  KLOG(Level::kInfo, kTarget, "kelvra.agent.execute_from_messages started",
       {{"kelvra.session.id", session_id.value_or("none")},
        {"kelvra.agent.max_turns", config_->max_tool_rounds}});
  std::string prompt;
  // Must run before the messages are moved away below. Searching from the end finds the latest
  // user message: for user "a", assistant "b", user "c" the prompt is "c". With no user message it
  // stays empty and the run starts all the same.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == llm::kRoleUser) {
      prompt = it->text();
      break;
    }
  }
  // The empty user message keeps the run from appending the text a second time, and the prompt
  // still tells it what was asked.
  Result<AgentResult> result =
      execute_loop_inner(std::move(messages), "", prompt, session_id, std::move(event_tx), token);
  if (!result.ok()) {
    KLOG(failure_level(result.error()), kTarget, "kelvra.agent.execute_from_messages failed",
         {{"error", result.error().message()}});
  } else {
    KLOG(Level::kInfo, kTarget, "kelvra.agent.execute_from_messages completed",
         {{"kelvra.agent.tool_calls_count", result->tool_calls_count},
          {"kelvra.llm.total_tokens", result->usage.total_tokens}});
  }
  return result;
}

namespace {

// The size check has to come first: for "a" and "..." the difference 1 - 3 would wrap around and
// substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool looks_incomplete(std::string_view text) {
  // Without the trim, the line break in "Next steps:\n" would both hide the colon and make the
  // text look like several lines.
  const std::string_view trimmed = platform::trim_unicode(text);
  if (trimmed.empty()) return true;
  // The limit counts bytes, not characters: 79 still qualifies, 80 does not.
  if (trimmed.size() < 80 && trimmed.find_first_of("\r\n") == std::string_view::npos) {
    if (ends_with(trimmed, ":") || ends_with(trimmed, "...") ||
        ends_with(trimmed, "\xE2\x80\xA6") || ends_with(trimmed, ",")) {
      return true;
    }
  }
  // Entries must be lower case, as they are searched in lowered text. The size must equal the
  // number of entries: a spare slot would be an empty view, which find reports in any text, so
  // every answer would look unfinished.
  static constexpr std::array<std::string_view, 15> kPhrases = {
      "i'll ",    "i will ",     "let me ",     "i need to ", "i should ",
      "next, i",  "first, i",    "now i",       "i'll start", "i'll begin",
      "i'll now", "let's start", "let's begin", "to do this", "i'm going to"};
  const std::string lower = platform::utf8_to_lower(trimmed);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelvra::core::agent
