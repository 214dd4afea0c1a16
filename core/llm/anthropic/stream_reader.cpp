/*
 * Rebuilds one streamed reply while passing its increments on. feed hands each decoded event to
 * handle_payload, which reads it as a typed event, lets keep_raw copy it when there is a store,
 * and then gives it to handle; JSON that is no such event goes to note_unknown. handle gathers
 * text, arguments and thinking in members, turns them into finished blocks, and moves those into
 * the response at the message stop. The failure flag, the first-token time and the skipped indexes
 * are not reset, so a reader serves one reply.
 */
#include "core/llm/anthropic/stream_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/telemetry/telemetry.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

constexpr std::string_view kLogTarget = "kelvra_code_core::llm::anthropic";

// True for the empty string too. The four characters are the ones JSON allows as whitespace
// between tokens.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> initial_tool_input_json(const platform::json::Value& input) {
  const nlohmann::json& v = *input;
  if (v.is_null() || (v.is_object() && v.empty())) return std::nullopt;
  try {
    return platform::json::dump(v);
  } catch (const std::exception&) {
    // A value that cannot be written out counts as no starting text, so the arguments then come
    // from the deltas alone.
    return std::nullopt;
  }
}

AnthropicStreamReader::AnthropicStreamReader(Context context,
                                             std::shared_ptr<ThinkingStore> thinking)
    : context_(std::move(context)), thinking_store_(std::move(thinking)) {}

void AnthropicStreamReader::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (failed_) return;
  sse_events_.clear();
  decoder_.feed(bytes, sse_events_);
  for (const auto& ev : sse_events_) {
    handle_payload(ev.data, out);
    // Failed is the last item, however much of the body this slice held.
    if (failed_) return;
  }
  // Checked after the loop, so events decoded from the same bytes go out ahead of Failed.
  if (decoder_.error()) fail(*decoder_.error(), out);
}

// The first cause wins: a later call changes nothing, which keeps Failed to one item.
void AnthropicStreamReader::fail(std::string cause, std::vector<StreamEvent>& out) {
  if (failed_) return;
  failed_ = true;
  finished_ = true;
  out.push_back({StreamEvent::Failed{std::move(cause)}});
}

void AnthropicStreamReader::handle_payload(std::string_view payload,
                                           std::vector<StreamEvent>& out) {
  if (failed_ || payload == "[DONE]") return;
  // Two readings tell two cases apart: a payload that fails as an event but parses as JSON is an
  // unknown kind, while one that fails both may mean lost content.
  auto event = parse_stream_event(payload);
  if (!event.ok()) {
    auto value = platform::json::parse(payload);
    if (!value.ok()) {
      // Not JSON at all (or nested past what the reader takes): whatever it held is lost, and
      // the reply must not pass for whole.
      if (auto why = unreadable_stream_event(payload, value.error())) fail(std::move(*why), out);
      // Also reached when unreadable_stream_event gives no reason; the payload is then dropped and
      // the stream goes on.
      return;
    }
    note_unknown(value->get());  // not an event this reader knows: skipped on purpose
    return;
  }
  bool skipped = false;
  // A block of unknown kind can still send deltas of a known kind. If block 1 was noted as
  // unknown, a text delta with index 1 must not reach handle, which would add it to the reply's
  // text.
  if (const auto* delta = event->as<AnthropicStreamEvent::ContentBlockDelta>()) {
    skipped = std::find(skipped_blocks_.begin(), skipped_blocks_.end(), delta->index) !=
              skipped_blocks_.end();
  }
  // Must run before handle, which moves strings out of the event and, on a block stop, empties the
  // open thinking block and tool arguments that keep_raw copies. Skipped deltas pass through here
  // as well, since the raw copy keeps them.
  if (thinking_store_) keep_raw(*event, payload, skipped);
  if (skipped) return;
  handle(*event, out);
}

void AnthropicStreamReader::keep_raw_start(const nlohmann::json& block) {
  raw_blocks_.emplace_back(block);
  raw_input_.clear();
  // text_ can still hold earlier text blocks, as they are joined until the next flush. This mark
  // tells where the new block's share begins.
  raw_text_from_ = text_.size();
}

