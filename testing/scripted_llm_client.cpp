/*
 * Plays a language-model client from a queue of steps: each call takes the next step and answers,
 * fails or hangs as it says. Blocking and streaming calls share begin(), which records the request
 * and takes the step under one lock. A streaming call then passes its step to a detached task that
 * feeds a bounded channel, first the increments and then the complete response. Steps must be
 * pushed before the call that needs them, since an empty script fails at once instead of waiting.
 */
#include "testing/scripted_llm_client.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/cancellation.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"

namespace kelvra::testing {

using core::llm::ContentBlock;
using core::llm::LlmResponse;
using core::llm::StreamEvent;
using core::llm::TokenUsage;

// Empty text adds no content block, which lets tool_uses() build a message made of tool calls
// alone.
LlmResponse ScriptedLlmClient::text(std::string text, TokenUsage usage) {
  LlmResponse r;
  r.message.role = core::llm::kRoleAssistant;
  if (!text.empty()) r.message.content.push_back(ContentBlock::text(std::move(text)));
  r.usage = usage;
  r.stop_reason = "end_turn";
  return r;
}

LlmResponse ScriptedLlmClient::tool_uses(std::vector<core::llm::ToolCall> calls, std::string text,
                                         TokenUsage usage) {
  LlmResponse r = ScriptedLlmClient::text(std::move(text), usage);
  for (auto& call : calls) {
    r.message.content.push_back(
        ContentBlock::tool_use(std::move(call.id), std::move(call.name), std::move(call.args)));
  }
  // Replaces the "end_turn" set by text().
  r.stop_reason = "tool_use";
  return r;
}

LlmResponse ScriptedLlmClient::tool_use(std::string id, std::string name,
                                        platform::json::Value args) {
  return tool_uses({{std::move(id), std::move(name), std::move(args)}});
}

TokenUsage ScriptedLlmClient::usage(uint64_t prompt, uint64_t completion) {
  TokenUsage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = prompt + completion;
  return u;
}

ScriptedLlmClient::Step ScriptedLlmClient::reply(LlmResponse response) {
  Step s;
  s.response = std::move(response);
  return s;
}

// Leaves `response` unset, which is what complete() takes as the sign to return the error.
ScriptedLlmClient::Step ScriptedLlmClient::fail(std::string error) {
  Step s;
  s.error = std::move(error);
  return s;
}

ScriptedLlmClient::Step ScriptedLlmClient::hang() {
  Step s;
  s.hang_until_cancelled = true;
  return s;
}

void ScriptedLlmClient::push(Step step) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(step));
}

std::vector<ScriptedLlmClient::Request> ScriptedLlmClient::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedLlmClient::call_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Calls made before the wait count too, since the condition is checked first. Without a deadline
// it waits for as long as it takes; with one it returns false if the count is still short at that
// time.
bool ScriptedLlmClient::wait_for_calls(size_t n, platform::Deadline deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return requests_.size() >= n; };
  if (!deadline) {
    cv_.wait(lock, ready);
    return true;
  }
  return cv_.wait_until(lock, *deadline, ready);
}

std::optional<ScriptedLlmClient::Step> ScriptedLlmClient::begin(
    const std::vector<core::llm::Message>& messages, const std::optional<std::string>& system,
    const std::vector<core::llm::ToolDefinition>& tools, bool streaming) {
  std::optional<Step> step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded even when the script is empty, so call_count() includes calls that fail as
    // exhausted.
    requests_.push_back(Request{messages, system, tools, streaming});
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Sent before the step is carried out, so a test can wait for a call that hangs and then cancel
  // it.
  cv_.notify_all();
  return step;
}

// Each tool call becomes a start event and one delta with its whole input as JSON. Blocks of other
// kinds produce no event.
std::vector<StreamEvent> ScriptedLlmClient::default_increments(const LlmResponse& response) {
  std::vector<StreamEvent> out;
  for (const auto& block : response.message.content) {
    if (const auto* t = block.as<ContentBlock::Text>()) {
      out.push_back(StreamEvent{StreamEvent::TextDelta{t->text}});
    } else if (const auto* u = block.as<ContentBlock::ToolUse>()) {
      out.push_back(StreamEvent{StreamEvent::ToolUseStart{u->id, u->name}});
      out.push_back(StreamEvent{StreamEvent::ToolUseInputDelta{platform::json::dump(u->input)}});
    }
  }
  return out;
}

namespace {

// Waits out the step's delay or, for a hanging step, the token. False when the call must fail
// because it was cancelled.
bool wait_step(const ScriptedLlmClient::Step& step, const platform::CancellationToken& token) {
  // Hanging takes precedence over any delay, and it ends only with cancellation, hence always
  // false.
  if (step.hang_until_cancelled) {
    token.wait();
    return false;
  }
  if (step.delay.count() > 0) return platform::sleep_for(step.delay, token);
  return true;
}

}  // namespace

platform::Result<LlmResponse> ScriptedLlmClient::complete(
    const std::vector<core::llm::Message>& messages, const std::optional<std::string>& system,
    const std::vector<core::llm::ToolDefinition>& tools, const platform::CancellationToken& token) {
  auto step = begin(messages, system, tools, false);
  if (!step) return platform::Error(kScriptExhausted);
  // Checked before the scripted error, so a failing step cancelled during its delay reports the
  // cancellation.
  if (!wait_step(*step, token)) return platform::Error(kCancelled);
  if (!step->response) return platform::Error(step->error_kind, step->error);
  return *step->response;
}

platform::Result<platform::Receiver<StreamEvent>> ScriptedLlmClient::complete_streaming(
    const std::vector<core::llm::Message>& messages, const std::optional<std::string>& system,
    const std::vector<core::llm::ToolDefinition>& tools, const platform::CancellationToken& token) {
  auto step = begin(messages, system, tools, true);
  if (!step) return platform::Error(kScriptExhausted);
  // Fails before a channel exists and without waiting out the step's delay.
  if (step->stream_fault == StreamFault::kSetupFails) {
    return platform::Error(step->error_kind, step->error);
  }
  auto [tx, rx] = platform::bounded<StreamEvent>(core::llm::kStreamChannelCapacity);
  // The channel is bounded, so sending can block until the receiver reads; a separate task lets
  // this call return the receiver first.
  platform::spawn([tx = std::move(tx), step = std::move(*step), token]() mutable {
    // Scripted increments win, even an empty list; otherwise they are derived from the response,
    // and a step with neither sends none.
    std::vector<StreamEvent> increments =
        step.increments
            ? *step.increments
            : (step.response ? default_increments(*step.response) : std::vector<StreamEvent>{});
    for (auto& event : increments) {
      if (!tx.send(std::move(event), token).ok()) return;
    }
    // The delay falls between the last increment and Done. Returning here or below destroys the
    // sender, so the receiver sees the stream end without a Done event.
    if (!wait_step(step, token)) return;
    if (!step.response || step.stream_fault == StreamFault::kEndsWithoutDone) return;
    (void)tx.send(StreamEvent{StreamEvent::Done{std::move(*step.response)}}, token);
  }).detach();
  return std::move(rx);
}

}  // namespace kelvra::testing
