// The reply side of the OpenAI-compatible client without a server: text merging, tool argument
// parsing and the stream reader fed from in-memory chunks. Calls over real sockets are tested
// with the scripted provider server in testing/.
#include "core/llm/openai/client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "core/llm/openai/internal/stream_assembler.hpp"
#include "platform/channel.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kelvra::core::llm::openai {
namespace {

using nlohmann::json;
using platform::CancellationToken;

// The piece sequences decided on: ordinary increments are never merged away, however much they
// repeat what came before; a stream counts as resending only on evidence (twice in a row a piece
// that repeats the whole piece before it, of 16 bytes or more, and goes on; or a whole message in
// a chunk), and from then on adds only what is new. The released texts are the TextDelta events, in
// order.
TEST(StreamTextMerger, Table) {
  // One call to add: `whole` false passes the text as a plain piece of the stream, true as the
  // complete message so far.
  struct Piece {
    std::string text;
    bool whole = false;
  };
  // One row of the table. `text` is what the merger holds at the end and `released` the pieces it
  // gave out. The merger appends to its text just what it gives out, so `released` joined together
  // must equal `text`.
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string text;
    std::vector<std::string> released;
  };
  // Exactly the shortest length that counts as evidence, so the cases built on it sit on the
  // boundary. One byte fewer and the first extension would no longer count, which would delay the
  // switch to resending by a piece.
  const std::string long_start = "The answer to it";  // 16 bytes
  // Traced for "a resending stream": "The" and "The answer" are too short to prove anything when
  // they are extended. The 16 bytes of `long_start` extended by " is 42" are the first proof, and
  // the piece ending in "." is the second. Up to then the pieces are held; now they are dropped
  // and the last one goes out as the whole text, hence a single released entry.
  const Case cases[] = {
      {"ordinary increments",
       {{"Hel"}, {"lo"}, {" world"}},
       "Hello world",
       {"Hel", "lo", " world"}},
      {"a piece repeating the only one", {{"x"}, {"x"}}, "xx", {"x", "x"}},
      {"repeats then something else", {{"a"}, {"a"}, {"b"}}, "aab", {"a", "a", "b"}},
      {"a longer piece beginning with the text", {{"I"}, {"I'm"}}, "II'm", {"I", "I'm"}},
      {"repeats later in an answer",
       {{"Hi"}, {" "}, {"Hi"}, {"Hi"}},
       "Hi HiHi",
       {"Hi", " ", "Hi", "Hi"}},
      {"a repeated newline", {{"line\n"}, {"\n"}}, "line\n\n", {"line\n", "\n"}},
      {"an increment repeating the end", {{"Hello"}, {"llo"}}, "Hellollo", {"Hello", "llo"}},
      {"empty pieces add nothing", {{""}, {"a"}, {""}, {"b"}}, "ab", {"a", "b"}},
      {"a long increment repeated once is still two",
       {{"0123456789abcdef"}, {"0123456789abcdef"}},
       "0123456789abcdef0123456789abcdef",
       {"0123456789abcdef", "0123456789abcdef"}},
      {"a long piece repeated, then extended once, is still increments",
       {{long_start}, {long_start}, {long_start + "?"}},
       long_start + long_start + long_start + "?",
       {long_start, long_start, long_start + "?"}},
      {"a line of = growing once, then a title",
       {{std::string(16, '=')}, {std::string(32, '=')}, {"\n\nTitle"}},
       std::string(48, '=') + "\n\nTitle",
       {std::string(16, '='), std::string(32, '='), "\n\nTitle"}},
      {"a run of repeated short pieces",
       {{"ab"}, {"abab"}, {"ababab"}},
       "abababababab",
       {"ab", "abab", "ababab"}},
      {"a run of repeated short pieces, then something else",
       {{"ab"}, {"abab"}, {"ababab"}, {"!"}},
       "abababababab!",
       {"ab", "abab", "ababab", "!"}},
      {"a resending stream",
       {{"The"}, {"The answer"}, {long_start}, {long_start + " is 42"}, {long_start + " is 42."}},
       long_start + " is 42.",
       {long_start + " is 42."}},
      {"a resending stream goes on adding only what is new",
       {{long_start}, {long_start + "!"}, {long_start + "!?"}, {long_start + "!?."}},
       long_start + "!?.",
       {long_start + "!?", "."}},
      {"a resending stream repeating itself adds nothing",
       {{long_start}, {long_start + "!"}, {long_start + "!?"}, {long_start + "!?"}, {long_start}},
       long_start + "!?",
       {long_start + "!?"}},
      {"a resending stream that departs keeps the piece",
       {{long_start}, {long_start + "!"}, {long_start + "!?"}, {"new"}},
       long_start + "!?new",
       {long_start + "!?", "new"}},
      {"whole messages", {{"Hel", true}, {"Hello", true}, {"Hello", true}}, "Hello", {"Hel", "lo"}},
      {"a whole message after increments adds what is missing",
       {{"Hel"}, {"p"}, {"Help me", true}},
       "Help me",
       {"Hel", "p", " me"}},
      {"a whole message replaces held pieces",
       {{"He"}, {"Hel", true}, {"lo"}},
       "Hello",
       {"Hel", "lo"}},
  };
  for (const auto& c : cases) {
    // A fresh merger per case, because the choice between increments and resending is kept for the
    // merger's lifetime.
    internal::StreamTextMerger merger;
    std::vector<std::string> released;
    for (const auto& p : c.pieces) {
      for (auto& out : merger.add(p.text, p.whole)) released.push_back(std::move(out));
    }
    // Pieces still undecided come out only here, as increments. Without this call {"x"}, {"x"}
    // would release nothing and leave the text empty, since neither piece settles what kind of
    // stream it is.
    for (auto& out : merger.finish()) released.push_back(std::move(out));
    EXPECT_EQ(merger.text(), c.text) << c.name;
    EXPECT_EQ(released, c.released) << c.name;
  }
}

