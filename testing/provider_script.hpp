// Scripts for the scripted provider server: a list of replies, each turned into exact bytes.
//
// A script is JSON: a list of replies (or {"replies": [...]}). A reply is an object:
//
//   "status": 200                      the status (default 200)
//   "headers": {"Retry-After": "2"}    extra header fields, or [["name", "value"], ...] to keep
//                                      order and repeat names
//   one body, at most:
//   "json": <value>                    a JSON body (application/json)
//   "body": "text"                     a raw body, sent as is
//   "sse": [<event>, ...]              server-sent events (text/event-stream, chunked), each
//                                      {"event": name?, "id": id?, "data": <value or text>},
//                                      {"comment": text} or {"raw": exact text}; a data value that
//                                      is not a string is written as compact JSON, each object's
//                                      "type" member first (as providers write their events)
//   "anthropic": {...}                 an Anthropic Messages reply, JSON or (with "stream": true)
//                                      the documented event sequence; see anthropic_reply()
//   "openai": {...}                    an OpenAI-compatible chat completion, JSON or (with
//                                      "stream": true) chunks ending "data: [DONE]"
//   "stream": true                     for "anthropic" and "openai"
//   "line_ending": "\r\n"              line ending of the events ("\n" by default)
//   faults:
//   "delay_ms": 500                    wait before sending the head
//   "event_delay_ms": 50               wait before each event after the first
//   "split_at": [3, 17]                body byte offsets where a separate write begins
//   "split_delay_ms": 20               wait before each of those writes (default 20)
//   "drop_after": 120                  close the connection after that many body bytes
//   "reset": true                      make that drop a TCP reset (RST) instead of a close
//   "chunked": true                    chunked transfer encoding for any body ("sse" default)
//   "batch_bytes": 65536               write whole events together, up to that many bytes a
//                                      write, instead of one write per event (no event delay)
//   "close": true                      close the connection after the reply
//   "hold": true                       wait, before the head, until the server's held replies
//                                      are released (POST /__release): a model that answers
//                                      when the test lets it
//   choosing:
//   "match": "text"                    the reply is for the first request whose last message
//                                      (the compact JSON of the last element of its "messages";
//                                      the whole body when it has none) contains the text; a
//                                      request that no waiting reply matches takes the first
//                                      reply without "match"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace kelvra::testing {

// One write of a reply body, and the wait before it.
struct BodySegment {
  std::string bytes;
  int delay_ms = 0;
};

struct PreparedReply {
  uint16_t status = 200;
  platform::HttpHeaders headers;  // including the content type, excluding framing headers
  std::vector<BodySegment> segments;
  bool has_body = true;  // false for 1xx, 204 and 304
  bool chunked = false;
  int delay_ms = 0;
  int64_t drop_after = -1;  // body bytes sent before the connection is dropped; -1: never
  bool close = false;
  bool reset = false;  // the drop is a TCP reset rather than an orderly close
  bool hold = false;   // waits until the held replies are released
  std::string match;   // empty: for any request, in order
  // For an "anthropic" reply: the ids of its tool calls, and its thinking blocks in their wire
  // form (a compact JSON array; empty when it has none).
  std::vector<std::string> tool_use_ids;
  std::string thinking_blocks;
};

// Reads one reply of a script.
platform::Result<PreparedReply> prepare_reply(const nlohmann::json& reply);

// Reads a whole script.
platform::Result<std::vector<PreparedReply>> prepare_script(const nlohmann::json& script);

// The wire forms of the provider shorthands, given the shorthand object:
//   {"id", "model", "content": [{"type": "text", "text"} | {"type": "thinking", "thinking",
//    "signature"?} | {"type": "redacted_thinking", "data"} | {"type": "tool_use", "id", "name",
//    "input"}], "stop_reason", "usage":
//    {"input_tokens", "output_tokens"}, "chunk": characters per delta (default 4), "ping": bool
//    (default true), "error": {"type", "message"} (ends the stream with an error event)}
// Result: {"json": body} or {"sse": events}.
platform::Result<nlohmann::json> anthropic_reply(const nlohmann::json& spec, bool stream);

//   {"id", "model", "created", "content": text, "reasoning": text, "tool_calls": [{"id", "name",
//    "arguments": text or value}], "finish_reason", "usage": {...}, "chunk": characters per
//    delta (default 4)}
platform::Result<nlohmann::json> openai_reply(const nlohmann::json& spec, bool stream);

// The provider's rule for extended thinking with tools, given the thinking blocks served with each
// tool-use id: in a request with thinking enabled, the last assistant turn that holds a served call
// must start with exactly the blocks served with it, and an earlier such turn that carries thinking
// blocks must carry exactly those. Result: the 400 error body when the request breaks the rule.
std::optional<nlohmann::json> check_thinking_turns(
    const nlohmann::json& request, const std::map<std::string, nlohmann::json>& served);

// Script entries for the commonest turns of a conversation in the Anthropic shorthand: a
// streamed (unless `stream` is false) final answer `text`, and a streamed call of one tool with
// the tool-use id `id`. Both report `input_tokens` and `output_tokens` of usage.
nlohmann::json text_reply(const std::string& text, int input_tokens = 10, int output_tokens = 5,
                          int delay_ms = 0, bool stream = true);
nlohmann::json tool_reply(const std::string& id, const std::string& name,
                          const nlohmann::json& input);

// An agent configuration whose default model, "anthropic/m", is served at `server_url` (a
// scripted provider's url()).
std::string agent_config(const std::string& server_url);

// Splits UTF-8 text into pieces of `n` code points (never inside a character).
std::vector<std::string> split_code_points(const std::string& text, size_t n);

}  // namespace kelvra::testing
