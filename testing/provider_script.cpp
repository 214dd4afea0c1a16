/*
 * Turns JSON descriptions of scripted provider replies into PreparedReply values: a status,
 * headers and a body cut into segments, each with its own wait. prepare_reply and prepare_script
 * lead to prepare_impl, which has anthropic_impl or openai_impl expand a short spec into an object
 * keyed "sse" or "json", renders that to text pieces and then cuts the pieces up. Helpers throw on
 * a bad script, and guarded turns the exception into an error Result at the public entry points.
 * check_thinking_turns works the other way: it judges an incoming request against thinking blocks
 * served earlier. The functions share no mutable state, so they can be called in any order.
 */
#include "testing/provider_script.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace kelvra::testing {
namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;

// Derives from std::runtime_error so that guarded catches it with the same handler as the JSON
// library's own exceptions for a missing key or a wrong type.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the value on one line with its keys in sorted order. Non-ASCII characters stay as they
// are, and invalid UTF-8 is replaced instead of making dump throw.
std::string compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Compact JSON with each object's "type" member written first, the rest in key order: providers
// put the tag of an event or block first, and readers may count on finding it there.
void write_tag_first(const json& v, std::string& out) {
  // Objects and arrays recurse, so the tag comes first at every depth; scalars go to compact.
  // {"index":0,"type":"ping"} comes out as {"type":"ping","index":0}.
  if (v.is_object()) {
    out += '{';
    bool first = true;
    auto member = [&](const std::string& key, const json& value) {
      if (!first) out += ',';
      first = false;
      // The key passes through the JSON writer to get its quotes and escapes.
      out += compact(json(key));
      out += ':';
      write_tag_first(value, out);
    };
    if (auto tag = v.find("type"); tag != v.end()) member("type", *tag);
    for (const auto& [key, value] : v.items()) {
      // The tag is already written, so taking it again here would repeat the key.
      if (key != "type") member(key, value);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      write_tag_first(v[i], out);
    }
    out += ']';
  } else {
    out += compact(v);
  }
}

std::string wire_json(const json& v) {
  std::string out;
  write_tag_first(v, out);
  return out;
}

// The fallback stands in only for an absent key. A key that is there with null, a fraction or a
// string throws, so a typo in a script is reported and not replaced by the default.
int int_field(const json& obj, const char* key, int fallback) {
  if (!obj.contains(key)) return fallback;
  const auto& v = obj.at(key);
  if (!v.is_number_integer()) throw ScriptError(std::string("\"") + key + "\" must be an integer");
  return v.get<int>();
}