// Arguments that cannot be parsed are no error to the caller: they come back as an object whose
// one member, `__parse_error`, describes the fault. Blank arguments mean a call without any and
// give an empty object.
TEST(ParseToolArguments, EmptyValueOrMarker) {
  platform::LogCapture logs;
  EXPECT_EQ(*OpenAiClient::parse_tool_arguments("t", ""), json::object());
  EXPECT_EQ(*OpenAiClient::parse_tool_arguments("t", " \n\t "), json::object());
  EXPECT_EQ(*OpenAiClient::parse_tool_arguments("t", " [1,2] "), json::array({1, 2}));
  EXPECT_EQ(*OpenAiClient::parse_tool_arguments("t", R"({"a":1})"), (json{{"a", 1}}));
  // Blank input is ordinary, so nothing may have been logged up to this point; the one warning
  // counted below then belongs to "{bad" alone.
  EXPECT_TRUE(logs.records().empty());

  json bad = *OpenAiClient::parse_tool_arguments("read_file", "{bad");
  ASSERT_TRUE(bad.is_object());
  ASSERT_EQ(bad.size(), 1u);
  const std::string marker = bad.at("__parse_error").get<std::string>();
  // `rfind` with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(marker.rfind("Malformed tool arguments: ", 0), 0u) << marker;
  // The column is left open, as it depends on how the JSON parser counts.
  EXPECT_NE(marker.find("line 1 column"), std::string::npos) << marker;
  // 17 is the length of ". Raw input: {bad": 13 bytes of label and 4 of raw text, which must close
  // the marker.
  EXPECT_EQ(marker.substr(marker.size() - 17), ". Raw input: {bad");
  auto warnings = logs.records();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, platform::Level::kWarn);
  EXPECT_EQ(warnings[0].target, kLogTarget);
  EXPECT_EQ(
      warnings[0].message.rfind("Failed to parse tool arguments JSON for tool 'read_file': ", 0),
      0u);
}