void AnthropicStreamReader::keep_raw(const AnthropicStreamEvent& event, std::string_view payload,
                                     bool skipped) {
  using Ev = AnthropicStreamEvent;
  if (event.as<Ev::ContentBlockStart>() != nullptr) {
    // Once per block: the block as it starts, read from the payload itself.
    auto value = platform::json::parse(payload);
    if (value.ok() && value->get().contains("content_block")) {
      keep_raw_start(value->get()["content_block"]);
    }
    return;
  }
  // A delta or stop that comes before the first block start has nothing to be added to.
  if (raw_blocks_.empty()) return;
  nlohmann::json& block = raw_blocks_.back().get();
  if (const auto* delta = event.as<Ev::ContentBlockDelta>()) {
    // The deltas of the kinds this reader reads are taken when their block stops; only those of a
    // block it skips are gathered here.
    if (!skipped || !block.is_object()) return;
    if (const auto* j = std::get_if<AnthropicDelta::InputJsonDelta>(&delta->delta.value)) {
      raw_input_ += j->partial_json;
    } else if (const auto* t = std::get_if<AnthropicDelta::TextDelta>(&delta->delta.value)) {
      // operator[] creates a missing member as null, so it is made a string first; get_ref throws
      // on a value of another type.
      auto& text = block["text"];
      if (!text.is_string()) text = std::string();
      text.get_ref<std::string&>() += t->text;
    }
    return;
  }
  if (event.as<Ev::ContentBlockStop>() == nullptr || !block.is_object()) return;
  const std::string type = block.value("type", std::string());
  if (type == "text") {
    // With "Hello" already in text_ the mark is 5, so "Hello you" gives this block " you". The min
    // keeps the start within the string, as substr throws when it lies past the end.
    block["text"] = text_.substr(std::min(raw_text_from_, text_.size()));
  } else if (type == "thinking" && open_thinking_) {
    if (const auto* t = open_thinking_->as<AnthropicContentBlock::Thinking>()) {
      block["thinking"] = t->thinking;
      if (t->signature) block["signature"] = *t->signature;
    }
  } else if (type == "tool_use" && !tool_id_.empty()) {
    // tool_input_ already holds any starting arguments followed by the deltas, so it replaces the
    // gathered text instead of being appended to it.
    raw_input_ = tool_input_;
  }
  if (!raw_input_.empty()) {
    // Arguments that do not read stay as the block started.
    if (auto input = platform::json::parse(raw_input_); input.ok()) block["input"] = input->take();
    raw_input_.clear();
  }
}

void AnthropicStreamReader::note_unknown(const nlohmann::json& v) {
  if (!v.is_object()) return;
  // The type is compared as a JSON value, so a missing type, or one that is not a string, is
  // simply unequal.
  if (thinking_store_ && !raw_blocks_.empty() &&
      v.value("type", nlohmann::json()) == "content_block_delta") {
    // A citation of a text block: kept with the block, as the reply gave it.
    const auto delta = v.find("delta");
    if (delta != v.end() && delta->is_object() &&
        delta->value("type", nlohmann::json()) == "citations_delta" &&
        delta->contains("citation")) {
      nlohmann::json& block = raw_blocks_.back().get();
      if (block.is_object()) {
        // Citations the block started with stay, and new ones go after them in order of arrival.
        auto& citations = block["citations"];
        if (!citations.is_array()) citations = nlohmann::json::array();
        citations.push_back((*delta)["citation"]);
      }
    }
    return;
  }
  if (v.value("type", nlohmann::json()) != "content_block_start") return;
  const auto index = v.find("index");
  const auto block = v.find("content_block");
  // Later deltas are matched by this index, so a start without a non-negative whole number cannot
  // be noted.
  if (index == v.end() || !index->is_number_unsigned() || block == v.end() || !block->is_object()) {
    return;
  }
  const auto kind = block->find("type");
  if (kind == block->end() || !kind->is_string()) return;
  const std::string name = kind->get<std::string>();
  if (std::find(kKnownBlockTypes.begin(), kKnownBlockTypes.end(), name) != kKnownBlockTypes.end()) {
    return;  // a known kind that did not read: not this case
  }
  skipped_blocks_.push_back(index->get<uint64_t>());
  // This start did not read as an event, so keep_raw never saw it; the raw copy has to begin here.
  if (thinking_store_) keep_raw_start(*block);
  // The index is noted for every such block, but the warning is given once per kind.
  if (std::find(skipped_kinds_.begin(), skipped_kinds_.end(), name) == skipped_kinds_.end()) {
    KLOG_WARN(kLogTarget) << "Skipping a streamed content block of unknown type '" << name << "'";
    skipped_kinds_.push_back(name);
  }
}

