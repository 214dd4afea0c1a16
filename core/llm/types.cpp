/*
 * Gives the conversation records their JSON forms and the steps that surround a model call.
 * Messages are built from text and images, with raw image bytes turned into base64 on the way in.
 * Before a call, the tool names used in past blocks are matched against the offered definitions,
 * and the conversation is checked for tool calls and results that do not pair up. After a call,
 * text and tool calls are read out of the reply and its stop reason decides whether it counts as
 * an answer. The functions share no mutable state; the blank-text test is the one rule that
 * request checks and reply checks have in common.
 */
#include "core/llm/types.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace kelvra::core::llm {

namespace json = platform::json;

// The key strings in these descriptions are the stored format itself, and they are written in the
// order listed. A C++ member can be renamed freely, but a renamed or moved key changes what is
// written, and a renamed one also stops older text from loading, since reading wants exact keys.
KELVRA_JSON_DEFINE(ImageSource,
                   json::record<ImageSource>("ImageSource", json::field("type", &ImageSource::type),
                                             json::field("media_type", &ImageSource::media_type),
                                             json::field("data", &ImageSource::data)))

KELVRA_JSON_DEFINE(
    ToolResultContent,
    json::tagged_union<ToolResultContent>(
        "ToolResultContent", "type", &ToolResultContent::value,
        json::alternative("text", json::variant_record<ToolResultContent::Text>(
                                      "ToolResultContent::Text",
                                      json::field("text", &ToolResultContent::Text::text))),
        json::alternative("image", json::variant_record<ToolResultContent::Image>(
                                       "ToolResultContent::Image",
                                       json::field("source", &ToolResultContent::Image::source)))))

// A string first; failing that, a list of items.
KELVRA_JSON_DEFINE(ToolResultContentField,
                   json::untagged<ToolResultContentField>("ToolResultContentField",
                                                          &ToolResultContentField::value))

KELVRA_JSON_DEFINE(
    ContentBlock,
    json::tagged_union<ContentBlock>(
        "ContentBlock", "type", &ContentBlock::value,
        json::alternative("text", json::variant_record<ContentBlock::Text>(
                                      "ContentBlock::Text",
                                      json::field("text", &ContentBlock::Text::text))),
        json::alternative("image", json::variant_record<ContentBlock::Image>(
                                       "ContentBlock::Image",
                                       json::field("source", &ContentBlock::Image::source))),
        json::alternative("tool_use", json::variant_record<ContentBlock::ToolUse>(
                                          "ContentBlock::ToolUse",
                                          json::field("id", &ContentBlock::ToolUse::id),
                                          json::field("name", &ContentBlock::ToolUse::name),
                                          json::field("input", &ContentBlock::ToolUse::input))),
        json::alternative("tool_result",
                          json::variant_record<ContentBlock::ToolResult>(
                              "ContentBlock::ToolResult",
                              json::field("tool_use_id", &ContentBlock::ToolResult::tool_use_id),
                              json::field("content", &ContentBlock::ToolResult::content),
                              json::optional("is_error", &ContentBlock::ToolResult::is_error)))))

KELVRA_JSON_DEFINE(Message, json::record<Message>("Message", json::field("role", &Message::role),
                                                  json::field("content", &Message::content),
                                                  json::defaulted("reasoning_content",
                                                                  &Message::reasoning_content)
                                                      .omit_if_absent()))

KELVRA_JSON_DEFINE_DIGEST(ImageSource)
KELVRA_JSON_DEFINE_DIGEST(ToolResultContent)
KELVRA_JSON_DEFINE_DIGEST(ToolResultContentField)
KELVRA_JSON_DEFINE_DIGEST(ContentBlock)
KELVRA_JSON_DEFINE_DIGEST(Message)

KELVRA_JSON_DEFINE(
    TokenUsage,
    json::record<TokenUsage>("TokenUsage", json::field("prompt_tokens", &TokenUsage::prompt_tokens),
                             json::field("completion_tokens", &TokenUsage::completion_tokens),
                             json::field("total_tokens", &TokenUsage::total_tokens),
                             json::optional("cache_read_tokens", &TokenUsage::cache_read_tokens),
                             json::optional("cache_write_tokens", &TokenUsage::cache_write_tokens)))

