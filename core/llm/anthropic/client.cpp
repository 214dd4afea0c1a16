#include "core/llm/anthropic/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <utility>

#include "core/llm/anthropic/records.hpp"
#include "core/llm/anthropic/stream_reader.hpp"
#include "core/llm/send/send.hpp"
#include "core/telemetry/telemetry.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

using nlohmann::json;
using platform::CancellationToken;
using platform::Result;

constexpr std::string_view kLogTarget = "kelvra_code_core::llm::anthropic";

// How refusals of this client's requests begin.
constexpr std::string_view kProviderInErrors = "Anthropic";

// Reads one streamed call's body (to its end, or to cancellation) and feeds its events to the
// channel. It owns everything it uses; dropping it at the end closes the channel.
class StreamPump {
 public:
  StreamPump(http::ByteStream body, platform::Sender<StreamEvent> tx,
             AnthropicStreamReader::Context context, std::shared_ptr<ThinkingStore> thinking)
      : body_(std::move(body)),
        tx_(std::move(tx)),
        reader_(std::move(context), std::move(thinking)) {}

  // Reads what has arrived by now, queuing its events while the channel has room; never waits.
  // True when nothing is left to do: the body has been read and every event is queued.
  bool read_arrived(const CancellationToken& token) {
    while (true) {
      queue_unsent();
      if (!unsent_.empty()) return false;
      if (stopped_) return true;
      if (offset_ < chunk_.size()) {
        feed_slice();
        continue;
      }
      auto item = body_.next_arrived(token);
      if (item && item->ok() && (*item)->empty()) return false;  // nothing more has come yet
      take(std::move(item), token);
    }
  }

  // Reads the rest of the body, waiting for it and for room in the channel.
  void read_rest(const CancellationToken& token) {
    while (true) {
      // The reply's last event is in hand: when the body's end has come with it, the transfer
      // ends before the caller hears, so the request it holds is gone before the next is written.
      if (reader_.finished() && !stopped_ && offset_ >= chunk_.size() && !unsent_.empty()) {
        auto item = body_.next_arrived(token);
        if (!item || !item->ok() || !(*item)->empty()) take(std::move(item), token);
      }
      if (!send_unsent(token)) return;
      if (stopped_) return;
      if (offset_ < chunk_.size()) {
        feed_slice();
      } else {
        take(body_.next(token), token);
      }
    }
  }

 private:
  // Takes the body's next item: a chunk to feed, or its end.
  void take(std::optional<platform::Result<std::string>> item, const CancellationToken& token) {
    if (!item) {
      stopped_ = true;
      body_ = http::ByteStream();  // ends the transfer and frees what it holds
      if (!reader_.finished() && !receiver_gone_) {
        unsent_.push_back({StreamEvent::Failed{std::string(kReplyCutShort)}});
      }
      return;
    }
    if (!item->ok()) {
      stopped_ = true;
      if (token.is_cancelled()) {
        KLOG_DEBUG(kLogTarget) << "Stream reading cancelled";
      } else {
        // The transport's message already starts with "Stream error: ".
        KLOG_ERROR(kLogTarget) << item->error().display();
        if (!receiver_gone_) {
          unsent_.push_back({StreamEvent::Failed{item->error().display(), item->error().kind()}});
        }
      }
      return;
    }
    chunk_ = std::move(**item);
    offset_ = 0;
  }

  // Feeds the next slice of the chunk; its events are sent before the next slice is fed.
  void feed_slice() {
    const std::string_view slice = std::string_view(chunk_).substr(offset_, kStreamFeedSlice);
    offset_ += slice.size();
    reader_.feed(slice, unsent_);
    if (receiver_gone_) {
      unsent_.clear();  // nobody listens; read on so the connection ends cleanly
    } else if (reader_.failed()) {
      stopped_ = true;  // nothing more of this body can be read
    }
  }

  // Sends the unsent events, waiting for room; false once cancelled.
  bool send_unsent(const CancellationToken& token) {
    if (unsent_.empty()) return true;
    const platform::SendStatus sent = tx_.send_all(unsent_, token);
    if (sent == platform::SendStatus::kCancelled) return false;
    if (sent != platform::SendStatus::kSent) receiver_gone_ = true;
    unsent_.clear();
    return true;
  }

