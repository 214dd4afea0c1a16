#include "core/llm/openai/internal/stream_assembler.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/telemetry/telemetry.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::llm::openai::internal {

using platform::Level;

namespace {

// How much of a provider's own error text a failure quotes.
constexpr size_t kMaxProviderMessage = 1000;

// A text or number member of an error object, as text; empty when it is neither.
std::string member_text(const nlohmann::json& error, const char* name) {
  auto it = error.find(name);
  if (it == error.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// Whether `text` holds `word`, in any case.
bool mentions(std::string_view text, std::string_view word) {
  return platform::ascii_lowercase(text).find(word) != std::string::npos;
}

// The HTTP status a refusal of the same kind comes with, from the error's code (a number or a
// name) or its type; none when neither says.
std::optional<uint16_t> status_of(const std::string& code, const std::string& type) {
  if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos &&
      code.size() <= 3) {
    const int status = std::stoi(code);
    if (status >= 100 && status <= 599) return static_cast<uint16_t>(status);
  }
  for (const std::string& name : {code, type}) {
    if (name.empty()) continue;
    // Quota and billing first: "insufficient_quota" is no rate limit that waiting lifts.
    if (mentions(name, "quota") || mentions(name, "billing")) return 402;
    if (mentions(name, "rate_limit") || mentions(name, "too_many_requests")) return 429;
    if (mentions(name, "overloaded")) return 529;
    if (mentions(name, "unavailable")) return 503;
    if (mentions(name, "server_error") || mentions(name, "internal") || name == "api_error") {
      return 500;
    }
    if (mentions(name, "authentication") || mentions(name, "api_key")) return 401;
    if (mentions(name, "permission")) return 403;
    if (mentions(name, "not_found")) return 404;
    if (mentions(name, "invalid_request") || mentions(name, "context_length")) return 400;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProviderError> provider_error(std::string_view data) {
  // Only a payload that names the member is parsed a second time: the hot path stays one parse.
  if (data.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto value = platform::json::parse(data);
  if (!value.ok() || !value->get().is_object()) return std::nullopt;
  auto it = value->get().find("error");
  if (it == value->get().end() || it->is_null()) return std::nullopt;
  const nlohmann::json& error = *it;
  std::string message;
  std::string code;
  std::string type;
  if (error.is_string()) {
    message = error.get<std::string>();
  } else if (error.is_object()) {
    message = member_text(error, "message");
    code = member_text(error, "code");
    type = member_text(error, "type");
  }
  if (message.empty()) message = platform::json::dump(error);
  const std::string& named = code.empty() ? type : code;
  std::string cause = "the provider sent an error event: ";
  if (!named.empty()) cause += std::string(first_chars(named, 100)) + ": ";
  cause += first_chars(message, kMaxProviderMessage);
  return ProviderError{std::move(cause), status_of(code, type)};
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    i += platform::utf8_char_length(text, i);
  }
  return text.substr(0, i);
}

std::vector<std::string> StreamTextMerger::add(std::string_view piece, bool whole) {
  std::vector<std::string> out;
  if (piece.empty()) return out;
  if (whole) {
    // The whole message so far, whatever the stream is: what is held is an earlier state of it.
    if (mode_ == Mode::kUndecided) {
      held_.clear();
      mode_ = Mode::kResending;
    }
    resend(piece, out);
    return out;
  }
  switch (mode_) {
    case Mode::kIncremental:
      text_ += piece;
      out.emplace_back(piece);
      return out;
    case Mode::kResending:
      resend(piece, out);
      return out;
    case Mode::kUndecided:
      break;
  }
  if (!held_.empty() && !piece.starts_with(held_.back())) {
    // Not a resend of the text before it: every piece so far was an increment.
    mode_ = Mode::kIncremental;
    release_held_as_increments(out);
    text_ += piece;
    out.emplace_back(piece);
    return out;
  }
  // Evidence of a resending server: a piece that repeats the whole (long enough) text so far and
  // goes on, twice in a row. Once is no proof: "================" then 32 "=" is an ordinary
  // stream drawing a line.
  if (!held_.empty() && held_.back().size() >= kResendEvidence &&
      piece.size() > held_.back().size()) {
    ++extensions_;
  } else {
    extensions_ = 0;
  }
  if (extensions_ >= 2) {
    // The piece is the whole text.
    mode_ = Mode::kResending;
    held_.clear();
    resend(piece, out);
    return out;
  }
  held_.emplace_back(piece);
  return out;
}

void StreamTextMerger::resend(std::string_view piece, std::vector<std::string>& out) {
  if (piece.starts_with(text_)) {
    if (piece.size() == text_.size()) return;
    out.emplace_back(piece.substr(text_.size()));
    text_ += out.back();
    return;
  }
  // A piece that only repeats part of the text adds nothing; one that departs from it is kept
  // whole rather than lost.
  if (std::string_view(text_).starts_with(piece)) return;
  text_ += piece;
  out.emplace_back(piece);
}

void StreamTextMerger::release_held_as_increments(std::vector<std::string>& out) {
  for (auto& p : held_) {
    text_ += p;
    out.push_back(std::move(p));
  }
  held_.clear();
}

std::vector<std::string> StreamTextMerger::finish() {
  std::vector<std::string> out;
  if (mode_ != Mode::kUndecided) return out;
  mode_ = Mode::kIncremental;
  release_held_as_increments(out);
  return out;
}

StreamAssembler::StreamAssembler(StreamCallInfo call, Emit emit)
    : call_(std::move(call)), emit_(std::move(emit)) {}

void StreamAssembler::feed(std::string_view bytes) {
  if (failed_) return;
  events_.clear();
  decoder_.feed(bytes, events_);
  if (keep_plain_) {
    if (!events_.empty()) {
      keep_plain_ = false;
      std::string().swap(plain_);
    } else {
      plain_.append(bytes.substr(0, kMaxPlainBody - std::min(plain_.size(), kMaxPlainBody)));
    }
  }
  for (const auto& event : events_) {
    payload(event.data);
    // Failed is the last item, however much of the body this slice held.
    if (failed_) return;
  }
  if (decoder_.error()) fail(*decoder_.error());
}

void StreamAssembler::fail(std::string cause) {
  release_text();  // what did arrive is shown, as when the transfer breaks
  failed_ = true;
  std::string().swap(plain_);
  emit_({StreamEvent::Failed{std::move(cause)}});
}

bool StreamAssembler::unreadable(std::string_view data) {
  auto value = platform::json::parse(data);
  if (value.ok()) return false;
  auto why = unreadable_stream_event(data, value.error());
  if (!why) return false;
  // What it held is lost: the reply must not pass for whole.
  fail(std::move(*why));
  return true;
}

bool StreamAssembler::provider_failed(std::string_view data) {
  auto error = provider_error(data);
  if (!error) return false;
  KLOG(Level::kWarn, kLogTarget, "OpenAI-compatible stream error event",
       {{"provider", call_.provider}, {"model", call_.model}, {"error", error->cause}});
  provider_status_ = error->status;
  fail(std::move(error->cause));
  return true;
}

void StreamAssembler::payload(const std::string& data) {
  if (data == "[DONE]") {
    done_seen_ = true;
    finalize();
    return;
  }
  if (provider_failed(data)) return;
  auto chunk = read_stream_chunk(data);
  if (chunk.ok()) {
    process_chunk(*chunk);
    return;
  }
  // A server that puts several payloads into one event (data lines with no blank line between
  // them) gets each line read on its own rather than losing them all.
  if (data.find('\n') == std::string::npos) {
    // JSON of another shape is skipped; data that is not JSON at all fails the stream.
    (void)unreadable(data);
    return;
  }
  if (platform::json::parse(data).ok()) return;  // one JSON value over several lines
  size_t begin = 0;
  while (begin <= data.size()) {
    size_t end = data.find('\n', begin);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(begin, end - begin);
    begin = end + 1;
    if (line == "[DONE]") {
      done_seen_ = true;
      finalize();
      if (failed_) return;
    } else if (provider_failed(line)) {
      return;
    } else if (auto one = read_stream_chunk(line); one.ok()) {
      process_chunk(*one);
    } else if (unreadable(line)) {
      return;
    }
  }
}

uint64_t StreamAssembler::elapsed_ms() const { return platform::ms_since(call_.start); }

void StreamAssembler::mark_first_token() {
  if (!first_token_ms_) first_token_ms_ = elapsed_ms();
}

void StreamAssembler::merge_text(const std::string& piece, bool whole, bool send) {
  for (auto& added : answer_.add(piece, whole)) {
    if (send) emit_(StreamEvent{StreamEvent::TextDelta{std::move(added)}});
  }
}

void StreamAssembler::take_usage(const OpenAiUsage& usage) {
  prompt_tokens_ = usage.prompt_tokens;
  completion_tokens_ = usage.completion_tokens;
  total_tokens_ = usage.total();
  // A later usage without the cached count leaves the one sent before.
  if (auto cached = usage.cached_tokens()) cache_read_tokens_ = cached;
}

void StreamAssembler::process_chunk(const OpenAiStreamChunk& chunk) {
  chunk_seen_ = true;
  if (!response_id_) response_id_ = chunk.id;
  if (!response_model_) response_model_ = chunk.model;
  if (!response_object_) response_object_ = chunk.object;
  if (chunk.usage) take_usage(*chunk.usage);
  if (chunk.choices.empty()) return;
  const OpenAiStreamChoice& choice = chunk.choices.front();
  if (choice.finish_reason) finish_reason_ = choice.finish_reason;

  if (const auto& message = choice.message) {
    if (message->reasoning_content) reasoning_ += *message->reasoning_content;
    const bool delta_has_content = choice.delta && choice.delta->content;
    if (!delta_has_content && message->content && !message->content->empty()) {
      mark_first_token();
      merge_text(*message->content, true, true);
    }
    if (message->refusal && !(choice.delta && choice.delta->refusal)) {
      add_refusal(*message->refusal, true, true);
    }
    if (message->tool_calls) take_whole_calls(*message->tool_calls, 0);
  }

  if (const auto& delta = choice.delta) {
    if (delta->reasoning_content) reasoning_ += *delta->reasoning_content;
    if (delta->content) {
      mark_first_token();
      merge_text(*delta->content, false, true);
    }
    if (delta->refusal) {
      mark_first_token();
      add_refusal(*delta->refusal, false, true);
    }
    if (delta->tool_calls) {
      // The answer's text ends where its calls begin: what is held goes out before them.
      release_text();
      for (const auto& fragment : *delta->tool_calls) {
        ToolCallEntry& entry = tool_calls_[fragment.index];
        if (fragment.id) entry.id = *fragment.id;
        if (fragment.type && *fragment.type != entry.kind) {
          entry.kind = *fragment.type;
          skipped_.note(entry.kind);
        }
        // A call of another kind (a "custom" tool's input) is read past, never shown as a call.
        if (entry.kind != "function" || !fragment.function) continue;
        if (fragment.function->name) {
          mark_first_token();
          entry.name = *fragment.function->name;
          emit_(StreamEvent{StreamEvent::ToolUseStart{entry.id, entry.name}});
        }
        if (fragment.function->arguments) {
          entry.arguments += *fragment.function->arguments;
          emit_(StreamEvent{StreamEvent::ToolUseInputDelta{*fragment.function->arguments}});
        }
      }
    }
  }
}

void StreamAssembler::process_whole_reply(const OpenAiResponse& reply) {
  chunk_seen_ = true;
  whole_reply_ = true;
  response_id_ = reply.id;
  response_model_ = reply.model;
  response_object_ = reply.object;
  take_usage(reply.usage);
  if (reply.choices.empty()) return;
  const OpenAiChoice& choice = reply.choices.front();
  finish_reason_ = choice.finish_reason;
  const OpenAiMessage& message = choice.message;
  if (message.content && !message.content->empty()) {
    mark_first_token();
    merge_text(*message.content, true, false);
  }
  if (message.refusal) add_refusal(*message.refusal, true, false);
  if (message.reasoning_content) reasoning_ += *message.reasoning_content;
  if (message.tool_calls) {
    take_whole_calls(*message.tool_calls,
                     tool_calls_.empty() ? 0 : tool_calls_.rbegin()->first + 1);
  }
}

void StreamAssembler::take_whole_calls(const std::vector<OpenAiToolCall>& calls,
                                       uint64_t first_index) {
  uint64_t index = first_index;
  for (const auto& call : calls) {
    if (const OpenAiFunction* function = skipped_.function_of(call)) {
      tool_calls_[index++] = {call.id, function->name, function->arguments};
    }
  }
}

void StreamAssembler::add_refusal(std::string_view piece, bool whole, bool send) {
  if (piece.empty()) return;
  std::string added;
  if (whole && piece.starts_with(refusal_)) {
    added = piece.substr(refusal_.size());
  } else if (!whole || !std::string_view(refusal_).starts_with(piece)) {
    added = piece;
  }
  if (added.empty()) return;
  // The answer's own text goes out first: the refusal follows it.
  release_text();
  refusal_ += added;
  if (send) emit_(StreamEvent{StreamEvent::TextDelta{std::move(added)}});
}

void StreamAssembler::release_text() {
  for (auto& held : answer_.finish()) emit_(StreamEvent{StreamEvent::TextDelta{std::move(held)}});
}

void StreamAssembler::finalize() {
  // A stream that never said why the answer ended may have been cut anywhere: what came is shown,
  // but it is no reply. A whole reply read in one piece was not cut.
  if (!finish_reason_ && !whole_reply_) {
    fail(std::string(kReplyCutShort));
    return;
  }
  release_text();
  LlmResponse response;
  response.message.role = kRoleAssistant;
  const bool refused = !refusal_.empty();
  if (!answer_.text().empty() || refused) {
    response.message.content.push_back(ContentBlock::text(answer_.text() + refusal_));
  }
  refusal_.clear();
  for (auto& [index, entry] : tool_calls_) {
    if (entry.kind != "function") continue;
    if (entry.name.empty()) {
      // Fragments that never named their function are no call that can be made.
      KLOG_WARN(kLogTarget) << "Skipping a streamed tool call that names no function";
      continue;
    }
    platform::json::Value input = OpenAiClient::parse_tool_arguments(entry.name, entry.arguments);
    response.message.content.push_back(
        ContentBlock::tool_use(std::move(entry.id), std::move(entry.name), std::move(input)));
  }
  tool_calls_.clear();
  telemetry::record_llm_usage(prompt_tokens_, completion_tokens_, total_tokens_, finish_reason_);
  if (!reasoning_.empty()) response.message.reasoning_content = std::exchange(reasoning_, {});
  response.usage = {prompt_tokens_, completion_tokens_, total_tokens_, cache_read_tokens_,
                    std::nullopt};
  response.stop_reason = std::exchange(finish_reason_, std::nullopt);
  if (refused) response.stop_reason = std::string(kStopRefusal);
  response.meta = LlmResponseMeta{call_.provider,  call_.model,      call_.url,       response_id_,
                                  response_model_, response_object_, first_token_ms_, elapsed_ms()};
  emit_(StreamEvent{StreamEvent::Done{std::move(response)}});
}

void StreamAssembler::finish() {
  if (failed_) return;
  decoder_.finish();
  if (done_seen_) return;
  std::string pending;
  if (keep_plain_) pending = platform::utf8_lossy(plain_);
  const std::string_view trimmed = platform::trim_unicode(pending);
  if (!trimmed.empty()) {
    if (provider_failed(trimmed)) return;
    // A whole reply also reads as a chunk (its message rides in the choice), so it is tried
    // first: its text is then taken without a TextDelta, as a blocking reply would be.
    if (auto reply = read_response(trimmed); reply.ok()) {
      process_whole_reply(*reply);
    } else if (auto chunk = read_stream_chunk(trimmed); chunk.ok()) {
      // One bare chunk for the whole body: complete JSON, so nothing of it was cut.
      whole_reply_ = true;
      process_chunk(*chunk);
    }
  }
  if (chunk_seen_) {
    if (finish_reason_ || whole_reply_) {
      KLOG(Level::kWarn, kLogTarget,
           "OpenAI-compatible stream ended without [DONE]; finalizing buffered response",
           {{"provider", call_.provider}, {"model", call_.model}});
    }
    finalize();
    return;
  }
  KLOG(Level::kWarn, kLogTarget, "OpenAI-compatible stream ended without any parseable events",
       {{"provider", call_.provider},
        {"model", call_.model},
        {"trailing", std::string(first_chars(trimmed, 400))}});
}

}  // namespace kelvra::core::llm::openai::internal
