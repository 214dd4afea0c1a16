// Lifecycle hook events and the outcome of firing one.
//
// A HookEvent is what the engine hands to hooks at fixed points of a run (around tool calls and
// model calls, before a prompt, after the final response, on errors) and at session and skill
// boundaries. Its JSON text is an outside format, read by Python hook callbacks and mapped by the
// supervision client:
//
//   {"event_type":"pre_prompt","payload":{"session_id":"s1","prompt":"hi",
//    "system_prompt":null,"message_count":3}}
//
// exactly two members, "event_type" first; the payload's members in field order; absent optional
// values written as null, never left out. json::to_text(event) writes it (compact).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/declare.hpp"
#include "platform/json/value.hpp"

namespace kelvra::core::hooks {

// The kinds of event. The order is the numbering used wherever a kind is stored, and the order of
// the alternatives of HookEvent::Payload.
enum class HookEventType {
  PreToolUse,
  PostToolUse,
  GenerateStart,
  GenerateEnd,
  SessionStart,
  SessionEnd,
  SkillLoad,
  SkillUnload,
  PrePrompt,
  PostResponse,
  OnError,
};

inline constexpr size_t kHookEventTypeCount = 11;

// "pre_tool_use", "post_tool_use", ...: the JSON names, which are also the names hosts register
// hooks under.
std::string_view hook_event_type_name(HookEventType type);
// The kind with that exact name, if any.
std::optional<HookEventType> parse_hook_event_type(std::string_view name);

// Whether the answer to an event of this kind can stop or change what runs next: a tool call
// (pre_tool_use) or a prompt (pre_prompt). A guard on such an event that cannot answer (it
// fails, times out or replies with something unreadable) blocks rather than letting the event
// through; handlers of the other kinds only observe, and their failures let the event go on.
bool hook_event_can_block(HookEventType type);

// The category of an on_error event.
enum class ErrorType {
  ToolFailure,
  LlmFailure,
  PermissionDenied,
  Timeout,
  Other,
};

// "tool_failure", "llm_failure", "permission_denied", "timeout", "other".
std::string_view error_type_name(ErrorType type);
std::optional<ErrorType> parse_error_type(std::string_view name);

// Token counts inside the generate_end and post_response payloads. The counters are signed:
// whatever a producer puts there, including a negative number, is written as it is.
struct TokenUsageInfo {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;

  friend bool operator==(const TokenUsageInfo&, const TokenUsageInfo&) = default;
};

struct PreToolUseEvent {
  std::string session_id;
  std::string tool;
  platform::json::Value args;
  std::string working_directory;  // the workspace directory
  std::vector<std::string> recent_tools;

  friend bool operator==(const PreToolUseEvent&, const PreToolUseEvent&) = default;
};

// How a tool call ended, inside post_tool_use.
struct ToolResultData {
  bool success = false;
  std::string output;
  std::optional<int32_t> exit_code;
  uint64_t duration_ms = 0;

  friend bool operator==(const ToolResultData&, const ToolResultData&) = default;
};

struct PostToolUseEvent {
  std::string session_id;
  std::string tool;
  platform::json::Value args;
  ToolResultData result;

  friend bool operator==(const PostToolUseEvent&, const PostToolUseEvent&) = default;
};

struct GenerateStartEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
  std::vector<std::string> available_tools;

  friend bool operator==(const GenerateStartEvent&, const GenerateStartEvent&) = default;
};

// One tool call of a reply, inside generate_end.
struct ToolCallInfo {
  std::string name;
  platform::json::Value args;

  friend bool operator==(const ToolCallInfo&, const ToolCallInfo&) = default;
};

struct GenerateEndEvent {
  std::string session_id;
  std::string prompt;
  std::string response_text;
  std::vector<ToolCallInfo> tool_calls;
  TokenUsageInfo usage;
  uint64_t duration_ms = 0;

  friend bool operator==(const GenerateEndEvent&, const GenerateEndEvent&) = default;
};

struct SessionStartEvent {
  std::string session_id;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;

  friend bool operator==(const SessionStartEvent&, const SessionStartEvent&) = default;
};

struct SessionEndEvent {
  std::string session_id;
  int32_t total_tokens = 0;
  int32_t total_tool_calls = 0;
  uint64_t duration_ms = 0;

  friend bool operator==(const SessionEndEvent&, const SessionEndEvent&) = default;
};

