// The records that Anthropic Messages replies are read into: the whole (not streamed) reply, and
// the payloads of the server-sent events of a streamed one.
//
// They are only read, never written. Reading is strict where a field is required (missing, null,
// repeated or mistyped members reject the record; counts are unsigned 64-bit integers) and lenient
// everywhere else (unknown members are skipped at every level, optional members may be null).
// Thinking blocks are read with their signatures: the engine's messages have no place for them, so
// the client keeps them aside and sends them back with the assistant turn they belong to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/llm/types.hpp"
#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::anthropic {

// Token counts of one call.
struct AnthropicUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> cache_read_input_tokens;
  std::optional<uint64_t> cache_creation_input_tokens;

  friend bool operator==(const AnthropicUsage&, const AnthropicUsage&) = default;
};

// One block of a reply's content, tagged by "type".
struct AnthropicContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    platform::json::Value input;  // any JSON value, null included
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  // Extended-thinking output ("thinking" and "redacted_thinking"). Dropped when the reply is
  // mapped; the provider checks the signature and the encrypted data when they come back, so both
  // are kept exactly as they arrived.
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    std::string data;
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };

  std::variant<Text, ToolUse, Thinking, RedactedThinking> value;

  template <typename B>
  const B* as() const {
    return std::get_if<B>(&value);
  }

  friend bool operator==(const AnthropicContentBlock&, const AnthropicContentBlock&) = default;
};

// The body of a whole reply.
struct AnthropicResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> response_type;  // "type"
  std::vector<AnthropicContentBlock> content;
  std::string stop_reason;  // required; null rejects the reply
  AnthropicUsage usage;

  friend bool operator==(const AnthropicResponse&, const AnthropicResponse&) = default;
};

// The "message" of a message_start event.
struct AnthropicMessageStart {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> message_type;  // "type"
  AnthropicUsage usage;

  friend bool operator==(const AnthropicMessageStart&, const AnthropicMessageStart&) = default;
};

// The "delta" of a content_block_delta event. Other delta kinds do not read.
struct AnthropicDelta {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct InputJsonDelta {
    std::string partial_json;
    friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
  };

  struct ThinkingDelta {
    std::string thinking;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct SignatureDelta {
    std::string signature;
    friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
  };

  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;

  friend bool operator==(const AnthropicDelta&, const AnthropicDelta&) = default;
};

// The "delta" of a message_delta event.
struct AnthropicMessageDeltaData {
  std::string stop_reason;  // required; null rejects the event
  friend bool operator==(const AnthropicMessageDeltaData&,
                         const AnthropicMessageDeltaData&) = default;
};

// The "usage" of a message_delta event: the output count, and any other count the provider
// updates there (then it replaces the one of message_start).
struct AnthropicOutputUsage {
  uint64_t output_tokens = 0;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> cache_read_input_tokens;
  std::optional<uint64_t> cache_creation_input_tokens;
  friend bool operator==(const AnthropicOutputUsage&, const AnthropicOutputUsage&) = default;
};

// The "error" of an error event.
struct AnthropicError {
  std::string type;
  std::string message;
  friend bool operator==(const AnthropicError&, const AnthropicError&) = default;
};

// One server-sent event payload of a streamed reply, tagged by "type".
struct AnthropicStreamEvent {
  struct MessageStart {
    AnthropicMessageStart message;
    friend bool operator==(const MessageStart&, const MessageStart&) = default;
  };
  struct ContentBlockStart {
    uint64_t index = 0;
    AnthropicContentBlock content_block;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
  };
  struct ContentBlockDelta {
    uint64_t index = 0;
    AnthropicDelta delta;
    friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
  };
  struct ContentBlockStop {
    uint64_t index = 0;
    friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
  };
  struct MessageDelta {
    AnthropicMessageDeltaData delta;
    AnthropicOutputUsage usage;
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
  };
  struct MessageStop {
    friend bool operator==(const MessageStop&, const MessageStop&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Error {
    AnthropicError error;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
               MessageStop, Ping, Error>
      value;

  template <typename E>
  const E* as() const {
    return std::get_if<E>(&value);
  }

  friend bool operator==(const AnthropicStreamEvent&, const AnthropicStreamEvent&) = default;
};

KELVRA_JSON_DECLARE(AnthropicUsage);
KELVRA_JSON_DECLARE(AnthropicContentBlock);
KELVRA_JSON_DECLARE(AnthropicResponse);
KELVRA_JSON_DECLARE(AnthropicMessageStart);
KELVRA_JSON_DECLARE(AnthropicDelta);
KELVRA_JSON_DECLARE(AnthropicMessageDeltaData);
KELVRA_JSON_DECLARE(AnthropicOutputUsage);
KELVRA_JSON_DECLARE(AnthropicError);
KELVRA_JSON_DECLARE(AnthropicStreamEvent);

// The content block types the records read; a reply's blocks of other types are left out.
extern const std::vector<std::string_view>& kKnownBlockTypes;

// Reads a whole reply body (white space around the value allowed, nothing else). Errors are the
// JSON reader's, ending " at line L column C". Content blocks of a type not in kKnownBlockTypes
// are left out, each type said once at WARN.
platform::Result<AnthropicResponse> parse_response(std::string_view body);

// Reads one event payload (the text of a data field).
platform::Result<AnthropicStreamEvent> parse_stream_event(std::string_view payload);

// Every field with its name, for debug logs:
// AnthropicResponse { id: Some("msg_1"), ..., usage: AnthropicUsage { input_tokens: 10, ... } }
std::string debug_string(const AnthropicResponse& response);

// Facts about the call that a reply does not carry.
struct ReplyContext {
  std::string provider;
  std::string request_model;
  std::string request_url;
  uint64_t duration_ms = 0;
};

// The provider-neutral response of a whole reply: text and tool-use blocks in reply order (thinking
// blocks dropped), usage with the cache counts as the reply gave them (total = input + output),
// the stop reason, and the call's meta without a first-token time.
LlmResponse to_llm_response(AnthropicResponse reply, const ReplyContext& context);

}  // namespace kelvra::core::llm::anthropic
