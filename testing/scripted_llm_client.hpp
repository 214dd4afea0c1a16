// An in-process LlmClient that plays a script, for tests of the code that drives a model.
//
//   auto llm = std::make_shared<ScriptedLlmClient>();
//   llm->push(ScriptedLlmClient::reply(ScriptedLlmClient::tool_use("t1", "write", args)));
//   llm->push(ScriptedLlmClient::reply(ScriptedLlmClient::text("done")));
//   ... run the loop ...
//   auto seen = llm->requests();  // what each call was given, in order
//
// Each call (complete or complete_streaming) takes the next step of the script. A step is a reply,
// an error, or a reply that waits: for a fixed delay, or until the call's token is cancelled. A
// streamed call sends the step's increments (by default derived from the reply: one text delta
// per text block, a tool-use start and one input delta per tool call) and then Done. Once the
// script runs out every call fails with kScriptExhausted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/types.hpp"
#include "platform/channel.hpp"
#include "platform/time.hpp"

namespace kelvra::testing {

class ScriptedLlmClient : public core::llm::LlmClient {
 public:
  static constexpr const char* kScriptExhausted = "scripted client: no reply left";
  static constexpr const char* kCancelled = "scripted client: call cancelled";

  // How a streamed call ends, for a step that does not simply deliver its reply.
  enum class StreamFault {
    kNone,             // increments, then Done with the reply
    kSetupFails,       // complete_streaming itself fails with the step's error
    kEndsWithoutDone,  // increments, then the channel closes without Done
  };

  struct Step {
    // The reply; a step without one fails (complete returns `error`).
    std::optional<core::llm::LlmResponse> response;
    std::string error = "scripted failure";
    // Increments a streamed call sends before Done; when empty they are derived from the reply.
    std::optional<std::vector<core::llm::StreamEvent>> increments;
    StreamFault stream_fault = StreamFault::kNone;
    // Waited before answering (after the increments, for a stream); the call's token cuts it.
    std::chrono::milliseconds delay{0};
    // Waits for the call's token before answering, whatever the delay; the call then fails with
    // kCancelled (a stream closes without Done).
    bool hang_until_cancelled = false;
    // The kind of `error` (a time-out, say).
    platform::ErrorKind error_kind = platform::ErrorKind::kOther;
  };

  // What one call was given.
  struct Request {
    std::vector<core::llm::Message> messages;
    std::optional<std::string> system;
    std::vector<core::llm::ToolDefinition> tools;
    bool streaming = false;
  };

  // --- building replies and steps ---
  // An assistant reply with one text block (none when `text` is empty) and the given usage.
  static core::llm::LlmResponse text(std::string text, core::llm::TokenUsage usage = {});
  // An assistant reply with an optional leading text block and one tool_use block per call.
  static core::llm::LlmResponse tool_uses(std::vector<core::llm::ToolCall> calls,
                                          std::string text = "", core::llm::TokenUsage usage = {});
  static core::llm::LlmResponse tool_use(std::string id, std::string name,
                                         platform::json::Value args);
  // Usage with total = prompt + completion.
  static core::llm::TokenUsage usage(uint64_t prompt, uint64_t completion);

  static Step reply(core::llm::LlmResponse response);
  static Step fail(std::string error);
  static Step hang();  // waits until the call is cancelled

  // --- the script ---
  void push(Step step);
  void push_reply(core::llm::LlmResponse response) { push(reply(std::move(response))); }

  // --- what was seen ---
  std::vector<Request> requests() const;
  size_t call_count() const;
  // Waits until `n` calls have started; false when the deadline passes first.
  bool wait_for_calls(size_t n, platform::Deadline deadline) const;

  // --- LlmClient ---
  platform::Result<core::llm::LlmResponse> complete(
      const std::vector<core::llm::Message>& messages, const std::optional<std::string>& system,
      const std::vector<core::llm::ToolDefinition>& tools,
      const platform::CancellationToken& token) override;

  platform::Result<platform::Receiver<core::llm::StreamEvent>> complete_streaming(
      const std::vector<core::llm::Message>& messages, const std::optional<std::string>& system,
      const std::vector<core::llm::ToolDefinition>& tools,
      const platform::CancellationToken& token) override;

  // The increments a streamed reply is cut into by default.
  static std::vector<core::llm::StreamEvent> default_increments(
      const core::llm::LlmResponse& response);

 private:
  // Records the call and takes the next step (nullopt when the script is exhausted).
  std::optional<Step> begin(const std::vector<core::llm::Message>& messages,
                            const std::optional<std::string>& system,
                            const std::vector<core::llm::ToolDefinition>& tools, bool streaming);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> script_;
  std::vector<Request> requests_;
};

}  // namespace kelvra::testing