KELVRA_JSON_DEFINE(
    LlmResponseMeta,
    json::record<LlmResponseMeta>(
        "LlmResponseMeta", json::optional("provider", &LlmResponseMeta::provider).omit_if_absent(),
        json::optional("request_model", &LlmResponseMeta::request_model).omit_if_absent(),
        json::optional("request_url", &LlmResponseMeta::request_url).omit_if_absent(),
        json::optional("response_id", &LlmResponseMeta::response_id).omit_if_absent(),
        json::optional("response_model", &LlmResponseMeta::response_model).omit_if_absent(),
        json::optional("response_object", &LlmResponseMeta::response_object).omit_if_absent(),
        json::optional("first_token_ms", &LlmResponseMeta::first_token_ms).omit_if_absent(),
        json::optional("duration_ms", &LlmResponseMeta::duration_ms).omit_if_absent()))

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes give (4 + 2) /
  // 3 * 4 = 8, which is the exact final length, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise widen to a negative number and set bits above its own eight, spoiling the shifts
  // below.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 3 <= size, since size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top. "Man" is
    // 0x4D616E, which splits into 19, 22, 5 and 46, so "TWFu". The top index needs no mask because
    // nothing lies above bit 23.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two characters, the second with four zero bits at its end: "M" becomes
  // "TQ==". With nothing left, neither branch runs and no padding is added.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes left give three characters, the third with two zero bits at its end: "Ma" becomes
    // "TWE=".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {
ImageSource base64_source(const Attachment& a) {
  return {"base64", a.media_type, base64_encode(a.data)};
}
}  // namespace

ContentBlock Attachment::to_content_block() const {
  return ContentBlock::image(base64_source(*this));
}

namespace {
// A message of one block, moved in: a braced list would copy the block, and with it a text that
// may be megabytes.
Message one_block_message(std::string_view role, ContentBlock block) {
  Message m{std::string(role), {}, std::nullopt};
  m.content.reserve(1);
  m.content.push_back(std::move(block));
  return m;
}
}  // namespace

Message Message::user(std::string text) {
  return one_block_message(kRoleUser, ContentBlock::text(std::move(text)));
}

Message Message::user_with_attachments(std::string text, const std::vector<Attachment>& images) {
  Message m{std::string(kRoleUser), {}, std::nullopt};
  // One slot for each image and one for the closing text, so the vector does not grow and shift
  // large image blocks about.
  m.content.reserve(images.size() + 1);
  for (const auto& a : images) m.content.push_back(a.to_content_block());
  m.content.push_back(ContentBlock::text(std::move(text)));
  return m;
}

Message Message::tool_result(std::string tool_use_id, std::string content, bool is_error) {
  return one_block_message(
      kRoleUser,
      ContentBlock::tool_result(std::move(tool_use_id),
                                ToolResultContentField::text(std::move(content)), is_error));
}

// The list form is used even when there are no images, so the content is then a list of one text
// item and not the plain string that tool_result() gives.
Message Message::tool_result_with_images(std::string tool_use_id, std::string content,
                                         const std::vector<Attachment>& images, bool is_error) {
  ToolResultContentField::List items;
  items.reserve(images.size() + 1);
  items.push_back(ToolResultContent::text(std::move(content)));
  for (const auto& a : images) items.push_back(ToolResultContent::image(base64_source(a)));
  return one_block_message(
      kRoleUser,
      ContentBlock::tool_result(std::move(tool_use_id),
                                ToolResultContentField::list(std::move(items)), is_error));
}

std::string Message::text() const {
  std::string out;
  for (const auto& block : content) {
    if (const auto* t = block.as<ContentBlock::Text>()) out += t->text;
  }
  return out;
}

// Copies the calls out and leaves the message whole, so the reply can still be added to the
// conversation with its tool_use blocks in place.
std::vector<ToolCall> LlmResponse::tool_calls() const {
  std::vector<ToolCall> calls;
  for (const auto& block : message.content) {
    if (const auto* t = block.as<ContentBlock::ToolUse>()) {
      calls.push_back({t->id, t->name, t->input});
    }
  }
  return calls;
}

bool sends_text(std::string_view text) {
  // Asked of every text block of every request: a text is sent when it is not all white space,
  // which its first character that is not white space settles. Most begin with a printable
  // ASCII character.
  if (!text.empty() && text[0] > ' ' && text[0] < 0x7F) return true;
  // Reached for an empty text, leading ASCII white space or control characters, and bytes of 0x7F
  // and above. The last fail the quick test whether char is signed or not, so Unicode white space
  // is judged here.
  return !platform::trim_unicode_start(text).empty();
}

