/*
 * Checks the reading of whole replies and of single stream events, using JSON literals as input.
 * The whole-reply tests send a body through parse_response and then, where it matters, through
 * to_llm_response or debug_string, so they cover reading and mapping together. The stream tests
 * look at which variant a payload becomes, at its field values, and at the agreement between the
 * short path for text increments and the general reader. Two tables of malformed input hold the
 * strict rules in place, and one test captures the log to count warnings.
 */
#include "core/llm/anthropic/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

using nlohmann::json;
using Ev = AnthropicStreamEvent;

// The body mixes in what the reader must tolerate: members it has no field for (role,
// stop_sequence, service_tier), a block whose "type" comes second or last, and a tool call with a
// null input.
TEST(AnthropicResponse, ReadsBlocksInOrderAndMapsUsageAndMeta) {
  auto reply = parse_response(R"({
    "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-x",
    "content": [
      {"type": "text", "text": "Let me look."},
      {"id": "toolu_1", "type": "tool_use", "name": "read", "input": {"path": "a"}},
      {"type": "tool_use", "id": "toolu_2", "name": "ls", "input": null},
      {"text": "done", "type": "text"}
    ],
    "stop_reason": "tool_use", "stop_sequence": null,
    "usage": {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 100,
              "cache_creation_input_tokens": null, "service_tier": "standard"}
  })");
  // ASSERT stops the test before the result is dereferenced below. The error text is streamed, so
  // it is built just when the check fails.
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  // Passing *reply copies the record, because it is an lvalue and the parameter is taken by value.
  LlmResponse r = to_llm_response(*reply, {"anthropic", "claude-x", "http://h/v1/messages", 42});
  ASSERT_EQ(r.message.content.size(), 4u);
  EXPECT_EQ(r.message.role, "assistant");
  // The mapping has no source for this member and leaves it unset.
  EXPECT_FALSE(r.message.reasoning_content.has_value());
  EXPECT_EQ(r.message.content[0], ContentBlock::text("Let me look."));
  EXPECT_EQ(r.message.content[1], ContentBlock::tool_use("toolu_1", "read", json{{"path", "a"}}));
  // A null input is a value, not a missing member: it must come through as JSON null.
  EXPECT_EQ(r.message.content[2], ContentBlock::tool_use("toolu_2", "ls", json(nullptr)));
  EXPECT_EQ(r.message.content[3], ContentBlock::text("done"));
  // In order: input 10, output 5, their sum 15, cache read 100 and an absent cache write, which
  // was null in the body. The sum shows that cached tokens are not added to the total.
  EXPECT_EQ(r.usage, (TokenUsage{10, 5, 15, 100, std::nullopt}));
  EXPECT_EQ(r.stop_reason, "tool_use");
  ASSERT_TRUE(r.meta.has_value());
  // "claude-x" appears twice because the requested model comes from the context and the answering
  // one from the reply. The nullopt is a value the mapping never sets, and 42 is the context's
  // duration.
  EXPECT_EQ(*r.meta, (LlmResponseMeta{"anthropic", "claude-x", "http://h/v1/messages", "msg_1",
                                      "claude-x", "message", std::nullopt, 42}));
}

// "content" is required but may be an empty array, while id, model and type may be missing
// altogether.
TEST(AnthropicResponse, OptionalMetaAndEmptyContent) {
  auto reply = parse_response(
      R"({"content": [], "stop_reason": "end_turn", "usage": {"input_tokens": 1,
          "output_tokens": 0, "cache_creation_input_tokens": 0}})");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  LlmResponse r = to_llm_response(*reply, {"p", "m", "u", 0});
  EXPECT_TRUE(r.message.content.empty());
  EXPECT_EQ(r.usage.cache_write_tokens, 0u) << "a present 0 stays a present 0";
  EXPECT_FALSE(r.usage.cache_read_tokens.has_value());
  // Each optional counts as true when it holds a value, so this checks that all three are absent.
  EXPECT_FALSE(r.meta->response_id || r.meta->response_model || r.meta->response_object);
}

