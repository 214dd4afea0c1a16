// An MCP server reached over HTTP with a long-lived event stream, "GET {base}/sse", which a
// listener thread holds open. It speaks both forms such servers come in:
//
// - The stream's first event, of type "endpoint", names where to POST (resolved against the
//   stream's URL; one on another scheme, host or port is ignored). Each POST is answered 202 and
//   the reply comes on the stream, matched by its id. The session lives as long as the stream: a
//   request waiting for its reply when the stream ends fails at once, and the stream opened next
//   announces the endpoint of a new session. A request other than "initialize" that would go to a
//   session that has ended (or to a newer one than "initialize" went to), or that the server
//   answers 404, fails with ErrorKind::kNotFound; an "initialize" sent while the stream is down
//   wakes the listener and waits for the new session's endpoint (or for that attempt to fail)
//   before it is sent.
// - No endpoint is announced: each request and notification is a POST to "{base}/message" whose
//   reply body answers it, and the stream carries only the server's notifications.
//
// A request sent before the form is known waits for it: until the endpoint comes, another event
// comes, the GET fails, or the stream has been open the options' endpoint_grace (1 s) without an
// event (so a server of the second form with a quiet stream costs its first request that much
// once). A 2xx reply with a
// body answers a request in either form; a 202, or one with no body, leaves the reply to the
// stream. Requests the server sends on the stream are answered by a POST to the same place.
//
// Every exchange, its body included, is bounded by the transport's time-out and by the caller's
// token, as is the wait for a reply on the stream; a reply body is capped at 16 MiB. The stream
// has no time-out of its own; one silent for the options' stream_idle_timeout is opened again. The
// listener reconnects after a failure or the end of its stream, waiting the options'
// first_reconnect_delay (500 ms), then twice as long each time up to their max_reconnect_delay
// (30 s), and the first wait again after a stream was opened. close() and the destructor
// stop the listener at once, end exchanges in flight and wait for the listener to finish, so
// nothing outlives the transport. Header values never appear in logs or error texts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/mcp/transport/internal/http_exchange.hpp"
#include "core/mcp/transport/transport.hpp"

namespace kelvra::core::mcp::transport {

class HttpSseTransport final : public McpTransport {
 public:
  // `url` is the base address (trailing "/" dropped), or the event stream's address when it ends
  // in "/sse"; `headers` go with every request, on top of "Content-Type: application/json".
  // Probes "{base}/health" once (a failure, or no answer within a few seconds, is only logged)
  // and starts the listener. Requests time out after `timeout_secs` seconds unless `options`
  // give a time-out of their own. A cancellation of `token` ends the probe and fails the connect.
  static platform::Result<std::unique_ptr<HttpSseTransport>> connect_with_timeout(
      const std::string& url, const std::map<std::string, std::string>& headers,
      uint64_t timeout_secs, HttpTransportOptions options = {},
      const platform::CancellationToken& token = platform::CancellationToken::none());

  // The notification a server's event holds: its "data: " lines joined with "\n", read as a
  // JSON-RPC notification. Other fields, comments and data that is not a notification yield
  // nothing.
  static std::optional<McpNotification> parse_sse_event(std::string_view block);

  HttpSseTransport(const HttpSseTransport&) = delete;
  HttpSseTransport& operator=(const HttpSseTransport&) = delete;
  ~HttpSseTransport() override;

  platform::Result<JsonRpcResponse> request(JsonRpcRequest request,
                                            const platform::CancellationToken& token) override;
  platform::Status notify(JsonRpcNotification notification,
                          const platform::CancellationToken& token) override;
  platform::Receiver<McpNotification> notifications() override;
  platform::Status close() override;
  bool is_connected() const override;
  std::optional<std::chrono::milliseconds> request_timeout() const override { return timeout_; }
  // While the stream that holds the session is down and the listener opens it again.
  std::optional<TransportTrouble> trouble() const override;

  const std::string& base_url() const { return base_url_; }
  // Where messages are POSTed now: the announced endpoint, else "{base}/message".
  std::string message_url() const;
  // GETs of the event stream the listener has sent so far.
  uint64_t listener_attempts() const { return listener_.attempts(); }

 private:
  // What the transport knows of the server's form.
  enum class Form { kUnknown, kAnnounced, kDirect };

  HttpSseTransport(std::string base_url, platform::HttpClient client,
                   std::optional<std::chrono::milliseconds> timeout,
                   const HttpTransportOptions& options);

  // request() but for telling a time-out from another failure.
  platform::Result<JsonRpcResponse> exchange(JsonRpcRequest request,
                                             const platform::CancellationToken& token);
  // The rest of an exchange once the request may go: the POST and its reply.
  platform::Result<JsonRpcResponse> exchange_posted(const JsonRpcRequest& request,
                                                    const std::string& url, bool announced,
                                                    const platform::CancellationToken& token,
                                                    platform::Deadline deadline);
  // The URL to POST to once the form is known (waiting for it, see above).
  platform::Result<std::string> post_url(const platform::CancellationToken& token);
  // The listener's view.
  void stream_opened();
  bool take_event(platform::SseEvent& event);
  void stream_ended(bool opened, const std::string& why);
  // In the announcing form with the stream down: wakes the listener and waits for a new session,
  // or for the attempt to fail, until `deadline`.
  platform::Status await_session(const platform::CancellationToken& token,
                                 platform::Deadline deadline);
  void answer(std::string text);
  // The reply to `id` from the stream, waiting until `deadline`.
  platform::Result<JsonRpcResponse> reply_from_stream(uint64_t id,
                                                      const platform::CancellationToken& token,
                                                      platform::Deadline deadline);
  void settle(uint64_t id, platform::Result<JsonRpcResponse> outcome);

  const std::string base_url_;
  const std::string events_url_;
  const std::string message_url_;
  const platform::HttpClient client_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds endpoint_grace_;
  const std::chrono::milliseconds stream_open_wait_;
  std::atomic<bool> connected_{true};
  platform::CancellationToken stop_;  // cancelled by close(): ends exchanges in flight

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Form form_ = Form::kUnknown;
  std::optional<std::string> endpoint_;
  bool stream_open_ = false;
  platform::Clock::time_point started_;
  std::optional<platform::Clock::time_point> opened_at_;
  // Sessions announced so far (endpoint events), whether the latest one's stream is still open,
  // and the one the last "initialize" went to (0 before any).
  uint64_t session_ = 0;
  bool session_open_ = false;
  uint64_t initialized_session_ = 0;
  // The session whose handshake has ended ("notifications/initialized" went out), and the one
  // whose "initialize" failed: until the first, a request for the session waits for its handshake
  // (the server refuses requests before it); after the second, the session cannot serve.
  uint64_t ready_session_ = 0;
  uint64_t failed_session_ = 0;
  // Attempts of the listener that opened no stream, why the last attempt ended, and since when
  // the stream of an announced session has been down.
  uint64_t failed_attempts_ = 0;
  std::string last_end_;
  std::optional<std::chrono::system_clock::time_point> down_since_;
  // Requests whose reply may come on the stream, and what came for them.
  std::map<uint64_t, std::optional<platform::Result<JsonRpcResponse>>> waiting_;

  NotificationOutlet notification_rx_;
  platform::Sender<McpNotification> notification_tx_;

  internal::EventListener listener_;
};

}  // namespace kelvra::core::mcp::transport