uint64_t AnthropicStreamReader::elapsed_ms() const { return platform::ms_since(context_.start); }

// Only the first call counts. Text and tool arguments lead here; thinking does not.
void AnthropicStreamReader::mark_first_token() {
  if (!first_token_ms_) first_token_ms_ = elapsed_ms();
}

// Called when a tool call starts and when the message stops, so text blocks with no tool call
// between them become one block. The clear is needed because a moved-from string has no specified
// content.
void AnthropicStreamReader::flush_text() {
  if (text_.empty()) return;
  blocks_.push_back(ContentBlock::text(std::move(text_)));
  text_.clear();
}

// Adds a tool-use block whatever the arguments look like: blank text becomes an empty object, and
// text that does not parse, such as {"path": cut off there, is passed with the parse reason to
// malformed_tool_arguments.
void AnthropicStreamReader::close_tool_block() {
  platform::json::Value input;
  if (blank(tool_input_)) {
    input = nlohmann::json::object();
  } else {
    auto parsed = platform::json::parse(tool_input_);
    if (parsed.ok()) {
      input = std::move(parsed).value();
    } else {
      const std::string reason = parsed.error().display();
      KLOG_WARN(kLogTarget) << "Failed to parse tool input JSON for tool '" << tool_name_
                            << "': " << reason;
      input = malformed_tool_arguments(reason, tool_input_);
    }
  }
  blocks_.push_back(
      ContentBlock::tool_use(std::move(tool_id_), std::move(tool_name_), std::move(input)));
  // An empty id means no tool call is open, so a later block stop does not add this one again.
  tool_id_.clear();
  tool_name_.clear();
  tool_input_.clear();
}