// Renders one event of an "sse" list. "raw" wins over all other members and is sent exactly as
// given, without a line ending or closing blank line, so a script can send any bytes it likes.
std::string sse_event_text(const json& ev, const std::string& eol) {
  if (!ev.is_object()) throw ScriptError("an SSE event must be an object");
  if (ev.contains("raw")) return ev.at("raw").get<std::string>();
  std::string out;
  if (ev.contains("comment")) {
    out += ":" + ev.at("comment").get<std::string>() + eol;
    // A comment alone is just its own line, with no blank line after it, since there is no event
    // to end.
    if (!ev.contains("data")) return out;
  }
  if (ev.contains("event")) out += "event: " + ev.at("event").get<std::string>() + eol;
  if (ev.contains("id")) out += "id: " + ev.at("id").get<std::string>() + eol;
  if (ev.contains("data")) {
    const auto& d = ev.at("data");
    // String data goes out unquoted, which is what lets the "[DONE]" marker appear bare; any other
    // value is written as JSON with its tag first.
    std::string text = d.is_string() ? d.get<std::string>() : wire_json(d);
    size_t start = 0;
    while (true) {  // one data line per line of the text
      size_t nl = text.find('\n', start);
      // For the last line nl is npos, so the length is huge and substr stops at the end of the
      // text. "a\nb" gives "data: a" and "data: b", which a reader joins with a newline again.
      out += "data: " + text.substr(start, nl - start) + eol;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // The blank line is what tells an SSE reader that the event is complete.
  return out + eol;
}

json named(const std::string& type, json data) {
  return {{"event", type}, {"data", std::move(data)}};
}

// Builds the finished form of a content block. The default signature "sig" must stay the same as
// the one in the streamed signature_delta: prepare_impl records blocks in this form whether or not
// the reply streams, and check_thinking_turns compares whole blocks.
json anthropic_block_json(const json& block) {
  std::string type = block.at("type").get<std::string>();
  if (type == "text") return {{"type", "text"}, {"text", block.at("text")}};
  if (type == "thinking") {
    return {{"type", "thinking"},
            {"thinking", block.at("thinking")},
            {"signature", block.value("signature", "sig")}};
  }
  if (type == "redacted_thinking")
    return {{"type", "redacted_thinking"}, {"data", block.at("data")}};
  if (type == "tool_use") {
    return {{"type", "tool_use"},
            {"id", block.at("id")},
            {"name", block.at("name")},
            {"input", block.value("input", json::object())}};
  }
  throw ScriptError("unknown Anthropic content block type \"" + type + "\"");
}

// Returns an object with one key, "json" for a whole message or "sse" for a list of events, which
// prepare_impl reads like a body written by hand. A stream runs message_start, an optional ping,
// then start, deltas and stop for each block, then either an error or message_delta and
// message_stop.
json anthropic_impl(const json& spec, bool stream) {
  std::string id = spec.value("id", "msg_scripted");
  std::string model = spec.value("model", "claude-scripted");
  json usage = spec.value("usage", json{{"input_tokens", 10}, {"output_tokens", 5}});
  json content = spec.value("content", json::array());
  // Only an absent key becomes "end_turn"; an explicit null is kept and sent.
  json stop_reason = spec.contains("stop_reason") ? spec.at("stop_reason") : json("end_turn");
  // At least 1, because split_code_points would never advance with a size of 0.
  size_t chunk = static_cast<size_t>(std::max(1, int_field(spec, "chunk", 4)));
  if (!stream) {
    json blocks = json::array();
    for (const auto& b : content) blocks.push_back(anthropic_block_json(b));
    return {{"json",
             {{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", blocks},
              {"stop_reason", stop_reason},
              {"stop_sequence", nullptr},
              {"usage", usage}}}};
  }
  json events = json::array();
  // A copy, so that the scripted output count is still in usage for message_delta, while
  // message_start reports 1.
  json start_usage = usage;
  start_usage["output_tokens"] = 1;
  events.push_back(named("message_start", {{"type", "message_start"},
                                           {"message",
                                            {{"id", id},
                                             {"type", "message"},
                                             {"role", "assistant"},
                                             {"model", model},
                                             {"content", json::array()},
                                             {"stop_reason", nullptr},
                                             {"stop_sequence", nullptr},
                                             {"usage", start_usage}}}}));
  if (spec.value("ping", true)) events.push_back(named("ping", {{"type", "ping"}}));
  int index = 0;
  // index is captured by reference, so each delta carries the number of the block being written
  // when it is called.
  auto delta = [&](json d) {
    events.push_back(named("content_block_delta",
                           {{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
  };
  for (const auto& b : content) {
    std::string type = b.at("type").get<std::string>();
    // Text, thinking and tool input start out empty here because their content follows in deltas;
    // a reader that adds the deltas to a filled start block would get it twice.
    json start_block;
    if (type == "text") {
      start_block = {{"type", "text"}, {"text", ""}};
    } else if (type == "thinking") {
      start_block = {{"type", "thinking"}, {"thinking", ""}};
    } else if (type == "redacted_thinking") {
      start_block = anthropic_block_json(b);  // arrives whole, without deltas
    } else if (type == "tool_use") {
      start_block = {{"type", "tool_use"},
                     {"id", b.at("id")},
                     {"name", b.at("name")},
                     {"input", json::object()}};
    } else {
      throw ScriptError("unknown Anthropic content block type \"" + type + "\"");
    }
    events.push_back(
        named("content_block_start",
              {{"type", "content_block_start"}, {"index", index}, {"content_block", start_block}}));
    if (type == "text") {
      for (auto& piece : split_code_points(b.at("text").get<std::string>(), chunk)) {
        delta({{"type", "text_delta"}, {"text", piece}});
      }
    } else if (type == "thinking") {
      for (auto& piece : split_code_points(b.at("thinking").get<std::string>(), chunk)) {
        delta({{"type", "thinking_delta"}, {"thinking", piece}});
      }
      // The signature follows the last piece of thinking, as a delta of its own.
      delta({{"type", "signature_delta"}, {"signature", b.value("signature", "sig")}});
    } else if (type == "tool_use") {
      // A string input is sent as it stands, so a script can stream arguments that are not valid
      // JSON. Otherwise the object's text is cut up: {"a":1} with a chunk of 4 arrives as {"a" and
      // then :1}.
      const json& input = b.value("input", json::object());
      std::string text = input.is_string() ? input.get<std::string>() : compact(input);
      for (auto& piece : split_code_points(text, chunk)) {
        delta({{"type", "input_json_delta"}, {"partial_json", piece}});
      }
    }
    events.push_back(
        named("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  // An error comes after all the scripted content and ends the stream there, without message_delta
  // or message_stop. Only the streamed form looks at this key.
  if (spec.contains("error")) {
    events.push_back(named("error", {{"type", "error"}, {"error", spec.at("error")}}));
    return {{"sse", events}};
  }
  events.push_back(
      named("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                              {"usage", {{"output_tokens", usage.value("output_tokens", 0)}}}}));
  events.push_back(named("message_stop", {{"type", "message_stop"}}));
  return {{"sse", events}};
}

// Keeps the same contract as anthropic_impl: one key, "json" or "sse". The streamed events carry
// data only, with no event name.
json openai_impl(const json& spec, bool stream) {
  std::string id = spec.value("id", "chatcmpl-scripted");
  std::string model = spec.value("model", "gpt-scripted");
  int64_t created = spec.value("created", int64_t{1700000000});
  size_t chunk = static_cast<size_t>(std::max(1, int_field(spec, "chunk", 4)));
  json finish = spec.contains("finish_reason") ? spec.at("finish_reason") : json("stop");
  json calls = spec.value("tool_calls", json::array());
  // This format carries tool arguments as JSON text inside a string, so an object is serialized
  // first; a string passes unchanged, valid JSON or not.
  auto arguments_text = [](const json& call) {
    const json& a = call.value("arguments", json::object());
    return a.is_string() ? a.get<std::string>() : compact(a);
  };
  if (!stream) {
    // Content defaults to null, the usual form of a reply that only calls tools.
    json message = {{"role", "assistant"}, {"content", spec.value("content", json(nullptr))}};
    if (spec.contains("reasoning")) message["reasoning_content"] = spec.at("reasoning");
    if (!calls.empty()) {
      json out = json::array();
      for (const auto& c : calls) {
        out.push_back({{"id", c.at("id")},
                       {"type", "function"},
                       {"function", {{"name", c.at("name")}, {"arguments", arguments_text(c)}}}});
      }
      message["tool_calls"] = out;
    }
    // The extra pair of braces in "choices" makes it a list holding one object; with one pair
    // fewer it would become a plain object. The streamed chunks below rely on the same rule.
    json body = {{"id", id},
                 {"object", "chat.completion"},
                 {"created", created},
                 {"model", model},
                 {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}};
    if (spec.contains("usage")) body["usage"] = spec.at("usage");
    return {{"json", body}};
  }
  json events = json::array();
  // Adds one chunk with a single choice. finish_reason stays null except in the closing chunk,
  // which passes its own.
  auto push = [&](json delta, json finish_reason = nullptr) {
    events.push_back(
        {{"data",
          {{"id", id},
           {"object", "chat.completion.chunk"},
           {"created", created},
           {"model", model},
           {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}}}});
  };
  push({{"role", "assistant"}, {"content", ""}});
  if (spec.contains("reasoning")) {
    for (auto& p : split_code_points(spec.at("reasoning").get<std::string>(), chunk)) {
      push({{"reasoning_content", p}});
    }
  }
  // A null content is allowed, as in the whole-message form, and simply gives no content chunks.
  if (spec.contains("content") && spec.at("content").is_string()) {
    for (auto& p : split_code_points(spec.at("content").get<std::string>(), chunk)) {
      push({{"content", p}});
    }
  }
  // Numbers the tool calls within the choice; the choice's own index stays 0.
  int index = 0;
  for (const auto& c : calls) {
    // Only the first chunk of a call has its id and name. The argument pieces after it carry just
    // the index, so a reader must use that to put them together.
    push({{"tool_calls",
           {{{"index", index},
             {"id", c.at("id")},
             {"type", "function"},
             {"function", {{"name", c.at("name")}, {"arguments", ""}}}}}}});
    for (auto& p : split_code_points(arguments_text(c), chunk)) {
      push({{"tool_calls", {{{"index", index}, {"function", {{"arguments", p}}}}}}});
    }
    ++index;
  }
  push(json::object(), finish);
  // Usage travels in a chunk of its own after the finish reason, with an empty list of choices, so
  // a reader must not assume that a first choice exists.
  if (spec.contains("usage")) {
    events.push_back({{"data",
                       {{"id", id},
                        {"object", "chat.completion.chunk"},
                        {"created", created},
                        {"model", model},
                        {"choices", json::array()},
                        {"usage", spec.at("usage")}}}});
  }
  // Setting "done" to false leaves the end marker out, for a stream that stops without it.
  if (spec.value("done", true)) events.push_back({{"data", "[DONE]"}});
  return {{"sse", events}};
}

// The object form cannot name a header twice and is taken in key order; the list form can repeat
// names and is added in the order written.
void add_headers(const json& h, platform::HttpHeaders& out) {
  if (h.is_object()) {
    for (auto it = h.begin(); it != h.end(); ++it) out.add(it.key(), it.value().get<std::string>());
  } else if (h.is_array()) {
    for (const auto& pair : h) {
      if (!pair.is_array() || pair.size() != 2) throw ScriptError("a header must be [name, value]");
      out.add(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  } else {
    throw ScriptError("\"headers\" must be an object or a list of pairs");
  }
}

// Works in a fixed order: settings, body spec, text pieces, headers, batching, then cutting into
// segments. Batching has to precede the cutting because each piece's place in the list decides its
// wait.
PreparedReply prepare_impl(const json& r) {
  if (!r.is_object()) throw ScriptError("a reply must be an object");
  PreparedReply p;
  p.status = static_cast<uint16_t>(int_field(r, "status", 200));
  // HTTP gives 1xx, 204 and 304 responses no body. Such a reply keeps its headers but gets no
  // segments, even if the script describes a body.
  p.has_body = !(p.status < 200 || p.status == 204 || p.status == 304);
  p.delay_ms = int_field(r, "delay_ms", 0);
  int event_delay = int_field(r, "event_delay_ms", 0);
  int split_delay = int_field(r, "split_delay_ms", 20);
  p.drop_after = r.contains("drop_after") ? r.at("drop_after").get<int64_t>() : -1;
  p.close = r.value("close", false);
  p.reset = r.value("reset", false);
  p.hold = r.value("hold", false);
  p.match = r.value("match", "");
  std::string eol = r.value("line_ending", "\n");

  // Starts as the reply itself, so "sse", "json" or "body" may stand directly in it. A provider
  // spec replaces it, and "openai" wins when both are given.
  json body_spec = r;
  bool stream = r.value("stream", false);
  if (r.contains("anthropic")) {
    body_spec = anthropic_impl(r.at("anthropic"), stream);
    // What the provider will insist on seeing again with this reply's tool calls.
    json thinking = json::array();
    for (const auto& b : r.at("anthropic").value("content", json::array())) {
      json wire = anthropic_block_json(b);
      if (wire.at("type") == "tool_use") {
        p.tool_use_ids.push_back(wire.at("id").get<std::string>());
      } else if (wire.at("type") != "text") {
        // anthropic_block_json has rejected unknown types by now, so what is neither a tool use
        // nor text is thinking or redacted thinking. Their order is kept, since the later
        // comparison depends on it.
        thinking.push_back(std::move(wire));
      }
    }
    if (!thinking.empty()) p.thinking_blocks = compact(thinking);
  }
  if (r.contains("openai")) body_spec = openai_impl(r.at("openai"), stream);

  std::vector<std::string> pieces;  // the body's natural writes: one per event, or one
  std::string content_type;
  if (body_spec.contains("sse")) {
    content_type = "text/event-stream";
    p.chunked = true;
    for (const auto& ev : body_spec.at("sse")) pieces.push_back(sse_event_text(ev, eol));
  } else if (body_spec.contains("json")) {
    content_type = "application/json";
    pieces.push_back(compact(body_spec.at("json")));
  } else if (body_spec.contains("body")) {
    pieces.push_back(body_spec.at("body").get<std::string>());
  }
  // An explicit "chunked" overrides the default, which an SSE body has just set to true.
  p.chunked = r.value("chunked", p.chunked);
  if (!content_type.empty()) p.headers.add("Content-Type", content_type);
  if (r.contains("headers")) {
    platform::HttpHeaders extra;
    add_headers(r.at("headers"), extra);
    // A scripted content type replaces the default one. The old entry is removed before any
    // scripted header is added, so a script that lists the header twice still gets both added.
    for (const auto& h : extra.entries()) {
      if (platform::header_name_equal(h.name, "content-type")) {
        platform::HttpHeaders without;
        for (const auto& old : p.headers.entries()) {
          if (!platform::header_name_equal(old.name, "content-type"))
            without.add(old.name, old.value);
        }
        p.headers = std::move(without);
      }
    }
    for (const auto& h : extra.entries()) p.headers.add(h.name, h.value);
  }
  if (!p.has_body) return p;
  // Joins neighbouring pieces while their sum stays within the limit and never cuts one: with a
  // limit of 10, sizes 4, 5 and 6 become 9 and 6, and a larger piece stands alone. With a wait
  // between events nothing is joined, as the waits inside a batch would be lost.
  if (int batch = int_field(r, "batch_bytes", 0); batch > 0 && event_delay == 0) {
    std::vector<std::string> batched;
    for (auto& piece : pieces) {
      if (batched.empty() || batched.back().size() + piece.size() > static_cast<size_t>(batch)) {
        batched.push_back(std::move(piece));
      } else {
        batched.back() += piece;
      }
    }
    pieces = std::move(batched);
  }

  // Offsets count bytes from the start of the whole body, not of a piece. Sorting them lets one
  // cursor move forward through all the pieces.
  std::vector<int64_t> splits;
  if (r.contains("split_at")) splits = r.at("split_at").get<std::vector<int64_t>>();
  std::sort(splits.begin(), splits.end());
  int64_t offset = 0;
  size_t next_split = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    // The first piece has no wait here, later ones wait event_delay, and what follows a cut inside
    // a piece waits split_delay.
    int delay = i == 0 ? 0 : event_delay;
    size_t from = 0;
    // The second condition lets an empty piece through once, so it still yields an empty segment
    // with its wait.
    while (from < piece.size() || (piece.empty() && from == 0)) {
      // Skips offsets at or before the current position, which covers duplicates, zero, negative
      // values and cuts that fall on a piece boundary. Those would otherwise make empty segments.
      while (next_split < splits.size() &&
             splits[next_split] <= offset + static_cast<int64_t>(from)) {
        ++next_split;
      }
      size_t to = piece.size();
      // Two pieces of 10 bytes with cuts at 4, 10 and 13 give segments of 4, 6, 3 and 7: the cut
      // at 10 is already a boundary, and 13 is byte 3 of the second piece.
      if (next_split < splits.size() && splits[next_split] < offset + static_cast<int64_t>(to)) {
        to = static_cast<size_t>(splits[next_split] - offset);
      }
      p.segments.push_back({piece.substr(from, to - from), delay});
      delay = split_delay;
      // True only for an empty piece, where from cannot advance and the loop would repeat forever.
      if (to == from) break;
      from = to;
    }
    offset += static_cast<int64_t>(piece.size());
  }
  return p;
}

json invalid_request(const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}};
}

// Runs f and wraps its value in a Result of the same type. Anything derived from std::exception
// becomes an Error with its message and a common context; other exceptions pass through.
template <typename F>
auto guarded(F f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return Error(e.what()).context("Invalid provider script");
  }
}

}  // namespace

// Names one provider with one model "m", matching the default "anthropic/m" and the model that
// text_reply and tool_reply report. server_url is inserted unescaped and "/v1" is put straight
// after it, so it should not end in a slash.
std::string agent_config(const std::string& server_url) {
  return "default_model = \"anthropic/m\"\n"
         "providers {\n"
         "  name = \"anthropic\"\n"
         "  api_key = \"sk-test\"\n"
         "  base_url = \"" +
         server_url +
         "/v1\"\n"
         "  models { id = \"m\" }\n"
         "}\n";
}

// Cuts text into pieces of n code points, the last perhaps shorter. Each step takes one byte and
// then the UTF-8 continuation bytes after it, so a character is never split: "héllo" with n of 2
// gives "hé", "ll" and "o". Joined, the pieces equal the input, and empty text gives none. n must
// be at least 1, or the loop never ends.
std::vector<std::string> split_code_points(const std::string& text, size_t n) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    for (size_t count = 0; count < n && i < text.size(); ++count) {
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

Result<PreparedReply> prepare_reply(const json& reply) {
  return guarded([&] { return prepare_impl(reply); });
}

// Takes a bare list or an object holding it under "replies". One bad reply fails the whole script,
// so a caller never gets part of a list.
Result<std::vector<PreparedReply>> prepare_script(const json& script) {
  return guarded([&] {
    const json& list =
        script.is_object() && script.contains("replies") ? script.at("replies") : script;
    if (!list.is_array()) throw ScriptError("a script is a list of replies");
    std::vector<PreparedReply> out;
    for (const auto& r : list) out.push_back(prepare_impl(r));
    return out;
  });
}

// Returns the error body to answer with, or nullopt when there is no objection. served maps a tool
// use id to the list of thinking blocks that came with it. Requests without enabled thinking or a
// list of messages are not judged.
std::optional<json> check_thinking_turns(const json& request,
                                         const std::map<std::string, json>& served) {
  if (served.empty() || !request.is_object()) return std::nullopt;
  const json* thinking = request.contains("thinking") ? &request.at("thinking") : nullptr;
  if (thinking == nullptr || !thinking->is_object() || thinking->value("type", "") != "enabled") {
    return std::nullopt;
  }
  if (!request.contains("messages") || !request.at("messages").is_array()) return std::nullopt;
  const json& messages = request.at("messages");
  std::optional<size_t> last_assistant;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].is_object() && messages[i].value("role", "") == "assistant") last_assistant = i;
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object() || m.value("role", "") != "assistant" || !m.contains("content") ||
        !m.at("content").is_array()) {
      continue;
    }
    const json& content = m.at("content");
    const json* expected = nullptr;
    // The first tool use with a known id decides which blocks are expected; a turn with none, such
    // as one written by the test itself, is skipped.
    for (const auto& block : content) {
      if (!block.is_object() || block.value("type", "") != "tool_use") continue;
      auto it = served.find(block.value("id", ""));
      if (it != served.end()) {
        expected = &it->second;
        break;
      }
    }
    if (expected == nullptr) continue;
    size_t leading = 0;
    // Counts only the unbroken run at the front, so a thinking block after text or a tool use does
    // not count.
    while (leading < content.size() && content[leading].is_object() &&
           (content[leading].value("type", "") == "thinking" ||
            content[leading].value("type", "") == "redacted_thinking")) {
      ++leading;
    }
    const std::string where = "messages." + std::to_string(i) + ".content";
    if (leading == 0) {
      // Completed turns of earlier tool loops may come without them; the running one may not.
      if (i != last_assistant) continue;
      // content[0] exists, because a tool use was found in this list above.
      const std::string found = content[0].is_object() ? content[0].value("type", "?") : "?";
      return invalid_request(where + ".0.type: Expected `thinking` or `redacted_thinking`, but " +
                             "found `" + found +
                             "`. When `thinking` is enabled, a final `assistant` message must "
                             "start with a thinking block.");
    }
    // The sizes are compared first, which keeps std::equal inside content. Whole blocks must match
    // in order, so changed text, a changed signature and a dropped block all give this error, in
    // older turns too once they bring any thinking.
    if (leading != expected->size() ||
        !std::equal(expected->begin(), expected->end(), content.begin())) {
      return invalid_request(where + ": Invalid `signature` in `thinking` block");
    }
  }
  return std::nullopt;
}

// Gives the expanded spec under "json" or "sse", not the rendered bytes; prepare_reply does the
// rendering.
Result<json> anthropic_reply(const json& spec, bool stream) {
  return guarded([&] { return anthropic_impl(spec, stream); });
}

Result<json> openai_reply(const json& spec, bool stream) {
  return guarded([&] { return openai_impl(spec, stream); });
}

// "stream" sits beside the provider spec because prepare_impl reads it from the reply itself. A
// delay of zero or less is left out, so the reply falls back to no delay.
json text_reply(const std::string& text, int input_tokens, int output_tokens, int delay_ms,
                bool stream) {
  json reply = {{"stream", stream},
                {"anthropic",
                 {{"id", "msg"},
                  {"model", "m"},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}},
                  {"content", {{{"type", "text"}, {"text", text}}}}}}};
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

// Always streamed, and without thinking blocks: prepare_impl records the id but has no thinking to
// store with it. A string input is streamed as it stands, as anthropic_impl does for any tool use.
json tool_reply(const std::string& id, const std::string& name, const json& input) {
  return {{"stream", true},
          {"anthropic",
           {{"id", "msg"},
            {"model", "m"},
            {"stop_reason", "tool_use"},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}},
            {"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}};
}

}  // namespace kelvra::testing
