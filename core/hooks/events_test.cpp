/*
 * Pins down the JSON text of hook events, the names of their kinds and error types, and the
 * accessors of events and hook results. One table of events, each paired with its exact text,
 * drives three tests: writing must give that text, reading the text must give back an equal event,
 * and the top level must keep its two-member shape. The remaining tests build their own values for
 * what the table does not cover, such as refused input, session ids and the possible answers of a
 * hook. The tests share no mutable state, so they can run in any order.
 */
#include "core/hooks/events.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::hooks {
namespace {

namespace json = platform::json;
using nlohmann::json_literals::operator""_json;

// Adds the quotes but escapes nothing, so it matches JSON text only for names free of quotes,
// backslashes and control characters. The snake_case names passed here qualify: timeout becomes
// "timeout", nine characters with its quotes.
std::string quoted(std::string_view name) {
  std::string out(1, '"');
  out.append(name);
  out.push_back('"');
  return out;
}

// `text` serves both as the expected output and as the input read back, so it has to be the
// writer's exact form: no spaces, and the payload's members in the order the writer emits them.
struct EventCase {
  const char* label;
  HookEvent event;
  HookEventType type;
  const char* text;
};

std::vector<EventCase> event_cases() {
  return {
      {"pre_tool_use",
       {PreToolUseEvent{"s1", "bash", R"({"command":"ls -la"})"_json, "/w/p", {"read", "grep"}}},
       HookEventType::PreToolUse,
       R"({"event_type":"pre_tool_use","payload":{"session_id":"s1","tool":"bash",)"
       R"("args":{"command":"ls -la"},"working_directory":"/w/p",)"
       R"("recent_tools":["read","grep"]}})"},
      {"post_tool_use without exit code",
       {PostToolUseEvent{"s1", "read", R"({"file_path":"a.txt"})"_json,
                         ToolResultData{true, "1\thello", std::nullopt, 12}}},
       HookEventType::PostToolUse,
       R"({"event_type":"post_tool_use","payload":{"session_id":"s1","tool":"read",)"
       R"("args":{"file_path":"a.txt"},"result":{"success":true,"output":"1\thello",)"
       R"("exit_code":null,"duration_ms":12}}})"},
      {"post_tool_use with negative exit code",
       {PostToolUseEvent{"", "bash", "{}"_json, ToolResultData{false, "killed", -9, 3}}},
       HookEventType::PostToolUse,
       R"({"event_type":"post_tool_use","payload":{"session_id":"","tool":"bash","args":{},)"
       R"("result":{"success":false,"output":"killed","exit_code":-9,"duration_ms":3}}})"},
      {"generate_start",
       {GenerateStartEvent{
           "s1", "fix it", "You are KELVRA Code.", "anthropic", "claude-x", {"read", "write"}}},
       HookEventType::GenerateStart,
       R"({"event_type":"generate_start","payload":{"session_id":"s1","prompt":"fix it",)"
       R"("system_prompt":"You are KELVRA Code.","model_provider":"anthropic",)"
       R"("model_name":"claude-x","available_tools":["read","write"]}})"},
      {"generate_end without tool calls",
       {GenerateEndEvent{"s1", "fix it", "Done.", {}, TokenUsageInfo{10, 5, 15}, 250}},
       HookEventType::GenerateEnd,
       R"({"event_type":"generate_end","payload":{"session_id":"s1","prompt":"fix it",)"
       R"("response_text":"Done.","tool_calls":[],"usage":{"prompt_tokens":10,)"
       R"("completion_tokens":5,"total_tokens":15},"duration_ms":250}})"},
      {"generate_end with tool calls",
       {GenerateEndEvent{"s1",
                         "p",
                         "",
                         {ToolCallInfo{"read", R"({"z":1,"a":[true,null]})"_json},
                          ToolCallInfo{"ls", json::Value()}},
                         TokenUsageInfo{},
                         0}},
       HookEventType::GenerateEnd,
       R"({"event_type":"generate_end","payload":{"session_id":"s1","prompt":"p",)"
       R"("response_text":"","tool_calls":[{"name":"read","args":{"a":[true,null],"z":1}},)"
       R"({"name":"ls","args":null}],"usage":{"prompt_tokens":0,"completion_tokens":0,)"
       R"("total_tokens":0},"duration_ms":0}})"},
      {"session_start",
       {SessionStartEvent{"s2", std::nullopt, "openai", "gpt-x"}},
       HookEventType::SessionStart,
       R"({"event_type":"session_start","payload":{"session_id":"s2","system_prompt":null,)"
       R"("model_provider":"openai","model_name":"gpt-x"}})"},
      {"session_end with negative counters",
       {SessionEndEvent{"s2", -1, -2147483647 - 1, 18446744073709551615ull}},
       HookEventType::SessionEnd,
       R"({"event_type":"session_end","payload":{"session_id":"s2","total_tokens":-1,)"
       R"("total_tool_calls":-2147483648,"duration_ms":18446744073709551615}})"},
      {"skill_load",
       {SkillLoadEvent{"reviewer", {"read", "grep"}, "1.0", std::nullopt, -5}},
       HookEventType::SkillLoad,
       R"({"event_type":"skill_load","payload":{"skill_name":"reviewer",)"
       R"("tool_names":["read","grep"],"version":"1.0","description":null,"loaded_at":-5}})"},
      {"skill_unload",
       {SkillUnloadEvent{"reviewer", {}, 42}},
       HookEventType::SkillUnload,
       R"({"event_type":"skill_unload","payload":{"skill_name":"reviewer","tool_names":[],)"
       R"("duration_ms":42}})"},
      {"pre_prompt without system prompt",
       {PrePromptEvent{"s1", "h\u00e9llo \"q\"\n", std::nullopt, 3}},
       HookEventType::PrePrompt,
       "{\"event_type\":\"pre_prompt\",\"payload\":{\"session_id\":\"s1\","
       "\"prompt\":\"h\u00e9llo \\\"q\\\"\\n\",\"system_prompt\":null,\"message_count\":3}}"},
      {"post_response",
       {PostResponseEvent{"s1", "All done", 4, TokenUsageInfo{100, -20, 80}, 1234}},
       HookEventType::PostResponse,
       R"({"event_type":"post_response","payload":{"session_id":"s1","response_text":"All done",)"
       R"("tool_calls_count":4,"usage":{"prompt_tokens":100,"completion_tokens":-20,)"
       R"("total_tokens":80},"duration_ms":1234}})"},
      {"on_error",
       {OnErrorEvent{"s1", ErrorType::LlmFailure, "LLM call failed",
                     R"({"turn":2,"model":"m"})"_json}},
       HookEventType::OnError,
       R"({"event_type":"on_error","payload":{"session_id":"s1","error_type":"llm_failure",)"
       R"("error_message":"LLM call failed","context":{"model":"m","turn":2}}})"},
  };
}

TEST(HookEvent, EveryKindWritesItsExactText) {
  // A set, so that kinds with two rows count once: 13 rows leave 11 entries.
  std::set<HookEventType> kinds;
  for (const auto& c : event_cases()) {
    // Adds the row's label to failures reported until the end of this iteration; without it they
    // would not say which row broke.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.event.event_type(), c.type);
    EXPECT_EQ(json::to_text(c.event), c.text);
    kinds.insert(c.type);
  }
  // Catches a kind that is counted in the constant but has no row, which would otherwise go
  // untested here and in the other tests that walk the table.
  EXPECT_EQ(kinds.size(), kHookEventTypeCount);
}

// The reverse direction of the exact-text test. Together they show that nothing in these rows is
// lost on the way, for example that a null exit code reads back as unset and -9 stays -9.
TEST(HookEvent, EveryKindReadsBackFromItsText) {
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.label);
    auto back = json::from_text<HookEvent>(c.text);
    // Has to stop the test, not just record a failure, because the next check dereferences the
    // result. The rows after a failing one are then not tried.
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, c.event);
  }
}