// Takes the event as non-const because its strings are moved into members and stream events. Where
// a string is needed twice, it is copied before the move.
void AnthropicStreamReader::handle(AnthropicStreamEvent& event, std::vector<StreamEvent>& out) {
  using Ev = AnthropicStreamEvent;
  if (auto* delta = std::get_if<Ev::ContentBlockDelta>(&event.value)) {
    if (auto* t = std::get_if<AnthropicDelta::ThinkingDelta>(&delta->delta.value)) {
      if (open_thinking_) {
        if (auto* b = std::get_if<AnthropicContentBlock::Thinking>(&open_thinking_->value)) {
          b->thinking += t->thinking;
        }
      }
      return;
    }
    if (auto* s = std::get_if<AnthropicDelta::SignatureDelta>(&delta->delta.value)) {
      if (open_thinking_) {
        if (auto* b = std::get_if<AnthropicContentBlock::Thinking>(&open_thinking_->value)) {
          // A signature may come in parts: "abc" and then "def" give "abcdef", the first part
          // starting from an empty string.
          b->signature = b->signature.value_or(std::string()) + s->signature;
        }
      }
      return;
    }
    mark_first_token();
    if (auto* t = std::get_if<AnthropicDelta::TextDelta>(&delta->delta.value)) {
      text_ += t->text;
      out.push_back({StreamEvent::TextDelta{std::move(t->text)}});
    } else {
      // std::get throws for any other alternative, so a new delta kind needs its own branch above
      // this one.
      auto& j = std::get<AnthropicDelta::InputJsonDelta>(delta->delta.value);
      tool_input_ += j.partial_json;
      out.push_back({StreamEvent::ToolUseInputDelta{std::move(j.partial_json)}});
    }
    return;
  }
  if (auto* start = std::get_if<Ev::MessageStart>(&event.value)) {
    response_id_ = std::move(start->message.id);
    response_model_ = std::move(start->message.model);
    response_object_ = std::move(start->message.message_type);
    const AnthropicUsage& usage = start->message.usage;
    prompt_tokens_ = usage.input_tokens;
    completion_tokens_ = usage.output_tokens;
    total_tokens_ = prompt_tokens_ + completion_tokens_;
    if (usage.cache_read_input_tokens) cache_read_tokens_ = usage.cache_read_input_tokens;
    if (usage.cache_creation_input_tokens) {
      cache_write_tokens_ = usage.cache_creation_input_tokens;
    }
    return;
  }
  if (auto* start = std::get_if<Ev::ContentBlockStart>(&event.value)) {
    auto* tool = std::get_if<AnthropicContentBlock::ToolUse>(&start->content_block.value);
    if (tool == nullptr) {
      // A text block's own text is empty; a thinking block is read until its stop.
      if (start->content_block.as<AnthropicContentBlock::Text>() == nullptr) {
        open_thinking_ = std::move(start->content_block);
      }
      return;
    }
    // Text before the call is closed first, so blocks_ keeps the order of the reply.
    flush_text();
    tool_id_ = tool->id;
    tool_name_ = tool->name;
    tool_input_ = initial_tool_input_json(tool->input).value_or(std::string());
    out.push_back({StreamEvent::ToolUseStart{std::move(tool->id), std::move(tool->name)}});
    // Starting arguments are sent as a delta too, so a consumer that joins the deltas gets the
    // same text as tool_input_.
    if (!tool_input_.empty()) {
      mark_first_token();
      out.push_back({StreamEvent::ToolUseInputDelta{tool_input_}});
    }
    return;
  }
  // Closes whatever is open. The stop of a text or skipped block finds neither, and text_ stays
  // open to be continued.
  if (std::holds_alternative<Ev::ContentBlockStop>(event.value)) {
    if (open_thinking_) {
      thinking_.push_back(std::move(*open_thinking_));
      open_thinking_.reset();
    }
    if (!tool_id_.empty()) close_tool_block();
    return;
  }
  if (auto* delta = std::get_if<Ev::MessageDelta>(&event.value)) {
    stop_reason_ = std::move(delta->delta.stop_reason);
    // Each count the event carries is the latest; one it leaves out keeps its earlier value.
    const AnthropicOutputUsage& usage = delta->usage;
    // Counts replace earlier ones and are not added up: a start with 10 input and 1 output tokens,
    // then a delta with 25 output, gives a total of 35.
    completion_tokens_ = usage.output_tokens;
    if (usage.input_tokens) prompt_tokens_ = *usage.input_tokens;
    if (usage.cache_read_input_tokens) cache_read_tokens_ = usage.cache_read_input_tokens;
    if (usage.cache_creation_input_tokens) {
      cache_write_tokens_ = usage.cache_creation_input_tokens;
    }
    total_tokens_ = prompt_tokens_ + completion_tokens_;
    return;
  }
  if (std::holds_alternative<Ev::MessageStop>(event.value)) {
    flush_text();
    if (thinking_store_ && !thinking_.empty()) {
      // Kept before Done goes out: the next request may be written as soon as it is seen.
      std::vector<std::string> ids;
      // The ids must be collected before blocks_ is moved into the response below.
      for (const auto& block : blocks_) {
        if (const auto* u = block.as<ContentBlock::ToolUse>()) ids.push_back(u->id);
      }
      thinking_store_->remember(ids, std::move(thinking_));
      thinking_.clear();
    }
    telemetry::record_llm_usage(prompt_tokens_, completion_tokens_, total_tokens_, stop_reason_);
    LlmResponse response;
    response.message.role = kRoleAssistant;
    response.message.content = std::move(blocks_);
    blocks_.clear();
    if (thinking_store_ && stop_reason_ == kStopPauseTurn) {
      // Kept before Done goes out, as the thinking is.
      thinking_store_->remember_paused(response.message, std::move(raw_blocks_));
    }
    raw_blocks_.clear();
    response.usage.prompt_tokens = prompt_tokens_;
    response.usage.completion_tokens = completion_tokens_;
    response.usage.total_tokens = total_tokens_;
    response.usage.cache_read_tokens = cache_read_tokens_;
    response.usage.cache_write_tokens = cache_write_tokens_;
    response.stop_reason = stop_reason_;
    LlmResponseMeta meta;
    meta.provider = context_.provider;
    meta.request_model = context_.request_model;
    meta.request_url = context_.request_url;
    meta.response_id = response_id_;
    meta.response_model = response_model_;
    meta.response_object = response_object_;
    // Stays unset when the reply brought neither text nor tool arguments.
    meta.first_token_ms = first_token_ms_;
    meta.duration_ms = elapsed_ms();
    response.meta = std::move(meta);
    finished_ = true;
    out.push_back({StreamEvent::Done{std::move(response)}});
    return;
  }
  if (const auto* error = std::get_if<Ev::Error>(&event.value)) {
    // The body normally ends right after this without a Done; the log is the only place the
    // provider's reason survives.
    KLOG_WARN(kLogTarget) << "Anthropic stream error event: " << error->error.type << ": "
                          << error->error.message;
    fail("the provider sent an error event: " + error->error.type + ": " + error->error.message,
         out);
  }
  // ping: nothing to do.
}

}  // namespace kelvra::core::llm::anthropic