// A body source that fails after its chunks, as a dropped connection does.
class FailingSource final : public http::ByteStream::Source {
 public:
  explicit FailingSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Gives the chunks in order, then the error on any further call. It never returns nullopt, the
  // sign of a normal end, so a reader has to stop at the error.
  std::optional<platform::Result<std::string>> next(const CancellationToken&) override {
    if (next_ < chunks_.size()) return platform::Result<std::string>(chunks_[next_++]);
    return platform::Result<std::string>(platform::Error("Stream error: connection reset"));
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

// Runs the reader to its end on the calling thread and only then collects the events. Nothing
// receives meanwhile, so a test should not produce more events than kStreamChannelCapacity.
std::vector<StreamEvent> run_reader(http::ByteStream body) {
  auto [tx, rx] = platform::bounded<StreamEvent>(kStreamChannelCapacity);
  OpenAiClient::stream_reader_task(
      {"openai", "m", "http://x/v1/chat/completions", platform::Clock::now()}, std::move(body),
      std::move(tx), CancellationToken::none());
  std::vector<StreamEvent> out;
  while (auto got = rx.try_recv()) out.push_back(std::move(*got.value));
  return out;
}

// The strings arrive as separate chunks with the cuts where the caller put them, which lets a test
// decide where an event is split.
std::vector<StreamEvent> run_reader(std::vector<std::string> chunks) {
  return run_reader(http::ByteStream::from_chunks(std::move(chunks)));
}

// Frames one payload as a server-sent event. The blank line at the end is what completes the
// event; without it the payload stays pending.
std::string sse(const json& payload) { return "data: " + platform::json::dump(payload) + "\n\n"; }
// The braces build {"choices": [{"delta": d}]}: the innermost pair makes an object and the one
// around it the array. There is no finish_reason, so an event stream made only of these ends as
// cut short, not as a reply.
json delta(json d) { return {{"choices", {{{"delta", std::move(d)}}}}}; }
// A last chunk: `d` and the reason the answer ended.
json finished(json d, const char* reason = "stop") {
  return {{"choices", {{{"delta", std::move(d)}, {"finish_reason", reason}}}}};
}
// `index` ties the fragments of one call together; the assembler files them under it. The braces
// around `fields` make the one-element array that "tool_calls" holds.
json fragment(int index, json fields) {
  fields["index"] = index;
  return delta({{"tool_calls", {std::move(fields)}}});
}

// The reply if the last event is a Done, otherwise null, also for an empty list. A Done followed
// by other events is not found. The pointer goes into `events`, so the vector must outlive it.
const LlmResponse* done_of(const std::vector<StreamEvent>& events) {
  if (events.empty()) return nullptr;
  const auto* done = std::get_if<StreamEvent::Done>(&events.back().value);
  return done ? &done->response : nullptr;
}

// One long stream through the whole assembler: a resending server, two calls with interleaved
// needs, two finish reasons and usage in a chunk without choices. The deltas are checked in order
// of arrival, the final reply by its own ordering rules.
TEST(StreamReader, TextToolCallsUsageAndMeta) {
  const std::string body =
      sse({{"id", "c1"},
           {"model", "gm"},
           {"object", "chat.completion.chunk"},
           {"choices", {{{"delta", {{"role", "assistant"}, {"content", ""}}}}}}}) +
      sse({{"id", "c2"}, {"choices", {{{"delta", {{"content", "Hello, this is a"}}}}}}}) +
      // The whole text so far (16 bytes or more) again, and more, twice: the server resends.
      sse(delta({{"content", "Hello, this is a test"}})) +
      sse(delta({{"content", "Hello, this is a test!"}})) +
      sse(delta({{"content", "Hello, this is a test!"}})) +  // repeated whole: nothing new
      sse(delta({{"reasoning_content", "think"}})) +
      // index 1 before index 0; a name before any id
      sse(fragment(1, {{"function", {{"name", "second"}, {"arguments", "[1,"}}}})) +
      sse(fragment(1, {{"id", "id1"}, {"function", {{"arguments", "2]"}}}})) +
      sse(fragment(0, {{"id", "id0"}, {"function", {{"name", "first"}, {"arguments", ""}}}})) +
      sse(fragment(0, {{"function", {{"arguments", "{bad"}}}})) +
      sse({{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}}}) +
      sse({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}) +
      sse({{"choices", json::array()},
           {"usage",
            {{"prompt_tokens", 7},
             {"completion_tokens", 3},
             {"prompt_tokens_details", {{"cached_tokens", 2}}}}}}) +
      "data: [DONE]\n\n";
  // Split everywhere, so events and characters cross chunk boundaries.
  std::vector<std::string> chunks;
  // Seven bytes is shorter than the framing of any event here, so the decoder must join several
  // chunks before it has one.
  for (size_t i = 0; i < body.size(); i += 7) chunks.push_back(body.substr(i, 7));
  auto events = run_reader(chunks);

  // The text is a single delta because the first 16 bytes are held until the second extension
  // proves the resending. The call at index 1 starts with an empty id since its name came before
  // its id, and an empty arguments string still produces a delta.
  std::vector<StreamEvent> expected_deltas = {
      {StreamEvent::TextDelta{"Hello, this is a test!"}},
      {StreamEvent::ToolUseStart{"", "second"}},
      {StreamEvent::ToolUseInputDelta{"[1,"}},
      {StreamEvent::ToolUseInputDelta{"2]"}},
      {StreamEvent::ToolUseStart{"id0", "first"}},
      {StreamEvent::ToolUseInputDelta{""}},
      {StreamEvent::ToolUseInputDelta{"{bad"}},
  };
  // One more than the deltas, for the closing Done. This must be an ASSERT, as the loop below
  // indexes by the expected count.
  ASSERT_EQ(events.size(), expected_deltas.size() + 1);
  for (size_t i = 0; i < expected_deltas.size(); ++i) EXPECT_EQ(events[i], expected_deltas[i]);
  const LlmResponse* r = done_of(events);
  ASSERT_NE(r, nullptr);
  // The text, then the calls by index, not by arrival: index 0 comes first though its fragments
  // came last. Reasoning is kept apart from the content blocks.
  ASSERT_EQ(r->message.content.size(), 3u);
  EXPECT_EQ(r->message.content[0], ContentBlock::text("Hello, this is a test!"));
  const auto* first = r->message.content[1].as<ContentBlock::ToolUse>();
  const auto* second = r->message.content[2].as<ContentBlock::ToolUse>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "id0");
  // "" and "{bad" join to text that is no JSON. The call is kept all the same, with the marker as
  // its input.
  EXPECT_TRUE(first->input->contains("__parse_error"));
  EXPECT_EQ(second->id, "id1");
  EXPECT_EQ(*second->input, json::array({1, 2}));
  EXPECT_EQ(r->message.reasoning_content, std::optional<std::string>("think"));
  // The stream gave no total, so 10 is the sum of 7 and 3; 2 is the cached part of the prompt.
  EXPECT_EQ(r->usage, (TokenUsage{7, 3, 10, 2, std::nullopt}));
  // The later finish reason replaces the earlier "length".
  EXPECT_EQ(r->stop_reason, std::optional<std::string>("tool_calls"));
  ASSERT_TRUE(r->meta.has_value());
  EXPECT_EQ(r->meta->provider, std::optional<std::string>("openai"));
  // The id works the other way round: the first one seen stays, so "c2" is ignored.
  EXPECT_EQ(r->meta->response_id, std::optional<std::string>("c1"));
  EXPECT_EQ(r->meta->response_model, std::optional<std::string>("gm"));
  EXPECT_EQ(r->meta->response_object, std::optional<std::string>("chat.completion.chunk"));
  // Times differ from run to run, so only their presence can be checked.
  EXPECT_TRUE(r->meta->first_token_ms.has_value());
  EXPECT_TRUE(r->meta->duration_ms.has_value());
}

