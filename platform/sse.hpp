// An incremental decoder of server-sent events (the text/event-stream format).
//
// Bytes go in as they arrive, in chunks of any size; completed events come out. The rules are the
// standard ones: the stream is UTF-8 (a leading byte order mark is dropped, a character split
// between two chunks is put back together, ill-formed bytes become U+FFFD); lines end in LF, CRLF
// or CR; a line starting with ":" is a comment; "field:value" loses one space after the colon; a
// line without a colon is a field with an empty value; data lines of one event are joined with
// "\n"; a blank line dispatches the event, unless it has no data line. What follows the last blank
// line when the stream ends is an unfinished event and is dropped.
//
// A line, or the data of one event, longer than kMaxSize fails the stream: the decoder keeps an
// error, drops what it held and takes no more input, so memory stays bounded whatever comes in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::platform {

struct SseEvent {
  std::string event;  // the "event" field; "message" when the event had none
  std::string data;   // the data lines joined with "\n"
  std::string id;     // the last "id" seen in the stream so far (it carries over)

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseDecoder {
 public:
  static constexpr size_t kMaxSize = 16 << 20;

  // Decodes `bytes` and appends every event it completes to `out`.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  std::vector<SseEvent> feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    feed(bytes, out);
    return out;
  }

  // Ends the stream: drops an unfinished event and makes the decoder ready for a new stream.
  void finish();

  // Why the stream failed (a line or an event over kMaxSize); nullopt while it is sound.
  const std::optional<std::string>& error() const { return error_; }

  // The last reconnection time the stream asked for ("retry" field), in milliseconds.
  std::optional<uint64_t> retry_ms() const { return retry_ms_; }

 private:
  void feed_text(std::string_view text, std::vector<SseEvent>& out);
  void process_line(std::string_view line, std::vector<SseEvent>& out);
  void fail(std::string message);

  std::string utf8_tail_;  // the start of a character whose remaining bytes have not come yet
  std::string repaired_;   // scratch for chunks that need U+FFFD repair or joining
  bool started_ = false;   // past the byte order mark check
  bool skip_lf_ = false;   // the previous text ended in CR: a leading LF belongs to that line end
  std::string line_;       // an unfinished line
  std::string data_;
  std::string event_type_;
  std::string last_id_;
  std::optional<uint64_t> retry_ms_;
  std::optional<std::string> error_;
};

// Counts where server-sent events end without decoding them, for a transport that watches a
// stream's progress in whole events while a reader above it decodes them. A block of lines ended
// by a blank line counts, comments included (a peer's keep-alive is a sign of life, and a total
// time limit bounds a peer that sends nothing else).
class SseEventEnds {
 public:
  // How many events `bytes` completes.
  size_t feed(std::string_view bytes);

 private:
  bool line_has_text_ = false;  // the current line has a byte that is not a line end
  bool block_open_ = false;     // a line with text has come since the last blank line
  bool after_cr_ = false;       // the previous byte was CR: an LF now belongs to that line end
};

}  // namespace kelvra::platform
