/*
 * Maps hook events and their outcomes to and from text. Two name tables drive the enum side: the
 * name and parse functions search them, and the JSON definitions at the end are given the same
 * tables, so a spelling is set in one place. The event table is also rearranged into a tag list
 * indexed by payload alternative, which lets a HookEvent's JSON tag follow from the alternative
 * its variant holds. Between these parts sit the session lookup across payload types and the
 * factories that build a HookResult. The tables are constant and nothing else is shared, so the
 * functions need no order of calls.
 */
#include "core/hooks/events.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::hooks {

namespace json = platform::json;

namespace {

// Single source for the event names: lookup by value, lookup by name, the enum's JSON form and the
// tags of HookEvent all read it. Changing a string here changes the outside JSON format and the
// names hosts register hooks under, not just a label.
constexpr std::pair<std::string_view, HookEventType> kEventTypes[] = {
    {"pre_tool_use", HookEventType::PreToolUse},
    {"post_tool_use", HookEventType::PostToolUse},
    {"generate_start", HookEventType::GenerateStart},
    {"generate_end", HookEventType::GenerateEnd},
    {"session_start", HookEventType::SessionStart},
    {"session_end", HookEventType::SessionEnd},
    {"skill_load", HookEventType::SkillLoad},
    {"skill_unload", HookEventType::SkillUnload},
    {"pre_prompt", HookEventType::PrePrompt},
    {"post_response", HookEventType::PostResponse},
    {"on_error", HookEventType::OnError},
};
// Stops the build when a kind is added to the count without a row here. It compares sizes only, so
// a kind listed twice in place of another would still pass.
static_assert(std::size(kEventTypes) == kHookEventTypeCount);

// A new ErrorType needs a row here too; without one, error_type_name answers "tool_failure" for it
// and parse_error_type never yields it.
constexpr std::pair<std::string_view, ErrorType> kErrorTypes[] = {
    {"tool_failure", ErrorType::ToolFailure},
    {"llm_failure", ErrorType::LlmFailure},
    {"permission_denied", ErrorType::PermissionDenied},
    {"timeout", ErrorType::Timeout},
    {"other", ErrorType::Other},
};

// Linear search by value. N is deduced from the array, so one template serves both tables, and the
// returned view points at a string literal, which stays valid for the whole run.
template <typename E, size_t N>
std::string_view name_in(const std::pair<std::string_view, E> (&table)[N], E value) {
  for (const auto& [name, e] : table) {
    if (e == value) return name;
  }
  // Reached only for a value with no row, such as an integer cast outside the enum. The first
  // row's name comes back instead of an error: "pre_tool_use" for events, "tool_failure" for error
  // types.
  return table[0].first;
}

// The reverse search. The comparison is exact and case-sensitive: "pre_prompt" gives PrePrompt,
// while "Pre_Prompt", "pre_prompt " and the empty text give nullopt. Unlike name_in there is no
// fallback row, so callers must handle the missing value.
template <typename E, size_t N>
std::optional<E> parse_in(const std::pair<std::string_view, E> (&table)[N], std::string_view name) {
  for (const auto& [n, e] : table) {
    if (n == name) return e;
  }
  return std::nullopt;
}

// The JSON names in HookEvent::Payload order.
constexpr std::array<std::string_view, kHookEventTypeCount> payload_tags() {
  std::array<std::string_view, kHookEventTypeCount> tags{};
  for (size_t i = 0; i < kHookEventTypeCount; ++i) {
    // Places each name by its enum value, not by its row, so the rows of kEventTypes may be
    // reordered without harm. PrePrompt has the value 8, so tags[8] becomes "pre_prompt", matching
    // PrePromptEvent at index 8 of the variant. A kind without a row would leave an empty tag in
    // its slot.
    tags[static_cast<size_t>(kEventTypes[i].second)] = kEventTypes[i].first;
  }
  return tags;
}

}  // namespace

std::string_view hook_event_type_name(HookEventType type) { return name_in(kEventTypes, type); }

std::optional<HookEventType> parse_hook_event_type(std::string_view name) {
  return parse_in(kEventTypes, name);
}

// Any kind not named here, including one added later, counts as observe-only until it is put in
// this condition.
bool hook_event_can_block(HookEventType type) {
  return type == HookEventType::PreToolUse || type == HookEventType::PrePrompt;
}

std::string_view error_type_name(ErrorType type) { return name_in(kErrorTypes, type); }