TEST(HookEvent, TopLevelHasExactlyEventTypeThenPayload) {
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.label);
    // Parsed with ordered_json because it keeps members in the order of the text. The default json
    // type sorts its keys, and since "event_type" sorts before "payload", a swapped order would go
    // unnoticed.
    auto parsed = nlohmann::ordered_json::parse(json::to_text(c.event));
    // Guards the iterator steps below, which need two members to exist.
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.begin().key(), "event_type");
    EXPECT_EQ(std::next(parsed.begin()).key(), "payload");
    EXPECT_EQ(parsed["event_type"], hook_event_type_name(c.type));
    // Only the two skill payloads lack a session id; the member is never left out elsewhere.
    const bool skill = c.type == HookEventType::SkillLoad || c.type == HookEventType::SkillUnload;
    // Checks both directions: the member must be present for the other kinds, even when the id is
    // an empty string, and absent for the skill kinds.
    EXPECT_EQ(parsed["payload"].contains("session_id"), !skill);
  }
}

TEST(HookEvent, SessionIdIsEmptyForSkillEvents) {
  // "s" is the skill's name here, so an accessor that returned the payload's first string instead
  // of a session id would fail below.
  const HookEvent load{SkillLoadEvent{"s", {}, {}, {}, 0}};
  const HookEvent unload{SkillUnloadEvent{"s", {}, 0}};
  const HookEvent prompt{PrePromptEvent{"abc", "p", {}, 0}};
  const HookEvent error{OnErrorEvent{"e1", ErrorType::Other, "x", {}}};
  EXPECT_EQ(load.session_id(), "");
  EXPECT_EQ(unload.session_id(), "");
  EXPECT_EQ(prompt.session_id(), "abc");
  EXPECT_EQ(error.session_id(), "e1");
}

