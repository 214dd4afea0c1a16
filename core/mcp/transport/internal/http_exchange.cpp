#include "core/mcp/transport/internal/http_exchange.hpp"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/llm/http/http.hpp"
#include "platform/http_status.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::mcp::transport::internal {

using platform::CancellationToken;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace {

// How much of an event's data a log line shows.
constexpr size_t kLoggedDataBytes = 2048;

std::string with_status(const char* message, uint16_t status) {
  std::string text = message;
  const size_t at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, platform::status_display(status));
  return text;
}

}  // namespace

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

Result<platform::HttpClient> build_mcp_http_client(
    const std::map<std::string, std::string>& headers, uint64_t timeout_secs) {
  llm::http::Headers defaults{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) {
    if (!platform::validate_header({name, value}).ok() || !is_header_value(value)) continue;
    auto same = std::find_if(defaults.begin(), defaults.end(), [&](const auto& entry) {
      return platform::header_name_equal(entry.first, name);
    });
    if (same != defaults.end()) {
      *same = {name, value};
    } else {
      defaults.emplace_back(name, value);
    }
  }
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  std::optional<std::chrono::milliseconds> timeout;
  if (timeout_secs <= kMaxSecs) {
    timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout_secs) * 1000);
  }
  auto client = llm::http::build_http_client(timeout, std::move(defaults));
  if (!client.ok()) return std::move(client).error().context("Failed to build HTTP client");
  return client;
}

LinkedToken::LinkedToken(const CancellationToken& owner, const CancellationToken& caller)
    : token_(owner.child_token()), registration_(caller.on_cancel([t = token_] { t.cancel(); })) {}

Result<platform::HttpResponseStream> post(const platform::HttpClient& client,
                                          const std::string& url, platform::HttpHeaders headers,
                                          std::string body, const CancellationToken& token,
                                          std::string_view what) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto sent = client.send(std::move(request), token);
  if (!sent.ok()) {
    return std::move(sent).error().context(std::string(what) + " to " +
                                           platform::url_without_userinfo(url) + " failed");
  }
  return sent;
}

platform::Status post_notification(const platform::HttpClient& client, const std::string& url,
                                   platform::HttpHeaders headers, std::string body,
                                   const CancellationToken& token, std::string_view what,
                                   const char* log_target, const char* non_success) {
  KELVRA_ASSIGN_OR_RETURN(auto reply,
                          post(client, url, std::move(headers), std::move(body), token, what));
  if (!is_success(reply.status())) {
    KLOG_WARN(log_target).field("status", static_cast<uint64_t>(reply.status())) << non_success;
  }
  return platform::ok_status();
}

Result<JsonRpcResponse> read_json_reply(platform::HttpResponseStream& stream,
                                        const CancellationToken& token) {
  auto body = read_capped_body(stream, token);
  if (!body.ok()) return std::move(body).error().context("Failed to parse JSON-RPC response");
  ServerMessage message = read_server_message(platform::trim_unicode(*body));
  switch (message.kind) {
    case ServerMessage::Kind::kResponse:
      return std::move(message.response);
    case ServerMessage::Kind::kNotification:
      return Error(ErrorKind::kParse, "the body holds a message of the server (\"" +
                                          message.notification.method + "\"), not a reply")
          .context("Failed to parse JSON-RPC response");
    case ServerMessage::Kind::kInvalid:
      break;
  }
  Error cause = message.error ? *message.error : Error(ErrorKind::kParse, "unreadable");
  return Error(ErrorKind::kParse, cause.display()).context("Failed to parse JSON-RPC response");
}