// Covers both halves of the rule for thinking blocks: the record keeps them in full, and the
// mapped message leaves them out.
TEST(AnthropicResponse, ThinkingBlocksAreSkippedNotFatal) {
  auto reply = parse_response(R"({
    "content": [
      {"type": "thinking", "thinking": "hmm", "signature": "abc"},
      {"type": "redacted_thinking", "data": "xyz"},
      {"type": "text", "text": "Answer"}
    ],
    "stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 2}})");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  // Read whole, signature and encrypted data as they came, for sending back.
  EXPECT_EQ(reply->content[0],
            (AnthropicContentBlock{AnthropicContentBlock::Thinking{"hmm", "abc"}}));
  EXPECT_EQ(reply->content[1],
            (AnthropicContentBlock{AnthropicContentBlock::RedactedThinking{"xyz"}}));
  // The empty braces give a default context with empty names and a duration of 0, which is enough
  // where the meta is not examined.
  LlmResponse r = to_llm_response(*reply, {});
  // Three blocks were read and one is mapped.
  ASSERT_EQ(r.message.content.size(), 1u);
  EXPECT_EQ(r.text(), "Answer");
}

// Blocks of kinds the reader does not know (a server tool's, a newer one) are left out, each kind
// said once; a known kind that is malformed still fails the reply.
TEST(AnthropicResponse, UnknownBlockKindsAreSkippedOnceEach) {
  // The capture has to exist before the parse, since the warnings are logged while the reply is
  // being read.
  platform::LogCapture logs;
  // Every type but "text" here is unknown to the records, so the strict read fails and the result
  // comes from the second read. "future_block" appears twice with different members, to show that
  // the warning depends on the type and not on the block.
  auto reply = parse_response(R"({
    "content": [
      {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"q": 1}},
      {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": []},
      {"type": "future_block", "x": [1, 2]},
      {"type": "text", "text": "Found it."},
      {"type": "future_block"}
    ],
    "stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 2}})");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  LlmResponse r = to_llm_response(*reply, {});
  EXPECT_EQ(r.message.content, (std::vector<ContentBlock>{ContentBlock::text("Found it.")}));
  std::vector<std::string> warned;
  for (const auto& rec : logs.records()) {
    // Checked for each captured record, so a message at another level during the parse would fail
    // the test as well.
    EXPECT_EQ(rec.level, platform::Level::kWarn);
    warned.push_back(rec.message);
  }
  // Four blocks are skipped but three messages are expected, in the order in which the types first
  // appear.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Skipping a reply content block of unknown type 'server_tool_use'",
                        "Skipping a reply content block of unknown type 'web_search_tool_result'",
                        "Skipping a reply content block of unknown type 'future_block'"}));

  // Dropping the unknown block leads to the second read, where the text block without its "text"
  // must still fail. This guards against the retry becoming lenient towards known types.
  auto broken = parse_response(R"({"content": [{"type": "future_block"}, {"type": "text"}],
      "stop_reason": "x", "usage": {"input_tokens": 1, "output_tokens": 1}})");
  EXPECT_FALSE(broken.ok());
}

// Each body breaks one rule: a required member missing or null, a member of the wrong type, a
// count that is negative, fractional or a string, a repeated member, or text after the value. The
// block without any "type" matters most beside the skipping of unknown types, since it has to fail
// the reply and not be dropped.
TEST(AnthropicResponse, RejectedBodies) {
  const char* cases[] = {
      R"({"stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [], "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": null, "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": "end_turn"})",
      R"({"content": [{"text": "no type"}], "stop_reason": "x",
          "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [{"type": "text"}], "stop_reason": "x",
          "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [{"type": "tool_use", "id": "t", "name": "n"}], "stop_reason": "x",
          "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": "x", "usage": {"input_tokens": -1, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": "x", "usage": {"input_tokens": 1.5, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": "x", "usage": {"input_tokens": "1", "output_tokens": 1}})",
      R"({"content": [], "stop_reason": "x", "stop_reason": "y",
          "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": 3, "usage": {"input_tokens": 1, "output_tokens": 1}})",
      R"({"content": [], "stop_reason": "x", "usage": {"input_tokens": 1, "output_tokens": 1}} x)",
      "not json",
  };
  for (const char* text : cases) {
    auto reply = parse_response(text);
    // EXPECT lets the loop go on, and the streamed body tells which case was wrongly accepted.
    EXPECT_FALSE(reply.ok()) << text;
  }
}