// Asking for another kind's payload yields a null pointer rather than an exception, so callers can
// use as() as a test of the kind.
TEST(HookEvent, AccessorGivesThePayloadOfItsKindOnly) {
  HookEvent e{PreToolUseEvent{"s", "bash", R"({"command":"ls"})"_json, "/w", {}}};
  ASSERT_NE(e.as<PreToolUseEvent>(), nullptr);
  EXPECT_EQ(e.as<PreToolUseEvent>()->args->at("command"), "ls");
  EXPECT_EQ(e.as<PostToolUseEvent>(), nullptr);
}

// Compares whole messages, including the position. An unknown variant is reported at the closing
// quote of the bad string: "pre_answer" ends at column 26. A missing field is reported at the
// closing brace of the object that lacks it: message_count at column 89, the payload's brace, not
// at 90, the outer one.
TEST(HookEvent, ReadingRejectsBadEvents) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"payload":{}})", "missing field `event_type` at line 1 column 14"},
      {R"({"event_type":"pre_prompt"})", "missing field `payload` at line 1 column 27"},
      {R"({"event_type":"pre_answer","payload":{}})",
       "unknown variant `pre_answer`, expected one of `pre_tool_use`, `post_tool_use`, "
       "`generate_start`, `generate_end`, `session_start`, `session_end`, `skill_load`, "
       "`skill_unload`, `pre_prompt`, `post_response`, `on_error` at line 1 column 26"},
      {R"({"event_type":"pre_prompt","payload":{"session_id":"s","prompt":"p",)"
       R"("system_prompt":null}})",
       "missing field `message_count` at line 1 column 89"},
      {R"({"event_type":"on_error","payload":{"session_id":"s","error_type":"fatal",)"
       R"("error_message":"m","context":null}})",
       "unknown variant `fatal`, expected one of `tool_failure`, `llm_failure`, "
       "`permission_denied`, `timeout`, `other` at line 1 column 73"},
      {R"("pre_prompt")",
       "invalid type: string \"pre_prompt\", expected adjacently tagged enum HookEvent at line 1 "
       "column 12"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<HookEvent>(c.input);
    // The error may be looked at only once the read is known to have failed, hence the assertion
    // that ends the test.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

TEST(HookEvent, NamesOfKindsAndErrorTypes) {
  // Listed in the order of the enumerators, since the loop below compares each position with the
  // enumerator's number.
  const std::pair<HookEventType, const char*> kinds[] = {
      {HookEventType::PreToolUse, "pre_tool_use"},
      {HookEventType::PostToolUse, "post_tool_use"},
      {HookEventType::GenerateStart, "generate_start"},
      {HookEventType::GenerateEnd, "generate_end"},
      {HookEventType::SessionStart, "session_start"},
      {HookEventType::SessionEnd, "session_end"},
      {HookEventType::SkillLoad, "skill_load"},
      {HookEventType::SkillUnload, "skill_unload"},
      {HookEventType::PrePrompt, "pre_prompt"},
      {HookEventType::PostResponse, "post_response"},
      {HookEventType::OnError, "on_error"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const auto& [kind, name] = kinds[i];
    // Fixes the numbering as gapless from zero: PreToolUse is 0 and OnError is 10. Reordering the
    // enum fails here even if every name still matches.
    EXPECT_EQ(static_cast<size_t>(kind), i);
    EXPECT_EQ(hook_event_type_name(kind), name);
    EXPECT_EQ(parse_hook_event_type(name), kind);
    EXPECT_EQ(json::to_text(kind), quoted(name));
  }
  // Parsing takes only the exact snake_case spelling; the enumerator's own name and a different
  // case give no value instead of a near match.
  EXPECT_EQ(parse_hook_event_type("PreToolUse"), std::nullopt);
  EXPECT_EQ(parse_hook_event_type("Pre_tool_use"), std::nullopt);

  const std::pair<ErrorType, const char*> errors[] = {
      {ErrorType::ToolFailure, "tool_failure"},
      {ErrorType::LlmFailure, "llm_failure"},
      {ErrorType::PermissionDenied, "permission_denied"},
      {ErrorType::Timeout, "timeout"},
      {ErrorType::Other, "other"},
  };
  // Checks name, parse and JSON text as for the kinds, but leaves the enumerators' numbers
  // unchecked.
  for (const auto& [type, name] : errors) {
    EXPECT_EQ(error_type_name(type), name);
    EXPECT_EQ(parse_error_type(name), type);
    EXPECT_EQ(json::to_text(type), quoted(name));
  }
  EXPECT_EQ(parse_error_type("Timeout"), std::nullopt);
}

TEST(TokenUsageInfo, AsValueHasExactlyItsThreeCounters) {
  json::Value v = json::to_value(TokenUsageInfo{7, 8, 15});
  // Compares values, not text, so member order does not matter, but an extra or missing member
  // fails.
  EXPECT_EQ(*v, R"({"prompt_tokens":7,"completion_tokens":8,"total_tokens":15})"_json);
}

TEST(HookResult, ConstructorsAndAccessors) {
  HookResult plain = HookResult::continue_();
  EXPECT_TRUE(plain.is_continue());
  EXPECT_EQ(plain.modified(), nullptr);

  HookResult changed = HookResult::continue_(json::Value(R"({"prompt":"new"})"_json));
  // Tells the two forms of continue apart: a null pointer means the event goes on unchanged, a
  // non-null one carries the replacement.
  ASSERT_NE(changed.modified(), nullptr);
  EXPECT_EQ((*changed.modified())->at("prompt"), "new");

  // A modification that is JSON null is still a modification.
  HookResult to_null = HookResult::continue_(json::Value());
  ASSERT_NE(to_null.modified(), nullptr);
  EXPECT_TRUE(to_null.modified()->is_null());

  HookResult blocked = HookResult::block("Dangerous command");
  EXPECT_TRUE(blocked.is_block());
  EXPECT_EQ(blocked.as<HookResult::Block>()->reason, "Dangerous command");
  // A blocked result holds no modification, so modified() can be called on it without checking the
  // kind first.
  EXPECT_EQ(blocked.modified(), nullptr);

  HookResult retry = HookResult::retry(1000);
  EXPECT_TRUE(retry.is_retry());
  EXPECT_EQ(retry.as<HookResult::Retry>()->delay_ms, 1000u);

  EXPECT_TRUE(HookResult::skip().is_skip());
  // Neither result carries data, so this shows that equality takes the kind of answer into
  // account.
  EXPECT_NE(HookResult::skip(), HookResult::continue_());
}

}  // namespace
}  // namespace kelvra::core::hooks