// A call of a kind the engine does not make (a custom tool's) is read past, said once, and never
// becomes a call named ""; a refusal is the reply's text, and the reply says it is one.
TEST(StreamReader, CustomCallsAreSkippedAndARefusalIsTheText) {
  platform::LogCapture logs;
  // The type comes only with the first fragment of a call. The second one for index 0 carries none
  // and is skipped because the entry remembers "custom".
  auto events = run_reader(
      {sse(fragment(0, {{"id", "c1"}, {"type", "custom"}, {"custom", {{"name", "grammar"}}}})),
       sse(fragment(0, {{"custom", {{"input", "x = 1"}}}})),
       sse(fragment(1, {{"id", "c2"}, {"type", "custom"}, {"custom", {{"name", "g2"}}}})),
       sse(fragment(2, {{"id", "f1"}, {"function", {{"arguments", "{}"}}}})),  // never named
       sse(delta({{"content", "Sure: "}})), sse(delta({{"refusal", "I can't "}})),
       sse(finished({{"refusal", "do that."}})), "data: [DONE]\n\n"});
  // The input delta of the unnamed call goes out before anyone can know that no name will follow;
  // the call is dropped only when the reply is put together. The arrival of the calls also settled
  // the merger, so "Sure: " is sent at once.
  std::vector<StreamEvent> expected = {{StreamEvent::ToolUseInputDelta{"{}"}},
                                       {StreamEvent::TextDelta{"Sure: "}},
                                       {StreamEvent::TextDelta{"I can't "}},
                                       {StreamEvent::TextDelta{"do that."}}};
  ASSERT_EQ(events.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(events[i], expected[i]);
  const LlmResponse* r = done_of(events);
  ASSERT_NE(r, nullptr);
  // Answer text and refusal share one block, the refusal last, and the unnamed call leaves none.
  EXPECT_EQ(r->message.content,
            (std::vector<ContentBlock>{ContentBlock::text("Sure: I can't do that.")}));
  // A refusal overrides the "stop" that the provider sent.
  EXPECT_EQ(r->stop_reason, std::optional<std::string>(kStopRefusal));
  std::vector<std::string> warned;
  for (const auto& rec : logs.records()) warned.push_back(rec.message);
  // The type is reported once although two calls have it, as the fragments are read. The nameless
  // call follows when the reply is built, hence this order.
  EXPECT_EQ(warned,
            (std::vector<std::string>{"Skipping a tool call of unknown type 'custom'",
                                      "Skipping a streamed tool call that names no function"}));
}

// The same rules for a reply read in one piece, without the stream assembler.
TEST(MapResponse, CustomCallsAreSkippedAndARefusalIsTheText) {
  platform::LogCapture logs;
  auto reply = read_response(R"({"choices": [{"message": {"content": null,
      "refusal": "I can't do that.", "tool_calls": [
        {"id": "c1", "type": "custom", "custom": {"name": "grammar", "input": "x"}},
        {"id": "f1", "type": "function", "function": {"name": "ls", "arguments": "{}"}},
        {"id": "c2", "type": "custom", "custom": {"name": "g", "input": "y"}}]},
      "finish_reason": "stop"}], "usage": {"prompt_tokens": 1, "completion_tokens": 1}})");
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  auto r = map_response(std::move(reply).value(), {"openai", "m", "u", platform::Clock::now()}, 1);
  ASSERT_TRUE(r.ok());
  // With null content the refusal alone is the text, and it stands before the call. The function
  // call between the two custom ones survives.
  EXPECT_EQ(r->message.content,
            (std::vector<ContentBlock>{ContentBlock::text("I can't do that."),
                                       ContentBlock::tool_use("f1", "ls", json::object())}));
  EXPECT_EQ(r->stop_reason, std::optional<std::string>(kStopRefusal));
  // Two custom calls, one warning: a type is reported once per reply.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "Skipping a tool call of unknown type 'custom'");
}