std::optional<ErrorType> parse_error_type(std::string_view name) {
  return parse_in(kErrorTypes, name);
}

// The view points into the string held by the payload, so it must not outlive this event or be
// kept across a change to the payload.
std::string_view HookEvent::session_id() const {
  // The return type is spelled out because visit needs the same type from every alternative, and
  // because a deduced type would return the string by value, leaving the view pointing at a
  // destroyed copy.
  return std::visit(
      [](const auto& p) -> std::string_view {
        // Decided at compile time for each payload type, so the skill events compile without the
        // member and take the empty branch. A new payload whose member is spelled differently
        // would also land there, with no compile error.
        if constexpr (requires { p.session_id; }) {
          return p.session_id;
        } else {
          return {};
        }
      },
      payload);
}

HookResult HookResult::continue_() { return {Continue{}}; }

// Once a value is passed in, the result counts as modified whatever that value contains.
HookResult HookResult::continue_(platform::json::Value modified) {
  HookResult r{Continue{}};
  // The get cannot throw, since r was built with a Continue just above. Emplace fills the
  // optional, and the argument is moved rather than copied.
  std::get<Continue>(r.value).modified.emplace(std::move(modified));
  return r;
}

HookResult HookResult::block(std::string reason) { return {Block{std::move(reason)}}; }

// The delay is stored as given, with no upper limit, and zero is accepted. Nothing waits here; the
// caller reads delay_ms from the result.
HookResult HookResult::retry(uint64_t delay_ms) { return {Retry{delay_ms}}; }

HookResult HookResult::skip() { return {Skip{}}; }

// The pointer refers to storage inside this result, so it is valid only while the result lives and
// is not reassigned.
const platform::json::Value* HookResult::modified() const {
  const auto* c = as<Continue>();
  // Tests whether the optional is filled, not what the value holds. A block("x") result gives null
  // at the first check, continue_() at the second, and continue_(v) gives the address of the
  // stored value.
  return c != nullptr && c->modified ? &*c->modified : nullptr;
}

// From here down, each definition ties JSON member names to struct members, in the order the
// structs declare them. Both the strings and their order belong to the outside format, so renaming
// a C++ member is harmless while editing a string is not. The std::optional members use
// json::optional, the others json::field. HookEvent comes last and joins the pieces: a
// PrePromptEvent sits at index 8, so its "event_type" is payload_tags()[8], "pre_prompt", and its
// record goes under "payload".
KELVRA_JSON_DEFINE(HookEventType, json::string_enum<HookEventType>("HookEventType", kEventTypes))
KELVRA_JSON_DEFINE(ErrorType, json::string_enum<ErrorType>("ErrorType", kErrorTypes))

KELVRA_JSON_DEFINE(TokenUsageInfo,
                   json::record<TokenUsageInfo>(
                       "TokenUsageInfo",
                       json::field("prompt_tokens", &TokenUsageInfo::prompt_tokens),
                       json::field("completion_tokens", &TokenUsageInfo::completion_tokens),
                       json::field("total_tokens", &TokenUsageInfo::total_tokens)))

KELVRA_JSON_DEFINE(PreToolUseEvent,
                   json::record<PreToolUseEvent>(
                       "PreToolUseEvent", json::field("session_id", &PreToolUseEvent::session_id),
                       json::field("tool", &PreToolUseEvent::tool),
                       json::field("args", &PreToolUseEvent::args),
                       json::field("working_directory", &PreToolUseEvent::working_directory),
                       json::field("recent_tools", &PreToolUseEvent::recent_tools)))

KELVRA_JSON_DEFINE(
    ToolResultData,
    json::record<ToolResultData>("ToolResultData", json::field("success", &ToolResultData::success),
                                 json::field("output", &ToolResultData::output),
                                 json::optional("exit_code", &ToolResultData::exit_code),
                                 json::field("duration_ms", &ToolResultData::duration_ms)))

KELVRA_JSON_DEFINE(PostToolUseEvent,
                   json::record<PostToolUseEvent>("PostToolUseEvent",
                                                  json::field("session_id",
                                                              &PostToolUseEvent::session_id),
                                                  json::field("tool", &PostToolUseEvent::tool),
                                                  json::field("args", &PostToolUseEvent::args),
                                                  json::field("result", &PostToolUseEvent::result)))

