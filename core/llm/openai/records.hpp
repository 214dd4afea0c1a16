// The records an OpenAI-compatible chat-completions reply is read into: the whole reply of a
// blocking call and the chunks of a streamed one.
//
// They are only ever read. Reading is strict in the engine's usual way: exact keys, unknown keys
// skipped, a key twice fails, counts are non-negative integers (never quoted), optional fields
// are absent when missing or null, and each record is also accepted in its array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/declare.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::openai {

// A count that may be missing but is never null: missing leaves it empty.
struct PresentCount {
  std::optional<uint64_t> value;
  friend bool operator==(const PresentCount&, const PresentCount&) = default;
};

struct OpenAiPromptTokensDetails {
  std::optional<uint64_t> cached_tokens;
  friend bool operator==(const OpenAiPromptTokensDetails&,
                         const OpenAiPromptTokensDetails&) = default;
};

struct OpenAiUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  // Kept apart from 0 so that a server that leaves the total out still gets one (total()).
  PresentCount total_tokens;
  std::optional<OpenAiPromptTokensDetails> prompt_tokens_details;

  // The total as sent, or prompt plus completion when the server sent none.
  uint64_t total() const;
  // The cached prompt tokens, when the details and the count are both there.
  std::optional<uint64_t> cached_tokens() const;

  friend bool operator==(const OpenAiUsage&, const OpenAiUsage&) = default;
};

struct OpenAiFunction {
  std::string name;
  std::string arguments;  // the JSON text of the arguments, parsed later
  friend bool operator==(const OpenAiFunction&, const OpenAiFunction&) = default;
};

// One call of a reply. A call of another kind than "function" (a "custom" tool's) carries no
// function and is not read as a call.
struct OpenAiToolCall {
  std::string id;
  std::optional<std::string> type;
  std::optional<OpenAiFunction> function;
  friend bool operator==(const OpenAiToolCall&, const OpenAiToolCall&) = default;
};

struct OpenAiMessage {
  std::optional<std::string> content;
  std::optional<std::string> refusal;  // the model's words when it declines to answer
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCall>> tool_calls;
  friend bool operator==(const OpenAiMessage&, const OpenAiMessage&) = default;
};

struct OpenAiChoice {
  OpenAiMessage message;
  std::optional<std::string> finish_reason;
  friend bool operator==(const OpenAiChoice&, const OpenAiChoice&) = default;
};

// The body of a blocking reply.
struct OpenAiResponse {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiChoice> choices;
  OpenAiUsage usage;
  friend bool operator==(const OpenAiResponse&, const OpenAiResponse&) = default;
};

struct OpenAiFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  friend bool operator==(const OpenAiFunctionDelta&, const OpenAiFunctionDelta&) = default;
};

// One fragment of one tool call; all fragments of a call share its index.
struct OpenAiToolCallDelta {
  uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;  // on a call's first fragment
  std::optional<OpenAiFunctionDelta> function;
  friend bool operator==(const OpenAiToolCallDelta&, const OpenAiToolCallDelta&) = default;
};

struct OpenAiDelta {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<OpenAiToolCallDelta>> tool_calls;
  friend bool operator==(const OpenAiDelta&, const OpenAiDelta&) = default;
};

struct OpenAiStreamChoice {
  std::optional<OpenAiMessage> message;  // some servers send whole messages inside chunks
  std::optional<OpenAiDelta> delta;
  std::optional<std::string> finish_reason;
  friend bool operator==(const OpenAiStreamChoice&, const OpenAiStreamChoice&) = default;
};

// The payload of one server-sent event of a streamed reply.
struct OpenAiStreamChunk {
  std::optional<std::string> id;
  std::optional<std::string> object;
  std::optional<std::string> model;
  std::vector<OpenAiStreamChoice> choices;
  std::optional<OpenAiUsage> usage;
  friend bool operator==(const OpenAiStreamChunk&, const OpenAiStreamChunk&) = default;
};

KELVRA_JSON_DECLARE(PresentCount);
KELVRA_JSON_DECLARE(OpenAiPromptTokensDetails);
KELVRA_JSON_DECLARE(OpenAiUsage);
KELVRA_JSON_DECLARE(OpenAiFunction);
KELVRA_JSON_DECLARE(OpenAiToolCall);
KELVRA_JSON_DECLARE(OpenAiMessage);
KELVRA_JSON_DECLARE(OpenAiChoice);
KELVRA_JSON_DECLARE(OpenAiResponse);
KELVRA_JSON_DECLARE(OpenAiFunctionDelta);
KELVRA_JSON_DECLARE(OpenAiToolCallDelta);
KELVRA_JSON_DECLARE(OpenAiDelta);
KELVRA_JSON_DECLARE(OpenAiStreamChoice);
KELVRA_JSON_DECLARE(OpenAiStreamChunk);

// The function a call names, or null for a call of another kind (a "custom" tool's, a newer
// kind), which the engine does not make: it is left out of the reply, and `skipped` says so.
class SkippedCalls {
 public:
  const OpenAiFunction* function_of(const OpenAiToolCall& call);
  // Notes a call of `kind` left out: logged at WARN once per kind.
  void note(std::string_view kind);

 private:
  std::vector<std::string> said_;
};

// Reads a whole text as one record; errors end with " at line L column C".
platform::Result<OpenAiResponse> read_response(std::string_view text);
platform::Result<OpenAiStreamChunk> read_stream_chunk(std::string_view text);

}  // namespace kelvra::core::llm::openai