  // Queues the unsent events that fit without waiting.
  void queue_unsent() {
    size_t queued = 0;
    while (queued < unsent_.size()) {
      auto sent = tx_.try_send(std::move(unsent_[queued]));
      if (sent.status == platform::SendStatus::kFull) {
        unsent_[queued] = std::move(*sent.value);
        break;
      }
      ++queued;
      if (!sent.ok()) {
        receiver_gone_ = true;
        queued = unsent_.size();
      }
    }
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(queued));
  }

  http::ByteStream body_;
  platform::Sender<StreamEvent> tx_;
  AnthropicStreamReader reader_;
  std::string chunk_;  // the piece of the body being fed
  size_t offset_ = 0;  // how much of it has been fed
  std::vector<StreamEvent> unsent_;
  bool receiver_gone_ = false;
  bool stopped_ = false;  // the body has ended, failed or can be read no further
};

// The kept thinking blocks that go in front of an assistant turn: those kept for its first tool
// call that has any.
std::shared_ptr<const ThinkingStore::Blocks> kept_thinking(const Message& message,
                                                           const ThinkingStore& store) {
  if (message.role != "assistant") return nullptr;
  for (const auto& block : message.content) {
    const auto* use = block.as<ContentBlock::ToolUse>();
    if (use == nullptr) continue;
    if (auto kept = store.find(use->id)) return kept;
  }
  return nullptr;
}

using platform::json::Writer;

// The blocks of a whole reply's "content", each as the body has it.
ThinkingStore::RawBlocks reply_content(std::string_view body) {
  ThinkingStore::RawBlocks blocks;
  auto value = platform::json::parse(body);
  if (!value.ok() || !value->get().is_object()) return blocks;
  auto content = value->get().find("content");
  if (content == value->get().end() || !content->is_array()) return blocks;
  for (auto& block : *content) blocks.emplace_back(std::move(block));
  return blocks;
}

// Whether the message puts anything in a request: a block it sends, or, for a paused turn, the
// content kept for it (which may hold nothing the engine reads).
bool sends_content(const Message& message, const ThinkingStore* store) {
  return std::any_of(message.content.begin(), message.content.end(), sends_block) ||
         (store != nullptr && store->find_paused(message) != nullptr);
}

// The messages written as one: the API wants the roles to alternate and every result of a turn's
// tool calls in the one user message that follows it. A message with nothing to send joins the
// run it stands in, whatever its role, so that leaving it out keeps the roles alternating.
size_t run_end(const std::vector<Message>& messages, size_t begin, const ThinkingStore* store) {
  size_t i = begin;
  while (i < messages.size() && !sends_content(messages[i], store)) ++i;
  if (i == messages.size()) return i;
  const std::string& role = messages[i].role;
  for (++i; i < messages.size(); ++i) {
    if (messages[i].role != role && sends_content(messages[i], store)) break;
  }
  return i;
}

void write_source(Writer& w, const ImageSource& source) {
  w.begin_object();
  w.key("data");
  w.string(source.data);
  w.key("media_type");
  w.string(source.media_type);
  w.key("type");
  w.string(source.type);
  w.end_object();
}

void write_text_block(Writer& w, const std::string& text) {
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("type");
  w.string("text");
  w.end_object();
}

void write_image_block(Writer& w, const ImageSource& source) {
  w.begin_object();
  w.key("source");
  write_source(w, source);
  w.key("type");
  w.string("image");
  w.end_object();
}

void write_tool_result(Writer& w, const ContentBlock::ToolResult& result) {
  w.begin_object();
  if (const std::string* text = result.content.as_text()) {
    w.key("content");
    w.string(*text);
  } else {
    const auto& items = *result.content.as_list();
    const bool any = std::any_of(items.begin(), items.end(), [](const ToolResultContent& item) {
      const auto* text = std::get_if<ToolResultContent::Text>(&item.value);
      return text == nullptr || sends_text(text->text);
    });
    // Left out when nothing of it may be sent: the content of a result is optional.
    if (any) {
      w.key("content");
      w.begin_array();
      for (const auto& item : items) {
        if (const auto* text = std::get_if<ToolResultContent::Text>(&item.value)) {
          if (sends_text(text->text)) write_text_block(w, text->text);
        } else {
          write_image_block(w, std::get<ToolResultContent::Image>(item.value).source);
        }
      }
      w.end_array();
    }
  }
  if (result.is_error) {
    w.key("is_error");
    w.boolean(*result.is_error);
  }
  w.key("tool_use_id");
  w.string(result.tool_use_id);
  w.key("type");
  w.string("tool_result");
  w.end_object();
}

void write_block(Writer& w, const ContentBlock& block) {
  if (const auto* text = block.as<ContentBlock::Text>()) {
    write_text_block(w, text->text);
  } else if (const auto* image = block.as<ContentBlock::Image>()) {
    write_image_block(w, image->source);
  } else if (const auto* use = block.as<ContentBlock::ToolUse>()) {
    w.begin_object();
    w.key("id");
    w.string(use->id);
    w.key("input");
    w.value(use->input);
    w.key("name");
    w.string(use->name);
    w.key("type");
    w.string("tool_use");
    w.end_object();
  } else {
    write_tool_result(w, std::get<ContentBlock::ToolResult>(block.value));
  }
}

