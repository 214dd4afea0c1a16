/*
 * Checks the decoder and the event-end counter against streams with known results. Tables of small
 * streams cover the format's rules, and one larger sample is cut at many places to show that chunk
 * borders change nothing. Further tests cover when events come out, what finish() resets and how
 * the size limit fails a stream. The counter's cases run both whole and byte by byte, since its
 * flags must carry over between calls.
 */
#include "platform/sse.hpp"

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

std::vector<SseEvent> decode_whole(std::string_view stream) {
  SseDecoder d;
  auto events = d.feed(stream);
  d.finish();
  return events;
}

// Takes the data first, unlike SseEvent's own member order, so that the common case needs one
// argument.
SseEvent ev(std::string data, std::string event = "message", std::string id = "") {
  return {std::move(event), std::move(data), std::move(id)};
}

TEST(SseDecoder, StandardRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
  };
  // The less obvious rows: a bare "id" line has an empty value and so resets the id. The NUL row
  // passes its length, 31, because a plain literal would be cut at the NUL. In the second-mark row
  // only the first mark is dropped; the other becomes part of the field name, which is then
  // unknown, so no event comes out. In the ill-formed row \xFF and \xC3 each become one U+FFFD,
  // while the "(" after them is kept.
  const Case cases[] = {
      {"lf", "data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("a"), ev("b")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {ev("a\nb\nc")}},
      {"no space after colon", "data:x\n\n", {ev("x")}},
      {"only one space dropped", "data:  x\n\n", {ev(" x")}},
      {"comments skipped", ": ping\ndata: a\n:\n\n", {ev("a")}},
      {"event name", "event: message_start\ndata: {}\n\n", {ev("{}", "message_start")}},
      {"event name resets", "event: x\ndata: 1\n\ndata: 2\n\n", {ev("1", "x"), ev("2")}},
      {"id carries over",
       "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {ev("a", "message", "7"), ev("b", "message", "7"), ev("c", "message", "")}},
      {"id with NUL ignored",
       std::string("id: 1\ndata: a\n\nid: 2\0\ndata: b\n\n", 31),
       {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"empty data line", "data\n\ndata:\n\n", {ev(""), ev("")}},
      {"two empty data lines", "data\ndata\n\n", {ev("\n")}},
      {"blank line without data", "event: x\n\n\n\ndata: a\n\n", {ev("a")}},
      {"unknown fields ignored", "foo: bar\nretry: x\ndata: a\n\n", {ev("a")}},
      {"colon in value kept", "data: {\"a\":\"b:c\"}\n\n", {ev("{\"a\":\"b:c\"}")}},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {ev("a")}},
      {"unfinished line dropped", "data: a\n\ndata: b", {ev("a")}},
      {"byte order mark dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {ev("a")}},
      {"second mark kept",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {}},
      {"ill-formed bytes replaced", "data: a\xFF\xC3(\n\n", {ev("a\xEF\xBF\xBD\xEF\xBF\xBD(")}},
      {"done marker is data", "data: [DONE]\n\n", {ev("[DONE]")}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_whole(c.stream), c.events) << c.name;
}

TEST(SseDecoder, RetryField) {
  SseDecoder d;
  // "soon" is not all digits, so it leaves the 1500 in place.
  d.feed("retry: 1500\n\nretry: soon\n\n");
  EXPECT_EQ(d.retry_ms(), 1500u);
}

// A stream with every line ending, multi-byte characters of each length and a byte order mark.
const std::string kSample =
    "\xEF\xBB\xBF"
    ": comment\r\n"
    "event: content_block_delta\r\n"
    "data: {\"text\":\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"}\r\n"
    "\r\n"
    "id: 42\r"
    "data: line one\r"
    "data: line \xE6\x97\xA5\xE6\x9C\xAC\r"
    "\r"
    "data: lf \xC3\xBF\n"
    "\n"
    "data: bad \xE2\x82 end\r\n\r\n"
    "data: unfinished";

TEST(SseDecoder, SampleDecodesAsExpected) {
  auto events = decode_whole(kSample);
  // The unfinished last line gives no fifth event. The id 42 set before the second event carries
  // on to the later two, while the event name of the first does not.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0],
            ev("{\"text\":\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"}", "content_block_delta"));
  EXPECT_EQ(events[1], ev("line one\nline \xE6\x97\xA5\xE6\x9C\xAC", "message", "42"));
  EXPECT_EQ(events[2], ev("lf \xC3\xBF", "message", "42"));
  EXPECT_EQ(events[3], ev("bad \xEF\xBF\xBD end", "message", "42"));
}

TEST(SseDecoder, EverySplitGivesTheSameEvents) {
  const auto whole = decode_whole(kSample);
  // Two cuts give three chunks, some of them empty when i equals j or a cut is at either end. The
  // cuts also fall inside the byte order mark, inside characters and between CR and LF, where
  // utf8_tail_ and skip_lf_ must carry the state over.
  for (size_t i = 0; i <= kSample.size(); ++i) {
    for (size_t j = i; j <= kSample.size(); ++j) {
      SseDecoder d;
      std::vector<SseEvent> got;
      d.feed(std::string_view(kSample).substr(0, i), got);
      d.feed(std::string_view(kSample).substr(i, j - i), got);
      d.feed(std::string_view(kSample).substr(j), got);
      d.finish();
      ASSERT_EQ(got, whole) << "split at " << i << " and " << j;
    }
  }
  SseDecoder d;
  std::vector<SseEvent> got;
  // Two cuts cannot separate all bytes of a four-byte character; this run does, so the held tail
  // grows over several calls.
  for (char c : kSample) d.feed(std::string_view(&c, 1), got);
  EXPECT_EQ(got, whole) << "byte by byte";
}

TEST(SseDecoder, EventsComeOutAsSoonAsTheBlankLineArrives) {
  SseDecoder d;
  EXPECT_TRUE(d.feed("data: {\"a\":").empty());
  EXPECT_TRUE(d.feed("1}\n").empty());
  auto events = d.feed("\ndata: 2\n\ndata: 3\n\n");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  // A CR at the end of a chunk ends the line at once; the LF that may follow is not a second one.
  EXPECT_TRUE(d.feed("data: 4\r").empty());
  // The first LF completes the CR of the chunk before; the CRLF after it is the blank line that
  // dispatches.
  EXPECT_EQ(d.feed("\n\r\n").size(), 1u);
}

TEST(SseDecoder, FinishStartsAFreshStream) {
  SseDecoder d;
  d.feed("id: 1\ndata: half");
  d.finish();
  // The half line and the id must be gone, and the mark is dropped again only because finish()
  // cleared started_.
  auto events = d.feed(
      "\xEF\xBB\xBF"
      "data: new\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ev("new"));
}

// Past the limit, a line or an event fails the stream, whether it came in one piece or many; what
// was complete before still comes out, and nothing after the failure does.
TEST(SseDecoder, OverLongLinesAndEventsFailTheStream) {
  const std::string quarter(SseDecoder::kMaxSize / 4, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* error;
  };
  // The 6 bytes of "data: " plus four quarters of 4 MiB pass the limit, so the fourth quarter
  // fails the stream and the fifth is ignored. In long_event each line is well under the limit;
  // the fourth fails because the joined data would reach 16 MiB plus four newlines.
  std::vector<std::string> long_line = {"data: ok\n\ndata: "};
  for (int i = 0; i < 5; ++i) long_line.push_back(quarter);
  std::vector<std::string> long_event = {"data: ok\n\n"};
  for (int i = 0; i < 5; ++i) long_event.push_back("data: " + quarter + "\n");
  const Case cases[] = {
      {"line in pieces", long_line, "Event stream line longer than 16 MiB"},
      {"line at once",
       {"data: ok\n\n" + std::string("data: ") + std::string(SseDecoder::kMaxSize, 'y') + "\n\n"},
       "Event stream line longer than 16 MiB"},
      {"comment line",
       {"data: ok\n\n:" + std::string(SseDecoder::kMaxSize, 'c')},
       "Event stream line longer than 16 MiB"},
      {"event of many lines", long_event, "Event stream event longer than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseDecoder d;
    std::vector<SseEvent> out;
    for (const auto& p : c.pieces) d.feed(p, out);
    d.feed("\n\ndata: after\n\n", out);
    ASSERT_TRUE(d.error().has_value());
    EXPECT_EQ(*d.error(), c.error);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "ok");
    d.finish();
    EXPECT_FALSE(d.error().has_value());
    EXPECT_EQ(d.feed("data: fresh\n\n").size(), 1u);
  }
  // Just under the limit is still one event.
  SseDecoder d;
  // The line is 6 + kMaxSize - 7 bytes, one under the limit, and its data with the added "\n" is
  // kMaxSize - 6.
  auto events = d.feed("data: " + std::string(SseDecoder::kMaxSize - 7, 'z') + "\n\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(d.error().has_value());
}

// Event ends are counted as the decoder sees them, whatever the line ends and however the bytes
// are split, comments and data-less blocks included.
TEST(SseEventEnds, CountsBlankLineEndedBlocksAcrossAnySplit) {
  struct Case {
    std::string_view text;
    size_t ends;
  };
  const Case cases[] = {
      {"data: a\n\n", 1},
      {"data: a\r\n\r\ndata: b\r\r", 2},
      {"event: ping\ndata: {}\n\n: keep-alive\n\n", 2},
      {"\n\n\r\n", 0},                    // blank lines alone end nothing
      {"data: a\ndata: b\n", 0},          // not ended yet
      {"data: a\r\n\ndata: b\n\r\n", 2},  // CRLF then LF, LF then CRLF
      {"data: a\r\rdata: b\n\ndata: c\r\n\r", 3},
      {"\r\ndata: a\n\n\n\ndata: \rb\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    SseEventEnds whole;
    EXPECT_EQ(whole.feed(c.text), c.ends);
    // With one byte per call, the LF of a CRLF is known as such only through after_cr_ from the
    // call before.
    SseEventEnds bytewise;
    size_t ends = 0;
    for (char ch : c.text) ends += bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(ends, c.ends);
  }
}

}  // namespace
}  // namespace kelvra::platform
