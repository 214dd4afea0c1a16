#include "core/mcp/transport/http_sse.hpp"

#include <utility>

#include "platform/log.hpp"

namespace kelvra::core::mcp::transport {

using platform::CancellationToken;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kTarget = "kelvra_code_core::mcp::transport::http_sse";
constexpr const char* kBadEvent = "Failed to parse SSE data as JSON-RPC notification";

internal::ListenerSpec listener_spec(const std::string& base_url) {
  internal::ListenerSpec spec;
  spec.url = base_url + "/sse";
  spec.log_target = kTarget;
  internal::ListenerMessages& say = spec.messages;
  say.connecting = "Connecting to MCP SSE endpoint";
  say.connected = "Connected to MCP SSE endpoint";
  say.get_failed = "SSE connection failed";
  say.refused = "SSE connection failed with status";
  say.stream_error = "SSE stream error";
  say.stream_ended = "SSE stream ended, will reconnect";
  say.queue_closed = "SSE notification channel closed";
  say.reconnecting = "SSE reconnecting after delay";
  say.bad_event = kBadEvent;
  return spec;
}

}  // namespace

Result<std::unique_ptr<HttpSseTransport>> HttpSseTransport::connect_with_timeout(
    const std::string& url, const std::map<std::string, std::string>& headers,
    uint64_t timeout_secs) {
  std::string base_url = internal::without_trailing_slashes(url);
  KELVRA_ASSIGN_OR_RETURN(auto client, internal::build_mcp_http_client(headers, timeout_secs));

  platform::HttpRequest probe;
  probe.url = base_url + "/health";
  // The reply, whatever its status, is dropped unread.
  if (!client.send(probe, CancellationToken::none()).ok()) {
    KLOG_DEBUG(kTarget).field("url", platform::url_without_userinfo(base_url))
        << "MCP server health check failed (non-fatal, will attempt SSE connection)";
  }
  return std::unique_ptr<HttpSseTransport>(
      new HttpSseTransport(std::move(base_url), std::move(client)));
}

HttpSseTransport::HttpSseTransport(std::string base_url, platform::HttpClient client)
    : base_url_(std::move(base_url)), message_url_(base_url_ + "/message"), client_(client) {
  auto [tx, rx] = platform::bounded<McpNotification>(internal::kHttpNotificationCapacity);
  notification_rx_.put(std::move(rx));
  listener_.start(listener_spec(base_url_), std::move(client), std::move(tx));
}

HttpSseTransport::~HttpSseTransport() { (void)close(); }

std::optional<McpNotification> HttpSseTransport::parse_sse_event(std::string_view block) {
  platform::SseDecoder decoder;
  auto events = decoder.feed(std::string(block) + "\n\n");
  if (events.empty()) return std::nullopt;
  return internal::notification_in(events.front().data, kTarget, kBadEvent);
}

Result<JsonRpcResponse> HttpSseTransport::request(JsonRpcRequest request,
                                                  const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  internal::LinkedToken linked(stop_, token);
  KELVRA_ASSIGN_OR_RETURN(
      auto reply, internal::post(client_, message_url_, {}, to_json_text(request), linked.token(),
                                 "HTTP request"));
  if (!internal::is_success(reply.status())) return internal::status_error(reply, linked.token());
  return internal::read_json_reply(reply, linked.token());
}

Status HttpSseTransport::notify(JsonRpcNotification notification, const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  internal::LinkedToken linked(stop_, token);
  return internal::post_notification(client_, message_url_, {}, to_json_text(notification),
                                     linked.token(), "HTTP notification", kTarget,
                                     "MCP notification returned non-success status");
}

platform::Receiver<McpNotification> HttpSseTransport::notifications() {
  return notification_rx_.take();
}

Status HttpSseTransport::close() {
  connected_ = false;
  stop_.cancel();
  listener_.stop();
  return platform::ok_status();
}

bool HttpSseTransport::is_connected() const { return connected_; }

}  // namespace kelvra::core::mcp::transport