TEST(StreamReader, EndWithoutDoneIsFinalisedWithAWarning) {
  platform::LogCapture logs;
  // "partial" is a lone piece and so still held when the body ends. The finish reason shows that
  // the answer is complete, so the missing [DONE] costs a warning and not the reply.
  auto events = run_reader({sse(delta({{"content", "partial"}})), sse(finished({}, "length"))});
  ASSERT_EQ(events.size(), 2u);
  const LlmResponse* r = done_of(events);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->text(), "partial");
  EXPECT_EQ(r->stop_reason, std::optional<std::string>("length"));
  EXPECT_EQ(logs.records_with_message(
                    "OpenAI-compatible stream ended without [DONE]; finalizing buffered response")
                .size(),
            1u);
}

// A broken transfer must not look like a finished answer: the text that came is shown, then the
// cause.
TEST(StreamReader, TransportErrorClosesWithoutDone) {
  platform::LogCapture logs;
  auto events = run_reader(http::ByteStream(std::make_unique<FailingSource>(
      std::vector<std::string>{sse(delta({{"content", "half an ans"}}))})));
  // The only piece was still held by the merger when the transfer broke, so it has to be released
  // ahead of the failure or it would be lost.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (StreamEvent{StreamEvent::TextDelta{"half an ans"}}));
  // The cause comes last, never a Done.
  EXPECT_EQ(events[1], (StreamEvent{StreamEvent::Failed{"Stream error: connection reset"}}));
  auto errors = logs.records_with_message("Stream error: connection reset");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, platform::Level::kError);
}

