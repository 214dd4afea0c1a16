// Turns the body of a streamed Anthropic reply (server-sent events) into the engine's stream
// events: text increments, tool-call starts, tool-argument increments, and one Done with the whole
// response when the message stops.
//
// Bytes go in as they arrive, in chunks of any size. Framing follows the standard SSE rules (see
// "platform/sse.hpp"): a character split between chunks is joined, invalid UTF-8 becomes U+FFFD,
// lines may end in LF, CRLF or CR. Each event's data is read as one AnthropicStreamEvent; data
// that is JSON but no event this reader reads (another event kind) is skipped without a log, and
// so is "[DONE]"; data that is not JSON fails the stream (unreadable_stream_event).
// Thinking blocks give no stream events; with a store in the context, those of a reply that calls
// tools are remembered there before its Done is handed out, and so is the whole content of a reply
// the provider paused ("pause_turn"), every block as the reply carried it. Content blocks are taken
// to arrive one after another; block indexes are not looked at.
//
// What it gives does not depend on how the body is cut into chunks. Failed is the last item: once
// the stream fails (an "error" event, data that is not JSON at all, a line over the decoder's
// limit) nothing more is read, whatever else the chunk held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/anthropic/records.hpp"
#include "core/llm/anthropic/thinking_store.hpp"
#include "core/llm/types.hpp"
#include "platform/sse.hpp"
#include "platform/time.hpp"

namespace kelvra::core::llm::anthropic {

class AnthropicStreamReader {
 public:
  // What the final response's meta reports about the call. `start` is when the call began, so
  // first_token_ms and duration_ms include sending the request and any retries.
  struct Context {
    std::string provider;
    std::string request_model;
    std::string request_url;
    platform::Clock::time_point start = platform::Clock::now();
  };

  // `thinking`: where the thinking blocks of a reply with tool calls are kept; null: dropped.
  explicit AnthropicStreamReader(Context context,
                                 std::shared_ptr<ThinkingStore> thinking = nullptr);

  // Decodes `bytes` and appends the stream events they complete to `out`, in order.
  void feed(std::string_view bytes, std::vector<StreamEvent>& out);

  // Handles one event payload, as if it had arrived in a data field.
  void handle_payload(std::string_view payload, std::vector<StreamEvent>& out);

  // True once Done was produced or the stream failed (a Failed item was produced).
  bool finished() const { return finished_; }
  // True once a Failed item was produced; the reader takes no more input then.
  bool failed() const { return failed_; }

 private:
  void handle(AnthropicStreamEvent& event, std::vector<StreamEvent>& out);
  // A payload that is JSON but no event this reader reads: a block of a kind this reader does
  // not know is noted, so that its deltas are skipped too; anything else is skipped on its own.
  void note_unknown(const nlohmann::json& payload);
  // Keeps what `event` (read from `payload`, not yet handled) adds to the raw blocks.
  void keep_raw(const AnthropicStreamEvent& event, std::string_view payload, bool skipped);
  void keep_raw_start(const nlohmann::json& block);
  void fail(std::string cause, std::vector<StreamEvent>& out);
  void mark_first_token();
  void flush_text();
  void close_tool_block();
  uint64_t elapsed_ms() const;

  Context context_;
  std::shared_ptr<ThinkingStore> thinking_store_;
  platform::SseDecoder decoder_;
  std::vector<platform::SseEvent> sse_events_;  // scratch, reused across chunks

  std::vector<ContentBlock> blocks_;
  std::string text_;
  std::string tool_id_;  // empty while no tool-use block is open
  std::string tool_name_;
  std::string tool_input_;
  std::optional<AnthropicContentBlock> open_thinking_;  // a thinking block being read
  ThinkingStore::Blocks thinking_;                      // the reply's finished thinking blocks
  uint64_t prompt_tokens_ = 0;
  uint64_t completion_tokens_ = 0;
  uint64_t total_tokens_ = 0;
  std::optional<uint64_t> cache_read_tokens_;
  std::optional<uint64_t> cache_write_tokens_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> response_id_;
  std::optional<std::string> response_model_;
  std::optional<std::string> response_object_ = "message";
  std::optional<uint64_t> first_token_ms_;
  // The reply's blocks as it carried them, kept while a store is given: a reply the provider
  // pauses goes back whole. The block being read is the last; the argument text of one of a kind
  // this reader does not know, and where in text_ a text block began.
  std::vector<platform::json::Value> raw_blocks_;
  std::string raw_input_;
  size_t raw_text_from_ = 0;
  std::vector<uint64_t> skipped_blocks_;    // indices of blocks of unknown kinds
  std::vector<std::string> skipped_kinds_;  // their kinds, each said once
  bool finished_ = false;
  bool failed_ = false;
};

// The argument text a streamed tool call starts with, from the "input" of its block start:
// nothing for null or an object without members, else the value as compact JSON (keys in
// ascending byte order).
std::optional<std::string> initial_tool_input_json(const platform::json::Value& input);

}  // namespace kelvra::core::llm::anthropic
