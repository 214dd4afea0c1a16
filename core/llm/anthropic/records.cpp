/*
 * Turns the text of Anthropic replies into typed records, and a whole reply's record into the
 * engine's neutral response. The KELVRA_JSON_DEFINE blocks give the member layouts that
 * json::from_text follows for whole replies and stream events alike. parse_response reads a body
 * strictly and, if that fails, tries once more with the content blocks of unknown types removed.
 * parse_stream_event first tries a narrow hand-written scan for text increments and hands what
 * that scan declines to the general reader. to_llm_response and debug_string start from a reply
 * already read, so they have no error to return.
 */
#include "core/llm/anthropic/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::llm::anthropic {

namespace json = platform::json;

namespace {
constexpr std::string_view kLogTarget = "kelvra_code_core::llm::anthropic";
}  // namespace

// Leaked: streams are read on the engine's threads while the exit handlers run.
const std::vector<std::string_view>& kKnownBlockTypes =
    *new std::vector<std::string_view>{"text", "tool_use", "thinking", "redacted_thinking"};

// In these layouts a json::field member has to be present, while a json::optional one may be
// missing or null and then stays nullopt. A cache count of 0 that is present stays 0, so "none
// used" and "not mentioned" remain apart all the way into the mapped usage.
KELVRA_JSON_DEFINE(AnthropicUsage,
                   json::record<AnthropicUsage>(
                       "AnthropicUsage", json::field("input_tokens", &AnthropicUsage::input_tokens),
                       json::field("output_tokens", &AnthropicUsage::output_tokens),
                       json::optional("cache_read_input_tokens",
                                      &AnthropicUsage::cache_read_input_tokens),
                       json::optional("cache_creation_input_tokens",
                                      &AnthropicUsage::cache_creation_input_tokens)))

KELVRA_JSON_DEFINE(
    AnthropicContentBlock,
    json::tagged_union<AnthropicContentBlock>(
        "AnthropicContentBlock", "type", &AnthropicContentBlock::value,
        json::alternative("text", json::variant_record<AnthropicContentBlock::Text>(
                                      "AnthropicContentBlock::Text",
                                      json::field("text", &AnthropicContentBlock::Text::text))),
        json::alternative("tool_use",
                          json::variant_record<AnthropicContentBlock::ToolUse>(
                              "AnthropicContentBlock::ToolUse",
                              json::field("id", &AnthropicContentBlock::ToolUse::id),
                              json::field("name", &AnthropicContentBlock::ToolUse::name),
                              json::field("input", &AnthropicContentBlock::ToolUse::input))),
        json::alternative(
            "thinking", json::variant_record<AnthropicContentBlock::Thinking>(
                            "AnthropicContentBlock::Thinking",
                            json::defaulted("thinking", &AnthropicContentBlock::Thinking::thinking),
                            json::optional("signature", &AnthropicContentBlock::Thinking::signature)
                                .omit_if_absent())),
        json::alternative("redacted_thinking",
                          json::variant_record<AnthropicContentBlock::RedactedThinking>(
                              "AnthropicContentBlock::RedactedThinking",
                              json::defaulted("data",
                                              &AnthropicContentBlock::RedactedThinking::data)))))

KELVRA_JSON_DEFINE(AnthropicResponse,
                   json::record<AnthropicResponse>(
                       "AnthropicResponse", json::optional("id", &AnthropicResponse::id),
                       json::optional("model", &AnthropicResponse::model),
                       json::optional("type", &AnthropicResponse::response_type),
                       json::field("content", &AnthropicResponse::content),
                       json::field("stop_reason", &AnthropicResponse::stop_reason),
                       json::field("usage", &AnthropicResponse::usage)))

KELVRA_JSON_DEFINE(AnthropicMessageStart,
                   json::record<AnthropicMessageStart>(
                       "AnthropicMessageStart", json::optional("id", &AnthropicMessageStart::id),
                       json::optional("model", &AnthropicMessageStart::model),
                       json::optional("type", &AnthropicMessageStart::message_type),
                       json::field("usage", &AnthropicMessageStart::usage)))

KELVRA_JSON_DEFINE(
    AnthropicDelta,
    json::tagged_union<AnthropicDelta>(
        "AnthropicDelta", "type", &AnthropicDelta::value,
        json::alternative("text_delta", json::variant_record<AnthropicDelta::TextDelta>(
                                            "AnthropicDelta::TextDelta",
                                            json::field("text", &AnthropicDelta::TextDelta::text))),
        json::alternative("input_json_delta",
                          json::variant_record<AnthropicDelta::InputJsonDelta>(
                              "AnthropicDelta::InputJsonDelta",
                              json::field("partial_json",
                                          &AnthropicDelta::InputJsonDelta::partial_json))),
        json::alternative("thinking_delta",
                          json::variant_record<AnthropicDelta::ThinkingDelta>(
                              "AnthropicDelta::ThinkingDelta",
                              json::field("thinking", &AnthropicDelta::ThinkingDelta::thinking))),
        json::alternative("signature_delta",
                          json::variant_record<AnthropicDelta::SignatureDelta>(
                              "AnthropicDelta::SignatureDelta",
                              json::field("signature",
                                          &AnthropicDelta::SignatureDelta::signature)))))

