#include "core/llm/anthropic/client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <ostream>
#include <utility>

#include "core/llm/anthropic/records.hpp"
#include "core/llm/anthropic/stream_reader.hpp"
#include "core/telemetry/telemetry.hpp"
#include "platform/http_status.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

using nlohmann::json;
using platform::CancellationToken;
using platform::Error;
using platform::Result;
using retry::AttemptOutcome;
using retry::Retryable;

constexpr std::string_view kLogTarget = "kelvra_code_core::llm::anthropic";

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// Whatever the transport reports outside the range of HTTP statuses is treated as a server error.
uint16_t effective_status(uint16_t status) {
  return status < 100 || status > 999 ? uint16_t{500} : status;
}

Error api_error(const std::string& url, uint16_t status, const std::string& body) {
  return Error("Anthropic API error at " + platform::url_without_userinfo(url) + " (" +
               platform::status_display(status) + "): " + body);
}

uint64_t elapsed_ms(platform::Clock::time_point start) {
  auto d = platform::Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The detached task of one streamed call: reads the body to its end (or to cancellation) and
// feeds the channel. It owns everything it uses; dropping the sender at the end closes the channel.
void read_stream(http::ByteStream body, platform::Sender<StreamEvent> tx,
                 AnthropicStreamReader::Context context, std::shared_ptr<ThinkingStore> thinking,
                 const CancellationToken& token) {
  AnthropicStreamReader reader(std::move(context), std::move(thinking));
  std::vector<StreamEvent> events;
  bool receiver_gone = false;
  while (true) {
    auto item = body.next(token);
    if (!item) {
      if (!reader.finished() && !receiver_gone) {
        (void)tx.send({StreamEvent::Failed{"the reply ended before its final event"}}, token);
      }
      return;
    }
    if (!item->ok()) {
      if (token.is_cancelled()) {
        KLOG_DEBUG(kLogTarget) << "Stream reading cancelled";
      } else {
        // The transport's message already starts with "Stream error: ".
        KLOG_ERROR(kLogTarget) << item->error().display();
        if (!receiver_gone) (void)tx.send({StreamEvent::Failed{item->error().display()}}, token);
      }
      return;
    }
    events.clear();
    reader.feed(**item, events);
    if (receiver_gone) continue;
    // All the events of one piece of the body at once: the run wakes once per piece.
    platform::SendStatus sent = tx.send_all(events, token);
    if (sent == platform::SendStatus::kCancelled) return;
    // Nobody listens; read on so the connection ends cleanly.
    if (sent != platform::SendStatus::kSent) receiver_gone = true;
    if (reader.failed()) return;  // nothing more of this body can be read
  }
}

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

void write_message(platform::json::Writer& w, const Message& message, const ThinkingStore* store) {
  auto kept = store == nullptr ? nullptr : kept_thinking(message, *store);
  if (!kept) {
    json_write(w, message);
    return;
  }
  json written = platform::json::to_value(message).take();
  json& content = written["content"];
  json front = json::array();
  for (const auto& t : *kept) front.push_back(platform::json::to_value(t).take());
  content.insert(content.begin(), front.begin(), front.end());
  w.json(written);
}

void write_ephemeral(platform::json::Writer& w) {
  w.begin_object();
  w.key("type");
  w.string("ephemeral");
  w.end_object();
}

}  // namespace