// One wire message for a run of messages (nothing when none of them has anything to send): the
// kept thinking of its assistant turns first, then, in a user message, the tool results (the API
// wants them before anything else), then every other block in order.
void write_run(Writer& w, std::span<const Message> run, const ThinkingStore* store) {
  const auto first = std::find_if(run.begin(), run.end(),
                                  [store](const Message& m) { return sends_content(m, store); });
  if (first == run.end()) return;
  const bool assistant = first->role == kRoleAssistant;
  w.begin_object();
  w.key("content");
  w.begin_array();
  const bool paused =
      assistant && store != nullptr && std::any_of(run.begin(), run.end(), [store](const auto& m) {
        return store->find_paused(m) != nullptr;
      });
  if (paused) {
    // A paused turn goes back exactly as the reply carried it, and what continued it after it,
    // each message's kept thinking before its blocks: the turn is one, in the order it was made.
    for (const auto& m : run) {
      if (auto raw = store->find_paused(m)) {
        for (const auto& block : *raw) w.value(block);
        continue;
      }
      if (auto kept = kept_thinking(m, *store)) {
        for (const auto& t : *kept) json_write(w, t);
      }
      for (const auto& block : m.content) {
        if (sends_block(block)) write_block(w, block);
      }
    }
  } else if (assistant && store != nullptr) {
    for (const auto& m : run) {
      if (auto kept = kept_thinking(m, *store)) {
        for (const auto& t : *kept) json_write(w, t);
      }
    }
  }
  for (const bool results : {true, false}) {
    if (paused || (assistant && results)) continue;
    for (const auto& m : run) {
      for (const auto& block : m.content) {
        const bool is_result = block.as<ContentBlock::ToolResult>() != nullptr;
        if ((assistant || is_result == results) && sends_block(block)) write_block(w, block);
      }
    }
  }
  w.end_array();
  w.key("role");
  w.string(first->role);
  w.end_object();
}

void write_ephemeral(platform::json::Writer& w) {
  w.begin_object();
  w.key("type");
  w.string("ephemeral");
  w.end_object();
}

}  // namespace

Result<AnthropicClient> AnthropicClient::create(std::string api_key, std::string model,
                                                http::ProviderTimeouts timeouts) {
  auto http = http::default_http_client(timeouts);
  if (!http.ok()) return std::move(http).error();
  return AnthropicClient(std::move(api_key), std::move(model), std::move(http).value());
}

AnthropicClient::AnthropicClient(std::string api_key, std::string model,
                                 std::shared_ptr<http::HttpClient> http)
    : api_key_(std::move(api_key)), model_(std::move(model)), http_(std::move(http)) {}

AnthropicClient& AnthropicClient::with_base_url(std::string_view url) & {
  base_url_ = http::normalize_base_url(url);
  return *this;
}

AnthropicClient&& AnthropicClient::with_base_url(std::string_view url) && {
  base_url_ = http::normalize_base_url(url);
  return std::move(*this);
}

AnthropicClient& AnthropicClient::set_provider_name(std::string name) {
  provider_name_ = std::move(name);
  return *this;
}

AnthropicClient& AnthropicClient::set_retry_config(retry::RetryConfig config) {
  retry_config_ = std::move(config);
  return *this;
}

AnthropicClient& AnthropicClient::set_max_tokens(uint64_t max_tokens) {
  max_tokens_ = max_tokens;
  return *this;
}

AnthropicClient& AnthropicClient::set_temperature(std::optional<float> temperature) {
  temperature_ = temperature;
  return *this;
}

AnthropicClient& AnthropicClient::set_thinking_budget(std::optional<uint64_t> budget) {
  thinking_budget_ = budget;
  return *this;
}

AnthropicClient& AnthropicClient::set_http_client(std::shared_ptr<http::HttpClient> http) {
  http_ = std::move(http);
  return *this;
}

std::string AnthropicClient::messages_url() const { return base_url_ + "/v1/messages"; }

http::Headers AnthropicClient::headers() const {
  return {{"x-api-key", api_key_},
          {"anthropic-version", std::string(kApiVersion)},
          {"anthropic-beta", std::string(kBetaFeatures)}};
}

std::string AnthropicClient::request_body(const std::vector<Message>& messages,
                                          const std::optional<std::string>& system,
                                          const std::vector<ToolDefinition>& tools, bool stream,
                                          ToolChoice choice) const {
  std::string body;
  write_body(body, nullptr, messages, system, tools, stream, choice);
  return body;
}

