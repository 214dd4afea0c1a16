// The conversation records the engine speaks to model providers in, and the provider interface.
//
// Messages, their content blocks, tool results and images, token usage and call metadata are
// plain values. Their JSON forms are a stored and exchanged format (session files, the Python
// history, event payloads): written with keys in field order, read with the strict rules of
// "platform/json/record.hpp" (exact keys, duplicates and missing keys rejected, array form
// accepted).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"

namespace kelvra::platform {
class CancellationToken;
template <typename T>
class Receiver;
}  // namespace kelvra::platform

namespace kelvra::core::llm {

// An image payload: its encoding ("base64" in every source the engine builds), media type and
// encoded bytes.
struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;

  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// One item of a tool result's list content.
struct ToolResultContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };

  std::variant<Text, Image> value;

  static ToolResultContent text(std::string text) { return {Text{std::move(text)}}; }
  static ToolResultContent image(ImageSource source) { return {Image{std::move(source)}}; }

  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

// The content of a tool result: one text, or a list of text and image items.
struct ToolResultContentField {
  using List = std::vector<ToolResultContent>;
  std::variant<std::string, List> value;

  static ToolResultContentField text(std::string text) { return {std::move(text)}; }
  static ToolResultContentField list(List items) { return {std::move(items)}; }

  bool is_text() const { return value.index() == 0; }
  // The text, or null for a list.
  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  // The list, or null for a text.
  const List* as_list() const { return std::get_if<List>(&value); }

  friend bool operator==(const ToolResultContentField&, const ToolResultContentField&) = default;
};

// One block of a message, tagged by "type" in JSON.
struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct ToolUse {
    std::string id;               // the tool-use id the provider gave the call
    std::string name;             // the tool name
    platform::json::Value input;  // the call's arguments, any JSON value
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;  // the id of the tool_use block answered
    ToolResultContentField content;
    std::optional<bool> is_error;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };

  std::variant<Text, Image, ToolUse, ToolResult> value;

  static ContentBlock text(std::string text) { return {Text{std::move(text)}}; }
  static ContentBlock image(ImageSource source) { return {Image{std::move(source)}}; }
  static ContentBlock tool_use(std::string id, std::string name, platform::json::Value input) {
    return {ToolUse{std::move(id), std::move(name), std::move(input)}};
  }
  static ContentBlock tool_result(std::string tool_use_id, ToolResultContentField content,
                                  std::optional<bool> is_error) {
    return {ToolResult{std::move(tool_use_id), std::move(content), is_error}};
  }

  // The alternative held, or null.
  template <typename B>
  const B* as() const {
    return std::get_if<B>(&value);
  }

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

// An image handed in with a prompt or returned by a tool. It has no JSON form.
struct Attachment {
  std::string data;  // raw bytes
  std::string media_type;

  // An image block with a base64 source of the bytes.
  ContentBlock to_content_block() const;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The roles of conversation messages, as the provider formats spell them. Records hold "user" and
// "assistant"; the chat format adds "system" and "tool" messages on the wire.
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleTool = "tool";

// The key of the object that stands in for a tool call's arguments when the model's argument text
// was not valid JSON; its value says why.
inline constexpr std::string_view kParseErrorKey = "__parse_error";

// That object for argument text `raw` that failed with `error`: {"__parse_error": "Malformed tool
// arguments: {error}. Raw input: {raw}"}, each of the two repeated only as far as messages repeat
// an input (platform/quote.hpp), so a huge argument text is not sent back whole.
platform::json::Value malformed_tool_arguments(std::string_view error, std::string_view raw);

// One entry of the conversation.
struct Message {
  std::string role;  // "user" or "assistant"; any text is accepted when reading
  std::vector<ContentBlock> content;
  std::optional<std::string> reasoning_content;

  // Role "user" with one text block.
  static Message user(std::string text);
  // Role "user": one image block per attachment in order, then the text block, last.
  static Message user_with_attachments(std::string text, const std::vector<Attachment>& images);
  // Role "user" with one tool_result block holding the text; is_error is the flag.
  static Message tool_result(std::string tool_use_id, std::string content, bool is_error);
  // Role "user" with one tool_result block whose list holds the text item first (also when the
  // text is empty), then one image item per attachment.
  static Message tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error);

  // The texts of all text blocks, in order, joined with no separator.
  std::string text() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Token counts of one call or of a sum of calls. An absent cache count is not 0.
struct TokenUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Facts about one call, filled by the provider client; every field is optional.
struct LlmResponseMeta {
  std::optional<std::string> provider;
  std::optional<std::string> request_model;
  std::optional<std::string> request_url;
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> response_object;
  std::optional<uint64_t> first_token_ms;  // absent for a call that was not streamed
  std::optional<uint64_t> duration_ms;

