// The hooks a run fires without waiting for their answer: on_error, post_tool_use and
// post_response.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/agent/internal/run.hpp"
#include "core/hooks/executor.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::agent::internal {

namespace {

// Hands `event` to the executor on a task nobody waits for; its answer is discarded.
void fire_detached(const std::shared_ptr<hooks::HookExecutor>& executor, hooks::HookEvent event) {
  if (!executor) return;
  // The task keeps its own reference to the executor and owns the moved event, so neither depends
  // on the caller's config or arguments once this function has returned.
  platform::spawn([executor, event = std::move(event)] { (void)executor->fire(event); }).detach();
}

}  // namespace

// The wants check comes before the event is built, so an error no hook listens for costs no event
// and no task. The strings and the context arrive by value and are moved on into the event.
void fire_on_error(const AgentConfig& config, std::string session_id, hooks::ErrorType error_type,
                   std::string error_message, platform::json::Value context) {
  if (!config.hook_executor || !config.hook_executor->wants(hooks::HookEventType::OnError)) return;
  fire_detached(config.hook_executor, hooks::HookEvent{hooks::OnErrorEvent{
                                          std::move(session_id), error_type,
                                          std::move(error_message), std::move(context)}});
}

// The output comes by reference and is copied into the result data, and that copy happens after
// the early return, so a large tool output is not duplicated when no hook wants it.
void fire_post_tool_use(const AgentConfig& config, std::string session_id, std::string tool_name,
                        platform::json::Value args, const std::string& output, bool success,
                        uint64_t duration_ms) {
  if (!config.hook_executor || !config.hook_executor->wants(hooks::HookEventType::PostToolUse)) {
    return;
  }
  // The third field is derived from the flag alone, 0 for success and 1 for failure; it carries no
  // exit status of the tool's own.
  hooks::ToolResultData result{success, output, success ? 0 : 1, duration_ms};
  fire_detached(config.hook_executor, hooks::HookEvent{hooks::PostToolUseEvent{
                                          std::move(session_id), std::move(tool_name),
                                          std::move(args), std::move(result)}});
}

// Each count is narrowed to int32_t, which holds values up to 2147483647.
hooks::TokenUsageInfo usage_info(const llm::TokenUsage& usage) {
  return {static_cast<int32_t>(usage.prompt_tokens), static_cast<int32_t>(usage.completion_tokens),
          static_cast<int32_t>(usage.total_tokens)};
}

// The usage is converted here, on the calling thread, so the reference need not stay valid for the
// detached task.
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

}  // namespace kelvra::core::agent::internal