platform::RequestBody AnthropicClient::outgoing_body(const std::vector<Message>& messages,
                                                     const std::optional<std::string>& system,
                                                     const std::vector<ToolDefinition>& tools,
                                                     bool stream, ToolChoice choice) const {
  std::string body;
  std::vector<std::shared_ptr<const void>> owners;
  const auto splices = write_body(body, &owners, messages, system, tools, stream, choice);
  return spliced_body(std::move(body), splices, std::move(owners));
}

std::vector<platform::json::Writer::Splice> AnthropicClient::write_body(
    std::string& body, std::vector<std::shared_ptr<const void>>* owners,
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools, bool stream, ToolChoice choice) const {
  // Written straight from the records in the layout of their JSON value: members in key order,
  // 32-bit floats widened. A long conversation makes a body of megabytes; no tree of it is built.
  // Reserved once: growing a body of tens of megabytes would hold two of its buffers at once.
  // Kept text taken as spans is not part of it.
  body.reserve(4096 + (system ? system->size() * 9 / 8 : 0) +
               written_->messages_size_hint(messages, owners != nullptr) +
               written_->tools_size_hint(tools));
  platform::json::Writer w(body, {.widen_f32 = true, .sort_keys = true});
  w.begin_object();
  w.key("max_tokens");
  w.u64(max_tokens_);
  w.key("messages");
  w.begin_array();
  // A turn that gets kept thinking in front of it is written afresh each time: what the store
  // keeps may change between calls. Without extended thinking the store stays empty.
  const ThinkingStore* store = thinking_->empty() ? nullptr : thinking_.get();
  std::function<bool(const Message&)> reusable;
  if (store != nullptr) {
    reusable = [store](const Message& m) {
      return kept_thinking(m, *store) == nullptr && store->find_paused(m) == nullptr;
    };
  }
  written_->write_runs(
      w, messages, reusable,
      [store](const std::vector<Message>& all, size_t begin) { return run_end(all, begin, store); },
      [store](platform::json::Writer& out, std::span<const Message> run) {
        write_run(out, run, store);
      },
      owners);
  w.end_array();
  w.key("model");
  w.string(model_);
  if (stream) {
    w.key("stream");
    w.boolean(true);
  }
  if (system && sends_text(*system)) {
    w.key("system");
    w.begin_array();
    w.begin_object();
    w.key("cache_control");
    write_ephemeral(w);
    w.key("text");
    written_->write_string(w, *system);
    w.key("type");
    w.string("text");
    w.end_object();
    w.end_array();
  }
  if (thinking_budget_) {
    // With extended thinking the API takes no sampling settings but its own (temperature 1, no
    // top_k), so a configured temperature is left out, and said so once.
    if (temperature_ && *temperature_ != 1.0F && !temperature_warned_->exchange(true)) {
      KLOG_WARN(kLogTarget) << "Temperature " << static_cast<double>(*temperature_)
                            << " is not sent: extended thinking takes none but 1";
    }
  } else if (temperature_) {
    w.key("temperature");
    w.f64(static_cast<double>(*temperature_));  // null when not finite
  }
  if (thinking_budget_) {
    w.key("thinking");
    w.begin_object();
    w.key("budget_tokens");
    w.u64(*thinking_budget_);
    w.key("type");
    w.string("enabled");
    w.end_object();
  }
  if (!tools.empty() && choice == ToolChoice::kNone) {
    w.key("tool_choice");
    w.begin_object();
    w.key("type");
    w.string("none");
    w.end_object();
  }
  if (!tools.empty()) {
    w.key("tools");
    written_->write_tools(w, tools, [&tools](platform::json::Writer& out) {
      out.begin_array();
      for (size_t i = 0; i < tools.size(); ++i) {
        out.begin_object();
        if (i + 1 == tools.size()) {
          out.key("cache_control");
          write_ephemeral(out);
        }
        out.key("description");
        out.string(tools[i].description);
        out.key("input_schema");
        out.value(tools[i].parameters);
        out.key("name");
        out.string(tools[i].name);
        out.end_object();
      }
      out.end_array();
    });
  }
  w.end_object();
  return w.splices();
}

json AnthropicClient::build_request(const std::vector<Message>& messages,
                                    const std::optional<std::string>& system,
                                    const std::vector<ToolDefinition>& tools) const {
  auto value = platform::json::parse(request_body(messages, system, tools, false));
  return value.ok() ? value->take() : json();
}