Result<AnthropicClient> AnthropicClient::create(std::string api_key, std::string model) {
  auto http = http::default_http_client();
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
                                          const std::vector<ToolDefinition>& tools,
                                          bool stream) const {
  // Written straight from the records in the layout of their JSON value: members in key order,
  // 32-bit floats widened. A long conversation makes a body of megabytes; no tree of it is built.
  std::string body;
  body.reserve(4096 + messages.size() * 256);
  platform::json::Writer w(body, {.widen_f32 = true, .sort_keys = true});
  w.begin_object();
  w.key("max_tokens");
  w.u64(max_tokens_);
  w.key("messages");
  w.begin_array();
  // A turn that gets kept thinking in front of it is written afresh each time: what the store
  // keeps may change between calls. Without extended thinking the store stays empty.
  const ThinkingStore* store = thinking_->empty() ? nullptr : thinking_.get();
  written_->write(
      w, messages,
      [store](const Message& m) { return store == nullptr || kept_thinking(m, *store) == nullptr; },
      [store](platform::json::Writer& out, const Message& m) { write_message(out, m, store); });
  w.end_array();
  w.key("model");
  w.string(model_);
  if (stream) {
    w.key("stream");
    w.boolean(true);
  }
  if (system) {
    w.key("system");
    w.begin_array();
    w.begin_object();
    w.key("cache_control");
    write_ephemeral(w);
    w.key("text");
    w.string(*system);
    w.key("type");
    w.string("text");
    w.end_object();
    w.end_array();
  }
  if (thinking_budget_) {
    w.key("temperature");
    w.f64(1.0);  // the API requires it with extended thinking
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
  if (!tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (size_t i = 0; i < tools.size(); ++i) {
      w.begin_object();
      if (i + 1 == tools.size()) {
        w.key("cache_control");
        write_ephemeral(w);
      }
      w.key("description");
      w.string(tools[i].description);
      w.key("input_schema");
      w.value(tools[i].parameters);
      w.key("name");
      w.string(tools[i].name);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return body;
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
  const auto start = platform::Clock::now();
  const auto body =
      std::make_shared<const std::string>(request_body(messages, system, tools, false));
  const std::string url = messages_url();
  const http::Headers header_list = headers();

  std::function<AttemptOutcome<std::string>()> attempt = [&]() -> AttemptOutcome<std::string> {
    auto reply = http_->post(url, header_list, body, token);
    if (!reply.ok()) return std::move(reply).error();
    const uint16_t status = effective_status(reply->status);
    if (is_success(status)) return std::move(reply->body);
    if (retry_config_.is_retryable_status(status)) {
      return Retryable{status, platform::quote_body(reply->body), std::nullopt};
    }
    return api_error(url, status, platform::quote_body(reply->body));
  };
  KELVRA_ASSIGN_OR_RETURN(std::string text, retry::with_retry(retry_config_, attempt, token));

  auto reply = parse_response(text);
  if (!reply.ok()) return std::move(reply).error().context("Failed to parse Anthropic response");
  thinking_->remember_reply(reply->content);
  KLOG_DEBUG(kLogTarget) << "Anthropic response: " << anthropic::debug_string(*reply);

  LlmResponse response =
      to_llm_response(std::move(reply).value(), {provider_name_, model_, url, elapsed_ms(start)});
  telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                              response.usage.total_tokens, response.stop_reason);
  return response;
}

Result<platform::Receiver<StreamEvent>> AnthropicClient::complete_streaming(
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools, const CancellationToken& token) {
  const auto start = platform::Clock::now();
  const auto body =
      std::make_shared<const std::string>(request_body(messages, system, tools, true));
  const std::string url = messages_url();
  const http::Headers header_list = headers();
  if (platform::log_enabled(platform::Level::kDebug)) {
    auto shown = platform::json::parse(*body);
    KLOG_DEBUG(kLogTarget) << "Anthropic streaming request to "
                           << platform::url_without_userinfo(url) << ": "
                           << (shown.ok() ? platform::json::dump(*shown, {.pretty = true}) : *body);
  }

  std::function<AttemptOutcome<http::StreamingHttpResponse>()> attempt =
      [&]() -> AttemptOutcome<http::StreamingHttpResponse> {
    auto reply = http_->post_streaming(url, header_list, body, token);
    if (!reply.ok()) {
      // The outer text stays short; the chain below it keeps the cause (a time-out, say).
      Error failure = std::move(reply).error();
      std::string outer = "Failed to send streaming request: " + failure.message();
      return std::move(failure).context(std::move(outer));
    }
    const uint16_t status = effective_status(reply->status);
    if (is_success(status)) return std::move(reply).value();
    auto delay = retry::RetryConfig::parse_retry_after(reply->retry_after);
    if (retry_config_.is_retryable_status(status)) {
      return Retryable{status, std::move(reply->error_body), delay};
    }
    return api_error(url, status, reply->error_body);
  };
  KELVRA_ASSIGN_OR_RETURN(http::StreamingHttpResponse response,
                          retry::with_retry(retry_config_, attempt, token));

  auto [tx, rx] = platform::bounded<StreamEvent>(kStreamChannelCapacity);
  AnthropicStreamReader::Context context{provider_name_, model_, url, start};
  // Detached: the task's handle is dropped here. It stops on the call's token, or at the end of
  // the body; a dropped receiver does not stop it.
  platform::spawn(
      [stream = std::move(response.byte_stream), tx = std::move(tx), context = std::move(context),
       thinking = thinking_](const CancellationToken& task_token) mutable {
        read_stream(std::move(stream), std::move(tx), std::move(context), std::move(thinking),
                    task_token);
      },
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