KELVRA_JSON_DEFINE(GenerateStartEvent,
                   json::record<GenerateStartEvent>(
                       "GenerateStartEvent",
                       json::field("session_id", &GenerateStartEvent::session_id),
                       json::field("prompt", &GenerateStartEvent::prompt),
                       json::optional("system_prompt", &GenerateStartEvent::system_prompt),
                       json::field("model_provider", &GenerateStartEvent::model_provider),
                       json::field("model_name", &GenerateStartEvent::model_name),
                       json::field("available_tools", &GenerateStartEvent::available_tools)))

KELVRA_JSON_DEFINE(ToolCallInfo,
                   json::record<ToolCallInfo>("ToolCallInfo",
                                              json::field("name", &ToolCallInfo::name),
                                              json::field("args", &ToolCallInfo::args)))

KELVRA_JSON_DEFINE(GenerateEndEvent,
                   json::record<GenerateEndEvent>(
                       "GenerateEndEvent", json::field("session_id", &GenerateEndEvent::session_id),
                       json::field("prompt", &GenerateEndEvent::prompt),
                       json::field("response_text", &GenerateEndEvent::response_text),
                       json::field("tool_calls", &GenerateEndEvent::tool_calls),
                       json::field("usage", &GenerateEndEvent::usage),
                       json::field("duration_ms", &GenerateEndEvent::duration_ms)))

KELVRA_JSON_DEFINE(SessionStartEvent,
                   json::record<SessionStartEvent>(
                       "SessionStartEvent",
                       json::field("session_id", &SessionStartEvent::session_id),
                       json::optional("system_prompt", &SessionStartEvent::system_prompt),
                       json::field("model_provider", &SessionStartEvent::model_provider),
                       json::field("model_name", &SessionStartEvent::model_name)))

KELVRA_JSON_DEFINE(SessionEndEvent,
                   json::record<SessionEndEvent>(
                       "SessionEndEvent", json::field("session_id", &SessionEndEvent::session_id),
                       json::field("total_tokens", &SessionEndEvent::total_tokens),
                       json::field("total_tool_calls", &SessionEndEvent::total_tool_calls),
                       json::field("duration_ms", &SessionEndEvent::duration_ms)))

KELVRA_JSON_DEFINE(SkillLoadEvent,
                   json::record<SkillLoadEvent>(
                       "SkillLoadEvent", json::field("skill_name", &SkillLoadEvent::skill_name),
                       json::field("tool_names", &SkillLoadEvent::tool_names),
                       json::optional("version", &SkillLoadEvent::version),
                       json::optional("description", &SkillLoadEvent::description),
                       json::field("loaded_at", &SkillLoadEvent::loaded_at)))

KELVRA_JSON_DEFINE(SkillUnloadEvent,
                   json::record<SkillUnloadEvent>(
                       "SkillUnloadEvent", json::field("skill_name", &SkillUnloadEvent::skill_name),
                       json::field("tool_names", &SkillUnloadEvent::tool_names),
                       json::field("duration_ms", &SkillUnloadEvent::duration_ms)))

KELVRA_JSON_DEFINE(PrePromptEvent,
                   json::record<PrePromptEvent>(
                       "PrePromptEvent", json::field("session_id", &PrePromptEvent::session_id),
                       json::field("prompt", &PrePromptEvent::prompt),
                       json::optional("system_prompt", &PrePromptEvent::system_prompt),
                       json::field("message_count", &PrePromptEvent::message_count)))

KELVRA_JSON_DEFINE(PostResponseEvent,
                   json::record<PostResponseEvent>(
                       "PostResponseEvent",
                       json::field("session_id", &PostResponseEvent::session_id),
                       json::field("response_text", &PostResponseEvent::response_text),
                       json::field("tool_calls_count", &PostResponseEvent::tool_calls_count),
                       json::field("usage", &PostResponseEvent::usage),
                       json::field("duration_ms", &PostResponseEvent::duration_ms)))

KELVRA_JSON_DEFINE(
    OnErrorEvent,
    json::record<OnErrorEvent>("OnErrorEvent", json::field("session_id", &OnErrorEvent::session_id),
                               json::field("error_type", &OnErrorEvent::error_type),
                               json::field("error_message", &OnErrorEvent::error_message),
                               json::field("context", &OnErrorEvent::context)))

KELVRA_JSON_DEFINE(HookEvent,
                   json::adjacently_tagged<HookEvent>("HookEvent", "event_type", "payload",
                                                      &HookEvent::payload, payload_tags()))

}  // namespace kelvra::core::hooks