// The skill events carry no session id.
struct SkillLoadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::optional<std::string> version;
  std::optional<std::string> description;
  int64_t loaded_at = 0;  // Unix time in seconds

  friend bool operator==(const SkillLoadEvent&, const SkillLoadEvent&) = default;
};

struct SkillUnloadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  uint64_t duration_ms = 0;

  friend bool operator==(const SkillUnloadEvent&, const SkillUnloadEvent&) = default;
};

struct PrePromptEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  uint64_t message_count = 0;  // messages in the conversation when fired

  friend bool operator==(const PrePromptEvent&, const PrePromptEvent&) = default;
};

struct PostResponseEvent {
  std::string session_id;
  std::string response_text;
  uint64_t tool_calls_count = 0;
  TokenUsageInfo usage;
  uint64_t duration_ms = 0;

  friend bool operator==(const PostResponseEvent&, const PostResponseEvent&) = default;
};

struct OnErrorEvent {
  std::string session_id;
  ErrorType error_type = ErrorType::Other;
  std::string error_message;
  platform::json::Value context;

  friend bool operator==(const OnErrorEvent&, const OnErrorEvent&) = default;
};

// One lifecycle event. Copied freely: every handler gets its own copy.
//
//   HookEvent e{PrePromptEvent{.session_id = "s1", .prompt = "hi"}};
struct HookEvent {
  // Alternatives in HookEventType order.
  using Payload = std::variant<PreToolUseEvent, PostToolUseEvent, GenerateStartEvent,
                               GenerateEndEvent, SessionStartEvent, SessionEndEvent, SkillLoadEvent,
                               SkillUnloadEvent, PrePromptEvent, PostResponseEvent, OnErrorEvent>;

  Payload payload;

  HookEventType event_type() const { return static_cast<HookEventType>(payload.index()); }

  // The session the event belongs to; the empty text for the skill events, which have none.
  std::string_view session_id() const;

  // The payload, or null when the event is of another kind.
  template <typename P>
  const P* as() const {
    return std::get_if<P>(&payload);
  }

  friend bool operator==(const HookEvent&, const HookEvent&) = default;
};

static_assert(std::variant_size_v<HookEvent::Payload> == kHookEventTypeCount);

// The outcome of firing an event: go on (possibly with a replacement payload), block with a
// reason, retry after a delay, or skip.
struct HookResult {
  struct Continue {
    std::optional<platform::json::Value> modified;  // the replacement payload, if any
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  struct Block {
    std::string reason;
    friend bool operator==(const Block&, const Block&) = default;
  };
  struct Retry {
    uint64_t delay_ms = 0;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
  };

  std::variant<Continue, Block, Retry, Skip> value;

  // `continue` is a keyword, hence the underscore. Without an argument: no modification.
  static HookResult continue_();
  static HookResult continue_(platform::json::Value modified);
  static HookResult block(std::string reason);
  static HookResult retry(uint64_t delay_ms);
  static HookResult skip();

  bool is_continue() const { return value.index() == 0; }
  bool is_block() const { return value.index() == 1; }
  bool is_retry() const { return value.index() == 2; }
  bool is_skip() const { return value.index() == 3; }

  // The alternative held, or null.
  template <typename A>
  const A* as() const {
    return std::get_if<A>(&value);
  }

  // The replacement payload of a Continue answer; null for any other answer or without one.
  const platform::json::Value* modified() const;

  friend bool operator==(const HookResult&, const HookResult&) = default;
};

// JSON forms.
KELVRA_JSON_DECLARE(HookEventType);
KELVRA_JSON_DECLARE(ErrorType);
KELVRA_JSON_DECLARE(TokenUsageInfo);
KELVRA_JSON_DECLARE(PreToolUseEvent);
KELVRA_JSON_DECLARE(ToolResultData);
KELVRA_JSON_DECLARE(PostToolUseEvent);
KELVRA_JSON_DECLARE(GenerateStartEvent);
KELVRA_JSON_DECLARE(ToolCallInfo);
KELVRA_JSON_DECLARE(GenerateEndEvent);
KELVRA_JSON_DECLARE(SessionStartEvent);
KELVRA_JSON_DECLARE(SessionEndEvent);
KELVRA_JSON_DECLARE(SkillLoadEvent);
KELVRA_JSON_DECLARE(SkillUnloadEvent);
KELVRA_JSON_DECLARE(PrePromptEvent);
KELVRA_JSON_DECLARE(PostResponseEvent);
KELVRA_JSON_DECLARE(OnErrorEvent);
KELVRA_JSON_DECLARE(HookEvent);

}  // namespace kelvra::core::hooks