// Only text blocks can be held back. Images, tool calls and tool results count as content even
// when a result's own text is blank, which keeps each call paired with its answer.
bool sends_block(const ContentBlock& block) {
  const auto* text = block.as<ContentBlock::Text>();
  return text == nullptr || sends_text(text->text);
}

// Names already present are kept and not repeated: with "read" in the list, messages calling grep,
// read, grep leave "read", "grep".
void add_called_tools(std::span<const Message> messages, std::vector<std::string>& names) {
  for (const Message& message : messages) {
    for (const ContentBlock& block : message.content) {
      const auto* use = block.as<ContentBlock::ToolUse>();
      if (use != nullptr && std::find(names.begin(), names.end(), use->name) == names.end()) {
        names.push_back(use->name);
      }
    }
  }
}

// Expects no repeats in the called names, since a name listed twice and not offered would be
// returned twice.
std::vector<ToolDefinition> missing_definitions(const std::vector<std::string>& called,
                                                const std::vector<ToolDefinition>& offered,
                                                const std::vector<ToolDefinition>& known) {
  std::vector<ToolDefinition> missing;
  auto named = [](const std::string& name) {
    // The returned predicate holds the name by reference, so it must be used while that string
    // lives; here each one is consumed within the same loop step.
    return [&name](const ToolDefinition& d) { return d.name == name; };
  };
  for (const std::string& name : called) {
    if (std::any_of(offered.begin(), offered.end(), named(name))) continue;
    auto found = std::find_if(known.begin(), known.end(), named(name));
    if (found != known.end()) {
      missing.push_back(*found);
    } else {
      // The nested braces make a JSON object with one member, {"type": "object"}: the library
      // reads a list of pairs that start with a string as an object.
      missing.push_back({name, "", nlohmann::json{{"type", "object"}}});
    }
  }
  return missing;
}

std::vector<ToolDefinition> missing_definitions(const std::vector<Message>& messages,
                                                const std::vector<ToolDefinition>& offered,
                                                const std::vector<ToolDefinition>& known) {
  std::vector<std::string> called;
  add_called_tools(messages, called);
  return missing_definitions(called, offered, known);
}

// The offered tools keep their order and the additions follow them. No known definitions are
// passed on, so each added one is the minimal form.
std::vector<ToolDefinition> definitions_for(const std::vector<Message>& messages,
                                            std::vector<ToolDefinition> offered) {
  std::vector<ToolDefinition> missing = missing_definitions(messages, offered);
  for (auto& d : missing) offered.push_back(std::move(d));
  return offered;
}

namespace {

// False for a message with no blocks as well as for one holding only blank texts.
bool has_content(const Message& message) {
  return std::any_of(message.content.begin(), message.content.end(), sends_block);
}

// The index is zero-based and counts every message in the list, including those skipped for having
// no content. The text given must continue the sentence after "message N".
platform::Status conversation_fault(size_t index, std::string what) {
  return platform::Error(
      platform::ErrorKind::kInvalidArgument,
      "The conversation cannot be sent: message " + std::to_string(index) + " " + std::move(what));
}

}  // namespace

// Walks the messages once, keeping the ids still waiting for a result. If message 1 calls t1 and
// t2, message 2 answers only t1 and message 3 is the assistant's again, the list still holds t2 at
// that point and the error names message 1, where the call was made.
platform::Status check_conversation(const std::vector<Message>& messages, bool user_first) {
  // The calls of the latest assistant turn not answered yet, with that turn's index.
  std::vector<std::string> open;
  size_t open_at = 0;
  bool any = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    // A message with nothing to send is left out of the request (it joins its neighbours).
    if (!has_content(m)) continue;
    // The flag is still false until a message with content has passed, so "first" means the first
    // one that would be sent, which need not be index 0.
    if (!any && user_first && m.role != kRoleUser) {
      return conversation_fault(i, "is the first and not the user's (role \"" + m.role + "\")");
    }
    any = true;
    if (m.role == kRoleAssistant) {
      // Must come before this turn's own calls are collected. It also guarantees that the list is
      // empty from here on, so it holds the ids of one turn at a time.
      if (!open.empty()) {
        return conversation_fault(
            open_at, "calls tool_use \"" + open.front() + "\" that no tool_result answers");
      }
      for (const ContentBlock& block : m.content) {
        if (const auto* use = block.as<ContentBlock::ToolUse>()) open.push_back(use->id);
      }
      open_at = i;
      continue;
    }
    // Results may be spread over several messages, as the list is carried from one to the next
    // until the assistant speaks again.
    for (const ContentBlock& block : m.content) {
      const auto* result = block.as<ContentBlock::ToolResult>();
      if (result == nullptr) continue;
      auto found = std::find(open.begin(), open.end(), result->tool_use_id);
      if (found == open.end()) {
        return conversation_fault(i, "holds a tool_result for \"" + result->tool_use_id +
                                         "\" that the assistant turn before it did not call");
      }
      // Each result uses up one entry, so a second result for the same id is reported as not
      // called.
      open.erase(found);
    }
  }
  // The same demand at the end of the list, where no later assistant turn would bring it up.
  if (!open.empty()) {
    return conversation_fault(
        open_at, "calls tool_use \"" + open.front() + "\" that no tool_result answers");
  }
  // Covers an empty list as well as one whose messages were all skipped.
  if (!any) {
    return platform::Error(platform::ErrorKind::kInvalidArgument,
                           "The conversation cannot be sent: it has no message with content");
  }
  return {};
}