Result<std::string> read_capped_body(platform::HttpResponseStream& stream,
                                     const CancellationToken& token) {
  std::string body;
  for (;;) {
    KELVRA_ASSIGN_OR_RETURN(auto chunk, stream.next_chunk(token));
    if (!chunk) return body;
    if (body.size() + chunk->size() > kMaxReplyBytes) {
      return Error(ErrorKind::kIo,
                   "the reply body is larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    body += *chunk;
  }
}

Error status_error(platform::HttpResponseStream& stream, const CancellationToken& token) {
  auto body = read_capped_body(stream, token);
  const std::string text = body.ok() ? platform::quote_body(platform::utf8_lossy(*body)) : "";
  return Error("MCP server returned HTTP " + platform::status_display(stream.status()) + ": " +
               text);
}

bool offer_notification(platform::Sender<McpNotification>& queue, McpNotification notification,
                        const char* log_target) {
  auto sent = queue.try_send(std::move(notification));
  if (sent.status == platform::SendStatus::kFull) {
    KLOG_DEBUG(log_target) << "MCP notification queue full; dropped a notification";
  }
  return sent.status != platform::SendStatus::kClosed;
}

Result<bool> read_event_stream(platform::HttpResponseStream& stream, const CancellationToken& token,
                               size_t max_bytes,
                               const std::function<bool(platform::SseEvent&)>& on_event) {
  platform::SseDecoder decoder;
  std::vector<platform::SseEvent> events;
  size_t total = 0;
  for (;;) {
    KELVRA_ASSIGN_OR_RETURN(auto chunk, stream.next_chunk(token));
    if (!chunk) return false;
    total += chunk->size();
    if (total > max_bytes) {
      return Error(ErrorKind::kIo,
                   "the event stream is longer than " + std::to_string(max_bytes) + " bytes");
    }
    events.clear();
    decoder.feed(*chunk, events);
    for (platform::SseEvent& event : events) {
      if (on_event(event)) return true;
    }
    if (decoder.error()) return Error(ErrorKind::kParse, *decoder.error());
  }
}

std::optional<McpNotification> notification_in(std::string_view data, const char* log_target,
                                               const char* bad_event) {
  std::string_view text = platform::trim_unicode(data);
  if (text.empty()) return std::nullopt;
  ServerMessage message = read_server_message(text);
  if (message.kind == ServerMessage::Kind::kNotification) {
    return McpNotification::from_json_rpc(message.notification);
  }
  if (bad_event != nullptr) {
    const std::string why = message.kind == ServerMessage::Kind::kResponse
                                ? "a reply, not a notification"
                                : (message.error ? message.error->display() : "unreadable");
    KLOG_DEBUG(log_target)
            .field("error", why)
            .field("data", platform::prefix_on_char_boundary(text, kLoggedDataBytes))
        << bad_event;
  }
  return std::nullopt;
}

void EventListener::start(ListenerSpec spec, platform::HttpClient client,
                          platform::Sender<McpNotification> queue) {
  thread_ = std::thread([this, spec = std::move(spec), client = std::move(client),
                         queue = std::move(queue)]() mutable { run(spec, client, queue); });
  // Named before start() returns, so that it can be told from other threads at once.
  pthread_setname_np(thread_.native_handle(), kListenerThreadName);
}

void EventListener::stop() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void EventListener::run(const ListenerSpec& spec, const platform::HttpClient& client,
                        platform::Sender<McpNotification>& queue) {
  const ListenerMessages& say = spec.messages;
  const char* target = spec.log_target;
  const std::string shown_url = platform::url_without_userinfo(spec.url);
  auto delay = kFirstReconnectDelay;
  while (!stop_.is_cancelled()) {
    if (say.connecting) {
      KLOG_DEBUG(target).field("url", shown_url) << say.connecting;
    }
    platform::HttpRequest request;
    request.url = spec.url;
    request.headers.add("Accept", "text/event-stream");
    if (spec.add_headers) spec.add_headers(request.headers);
    ++attempts_;
    auto sent = client.send(request, stop_);
    if (stop_.is_cancelled()) return;
    if (!sent.ok()) {
      if (say.get_failed) {
        KLOG_AT(say.get_failed_level, target).field("error", sent.error().display())
            << say.get_failed;
      }
    } else if (!is_success(sent->status())) {
      const uint16_t status = sent->status();
      if (say.refused) {
        KLOG_AT(say.refused_level, target).field("status", platform::status_display(status))
            << with_status(say.refused, status);
      }
      if (spec.stop_on_refusal) return;
    } else {
      if (say.connected) {
        KLOG_INFO(target).field("url", shown_url) << say.connected;
      }
      delay = kFirstReconnectDelay;
      bool queue_open = true;
      auto read = read_event_stream(
          *sent, stop_, std::numeric_limits<size_t>::max(), [&](platform::SseEvent& event) {
            auto note = notification_in(event.data, target, say.bad_event);
            if (note && !offer_notification(queue, std::move(*note), target)) {
              queue_open = false;
              return true;
            }
            return false;
          });
      if (stop_.is_cancelled()) return;
      if (!queue_open) {
        if (say.queue_closed) {
          KLOG_DEBUG(target) << say.queue_closed;
        }
        return;
      }
      if (!read.ok()) {
        if (say.stream_error) {
          KLOG_WARN(target).field("error", read.error().display()) << say.stream_error;
        }
      } else if (say.stream_ended) {
        KLOG_DEBUG(target) << say.stream_ended;
      }
    }
    if (stop_.is_cancelled()) return;
    if (say.reconnecting) {
      KLOG_DEBUG(target).field("delay_ms", static_cast<uint64_t>(delay.count()))
          << say.reconnecting;
    }
    if (!platform::sleep_for(delay, stop_)) return;
    delay = std::min(delay * 2, kMaxReconnectDelay);
  }
}

}  // namespace kelvra::core::mcp::transport::internal