KELVRA_JSON_DEFINE(AnthropicMessageDeltaData,
                   json::record<AnthropicMessageDeltaData>(
                       "AnthropicMessageDeltaData",
                       json::field("stop_reason", &AnthropicMessageDeltaData::stop_reason)))

KELVRA_JSON_DEFINE(
    AnthropicOutputUsage,
    json::record<AnthropicOutputUsage>(
        "AnthropicOutputUsage", json::field("output_tokens", &AnthropicOutputUsage::output_tokens),
        json::optional("input_tokens", &AnthropicOutputUsage::input_tokens),
        json::optional("cache_read_input_tokens", &AnthropicOutputUsage::cache_read_input_tokens),
        json::optional("cache_creation_input_tokens",
                       &AnthropicOutputUsage::cache_creation_input_tokens)))

KELVRA_JSON_DEFINE(AnthropicError,
                   json::record<AnthropicError>("AnthropicError",
                                                json::field("type", &AnthropicError::type),
                                                json::field("message", &AnthropicError::message)))

namespace {
using Ev = AnthropicStreamEvent;
}  // namespace

// Each event's "type" picks the alternative, and the other members are read by that alternative's
// own layout, so "type" need not come first. Nested records follow their layouts too: a
// content_block_start whose block has an unknown type fails the whole event, because the removal
// of unknown blocks in parse_response has no counterpart for streams. message_stop and ping list
// no members, so extra ones beside "type" are skipped.
KELVRA_JSON_DEFINE(
    AnthropicStreamEvent,
    json::tagged_union<Ev>(
        "AnthropicStreamEvent", "type", &Ev::value,
        json::alternative("message_start", json::variant_record<Ev::MessageStart>(
                                               "AnthropicStreamEvent::MessageStart",
                                               json::field("message", &Ev::MessageStart::message))),
        json::alternative("content_block_start",
                          json::variant_record<Ev::ContentBlockStart>(
                              "AnthropicStreamEvent::ContentBlockStart",
                              json::field("index", &Ev::ContentBlockStart::index),
                              json::field("content_block", &Ev::ContentBlockStart::content_block))),
        json::alternative("content_block_delta",
                          json::variant_record<Ev::ContentBlockDelta>(
                              "AnthropicStreamEvent::ContentBlockDelta",
                              json::field("index", &Ev::ContentBlockDelta::index),
                              json::field("delta", &Ev::ContentBlockDelta::delta))),
        json::alternative("content_block_stop",
                          json::variant_record<Ev::ContentBlockStop>(
                              "AnthropicStreamEvent::ContentBlockStop",
                              json::field("index", &Ev::ContentBlockStop::index))),
        json::alternative("message_delta", json::variant_record<Ev::MessageDelta>(
                                               "AnthropicStreamEvent::MessageDelta",
                                               json::field("delta", &Ev::MessageDelta::delta),
                                               json::field("usage", &Ev::MessageDelta::usage))),
        json::alternative("message_stop", json::variant_record<Ev::MessageStop>(
                                              "AnthropicStreamEvent::MessageStop")),
        json::alternative("ping", json::variant_record<Ev::Ping>("AnthropicStreamEvent::Ping")),
        json::alternative(
            "error", json::variant_record<Ev::Error>("AnthropicStreamEvent::Error",
                                                     json::field("error", &Ev::Error::error)))))

platform::Result<AnthropicResponse> parse_response(std::string_view body) {
  // The strict read comes first, so a reply made of known blocks is parsed once. Its result is
  // kept because its error is the one returned whenever the second attempt has nothing to work on.
  auto strict = json::from_text<AnthropicResponse>(body);
  if (strict.ok()) return strict;
  // A block of a kind this reader does not know (a newer one, a server tool's) is left out and the
  // rest of the reply read as usual; anything else wrong stays the reader's error.
  auto value = json::parse(body);
  // Text that is not JSON, or JSON that is not an object, has no "content" to thin out, so the
  // first error stands.
  if (!value.ok() || !value->get().is_object()) return strict;
  nlohmann::json tree = value->take();
  auto content = tree.find("content");
  // A second read makes sense just when a block was taken out. With {"type": "text"} lacking its
  // text, the type is known, nothing is dropped and the strict error goes back unchanged.
  if (content == tree.end() || !drop_unknown_kinds(*content, "type", kKnownBlockTypes, kLogTarget,
                                                   "a reply content block")) {
    return strict;
  }
  // The thinned tree is written out and read by the same strict layout, so dropping a block
  // excuses nothing else. For [{"type": "future_block"}, {"type": "text"}] the first block goes,
  // and the second still fails the reply for its missing text.
  return json::from_text<AnthropicResponse>(json::dump(tree));
}