// The whole string is compared, so a change to the order, spacing or naming in debug_string shows
// up here.
TEST(AnthropicResponse, DebugFormNamesEveryField) {
  auto reply = parse_response(
      R"({"id": "m", "content": [{"type": "text", "text": "a\"b"},
          {"type": "tool_use", "id": "t", "name": "n", "input": {"k": 1}}],
          "stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 2}})");
  ASSERT_TRUE(reply.ok());
  // The quote inside a"b comes out escaped, as texts are printed as JSON strings, and the tool
  // input is printed compactly as {"k":1}. The reply has an id but no model or type, which gives
  // one Some and two None.
  EXPECT_EQ(debug_string(*reply),
            "AnthropicResponse { id: Some(\"m\"), model: None, response_type: None, content: "
            "[Text { text: \"a\\\"b\" }, ToolUse { id: \"t\", name: \"n\", input: {\"k\":1} }], "
            "stop_reason: \"end_turn\", usage: AnthropicUsage { input_tokens: 1, output_tokens: "
            "2, cache_read_input_tokens: None, cache_creation_input_tokens: None } }");
}

TEST(AnthropicStreamEvent, ReadsEachVariant) {
  struct Case {
    const char* payload;
    // The position of the expected alternative in the event's std::variant, from 0 for
    // MessageStart to 7 for Error. Reordering the alternatives or inserting one shifts these
    // numbers.
    size_t variant;
  };
  // A literal that runs over two lines has a line break and spaces between its members, which is
  // valid JSON. Of all these payloads, just the single-line text_delta has the shape the short
  // path takes; the others exercise the general reader.
  const Case cases[] = {
      {R"({"type":"ping"})", 6},
      {R"({"type":"message_stop","extra":{"a":1}})", 5},
      {R"({"type":"content_block_stop","index":0})", 3},
      {R"({"index":2,"type":"content_block_stop"})", 3},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":1}}})", 0},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", 1},
      {R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking",
          "thinking":""}})",
       1},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})", 2},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta",
          "thinking":"x"}})",
       2},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta",
          "signature":"x"}})",
       2},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},
          "usage":{"output_tokens":15}})",
       4},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 7},
  };
  for (const auto& c : cases) {
    auto ev = parse_stream_event(c.payload);
    // A payload that does not read ends the test, because the next line needs the event. A wrong
    // variant is merely reported and the loop continues.
    ASSERT_TRUE(ev.ok()) << c.payload << ": " << ev.error().display();
    EXPECT_EQ(ev->value.index(), c.variant) << c.payload;
  }
}

TEST(AnthropicStreamEvent, FieldValues) {
  // "type" stands last here, after the message it decides about, and the event must still be read
  // as a message_start.
  auto start = parse_stream_event(
      R"({"message":{"id":"m1","model":"c","type":"message","usage":{"input_tokens":7,
          "output_tokens":1,"cache_read_input_tokens":null}},"type":"message_start"})");
  ASSERT_TRUE(start.ok()) << start.error().display();
  // as() gives a pointer into the event, or null for another variant, so this reference lives no
  // longer than start does.
  const auto& m = start->as<Ev::MessageStart>()->message;
  EXPECT_EQ(m, (AnthropicMessageStart{"m1", "c", "message", {7, 1, std::nullopt, std::nullopt}}));

  // Usage is the one member a message_start needs; without the others the three optionals stay
  // empty.
  auto bare = parse_stream_event(
      R"({"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1}}})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->as<Ev::MessageStart>()->message.id ||
               bare->as<Ev::MessageStart>()->message.model ||
               bare->as<Ev::MessageStart>()->message.message_type);

  // The partial JSON is a fragment, {"a", that cannot be parsed by itself. The escapes of the
  // outer string are undone and the content is passed on unexamined.
  auto delta = parse_stream_event(
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",
          "partial_json":"{\"a\""}})");
  ASSERT_TRUE(delta.ok());
  // AnthropicDelta has no as(), so its variant is opened with std::get, which throws if the delta
  // is of another kind.
  EXPECT_EQ(
      std::get<AnthropicDelta::InputJsonDelta>(delta->as<Ev::ContentBlockDelta>()->delta.value)
          .partial_json,
      "{\"a\"");

  // A message_delta may carry an input count beside the required output count, and must read with
  // it.
  auto md = parse_stream_event(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":15,
          "input_tokens":3}})");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->as<Ev::MessageDelta>()->delta.stop_reason, "tool_use");
  EXPECT_EQ(md->as<Ev::MessageDelta>()->usage.output_tokens, 15u);
}

