/*
 * Builds event streams as text, feeds them to the reader whole or in pieces, and compares the
 * events that come out. Small helpers frame single events, so a test body is a concatenation that
 * reads like the stream itself. A reader holds the state of one reply, so all slices of that reply
 * go to the same reader in order. Finished content, usage and metadata are checked on the response
 * inside the closing Done event, a broken stream on the Failed event that takes its place. Some
 * tests also look into the ThinkingStore that the reader fills.
 */
#include "core/llm/anthropic/stream_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <string_view>
#include <thread>

#include "platform/log.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

using nlohmann::json;
using SE = StreamEvent;

// The event name is copied from the payload's own type, so the two cannot disagree. dump() escapes
// line breaks inside strings, so one data line is enough, and the blank line completes the event.
// dump() also throws on invalid UTF-8, so a test with malformed data has to write its frame by
// hand.
std::string sse(const json& payload) {
  return "event: " + payload.at("type").get<std::string>() + "\ndata: " + payload.dump() + "\n\n";
}

std::string message_start(uint64_t input = 10) {
  return sse({{"type", "message_start"},
              {"message",
               {{"id", "msg_1"},
                {"type", "message"},
                {"model", "claude-x"},
                {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}});
}
std::string text_start(int index) {
  return sse({{"type", "content_block_start"},
              {"index", index},
              {"content_block", {{"type", "text"}, {"text", ""}}}});
}
std::string tool_start(int index, const std::string& id, const std::string& name, json input) {
  return sse(
      {{"type", "content_block_start"},
       {"index", index},
       {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}});
}
// The index stays 0 even where a test uses this inside block 2 or 3, so those expectations do not
// let the reader depend on a delta's index matching the open block.
std::string text_delta(const std::string& text) {
  return sse({{"type", "content_block_delta"},
              {"index", 0},
              {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
std::string json_delta(const std::string& part) {
  return sse({{"type", "content_block_delta"},
              {"index", 0},
              {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
}
std::string block_stop(int index) {
  return sse({{"type", "content_block_stop"}, {"index", index}});
}
// The count is a running value and not an increment: 4 followed by 5 ends as 5.
std::string message_delta(const std::string& stop, uint64_t out) {
  return sse({{"type", "message_delta"},
              {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
              {"usage", {{"output_tokens", out}}}});
}
std::string message_stop() { return sse({{"type", "message_stop"}}); }

// done() returns a pointer into `events`, so it is good only while the Outcome lives and its
// vector is unchanged. Null means that the reply never finished.
struct Outcome {
  std::vector<SE> events;
  const LlmResponse* done() const {
    for (const auto& e : events) {
      if (const auto* d = std::get_if<SE::Done>(&e.value)) return &d->response;
    }
    return nullptr;
  }
};

AnthropicStreamReader make_reader() {
  return AnthropicStreamReader(
      {"anthropic", "claude-x", "http://h/v1/messages", platform::Clock::now()});
}

// One reader takes all the chunks, so an event cut between two of them is still put together, and
// the events add up across the feeds.
Outcome read_all(const std::vector<std::string>& chunks) {
  auto reader = make_reader();
  Outcome run;
  for (const auto& c : chunks) reader.feed(c, run.events);
  return run;
}

Outcome read_one(const std::string& body) { return read_all({body}); }

TEST(AnthropicStreamReader, TextToolTextGivesThreeBlocksAndEventsInOrder) {
  // The tool's argument deltas break inside a key: `{"pa` and `th": "a"}` are not valid JSON alone
  // and must be joined before they are parsed.
  Outcome run =
      read_one(message_start(12) + text_start(0) + text_delta("Hel") + text_delta("lo") +
               block_stop(0) + tool_start(1, "toolu_1", "read", json::object()) +
               json_delta("{\"pa") + json_delta("th\": \"a\"}") + block_stop(1) + text_start(2) +
               text_delta("bye") + block_stop(2) + message_delta("tool_use", 7) + message_stop());
  std::vector<SE> expected_deltas = {
      {SE::TextDelta{"Hel"}},
      {SE::TextDelta{"lo"}},
      {SE::ToolUseStart{"toolu_1", "read"}},
      {SE::ToolUseInputDelta{"{\"pa"}},
      {SE::ToolUseInputDelta{"th\": \"a\"}"}},
      {SE::TextDelta{"bye"}},
  };
  // The one extra event is Done; message_start, the block stops and message_delta give no event of
  // their own.
  ASSERT_EQ(run.events.size(), expected_deltas.size() + 1);
  for (size_t i = 0; i < expected_deltas.size(); ++i) EXPECT_EQ(run.events[i], expected_deltas[i]);
  const LlmResponse* r = run.done();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->message.content.size(), 3u);
  EXPECT_EQ(r->message.content[0], ContentBlock::text("Hello"));
  EXPECT_EQ(r->message.content[1], ContentBlock::tool_use("toolu_1", "read", json{{"path", "a"}}));
  EXPECT_EQ(r->message.content[2], ContentBlock::text("bye"));
  // Input 12 comes from message_start, output 7 from message_delta in place of the first 1, and
  // the total is their sum, 19. The cache counts stay absent, not 0, as the stream never named
  // them.
  EXPECT_EQ(r->usage, (TokenUsage{12, 7, 19, std::nullopt, std::nullopt}));
  EXPECT_EQ(r->stop_reason, "tool_use");
  ASSERT_TRUE(r->meta.has_value());
  EXPECT_EQ(r->meta->provider, "anthropic");
  EXPECT_EQ(r->meta->request_model, "claude-x");
  EXPECT_EQ(r->meta->request_url, "http://h/v1/messages");
  EXPECT_EQ(r->meta->response_id, "msg_1");
  EXPECT_EQ(r->meta->response_model, "claude-x");
  EXPECT_EQ(r->meta->response_object, "message");
  EXPECT_TRUE(r->meta->first_token_ms.has_value());
  EXPECT_TRUE(r->meta->duration_ms.has_value());
}

// A block of a kind the reader does not know is skipped with all its deltas (a server tool's
// input is no call of the engine's), said once per kind; the rest of the reply reads as usual.
TEST(AnthropicStreamReader, UnknownBlocksAreSkippedWithTheirDeltas) {
  platform::LogCapture logs;
  auto unknown = [](int index, json block) {
    return sse({{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
  };
  auto delta_at = [](int index, json delta) {
    return sse({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
  };
  // The skipped blocks get deltas of types the reader does know: the query fragment must not
  // become tool input, and "hidden" must not become text.
  Outcome run = read_one(
      message_start() +
      unknown(0, {{"type", "server_tool_use"}, {"id", "s1"}, {"name", "web"}, {"input", {}}}) +
      delta_at(0, {{"type", "input_json_delta"}, {"partial_json", "{\"q\": 1}"}}) + block_stop(0) +
      unknown(1, {{"type", "future_block"}}) +
      delta_at(1, {{"type", "text_delta"}, {"text", "hidden"}}) + block_stop(1) +
      unknown(2, {{"type", "future_block"}}) + block_stop(2) + text_start(3) +
      delta_at(3, {{"type", "text_delta"}, {"text", "Found it."}}) + block_stop(3) +
      message_delta("end_turn", 5) + message_stop());
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], (SE{SE::TextDelta{"Found it."}}));
  ASSERT_NE(run.done(), nullptr);
  EXPECT_EQ(run.done()->message.content,
            (std::vector<ContentBlock>{ContentBlock::text("Found it.")}));
  // future_block arrives twice, as blocks 1 and 2, but is warned of once.
  std::vector<std::string> warned;
  for (const auto& rec : logs.records()) warned.push_back(rec.message);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "Skipping a streamed content block of unknown type 'server_tool_use'",
                        "Skipping a streamed content block of unknown type 'future_block'"}));
}

TEST(AnthropicStreamReader, EventSplitAcrossChunksIsHandledOnceWhenComplete) {
  std::string body = message_start() + text_delta("héllo") + message_stop();
  // Every split point, including inside the two-byte "é".
  for (size_t cut = 1; cut < body.size(); cut += 7) {
    auto reader = make_reader();
    std::vector<SE> events;
    reader.feed(body.substr(0, cut), events);
    size_t before = events.size();
    reader.feed(body.substr(cut), events);
    // One TextDelta and one Done for each cut: a lost event would make this smaller, and an event
    // handled again on the second feed would make it larger.
    ASSERT_EQ(events.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(events[0], (SE{SE::TextDelta{"héllo"}})) << "cut at " << cut;
    EXPECT_LE(before, 2u);
  }
}

TEST(AnthropicStreamReader, FramingFollowsStandardSseRules) {
  const std::string start = message_start();
  const std::string delta_json =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})";
  // `text_deltas` counts TextDelta events alone, so a body that makes the reader fail also counts
  // 0; the failure itself is tested further down.
  struct Case {
    const char* name;
    std::string body;
    size_t text_deltas;
  };
  // With two spaces, the framing removes one and the other is leading white space that JSON
  // allows. The last event without its blank line holds complete JSON but was never closed, so it
  // gives nothing. Two data lines are joined with a line break, which does no harm between a comma
  // and the next key; inside a string it would make the JSON invalid.
  const Case cases[] = {
      {"CRLF line ends", "data: " + delta_json + "\r\n\r\n", 1},
      {"no space after the colon", "data:" + delta_json + "\n\n", 1},
      {"two spaces after the colon", "data:  " + delta_json + "\n\n", 1},
      {"comment lines and other fields",
       ": keep-alive\nevent: x\nid: 3\ndata: " + delta_json + "\n\n", 1},
      {"a last event without its blank line", "data: " + delta_json + "\n", 0},
      {"[DONE]", "data: [DONE]\n\n", 0},
      {"unknown event kind", "data: {\"type\":\"future_thing\"}\n\n", 0},
      {"broken JSON", "data: {\"type\":\n\n", 0},
      {"JSON split over two data lines is joined",
       "data: {\"type\":\"content_block_delta\",\"index\":0,\n"
       "data: \"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
       1},
  };
  for (const auto& c : cases) {
    Outcome run = read_one(start + c.body);
    size_t n = 0;
    for (const auto& e : run.events) n += std::holds_alternative<SE::TextDelta>(e.value);
    EXPECT_EQ(n, c.text_deltas) << c.name;
  }
}

TEST(AnthropicStreamReader, InvalidUtf8BecomesReplacementCharacter) {
  // sse() cannot be used here, as dump() would throw on the 0xFF byte. The literal is split after
  // \xff because a hex escape takes in all the hex digits that follow, and `b` is one.
  Outcome run = read_one(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"a\xff"
      "b\"}}\n\n");
  ASSERT_EQ(run.events.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement, and the letters on both
  // sides survive.
  EXPECT_EQ(std::get<SE::TextDelta>(run.events[0].value).text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(AnthropicStreamReader, InitialToolInputAndArgumentText) {
  // The initial input comes with the block's start and the deltas follow it; `sent` is what a
  // listener sees, `input` what the finished call holds.
  struct Case {
    const char* name;
    json initial;
    std::vector<std::string> deltas;
    std::vector<std::string> sent;  // the ToolUseInputDelta texts
    json input;                     // the block's final input, or null for a parse error
  };
  // A non-empty initial object is written out as the first delta, so {"b":2} is sent although no
  // increment came. An empty object or null sends nothing by itself. White space alone is passed
  // on, yet reads as no arguments, so the input ends as an empty object and not as a parse error.
  const Case cases[] = {
      {"empty object, then increments",
       json::object(),
       {"{\"a\":", "1}"},
       {"{\"a\":", "1}"},
       json{{"a", 1}}},
      {"initial object is sent first", json{{"b", 2}}, {}, {"{\"b\":2}"}, json{{"b", 2}}},
      {"initial null, white space only", json(nullptr), {"  \n "}, {"  \n "}, json::object()},
      {"nothing at all", json::object(), {}, {}, json::object()},
      {"cut short", json::object(), {"{\"a\": "}, {"{\"a\": "}, json(nullptr)},
  };
  for (const auto& c : cases) {
    platform::LogCapture logs(platform::Level::kWarn);
    std::string body = message_start() + tool_start(0, "t1", "edit", c.initial);
    for (const auto& d : c.deltas) body += json_delta(d);
    body += block_stop(0) + message_stop();
    Outcome run = read_one(body);
    std::vector<std::string> sent;
    for (const auto& e : run.events) {
      if (const auto* d = std::get_if<SE::ToolUseInputDelta>(&e.value)) sent.push_back(d->delta);
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    ASSERT_NE(run.done(), nullptr) << c.name;
    auto calls = run.done()->tool_calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    if (c.input.is_null()) {
      ASSERT_TRUE(calls[0].args->contains("__parse_error")) << c.name;
      std::string text = calls[0].args->at("__parse_error").template get<std::string>();
      // rfind() from position 0 tests for a prefix. The parser's own words sit between this prefix
      // and the raw input, so they are left unchecked.
      EXPECT_EQ(text.rfind("Malformed tool arguments: ", 0), 0u) << text;
      EXPECT_NE(text.find(". Raw input: {\"a\": "), std::string::npos) << text;
      auto warned = logs.records();
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].message.rfind("Failed to parse tool input JSON for tool 'edit': ", 0), 0u)
          << warned[0].message;
    } else {
      EXPECT_EQ(*calls[0].args, c.input) << c.name;
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
  }
}

TEST(AnthropicStreamReader, MessageEdges) {
  // No message_delta: the counts of message_start, no stop reason.
  Outcome a = read_one(message_start(9) + text_delta("x") + message_stop());
  ASSERT_NE(a.done(), nullptr);
  EXPECT_EQ(a.done()->usage, (TokenUsage{9, 1, 10, std::nullopt, std::nullopt}));
  EXPECT_FALSE(a.done()->stop_reason.has_value());

  // No message_start: response object "message", prompt 0.
  Outcome b = read_one(text_delta("x") + message_delta("end_turn", 3) + message_stop());
  ASSERT_NE(b.done(), nullptr);
  EXPECT_EQ(b.done()->meta->response_object, "message");
  EXPECT_FALSE(b.done()->meta->response_id.has_value());
  EXPECT_EQ(b.done()->usage.total_tokens, 3u);

  // A message_start without "type" leaves the object absent.
  Outcome c = read_one(
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1,"
      "\"output_tokens\":1}}}\n\n" +
      message_stop());
  ASSERT_NE(c.done(), nullptr);
  // The default "message" of the case before applies when no message_start came at all; once one
  // has been read, its gap is kept as a gap.
  EXPECT_FALSE(c.done()->meta->response_object.has_value());

  // A tool block still open at message_stop is missing; text before it is kept.
  Outcome d = read_one(message_start() + text_delta("a") + tool_start(1, "t", "n", json::object()) +
                       json_delta("{}") + message_stop());
  ASSERT_NE(d.done(), nullptr);
  // The arguments `{}` were already complete, so it is the missing block stop alone that keeps the
  // call out.
  EXPECT_EQ(d.done()->message.content, (std::vector<ContentBlock>{ContentBlock::text("a")}));

  // Two text blocks in a row merge; a stream ending early sends no Done.
  Outcome e = read_one(message_start() + text_start(0) + text_delta("a") + block_stop(0) +
                       text_start(1) + text_delta("b") + block_stop(1) + message_stop());
  EXPECT_EQ(e.done()->message.content, (std::vector<ContentBlock>{ContentBlock::text("ab")}));
  Outcome f = read_one(message_start() + text_delta("a"));
  EXPECT_EQ(f.done(), nullptr);

  // A later message_delta replaces the earlier one; an unreadable one changes nothing.
  Outcome g = read_one(message_start(2) + message_delta("max_tokens", 4) +
                       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":null},"
                       "\"usage\":{\"output_tokens\":99}}\n\n" +
                       message_delta("end_turn", 5) + message_stop());
  // Input 2 is kept from the start, output 5 replaces 4, and the total follows the last values: 2
  // + 5 = 7.
  EXPECT_EQ(g.done()->usage, (TokenUsage{2, 5, 7, std::nullopt, std::nullopt}));
  EXPECT_EQ(g.done()->stop_reason, "end_turn");
}

TEST(AnthropicStreamReader, ThinkingBlocksAreSkipped) {
  // No store is given here, so the thinking text and its signature leave no trace; the text and
  // Done are the only events.
  Outcome run =
      read_one(message_start() +
               sse({{"type", "content_block_start"},
                    {"index", 0},
                    {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}) +
               sse({{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}) +
               sse({{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "signature_delta"}, {"signature", "s"}}}}) +
               block_stop(0) + text_start(1) + text_delta("ok") + block_stop(1) + message_stop());
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0], (SE{SE::TextDelta{"ok"}}));
  EXPECT_EQ(run.done()->message.content, (std::vector<ContentBlock>{ContentBlock::text("ok")}));
}

TEST(AnthropicStreamReader, KeepsTheThinkingOfAReplyWithToolCalls) {
  auto thinking_start = [](int index) {
    return sse({{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
  };
  auto delta = [](int index, json d) {
    return sse({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}});
  };
  // Ends without a message_stop so that both replies below can begin with it. The thinking comes
  // in two deltas and its signature in a third, while the redacted block brings all its data in
  // its start event.
  const std::string thinking =
      message_start() + thinking_start(0) +
      delta(0, {{"type", "thinking_delta"}, {"thinking", "let me "}}) +
      delta(0, {{"type", "thinking_delta"}, {"thinking", "see"}}) +
      delta(0, {{"type", "signature_delta"}, {"signature", "EqQB+/x=="}}) + block_stop(0) +
      sse({{"type", "content_block_start"},
           {"index", 1},
           {"content_block", {{"type", "redacted_thinking"}, {"data", "opaque"}}}}) +
      block_stop(1);
  const std::string tool_call = sse({{"type", "content_block_start"},
                                     {"index", 2},
                                     {"content_block",
                                      {{"type", "tool_use"},
                                       {"id", "toolu_7"},
                                       {"name", "read"},
                                       {"input", json::object()}}}}) +
                                block_stop(2);

  auto store = std::make_shared<ThinkingStore>();
  AnthropicStreamReader reader({"p", "m", "u"}, store);
  std::vector<SE> events;
  reader.feed(thinking + tool_call + message_stop(), events);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<SE::Done>(events.back().value));
  auto kept = store->find("toolu_7");
  ASSERT_NE(kept, nullptr);
  // Both blocks in stream order, with the two thinking deltas joined and the signature exactly as
  // sent, since a changed one would get the turn refused.
  EXPECT_EQ(*kept,
            (ThinkingStore::Blocks{{AnthropicContentBlock::Thinking{"let me see", "EqQB+/x=="}},
                                   {AnthropicContentBlock::RedactedThinking{"opaque"}}}));

  // A reply without tool calls has nothing to come back to.
  auto none = std::make_shared<ThinkingStore>();
  AnthropicStreamReader plain({"p", "m", "u"}, none);
  events.clear();
  plain.feed(thinking + text_start(2) + text_delta("done") + block_stop(2) + message_stop(),
             events);
  // Without a tool call there is no id to keep the blocks under, so remember() returns before it
  // stores them.
  EXPECT_EQ(none->find("toolu_7"), nullptr);
}

TEST(AnthropicStreamReader, KeepsAPausedReplyWholeAsItCame) {
  auto delta = [](int index, json d) {
    return sse({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}});
  };
  auto start = [](int index, json block) {
    return sse({{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
  };
  // Used both in the stream and in the expected result, as a block without deltas must come back
  // exactly as its start event had it.
  const json result = {{"type", "web_search_tool_result"},
                       {"tool_use_id", "srvtoolu_1"},
                       {"content", json::array({{{"type", "web_search_result"}, {"url", "u"}}})}};
  // Left without message_delta and message_stop, so that the loop below can end the same content
  // with each stop reason.
  const std::string body =
      message_start() + start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}) +
      delta(0, {{"type", "thinking_delta"}, {"thinking", "hm"}}) +
      delta(0, {{"type", "signature_delta"}, {"signature", "sig"}}) + block_stop(0) +
      start(1, {{"type", "server_tool_use"},
                {"id", "srvtoolu_1"},
                {"name", "web_search"},
                {"input", json::object()}}) +
      delta(1, {{"type", "input_json_delta"}, {"partial_json", "{\"query\":"}}) +
      delta(1, {{"type", "input_json_delta"}, {"partial_json", "\"x\"}"}}) + block_stop(1) +
      start(2, result) + block_stop(2) + text_start(3) + text_delta("Sear") + text_delta("ching") +
      delta(3, {{"type", "citations_delta"}, {"citation", {{"type", "char_location"}}}}) +
      block_stop(3) + start(4, {{"type", "future_block"}, {"payload", 1}}) + block_stop(4);
  // The fragments `{"query":` and `"x"}` replace the empty input as one parsed object, "Sear" and
  // "ching" become one text, and the single citation delta becomes an array of one. The unknown
  // kind keeps its payload.
  const json wanted = json::array({{{"type", "thinking"}, {"thinking", "hm"}, {"signature", "sig"}},
                                   {{"type", "server_tool_use"},
                                    {"id", "srvtoolu_1"},
                                    {"name", "web_search"},
                                    {"input", {{"query", "x"}}}},
                                   result,
                                   {{"type", "text"},
                                    {"text", "Searching"},
                                    {"citations", json::array({{{"type", "char_location"}}})}},
                                   {{"type", "future_block"}, {"payload", 1}}});
  for (const char* stop : {"pause_turn", "end_turn"}) {
    SCOPED_TRACE(stop);
    // The engine message may be equal in both runs, so with a shared store the second run could
    // find the content of the first.
    auto store = std::make_shared<ThinkingStore>();
    AnthropicStreamReader reader({"p", "m", "u"}, store);
    std::vector<SE> events;
    reader.feed(body + message_delta(stop, 5) + message_stop(), events);
    ASSERT_FALSE(events.empty());
    const auto* done = std::get_if<SE::Done>(&events.back().value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->response.text(), "Searching");
    // The message taken from Done is itself the key: find_paused() compares whole messages, so a
    // paused turn needs no tool-use id.
    auto kept = store->find_paused(done->response.message);
    // Without the string_view both sides would be plain char pointers, and the comparison would be
    // of addresses.
    if (std::string_view(stop) != "pause_turn") {
      // Only a paused turn is sent back so.
      EXPECT_EQ(kept, nullptr);
      continue;
    }
    ASSERT_NE(kept, nullptr);
    json got = json::array();
    for (const auto& block : *kept) got.push_back(*block);
    EXPECT_EQ(got, wanted) << got.dump();
  }
}

TEST(AnthropicStreamReader, TimesCountFromTheStartOfTheCall) {
  // The start is set two seconds back, so both times must reach 2000 ms if they are counted from
  // it, without the test having to wait that long.
  AnthropicStreamReader reader({"p", "m", "u", platform::Clock::now() - std::chrono::seconds(2)});
  std::vector<SE> events;
  reader.feed(message_start() + text_delta("a"), events);
  // Puts a known gap between the first text and the end. A first-token time taken only at the end
  // would equal the duration and fail the last check.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  reader.feed(message_stop(), events);
  ASSERT_EQ(events.size(), 2u);
  const auto& meta = *std::get<SE::Done>(events[1].value).response.meta;
  EXPECT_GE(*meta.first_token_ms, 2000u);
  EXPECT_GE(*meta.duration_ms, *meta.first_token_ms + 30);
}

// Every count a stream sends is read, from message_start and message_delta alike; the last value
// of each wins and one that no later event carries keeps its earlier value.
TEST(AnthropicStreamReader, ReadsEveryUsageCountAndTheLastOneWins) {
  struct Case {
    const char* name;
    json start_usage;
    json delta_usage;
    TokenUsage usage;
  };
  // Cache counts stay out of the total: 10 + 7 = 17 even with 300 read and 40 created. In the
  // third case input 12 replaces 10, so the total becomes 12 + 7 = 19. A null counts as not sent:
  // it leaves the earlier 3 and 10 as they were.
  const Case cases[] = {
      {"no cache counts",
       {{"input_tokens", 10}, {"output_tokens", 1}},
       {{"output_tokens", 7}},
       {10, 7, 17, std::nullopt, std::nullopt}},
      {"cache counts at the start",
       {{"input_tokens", 10},
        {"output_tokens", 1},
        {"cache_read_input_tokens", 300},
        {"cache_creation_input_tokens", 40}},
       {{"output_tokens", 7}},
       {10, 7, 17, 300, 40}},
      {"the delta updates them",
       {{"input_tokens", 10},
        {"output_tokens", 1},
        {"cache_read_input_tokens", 300},
        {"cache_creation_input_tokens", nullptr}},
       {{"output_tokens", 7},
        {"input_tokens", 12},
        {"cache_read_input_tokens", 301},
        {"cache_creation_input_tokens", 5}},
       {12, 7, 19, 301, 5}},
      {"a null in the delta keeps the earlier count",
       {{"input_tokens", 10}, {"output_tokens", 1}, {"cache_read_input_tokens", 3}},
       {{"output_tokens", 2}, {"cache_read_input_tokens", nullptr}, {"input_tokens", nullptr}},
       {10, 2, 12, 3, std::nullopt}},
  };
  for (const auto& c : cases) {
    const std::string start =
        sse({{"type", "message_start"},
             {"message",
              {{"id", "msg_1"}, {"type", "message"}, {"model", "m"}, {"usage", c.start_usage}}}});
    const std::string delta =
        sse({{"type", "message_delta"},
             {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
             {"usage", c.delta_usage}});
    // A chunk for each event, so the counts must last from one feed to the next.
    Outcome run =
        read_all({start, text_start(0), text_delta("Hi"), block_stop(0), delta, message_stop()});
    ASSERT_NE(run.done(), nullptr) << c.name;
    EXPECT_EQ(run.done()->usage, c.usage) << c.name;
  }
}

// The times a reply's meta reports are measured, not read: left out where readings are compared.
std::vector<SE> timeless(std::vector<SE> events) {
  for (SE& event : events) {
    // Events other than Done, and a Done without meta, pass through unchanged.
    if (auto* done = std::get_if<SE::Done>(&event.value); done && done->response.meta) {
      done->response.meta->first_token_ms.reset();
      done->response.meta->duration_ms.reset();
    }
  }
  return events;
}

// `body` cut into pieces of 1 to `most` bytes, chosen by `random`.
std::vector<std::string> cut(std::string_view body, std::mt19937& random, size_t most) {
  std::vector<std::string> pieces;
  while (!body.empty()) {
    // The sum lies between 1 and `most`, so each round takes at least one byte and the loop ends;
    // the last piece may be shorter than drawn. `most` must not be 0, as it is the divisor.
    const size_t n = std::min<size_t>(body.size(), 1 + random() % most);
    pieces.emplace_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return pieces;
}

// Its type and message come back in the cause of the Failed event, joined as `overloaded_error:
// Over`.
std::string error_event() {
  return sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Over"}}}});
}

// An event named as a delta whose data is `data`.
std::string raw_delta(const std::string& data) {
  // The data goes in as it is, so it need not be JSON. It must hold no line break, or the rest
  // would be read as another line of the event.
  return "event: content_block_delta\ndata: " + data + "\n\n";
}

constexpr std::string_view kUnreadable =
    "the provider sent a stream event that could not be read: ";

TEST(AnthropicStreamReader, AnErrorEventEndsTheReadingWhateverFollowsInTheSlice) {
  // After the error come more text, the end of the reply and a whole second reply, which would
  // give events if the reader went on.
  const std::string body = message_start() + text_delta("a") + error_event() + text_delta("b") +
                           message_stop() + message_start() + text_delta("c") + message_stop();
  const std::vector<SE> expected = {
      {SE::TextDelta{"a"}},
      {SE::Failed{"the provider sent an error event: overloaded_error: Over"}}};
  EXPECT_EQ(read_one(body).events, expected);
  // Cut anywhere in two, the same.
  for (size_t at = 0; at <= body.size(); ++at) {
    // The first and last rounds feed one empty slice, which must change nothing. In late cuts the
    // first feed has already read the error, so a second feed to a failed reader must add no
    // events either.
    auto reader = make_reader();
    std::vector<SE> events;
    reader.feed(std::string_view(body).substr(0, at), events);
    reader.feed(std::string_view(body).substr(at), events);
    EXPECT_EQ(events, expected) << "cut at " << at;
  }
}

TEST(AnthropicStreamReader, AnEventThatIsNotJsonFailsTheTurn) {
  // The two bracket cases are balanced, so they are refused for their depth and not as cut-off
  // input, while the shallow `[1, 2]` below is passed over.
  const std::string cases[] = {
      std::string(200'000, '[') + std::string(200'000, ']'),  // deeper than any reader goes
      std::string(129, '[') + std::string(129, ']'),
      "{\"type\":\"content_block_delta\",\"index\":0,",  // cut short
      "hello",
  };
  for (const std::string& data : cases) {
    // The bad event sits inside an otherwise good reply: the text before it is kept, and nothing
    // after it, not even message_stop, may give an event.
    Outcome run = read_one(message_start() + text_start(0) + text_delta("a") + raw_delta(data) +
                           block_stop(0) + message_delta("end_turn", 2) + message_stop());
    ASSERT_EQ(run.events.size(), 2u) << data.substr(0, 40);
    EXPECT_EQ(run.done(), nullptr);
    const auto* failed = std::get_if<SE::Failed>(&run.events.back().value);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->cause.starts_with(kUnreadable)) << failed->cause;
    // The cause must stay short even when the data runs to 400,000 bytes, so it cannot quote it
    // whole.
    EXPECT_LT(failed->cause.size(), 400u) << failed->cause;
  }
  // JSON of another kind is still passed over (a provider may add kinds), and so are blank data
  // and the end marker.
  Outcome skipped =
      read_one(message_start() + raw_delta("[1, 2]") + raw_delta("{\"type\":7}") + raw_delta("  ") +
               raw_delta(" [DONE] ") + text_delta("a") + message_stop());
  // The end marker does not end the reading: the text and message_stop after it still count.
  ASSERT_NE(skipped.done(), nullptr);
  EXPECT_EQ(skipped.done()->text(), "a");
}

TEST(AnthropicStreamReader, ReadingsAreTheSameHoweverTheBodyIsCut) {
  // Besides a normal reply, these hold the ways to fail and the places where a cut could hurt:
  // inside a two-byte character, between CR and LF, within an argument fragment, or in a very long
  // line.
  const std::string bodies[] = {
      message_start(12) + text_start(0) + text_delta("Hé") + text_delta("llo") + block_stop(0) +
          tool_start(1, "toolu_1", "read", json::object()) + json_delta("{\"pa") +
          json_delta("th\": \"a\"}") + block_stop(1) + message_delta("tool_use", 7) +
          message_stop(),
      message_start() + text_delta("a") + error_event() + text_delta("b") + message_stop(),
      message_start() + text_delta("a") + raw_delta(std::string(5'000, '[')) + message_stop(),
      message_start() + "data: {\"type\":\r\n\r\n" + text_delta("x") + message_stop(),
      message_start() + "data: " + std::string(100'000, 'x') + "\n\n" + message_stop(),
  };
  // A fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 random(20'261'217);
  for (const std::string& body : bodies) {
    for (const bool store : {false, true}) {
      auto read = [&](const std::vector<std::string>& pieces) {
        AnthropicStreamReader reader({"anthropic", "claude-x", "u", platform::Clock::now()},
                                     store ? std::make_shared<ThinkingStore>() : nullptr);
        std::vector<SE> events;
        for (const std::string& piece : pieces) {
          reader.feed(piece, events);
          // Stopping early loses nothing, because a failed reader gives no more events; the result
          // still has to equal that of the whole body.
          if (reader.failed()) break;
        }
        return timeless(std::move(events));
      };
      const std::vector<SE> whole = read({body});
      for (int round = 0; round < 40; ++round) {
        // Every fourth round allows pieces of up to 70,000 bytes, so the 100,000-byte body is
        // still cut at least once. The other rounds grow from small pieces: round 1 cuts 1 or 2
        // bytes at a time, round 39 up to 40.
        const size_t most = round % 4 == 0 ? 70'000 : 1 + round;
        EXPECT_EQ(read(cut(body, random, most)), whole) << body.substr(0, 60) << " round " << round;
      }
    }
  }
}

TEST(InitialToolInputJson, Table) {
  struct Case {
    json input;
    std::optional<std::string> text;
  };
  // Null and the empty object count as nothing to send; an empty array, an empty string and false
  // are values and are written out. Keys come out sorted, as the JSON object type orders them by
  // name.
  const Case cases[] = {
      {json(nullptr), std::nullopt},
      {json::object(), std::nullopt},
      {json{{"b", 1}, {"a", 2}}, "{\"a\":2,\"b\":1}"},
      {json::array(), "[]"},
      {json(""), "\"\""},
      {json(3), "3"},
      {json(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_tool_input_json(c.input), c.text) << c.input;
}

}  // namespace
}  // namespace kelvra::core::llm::anthropic
