// The state machine of the OpenAI-compatible stream reader, apart from its I/O: body bytes go in
// as they arrive, StreamEvents come out through a callback, in order.
//
// The body is read as server-sent events; each data payload is one chunk, or the end marker
// "[DONE]", which delivers the assembled reply (the reader goes on: chunks after it still count).
// A body that ends without the marker is finalised from what was read; a body that turns out to
// be one whole JSON reply (or one bare chunk) is read as such at the end. A stream of events is a
// reply only once a chunk has given its finish reason: one that ends (or says "[DONE]") before
// that fails as cut short (kReplyCutShort). A payload that is the provider's error (an "error"
// member) fails the stream with the provider's message; one that is JSON of any other shape is
// skipped; one that is not JSON at all (or nested past what the JSON reader takes) fails the
// stream, since it may have carried the answer. Whatever fails it, the text that came is sent
// first.
//
// What it emits does not depend on how the body is cut into pieces: Failed is the last item, and
// nothing after it is read, whatever else the piece held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/openai/client.hpp"
#include "core/llm/openai/records.hpp"
#include "core/llm/types.hpp"
#include "platform/sse.hpp"

namespace kelvra::core::llm::openai::internal {

// The text of a streamed answer, from its pieces. Nearly every server sends increments; a few
// resend the whole text so far in each piece. An increment may well repeat what came before
// ("a" after "a", "I'm" after "I", 32 "=" after 16), so a stream counts as resending only on
// evidence no ordinary stream gives: a piece that repeats the whole previous piece (at least
// kResendEvidence bytes long) and goes on, twice in a row; or a piece given as the whole message so
// far (`whole`, which is always merged as such: it adds only what the text so far lacks). While the
// pieces so far could be either (each begins with the one before), they are held back; anything
// else shows the stream incremental. Held pieces are released as increments when the stream ends
// without evidence, so an ordinary stream never loses text.
class StreamTextMerger {
 public:
  static constexpr size_t kResendEvidence = 16;

  // Takes a piece; returns the texts it releases now, each a piece's increment (none while held
  // back or adding nothing).
  std::vector<std::string> add(std::string_view piece, bool whole = false);
  // The stream ended: releases what is held back.
  std::vector<std::string> finish();
  // The text released so far.
  const std::string& text() const { return text_; }

 private:
  enum class Mode { kUndecided, kIncremental, kResending };
  void release_held_as_increments(std::vector<std::string>& out);
  void resend(std::string_view piece, std::vector<std::string>& out);

  Mode mode_ = Mode::kUndecided;
  int extensions_ = 0;  // pieces in a row that repeated the long one before them and went on
  std::string text_;
  std::vector<std::string> held_;
};

class StreamAssembler {
 public:
  using Emit = std::function<void(StreamEvent)>;

  StreamAssembler(StreamCallInfo call, Emit emit);

  // Decodes the next piece of the body.
  void feed(std::string_view bytes);
  // The body ended cleanly: delivers the reply if "[DONE]" never came and anything was read.
  void finish();
  // Sends the answer's text held back while it could not yet be told whether the server resends
  // its whole text (as increments); done before the reply, a tool call or a broken body.
  void release_text();
  // True once the body could not be decoded (an over-long line or event, an event that is not
  // JSON); a Failed item was emitted and the rest of the body is not worth reading.
  bool failed() const { return failed_; }
  // When the stream failed with the provider's error: the status of a refusal of its kind, if
  // any tells it.
  std::optional<uint16_t> provider_status() const { return provider_status_; }

  // The body kept until the first event, for a server that answers with one plain JSON reply.
  // Bounded: a body beyond this is not kept.
  static constexpr size_t kMaxPlainBody = 16 << 20;

 private:
  struct ToolCallEntry {
    std::string id;
    std::string name;
    std::string arguments;
    std::string kind = "function";  // another kind is no call the engine makes: left out
  };

  void payload(const std::string& data);
  // Whether `data` is the provider's error; if so the stream has failed with its message.
  bool provider_failed(std::string_view data);
  // Emits Failed with `cause`; the rest of the body is not read.
  void fail(std::string cause);
  // Whether `data` is not JSON at all; if so the stream has failed (unreadable_stream_event).
  bool unreadable(std::string_view data);
  void process_chunk(const OpenAiStreamChunk& chunk);
  void process_whole_reply(const OpenAiResponse& reply);
  void take_usage(const OpenAiUsage& usage);
  void merge_text(const std::string& piece, bool whole, bool send);
  void add_refusal(std::string_view piece, bool whole, bool send);
  void take_whole_calls(const std::vector<OpenAiToolCall>& calls, uint64_t first_index);
  void mark_first_token();
  uint64_t elapsed_ms() const;
  void finalize();

  StreamCallInfo call_;
  Emit emit_;
  platform::SseDecoder decoder_;
  std::vector<platform::SseEvent> events_;
  bool keep_plain_ = true;
  std::string plain_;

  StreamTextMerger answer_;
  std::string refusal_;  // the model's words declining to answer, sent after the answer's text
  SkippedCalls skipped_;
  std::string reasoning_;
  std::map<uint64_t, ToolCallEntry> tool_calls_;
  uint64_t prompt_tokens_ = 0;
  uint64_t completion_tokens_ = 0;
  uint64_t total_tokens_ = 0;
  std::optional<uint64_t> cache_read_tokens_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> response_id_;
  std::optional<std::string> response_model_;
  std::optional<std::string> response_object_;
  std::optional<uint64_t> first_token_ms_;
  bool whole_reply_ = false;  // the body was one JSON reply (or chunk), not a stream of events
  bool done_seen_ = false;
  bool chunk_seen_ = false;
  bool failed_ = false;
  std::optional<uint16_t> provider_status_;
};

// A payload that is the provider's error: an object with a non-null "error" member, a text or an
// object. `cause` is the Failed item's: "the provider sent an error event: {code}: {message}", the
// code (or else the type) left out when there is none. `status` is that of an HTTP refusal of the
// same kind (the code when it is one, else told from the code's or type's name: 429 for a rate
// limit, 402 for a quota, 5xx for the server's own trouble, ...), none when nothing tells.
struct ProviderError {
  std::string cause;
  std::optional<uint16_t> status;
};
// None for any other data.
std::optional<ProviderError> provider_error(std::string_view data);

// The first `n` characters (not bytes) of UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);

}  // namespace kelvra::core::llm::openai::internal