Result<LlmResponse> AnthropicClient::complete(const std::vector<Message>& messages,
                                              const std::optional<std::string>& system,
                                              const std::vector<ToolDefinition>& tools,
                                              const CancellationToken& token) {
  return complete_with(messages, system, tools, ToolChoice::kAuto, token);
}

Result<LlmResponse> AnthropicClient::complete_text_only(const std::vector<Message>& messages,
                                                        const std::optional<std::string>& system,
                                                        const std::vector<ToolDefinition>& tools,
                                                        const CancellationToken& token) {
  return complete_with(messages, system, tools, ToolChoice::kNone, token);
}

Result<LlmResponse> AnthropicClient::complete_with(const std::vector<Message>& messages,
                                                   const std::optional<std::string>& system,
                                                   const std::vector<ToolDefinition>& tools,
                                                   ToolChoice choice,
                                                   const CancellationToken& token) {
  const auto start = platform::Clock::now();
  const auto body = std::make_shared<const platform::RequestBody>(
      outgoing_body(messages, system, tools, false, choice));
  const std::string url = messages_url();
  const http::Headers header_list = headers();

  KELVRA_ASSIGN_OR_RETURN(
      std::string text,
      send::post(*http_, {kProviderInErrors, url, header_list, body}, retry_config_, token));

  auto reply = parse_response(text);
  if (!reply.ok()) return std::move(reply).error().context("Failed to parse Anthropic response");
  thinking_->remember_reply(reply->content);
  KLOG_DEBUG(kLogTarget) << "Anthropic response: " << anthropic::debug_string(*reply);

  const bool paused = reply->stop_reason == kStopPauseTurn;
  LlmResponse response = to_llm_response(std::move(reply).value(),
                                         {provider_name_, model_, url, platform::ms_since(start)});
  // The paused turn goes back as it came, every block of it: taken from the body itself.
  if (paused) thinking_->remember_paused(response.message, reply_content(text));
  telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                              response.usage.total_tokens, response.stop_reason);
  return response;
}

Result<platform::Receiver<StreamEvent>> AnthropicClient::complete_streaming(
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools, const CancellationToken& token) {
  const auto start = platform::Clock::now();
  const auto body =
      std::make_shared<const platform::RequestBody>(outgoing_body(messages, system, tools, true));
  const std::string url = messages_url();
  const http::Headers header_list = headers();
  if (platform::log_enabled(platform::Level::kDebug)) {
    const std::string text = body->str();
    auto shown = platform::json::parse(text);
    KLOG_DEBUG(kLogTarget) << "Anthropic streaming request to "
                           << platform::url_without_userinfo(url) << ": "
                           << (shown.ok() ? platform::json::dump(*shown, {.pretty = true}) : text);
  }

  KELVRA_ASSIGN_OR_RETURN(http::StreamingHttpResponse response,
                          send::post_streaming(*http_, {kProviderInErrors, url, header_list, body},
                                               retry_config_, token));

  auto [tx, rx] = platform::bounded<StreamEvent>(kStreamChannelCapacity);
  AnthropicStreamReader::Context context{provider_name_, model_, url, start};
  auto pump = std::make_unique<StreamPump>(std::move(response.byte_stream), std::move(tx),
                                           std::move(context), thinking_);
  // What came with the head is read here: a reply that has arrived whole needs no task, and the
  // caller has its first events without waiting for one to start.
  if (pump->read_arrived(token)) return std::move(rx);
  // Detached: the task's handle is dropped here. It stops on the call's token, or at the end of
  // the body; a dropped receiver does not stop it.
  platform::spawn([pump = std::move(pump)](
                      const CancellationToken& task_token) { pump->read_rest(task_token); },
                  token)
      .detach();
  return std::move(rx);
}

std::string AnthropicClient::debug_string() const {
  auto quoted = [](const std::string& s) { return platform::json::dump(json(s)); };
  std::string out =
      "AnthropicClient { provider_name: " + quoted(provider_name_) + ", model: " + quoted(model_) +
      ", api_key: <redacted>, base_url: " + quoted(platform::url_without_userinfo(base_url_)) +
      ", max_tokens: " + std::to_string(max_tokens_) + ", temperature: ";
  out += temperature_
             ? "Some(" + platform::json::dump(json(static_cast<double>(*temperature_))) + ")"
             : std::string("None");
  out += ", thinking_budget: ";
  out += thinking_budget_ ? "Some(" + std::to_string(*thinking_budget_) + ")" : std::string("None");
  out += ", max_retries: " + std::to_string(retry_config_.max_retries) + " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const AnthropicClient& client) {
  return os << client.debug_string();
}

}  // namespace kelvra::core::llm::anthropic