  friend bool operator==(const LlmResponseMeta&, const LlmResponseMeta&) = default;
};

// One tool call taken from a reply. `args` is the block's input unchanged, including an object
// holding "__parse_error" when the model's argument text was not valid JSON.
struct ToolCall {
  std::string id;
  std::string name;
  platform::json::Value args;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The result of one model call. It has no JSON form.
struct LlmResponse {
  Message message;  // role "assistant"
  TokenUsage usage;
  std::optional<std::string> stop_reason;
  std::optional<LlmResponseMeta> meta;

  std::string text() const { return message.text(); }
  // One call per tool_use block of the message, in block order.
  std::vector<ToolCall> tool_calls() const;

  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// A tool as offered to the model. It has no JSON form of its own.
struct ToolDefinition {
  std::string name;
  std::string description;
  platform::json::Value parameters;  // the JSON Schema of the arguments

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// Whether the model may call the tools a request carries.
enum class ToolChoice {
  kAuto,  // as it sees fit
  kNone,  // not at all: the reply is text
};

// The stop reason of a reply in which the model declined to answer. Its text is the provider's
// wording of the refusal; the turn ends with it (nobody asks the model to go on).
inline constexpr std::string_view kStopRefusal = "refusal";
// The stop reasons of a reply cut off at the output limit (the Messages API's, the chat format's).
inline constexpr std::string_view kStopMaxTokens = "max_tokens";
inline constexpr std::string_view kStopLength = "length";
// The Messages API's stop reason of a long turn the provider paused (its own tools at work): the
// turn goes on when the paused content is sent back as it is.
inline constexpr std::string_view kStopPauseTurn = "pause_turn";

// The definitions that `offered` lacks for the tools the tool_use blocks of `messages` name, in
// the order first named: the one of `known` where it has it, else a minimal one (the name, no
// description, an empty object schema). Providers refuse a request whose tool blocks name tools it
// does not define, and a conversation keeps the calls of tools no longer offered.
std::vector<ToolDefinition> missing_definitions(const std::vector<Message>& messages,
                                                const std::vector<ToolDefinition>& offered,
                                                const std::vector<ToolDefinition>& known = {});
// The same for the tools named in `called` (as add_called_tools gathers them).
std::vector<ToolDefinition> missing_definitions(const std::vector<std::string>& called,
                                                const std::vector<ToolDefinition>& offered,
                                                const std::vector<ToolDefinition>& known = {});
// Adds to `names` each tool that the tool_use blocks of `messages` name and `names` lacks, in the
// order first named: a caller that keeps them for a conversation that grows reads each message
// once.
void add_called_tools(std::span<const Message> messages, std::vector<std::string>& names);
// `offered` with the missing definitions added.
std::vector<ToolDefinition> definitions_for(const std::vector<Message>& messages,
                                            std::vector<ToolDefinition> offered);

// One item of a streamed reply.
struct StreamEvent {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct ToolUseStart {
    std::string id;
    std::string name;
    friend bool operator==(const ToolUseStart&, const ToolUseStart&) = default;
  };
  struct ToolUseInputDelta {
    std::string delta;  // a fragment of the argument JSON text
    friend bool operator==(const ToolUseInputDelta&, const ToolUseInputDelta&) = default;
  };
  struct Done {
    LlmResponse response;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The stream broke before Done (transport failure, time-out, an error event from the
  // provider, a body cut short); the last item before the channel closes.
  struct Failed {
    std::string cause;
    // kTimedOut when a time-out ended the reply: such a call is not made again.
    platform::ErrorKind kind = platform::ErrorKind::kOther;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<TextDelta, ToolUseStart, ToolUseInputDelta, Done, Failed> value;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The cause of the Failed item for a streamed reply that ends before the event that says it is
// whole (its final event, its finish reason): what came may have been cut anywhere.
inline constexpr std::string_view kReplyCutShort = "the reply ended before its final event";

// The number of slots of the channel that complete_streaming() returns.
inline constexpr size_t kStreamChannelCapacity = 100;

// The bytes of a streamed reply that its reader reads between two sends of the events they gave:
// about as many short events as the channel holds. A piece of the body can hold a megabyte of
// events when the reply arrives faster than it is read; read a slice at a time, the consumer
// wakes once per slice and takes the events of one slice while the next is read.
inline constexpr size_t kStreamFeedSlice = 8192;

// The cause of the Failed item a stream reader gives for an event whose data did not parse as JSON
// (`why`: not JSON, or nested deeper than the JSON reader goes): "the provider sent a stream event
// that could not be read: {why}". None for data that is blank or the end marker "[DONE]" (white
// space around it aside), which readers pass over. Such an event may have carried the answer, so
// the turn fails rather than end with what is left.
std::optional<std::string> unreadable_stream_event(std::string_view data,
                                                   const platform::Error& why);

// A model provider. Shared between sessions, loops and tools; its operations may run at the same
// time from several threads. Cancelling `token` ends a call within about 100 ms, whether it is
// sending, waiting between retries or (for a stream) reading the reply; callers with nothing to
// cancel pass CancellationToken::none().
class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // One model call. The reply's message has role "assistant".
  virtual platform::Result<LlmResponse> complete(const std::vector<Message>& messages,
                                                 const std::optional<std::string>& system,
                                                 const std::vector<ToolDefinition>& tools,
                                                 const platform::CancellationToken& token) = 0;

  // The receiving end of a bounded channel of kStreamChannelCapacity events, fed by a task the
  // implementation starts: deltas in the order the provider produced them, then Done with the
  // complete reply. A channel that closes before Done means the call failed (or was cancelled);
  // a Failed item before the close says why.
  // Fails (and no channel exists) when the call cannot be set up.
  virtual platform::Result<platform::Receiver<StreamEvent>> complete_streaming(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) = 0;

  // One call to be answered in text alone. The tools still go with it (a conversation holding
  // tool blocks must define the tools they name) and the model is told to call none of them,
  // where the provider has a way to say so; without one this is an ordinary call.
  virtual platform::Result<LlmResponse> complete_text_only(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) {
    return complete(messages, system, tools, token);
  }

  // Whether the provider wants a conversation to open with the user's message.
  virtual bool wants_user_first() const { return false; }
};

// What every provider refuses in a conversation, checked before a given one is sent: a tool_use
// that no tool_result answers before the next assistant turn (or at the end), a tool_result whose
// call the assistant turn before it did not make, nothing but blank content, and, with
// `user_first`, a first message (with content to send) that is not the user's. The error names
// the message's index and the fault; its kind is kInvalidArgument.
platform::Status check_conversation(const std::vector<Message>& messages, bool user_first);

// Why a reply asked for a text answer gives none: the model refused (the error carries its
// wording), the reply was cut off at the output limit ("max_tokens", "length"), or it holds no
// text at all. Ok for a reply with text that ended of itself.
platform::Status text_answer_status(const LlmResponse& reply);

// JSON forms.
KELVRA_JSON_DECLARE(ImageSource);
KELVRA_JSON_DECLARE(ToolResultContent);
KELVRA_JSON_DECLARE(ToolResultContentField);
KELVRA_JSON_DECLARE(ContentBlock);
KELVRA_JSON_DECLARE(Message);
KELVRA_JSON_DECLARE(TokenUsage);
KELVRA_JSON_DECLARE(LlmResponseMeta);
// Digests of the message records, taken through the same descriptions (the request cache's
// fingerprint, core/llm/written_messages.hpp).
KELVRA_JSON_DECLARE_DIGEST(ImageSource);
KELVRA_JSON_DECLARE_DIGEST(ToolResultContent);
KELVRA_JSON_DECLARE_DIGEST(ToolResultContentField);
KELVRA_JSON_DECLARE_DIGEST(ContentBlock);
KELVRA_JSON_DECLARE_DIGEST(Message);

// Whether a text block holding `text` goes into a request. Providers refuse text blocks of
// nothing but white space (models often open a tool turn with "\n\n"), so requests leave them
// out; the conversation keeps them as the model said them.
bool sends_text(std::string_view text);
bool sends_block(const ContentBlock& block);

// Leaves out of `items` (a reply's JSON array: content blocks, tool calls) every object whose
// `tag` member is a text not in `known`, a kind this reader does not know (a newer block type, a
// server-side tool's block), and logs each such kind once at WARN under `target`, naming `what`.
// True when any was left out.
bool drop_unknown_kinds(nlohmann::json& items, std::string_view tag,
                        const std::vector<std::string_view>& known, std::string_view target,
                        std::string_view what);

// The list as one JSON array in compact text.
std::string messages_to_json(const std::vector<Message>& messages);

// Readers of JSON text; errors end with " at line L column C".
platform::Result<Message> message_from_json(std::string_view text);
platform::Result<std::vector<Message>> messages_from_json(std::string_view text);
platform::Result<TokenUsage> token_usage_from_json(std::string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace kelvra::core::llm