platform::Status text_answer_status(const LlmResponse& reply) {
  const std::string text = reply.text();
  // Tested before the other reasons, so that a refusal is reported as one even when it carries no
  // text. An absent stop reason equals none of the constants and leaves the decision to the text
  // check at the end.
  if (reply.stop_reason == kStopRefusal) {
    return platform::Error("The model refused to answer" +
                           (sends_text(text) ? ": " + text : std::string()));
  }
  // What a cut-off reply holds is only the start of an answer: taken whole it would pass for one.
  if (reply.stop_reason == kStopMaxTokens || reply.stop_reason == kStopLength) {
    return platform::Error("The model's reply was cut off at the output limit");
  }
  if (!sends_text(text)) return platform::Error("The model's reply has no text");
  return {};
}

bool drop_unknown_kinds(nlohmann::json& items, std::string_view tag,
                        const std::vector<std::string_view>& known, std::string_view target,
                        std::string_view what) {
  // Anything but an array is left untouched and reported as having lost nothing.
  if (!items.is_array()) return false;
  std::vector<std::string> dropped;
  // Runs from the back, because erasing an element shifts those after it and these have been
  // visited already. The test compares before it decrements, so the unsigned index ends the loop
  // at 0 instead of wrapping.
  for (size_t i = items.size(); i-- > 0;) {
    const nlohmann::json& item = items[i];
    // Items that are no objects, or whose tag is missing or not a string, stay in the array; only
    // a readable but unlisted kind is removed.
    if (!item.is_object()) continue;
    const auto kind = item.find(tag);
    if (kind == item.end() || !kind->is_string()) continue;
    // A copy, since the name is compared and recorded apart from the element that is erased below.
    const std::string name = kind->get<std::string>();
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) {
      dropped.push_back(name);
    }
    items.erase(i);
  }
  // Said once per kind, in the order the reply had them.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    KLOG_WARN(target) << "Skipping " << what << " of unknown type '" << *it << "'";
  }
  return !dropped.empty();
}

std::string messages_to_json(const std::vector<Message>& messages) {
  return json::to_text(messages);
}

platform::Result<Message> message_from_json(std::string_view text) {
  return json::from_text<Message>(text);
}

platform::Result<std::vector<Message>> messages_from_json(std::string_view text) {
  return json::from_text<std::vector<Message>>(text);
}

platform::Result<TokenUsage> token_usage_from_json(std::string_view text) {
  return json::from_text<TokenUsage>(text);
}

// The result is an ordinary JSON object, so it can take the place of a call's arguments and travel
// through the conversation like any other input.
platform::json::Value malformed_tool_arguments(std::string_view error, std::string_view raw) {
  return nlohmann::json{
      {kParseErrorKey, "Malformed tool arguments: " + platform::echo_excerpt(error) +
                           ". Raw input: " + platform::echo_excerpt(raw)}};
}

std::optional<std::string> unreadable_stream_event(std::string_view data,
                                                   const platform::Error& why) {
  // Trimmed first so that an end marker with white space around it is still recognised. The text
  // serves only this test; the message returned repeats the parse error and not the event's data.
  const std::string_view text = platform::trim_ascii(data);
  if (text.empty() || text == "[DONE]") return std::nullopt;
  return "the provider sent a stream event that could not be read: " +
         platform::echo_excerpt(why.display());
}

}  // namespace kelvra::core::llm