namespace {

// Consumes `literal` from the front of `text` when it is there.
bool take(std::string_view& text, std::string_view literal) {
  // substr cuts the count down to what is left, so a text shorter than the literal compares
  // unequal and is not read past its end. On a mismatch the text stays as it was, which lets the
  // caller try another literal at the same place.
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

// A text increment as providers write nearly all of a reply, read without the general reader:
// {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}}, "index"
// and "delta" in either order, no spaces, the text valid UTF-8 without escapes. Anything else
// gives nullopt and goes to the general reader, which alone words errors.
std::optional<AnthropicStreamEvent> plain_text_delta(std::string_view p) {
  // The literal takes in the comma after the type, so "type" must be the first member here. An
  // event that puts it later is still valid and is read by the general reader.
  if (!take(p, R"({"type":"content_block_delta",)")) return std::nullopt;
  // Both optionals also record which member has been seen. A second "index" or "delta" then
  // matches neither branch below and leaves the payload to the general reader, which rejects
  // repeats.
  std::optional<uint64_t> index;
  std::optional<std::string_view> text;
  // Each of the two passes either fills the member still missing or returns, so after the loop
  // both index and text hold a value. The dereferences at the end depend on this.
  for (int member = 0; member < 2; ++member) {
    if (member == 1 && !take(p, ",")) return std::nullopt;
    if (!index && take(p, R"("index":)")) {
      // At most 19 digits (always below 2^64), no leading zero.
      size_t n = 0;
      uint64_t value = 0;
      // The scan goes one digit past the accepted 19 so that n == 20 marks a number that is too
      // long. The twentieth digit may wrap the value, which unsigned arithmetic allows, and the
      // result is then discarded. For "12" the value goes 1, then 1 * 10 + 2 = 12.
      while (n < p.size() && n < 20 && p[n] >= '0' && p[n] <= '9') {
        value = value * 10 + static_cast<uint64_t>(p[n] - '0');
        ++n;
      }
      // No digits covers a minus sign, and the zero test refuses 01 but lets a lone 0 through.
      // 18446744073709551615 fits in 64 bits yet has 20 digits, so it takes the general path. A
      // number such as 1.0 passes here as 1 and is declined at the next literal, where ".0" stands
      // in place of a comma or brace.
      if (n == 0 || n == 20 || (n > 1 && p[0] == '0')) return std::nullopt;
      p.remove_prefix(n);
      index = value;
    } else if (!text && take(p, R"("delta":{"type":"text_delta","text":")")) {
      size_t n = 0;
      bool ascii = true;
      // The cast matters where char is signed: a byte of 0x80 or more would be negative there,
      // compare below 0x20 and end the scan in the middle of a UTF-8 character.
      while (n < p.size() && p[n] != '"' && p[n] != '\\' &&
             static_cast<unsigned char>(p[n]) >= 0x20) {
        // Noting high bytes during the scan spares plain ASCII text the separate UTF-8 check.
        ascii = ascii && static_cast<unsigned char>(p[n]) < 0x80;
        ++n;
      }
      // The scan must have stopped at the closing quote. A backslash means an escape that would
      // need decoding, a control character is not allowed raw in a JSON string, and reaching the
      // end means the payload was cut off.
      if (n == p.size() || p[n] != '"') return std::nullopt;
      if (!ascii && !platform::is_valid_utf8(p.substr(0, n))) return std::nullopt;
      // This is a view into the payload, not a copy; the characters are copied when the event is
      // built. An empty text gives n = 0 and is accepted.
      text = p.substr(0, n);
      p.remove_prefix(n + 1);
      // The quote must be followed at once by the end of the delta object. A further member inside
      // it, such as a second "text", is left to the general reader.
      if (!take(p, "}")) return std::nullopt;
    } else {
      // Reached by other delta kinds, unknown members and repeats alike.
      return std::nullopt;
    }
  }
  // Exactly the outer closing brace may remain. A trailing space, an extra member or one brace too
  // many all decline here, though the first two may still read well in the general reader.
  if (p != "}") return std::nullopt;
  AnthropicStreamEvent event;
  event.value = AnthropicStreamEvent::ContentBlockDelta{
      *index, AnthropicDelta{AnthropicDelta::TextDelta{std::string(*text)}}};
  return event;
}

}  // namespace

platform::Result<AnthropicStreamEvent> parse_stream_event(std::string_view payload) {
  // A nullopt means "not this shape", not "invalid". The scan worked on its own copy of the view,
  // so the general reader starts from the untouched payload and its error positions count from the
  // beginning. Whatever the short path accepts must equal what the general reader would give.
  if (auto delta = plain_text_delta(payload)) return std::move(*delta);
  return json::from_text<AnthropicStreamEvent>(payload);
}

namespace {

// Texts are shown as JSON strings: quoted, with control characters escaped.
std::string quoted(const std::string& text) { return json::dump(nlohmann::json(text)); }

// The wrapper keeps an absent value apart from an empty one: None against Some("").
std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

std::string optional_count(const std::optional<uint64_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

std::string block_debug(const AnthropicContentBlock& block) {
  if (const auto* t = block.as<AnthropicContentBlock::Text>()) {
    return "Text { text: " + quoted(t->text) + " }";
  }
  if (const auto* u = block.as<AnthropicContentBlock::ToolUse>()) {
    return "ToolUse { id: " + quoted(u->id) + ", name: " + quoted(u->name) +
           ", input: " + json::dump(*u->input) + " }";
  }
  // Thinking blocks show their kind alone, so neither the reasoning nor the signature or encrypted
  // data reaches the output. The last return stands for the one alternative left; a new kind of
  // block needs a branch of its own before it, or it would print as RedactedThinking.
  if (block.as<AnthropicContentBlock::Thinking>() != nullptr) return "Thinking";
  return "RedactedThinking";
}

}  // namespace

std::string debug_string(const AnthropicResponse& r) {
  std::string content = "[";
  for (size_t i = 0; i < r.content.size(); ++i) {
    if (i > 0) content += ", ";
    content += block_debug(r.content[i]);
  }
  content += "]";
  const AnthropicUsage& u = r.usage;
  return "AnthropicResponse { id: " + optional_text(r.id) + ", model: " + optional_text(r.model) +
         ", response_type: " + optional_text(r.response_type) + ", content: " + content +
         ", stop_reason: " + quoted(r.stop_reason) +
         ", usage: AnthropicUsage { input_tokens: " + std::to_string(u.input_tokens) +
         ", output_tokens: " + std::to_string(u.output_tokens) +
         ", cache_read_input_tokens: " + optional_count(u.cache_read_input_tokens) +
         ", cache_creation_input_tokens: " + optional_count(u.cache_creation_input_tokens) + " } }";
}

// The reply is taken by value so that its strings and tool inputs can be moved out. A caller
// passing an lvalue keeps its record intact at the cost of a copy; one that is done with it can
// move it in.
LlmResponse to_llm_response(AnthropicResponse reply, const ReplyContext& context) {
  LlmResponse out;
  out.message.role = kRoleAssistant;
  // An upper bound, since thinking blocks produce no entry.
  out.message.content.reserve(reply.content.size());
  for (auto& block : reply.content) {
    // There is deliberately no final else: the two thinking kinds match neither branch and so fall
    // away. The remaining blocks keep their order.
    if (auto* t = std::get_if<AnthropicContentBlock::Text>(&block.value)) {
      out.message.content.push_back(ContentBlock::text(std::move(t->text)));
    } else if (auto* u = std::get_if<AnthropicContentBlock::ToolUse>(&block.value)) {
      out.message.content.push_back(
          ContentBlock::tool_use(std::move(u->id), std::move(u->name), std::move(u->input)));
    }
  }
  const AnthropicUsage& u = reply.usage;
  out.usage.prompt_tokens = u.input_tokens;
  out.usage.completion_tokens = u.output_tokens;
  // Cache counts stay out of the total. Input 10, output 5 and a cache read of 100 give 15.
  out.usage.total_tokens = u.input_tokens + u.output_tokens;
  out.usage.cache_read_tokens = u.cache_read_input_tokens;
  out.usage.cache_write_tokens = u.cache_creation_input_tokens;
  out.stop_reason = std::move(reply.stop_reason);
  LlmResponseMeta meta;
  // These come from the const context and are copied; the members taken from the reply below are
  // moved. Optional ones that the reply lacked stay absent.
  meta.provider = context.provider;
  meta.request_model = context.request_model;
  meta.request_url = context.request_url;
  meta.response_id = std::move(reply.id);
  meta.response_model = std::move(reply.model);
  meta.response_object = std::move(reply.response_type);
  meta.duration_ms = context.duration_ms;
  out.meta = std::move(meta);
  return out;
}

}  // namespace kelvra::core::llm::anthropic