// A text increment event whose text is written into the JSON as it stands, unescaped.
std::string text_delta_event(std::string_view text) {
  // The raw literal ends with the quote that opens the text, and the closing quote comes from the
  // last piece. Nothing is escaped in between, so a case can place raw control characters or
  // broken UTF-8 in the payload.
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         std::string(text) + "\"}}";
}

// Text increments in the shape providers write are read on a short path of their own; every
// payload near that shape must read exactly as the general reader reads it, or fail as it does.
TEST(AnthropicStreamEvent, TextDeltasReadAsTheGeneralReaderReadsThem) {
  // The short path takes five of these: the plain one, the one with "delta" first, index 12 with
  // an empty text, the valid UTF-8 text and the index of nineteen nines. The others each differ in
  // one detail that must send them to the general reader. The two 20-digit indexes lie on either
  // side of the 64-bit limit: 18446744073709551615 is the largest value that fits, and the next
  // number does not.
  const std::string cases[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"},"index":3})",
      R"({"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\nb"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u00e9"}})",
      text_delta_event("caf\xC3\xA9 \xE2\x82\xAC"),
      text_delta_event("bad \xC3\x28"),
      text_delta_event("tab\there"),
      R"({"type":"content_block_delta","index":9999999999999999999,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":18446744073709551615,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":18446744073709551616,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"index":1,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"index":1})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x","text":"y"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"},"extra":1})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}} )",
      R"({"type":"content_block_delta", "index":0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"})",
      R"({"type":"content_block_delta","index":)",
  };
  for (const std::string& payload : cases) {
    auto fast = parse_stream_event(payload);
    // Calls the general reader directly, past the short path, to get the result that
    // parse_stream_event has to match.
    auto general = platform::json::from_text<AnthropicStreamEvent>(payload);
    // Both must succeed or both must fail before either branch below may look at values or errors.
    ASSERT_EQ(fast.ok(), general.ok()) << payload;
    if (fast.ok()) {
      EXPECT_EQ(*fast, *general) << payload;
    } else {
      // Equal messages include equal positions, which holds because a declined payload goes to the
      // general reader whole. A new case for the short path belongs in this table.
      EXPECT_EQ(fast.error().display(), general.error().display()) << payload;
    }
  }
}

// Streams are stricter than whole replies about unknown types: an unknown delta, block or event
// type is an error here, whereas parse_response would skip an unknown block. The table also has
// missing, null and repeated members, counts that are not unsigned integers, text that is not
// JSON, and an empty payload.
TEST(AnthropicStreamEvent, RejectedPayloads) {
  const char* cases[] = {
      R"({"type":"content_block_stop"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":null}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
      R"({"type":"message_start","message":{"id":"m"}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":-1,"output_tokens":1}}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":1.5,"output_tokens":1}}})",
      R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":1}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
      R"({"type":"error","error":{"type":"overloaded_error"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use"}})",
      R"({"type":"brand_new_event"})",
      R"({"index":0})",
      R"({"type":"ping","type":"ping"})",
      R"({"type":"content_block_stop","index":0,"index":1})",
      "[DONE]",
      "",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_stream_event(text).ok()) << text;
  }
}

}  // namespace
}  // namespace kelvra::core::llm::anthropic