// Some servers answer a streaming request with one ordinary reply. No event is decoded from it, so
// the assembler keeps the raw body and parses it when the body ends.
TEST(StreamReader, OneWholeJsonReplyInsteadOfChunks) {
  const json reply = {
      {"id", "r1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"message",
          {{"content", "whole"},
           {"reasoning_content", "r"},
           {"tool_calls", {{{"id", "t1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}}}};
  // The surrounding blanks and the line breaks of the pretty form check that the body is trimmed
  // and read as one JSON value.
  const std::string text = "\n  " + platform::json::dump(reply, {.pretty = true}) + "\n";
  auto events = run_reader({text.substr(0, 10), text.substr(10)});
  // The reply form is tried before the chunk form. As a chunk the same body would also parse, but
  // its text would go out as a TextDelta.
  ASSERT_EQ(events.size(), 1u);  // no deltas, only the reply
  const LlmResponse* r = done_of(events);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->text(), "whole");
  EXPECT_EQ(r->message.reasoning_content, std::optional<std::string>("r"));
  ASSERT_EQ(r->tool_calls().size(), 1u);
  EXPECT_EQ(r->tool_calls()[0].id, "t1");
  EXPECT_EQ(r->usage.total_tokens, 3u);
  EXPECT_EQ(r->stop_reason, std::optional<std::string>("stop"));
  EXPECT_EQ(r->meta->response_id, std::optional<std::string>("r1"));
}

TEST(StreamReader, OneBareChunkInsteadOfEvents) {
  // This chunk has no finish_reason, which in an event stream would mean a cut answer. As the
  // complete body it is whole JSON, so it ends in a Done.
  auto events = run_reader({"  " + platform::json::dump(delta({{"content", "bare"}})) + "\n"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (StreamEvent{StreamEvent::TextDelta{"bare"}}));
  EXPECT_EQ(done_of(events)->text(), "bare");
}

TEST(StreamReader, NothingReadableClosesWithoutDone) {
  // The last body holds an event without its closing blank line. It is never dispatched, so it
  // counts as unreadable just like the HTML page.
  for (const std::string& body : {std::string(), std::string("<html>bad gateway</html>"),
                                  std::string("data: {\"choices\":[]}")}) {
    platform::LogCapture logs;
    // Neither Done nor Failed: the channel simply closes, and a receiver has to treat an empty
    // stream as its own case.
    EXPECT_TRUE(run_reader({body}).empty()) << body;
    auto warn =
        logs.records_with_message("OpenAI-compatible stream ended without any parseable events");
    ASSERT_EQ(warn.size(), 1u) << body;
    ASSERT_NE(warn[0].field("trailing"), nullptr);
    // The field quotes at most 400 characters of the trimmed body. These bodies are shorter and
    // have no outer blanks, so they appear in full, the empty one as an empty field.
    EXPECT_EQ(warn[0].field("trailing")->to_string(), body);
  }
}

TEST(StreamReader, ChunksAfterDoneCountAndCrlfFramingWorks) {
  // The first [DONE] uses up the finish reason, so the part after it needs its own; without one
  // the second [DONE] would fail as a cut stream.
  auto events = run_reader({"data: " + platform::json::dump(finished({{"content", "a"}})) +
                                "\r\n\r\ndata: [DONE]\r\n\r\n",
                            sse(finished({{"content", "b"}})), "data: [DONE]\n\n"});
  // In order: delta "a", Done with "a", delta "b", Done with "ab". A receiver may therefore see
  // more than one Done.
  ASSERT_EQ(events.size(), 4u);
  ASSERT_NE(std::get_if<StreamEvent::Done>(&events[1].value), nullptr);
  EXPECT_EQ(std::get<StreamEvent::Done>(events[1].value).response.text(), "a");
  EXPECT_EQ(events[2], (StreamEvent{StreamEvent::TextDelta{"b"}}));
  // The answer text is not reset by a Done, so the later reply repeats the earlier text and adds
  // to it.
  EXPECT_EQ(done_of(events)->text(), "ab");
}

TEST(StreamReader, SeveralPayloadsInOneEventAreEachRead) {
  // The decoder joins the three data lines into one event with line breaks between them. That is
  // not one JSON value, so the lines are read singly, [DONE] included.
  auto events = run_reader({"data: " + platform::json::dump(delta({{"content", "x"}})) +
                            "\ndata: " + platform::json::dump(finished({{"content", "y"}})) +
                            "\ndata: [DONE]\n\n"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(done_of(events)->text(), "xy");
}

// Only this start of the cause is fixed; what follows describes the data and is not compared.
constexpr std::string_view kUnreadable =
    "the provider sent a stream event that could not be read: ";

TEST(StreamReader, AnEventThatIsNotJsonFailsTheTurnAndEndsTheReading) {
  // In the third case the lines are read one by one and the first already fails, so the good chunk
  // with "c" must not show up in the text.
  const std::string cases[] = {
      std::string(200'000, '[') + std::string(200'000, ']'),  // deeper than any reader goes
      "{\"choices\":[{\"delta\":",                            // cut short
      "not json\ndata: " + platform::json::dump(delta({{"content", "c"}})),  // one of two lines
  };
  for (const std::string& data : cases) {
    // All in one piece: nothing after the unreadable event counts.
    auto events = run_reader({sse(delta({{"content", "a"}})) + "data: " + data + "\n\n" +
                              sse(delta({{"content", "b"}})) + "data: [DONE]\n\n"});
    // The "a" that was held and the failure, nothing else. The "b" and the [DONE] lie in the same
    // slice of bytes and must still be ignored.
    ASSERT_EQ(events.size(), 2u) << data.substr(0, 40);
    EXPECT_EQ(events[0], (StreamEvent{StreamEvent::TextDelta{"a"}}));
    const auto* failed = std::get_if<StreamEvent::Failed>(&events[1].value);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->cause.starts_with(kUnreadable)) << failed->cause;
    // The first case is 400,000 bytes long, so this shows that the cause quotes a bounded part of
    // the data.
    EXPECT_LT(failed->cause.size(), 400u) << failed->cause;
  }
  // JSON of another shape is still passed over, and so is blank data.
  auto events = run_reader({"data: [1, 2]\n\ndata: {\"choices\": 7}\n\ndata:   \n\n" +
                            sse(finished({{"content", "a"}})) + "data: [DONE]\n\n"});
  // An array, a "choices" that is no array, and blanks leave the stream running, so the answer
  // after them arrives.
  ASSERT_NE(done_of(events), nullptr);
  EXPECT_EQ(done_of(events)->text(), "a");
}

// The times a reply's meta reports are measured, not read: left out where readings are compared.
std::vector<StreamEvent> timeless(std::vector<StreamEvent> events) {
  for (StreamEvent& event : events) {
    if (auto* done = std::get_if<StreamEvent::Done>(&event.value); done && done->response.meta) {
      done->response.meta->first_token_ms.reset();
      done->response.meta->duration_ms.reset();
    }
  }
  return events;
}

// The text shown and the end of a reading: the cause it failed with, or none for a reply.
struct Outcome {
  // The TextDelta texts joined, as a receiver would have shown them.
  std::string text;
  std::optional<std::string> failure;
  bool operator==(const Outcome&) const = default;
};

// Reduces a reading to what a user notices. Endings that are neither a failure nor a matching
// reply get a `failure` text of their own, so they cannot equal an expected success.
Outcome outcome_of(const std::vector<StreamEvent>& events) {
  Outcome out;
  for (const StreamEvent& event : events) {
    if (const auto* text = std::get_if<StreamEvent::TextDelta>(&event.value))
      out.text += text->text;
  }
  if (events.empty()) {
    out.failure = "no event";
  } else if (const auto* failed = std::get_if<StreamEvent::Failed>(&events.back().value)) {
    out.failure = failed->cause;
  } else if (done_of(events) == nullptr) {
    out.failure = "no end";
  } else if (done_of(events)->text() != out.text) {
    // Holds the reply to the deltas: its text must be what was streamed. A whole JSON reply sends
    // no deltas and would end up here, so such bodies are not for this helper.
    out.failure = "a reply of other text: " + done_of(events)->text();
  }
  return out;
}

// Turns an array of payloads into a stream body. A string goes out unquoted, which is how "[DONE]"
// and deliberately broken data are written; anything else is dumped on one line, so it stays one
// event.
std::string sse_body(const json& payloads) {
  std::string body;
  for (const json& payload : payloads) {
    body += "data: " + (payload.is_string() ? payload.get<std::string>() : payload.dump()) + "\n\n";
  }
  return body;
}

// The streams of a provider that reports an error, or that stop before the answer is said to be
// whole, fail with the provider's message or the cut-stream text, after the text that came; the
// same however the body is cut. The table is the Python session tests' too.
TEST(StreamReader, ProviderErrorsAndCutStreamsFail) {
  auto text = platform::read_file(std::string(KELVRA_SOURCE_DIR) +
                                  "/core/llm/openai/testdata/stream_faults.json");
  ASSERT_TRUE(text.ok()) << text.error().display();
  const json table = json::parse(*text);
  // The table lives outside this file, so the count makes a lost or added case visible here.
  ASSERT_EQ(table.at("cases").size(), 9u);
  platform::LogCapture quiet;
  for (const json& c : table.at("cases")) {
    const std::string name = c.at("name");
    const std::string body = sse_body(c.at("payloads"));
    // A null failure in the table stands for a stream that ends in a reply.
    const Outcome expected{c.at("text"), c.at("failure").is_null()
                                             ? std::nullopt
                                             : std::optional<std::string>(c.at("failure"))};
    const std::vector<StreamEvent> whole = timeless(run_reader({body}));
    EXPECT_EQ(outcome_of(whole), expected) << name;
    std::vector<std::string> bytes;
    // One byte per chunk is the finest cut there is, and it splits line endings and multi-byte
    // characters too.
    for (const char b : body) bytes.emplace_back(1, b);
    // Compares the full events, not only the outcomes, so the deltas must also be divided in the
    // same way.
    EXPECT_EQ(timeless(run_reader(bytes)), whole) << name;
    // A body that is the error alone, not a stream of events, is the provider's error too.
    if (name == "error_as_the_only_event") {
      // With no "data:" framing nothing is decoded as an event. The body is kept as plain text and
      // checked for an error at its end, before it is tried as a reply.
      EXPECT_EQ(outcome_of(run_reader({c.at("payloads")[0].dump()})), expected);
    }
  }
}

// Any other JSON is passed over wherever it comes, while an object with an "error" member that is
// not null fails the stream, whatever else the object holds.
TEST(StreamReader, OnlyAnErrorMemberFailsAmongGeneratedShapes) {
  // The fixed seed gives the same shapes on each run, so a failure can be repeated.
  std::mt19937 random(20'261'218);
  const char* keys[] = {"error", "message", "code", "type", "detail", "param", "object"};
  // A std::function held in a variable, because the lambda has to call itself through the captured
  // name.
  std::function<json(int)> value = [&](int depth) -> json {
    // Beyond depth 2 only the four scalar kinds can be drawn, so the nesting ends at depth 3.
    switch (random() % (depth > 2 ? 4 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return static_cast<int>(random() % 600);
      case 2:
        return std::string(random() % 3, 'e');
      case 3:
        return random() % 2 == 0;
      case 4: {
        json array = json::array();
        for (size_t n = random() % 3; n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        // A key drawn twice overwrites its earlier value, so an object may have fewer members than
        // `n` started with.
        for (size_t n = random() % 4; n > 0; --n) object[keys[random() % 7]] = value(depth + 1);
        return object;
      }
    }
  };
  platform::LogCapture quiet;
  int failing = 0;
  for (int round = 0; round < 2000; ++round) {
    const json shape = value(0);
    // false, 0 and "" are errors as well; only null is not. `contains` has to come first, because
    // operator[] on a const object requires the key to exist.
    const bool is_error = shape.is_object() && shape.contains("error") && !shape["error"].is_null();
    failing += is_error ? 1 : 0;
    // The shape as JSON text (a payload given as text is sent as it is).
    const json payloads = {
        delta({{"content", "hel"}}),
        shape.dump(),
        {{"choices", {{{"delta", {{"content", "lo"}}}, {"finish_reason", "stop"}}}}},
        "[DONE]"};
    // The shape sits between "hel" and "lo", so the text tells whether reading stopped at it:
    // "hel" if it did, "hello" if it was passed over.
    const Outcome got = outcome_of(run_reader({sse_body(payloads)}));
    if (is_error) {
      EXPECT_EQ(got.text, "hel") << shape.dump();
      ASSERT_TRUE(got.failure.has_value()) << shape.dump();
      EXPECT_TRUE(got.failure->starts_with("the provider sent an error event: ")) << *got.failure;
      // The largest cause is 34 bytes of introduction, 100 characters of code or type, 2 for ": "
      // and 1000 of message: 1136. The generated shapes are ASCII, so characters and bytes are the
      // same here.
      EXPECT_LT(got.failure->size(), 1200u);
    } else {
      EXPECT_EQ(got, (Outcome{"hello", std::nullopt})) << shape.dump();
    }
  }
  // Makes sure the generator really produced errors; otherwise the first branch could go almost
  // untested.
  EXPECT_GT(failing, 50);
}

TEST(StreamReader, ReadingsAreTheSameHoweverTheBodyIsCut) {
  // The bodies cover the different ways a reading ends: a reply with a call, two kinds of
  // unreadable event, a [DONE] without a finish reason, and a bare chunk. The "é" takes two bytes,
  // so a cut can fall inside it.
  const std::string bodies[] = {
      sse({{"id", "c"}, {"model", "m"}, {"choices", {{{"delta", {{"content", "Hé"}}}}}}}) +
          sse(delta({{"content", "llo"}})) +
          sse(fragment(0, {{"id", "t"}, {"function", {{"name", "f"}, {"arguments", "{\"a\""}}}})) +
          sse(fragment(0, {{"function", {{"arguments", ":1}"}}}})) +
          sse(finished({}, "tool_calls")) + "data: [DONE]\n\n",
      sse(delta({{"content", "a"}})) + "data: " + std::string(5'000, '[') + "\n\n" +
          sse(delta({{"content", "b"}})),
      "data: " + platform::json::dump(delta({{"content", "x"}})) + "\ndata: [DONE]\n\n",
      "\n  " + platform::json::dump(delta({{"content", "bare"}})) + "\n",
      "data: " + std::string(100'000, 'x') + "\r\n\r\n" + sse(delta({{"content", "late"}})),
  };
  platform::LogCapture quiet;  // the bodies without [DONE] are each warned of
  std::mt19937 random(20'261'217);
  for (const std::string& body : bodies) {
    // The uncut body sets the standard that the random cuts are measured against.
    const std::vector<StreamEvent> whole = timeless(run_reader({body}));
    for (int round = 0; round < 40; ++round) {
      // One round in four allows pieces of up to 70,000 bytes, large enough to hold most of these
      // bodies at once. The others stay small: round 1 cuts at 1 or 2 bytes, round 39 at up to 40.
      const size_t most = round % 4 == 0 ? 70'000 : 1 + round;
      std::vector<std::string> pieces;
      for (std::string_view rest = body; !rest.empty();) {
        // At least one byte is taken, so the loop ends, and never more than what is left.
        const size_t n = std::min<size_t>(rest.size(), 1 + random() % most);
        pieces.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      EXPECT_EQ(timeless(run_reader(pieces)), whole) << body.substr(0, 60) << " round " << round;
    }
  }
}

TEST(StreamReader, DroppedReceiverStillReadsTheBodyToItsEnd) {
  // Kept outside the source, which is handed over to the reader and cannot be asked afterwards.
  size_t pulled = 0;
  class Counting final : public http::ByteStream::Source {
   public:
    explicit Counting(size_t& n) : n_(n) {}
    std::optional<platform::Result<std::string>> next(const CancellationToken&) override {
      // A nullopt is the normal end of the body, here after 300 chunks.
      if (n_ == 300) return std::nullopt;
      ++n_;
      return platform::Result<std::string>(
          sse(delta({{"content", "piece " + std::to_string(n_)}})));
    }

   private:
    size_t& n_;
  };
  auto [tx, rx] = platform::bounded<StreamEvent>(kStreamChannelCapacity);
  { auto gone = std::move(rx); }
  OpenAiClient::stream_reader_task({"p", "m", "u", platform::Clock::now()},
                                   http::ByteStream(std::make_unique<Counting>(pulled)),
                                   std::move(tx), CancellationToken::none());
  // Sending to a channel whose receiver is gone must neither block the reader nor make it leave
  // the body half read.
  EXPECT_EQ(pulled, 300u);
}

TEST(TrimUnicodeSpace, Table) {
  // Trims a no-break space (C2 A0) and an ideographic space (E3 80 80) besides the ASCII blanks,
  // while the space between x and y stays.
  EXPECT_EQ(platform::trim_unicode("  \xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(platform::trim_unicode(" \t "), "");
  // Counts characters, not bytes: two of them are three bytes here, and a cut after two bytes
  // would split the "é".
  EXPECT_EQ(internal::first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

}  // namespace
}  // namespace kelvra::core::llm::openai
