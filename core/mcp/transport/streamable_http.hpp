// An MCP server reached at one HTTP endpoint that answers each POSTed request with a JSON body
// or with an event stream carrying the reply, and may hand out a session id ("Mcp-Session-Id")
// that every later POST carries back and that close() ends with a DELETE.
//
// In an event-stream reply only an event whose message has no "method" and whose id is the
// request's is the reply; the server's notifications before it are queued like those of the
// listener, and its requests are answered at once with a POST (see
// internal::answer_to_server_request), so that a server waiting on one goes on. The listener
// holds a GET of the endpoint open and gives up for good when the server answers it outside 2xx,
// but for a 409 after a reconnect, which it retries with the back-off: the server has not yet seen
// the old stream close. A server that issues session ids refuses a GET without one, so the
// listener starts once the first successful reply (normally initialize's) has been handled, and
// each of its GETs carries the session id held at the time. A 404 to a POST that carried a session
// id means the server no longer knows the session: the id is dropped, the request fails with
// ErrorKind::kNotFound, and the next successful reply (that of a new "initialize") starts a new
// listener for the new session. Until a new session id comes, a request other than "initialize"
// is not sent (the server would refuse it for want of one) and fails with ErrorKind::kNotFound
// too, so that it waits for the new session. Bounds, back-off and the end of the
// listener are those of HttpSseTransport; dropping the transport closes it (sending the DELETE
// when a session id is held, waiting for its answer at most the options' close_wait, 3 s).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/mcp/transport/internal/http_exchange.hpp"
#include "core/mcp/transport/transport.hpp"

namespace kelvra::core::mcp::transport {

inline constexpr const char* kSessionIdHeader = "Mcp-Session-Id";

class StreamableHttpTransport final : public McpTransport {
 public:
  // `url` is the endpoint (trailing "/" dropped); `headers` go with every exchange, on top of
  // "Content-Type: application/json". Sends nothing. Requests time out after `timeout_secs`
  // seconds unless `options` give a time-out of their own.
  static platform::Result<std::unique_ptr<StreamableHttpTransport>> connect_with_timeout(
      const std::string& url, const std::map<std::string, std::string>& headers,
      uint64_t timeout_secs, HttpTransportOptions options = {});

  // The reply, or the notification, one event's data holds; nothing for anything else.
  static std::optional<JsonRpcResponse> extract_json_rpc_response(std::string_view block);
  static std::optional<McpNotification> extract_notification(std::string_view block);

  StreamableHttpTransport(const StreamableHttpTransport&) = delete;
  StreamableHttpTransport& operator=(const StreamableHttpTransport&) = delete;
  ~StreamableHttpTransport() override;

  platform::Result<JsonRpcResponse> request(JsonRpcRequest request,
                                            const platform::CancellationToken& token) override;
  platform::Status notify(JsonRpcNotification notification,
                          const platform::CancellationToken& token) override;
  platform::Receiver<McpNotification> notifications() override;
  // Ends the session with a DELETE when the server gave an id (each call sends it again, and waits
  // for its answer at most the options' close_wait), then stops the listener and the exchanges in
  // flight.
  platform::Status close() override;
  bool is_connected() const override;
  std::optional<std::chrono::milliseconds> request_timeout() const override { return timeout_; }
  // For a server that gives no session ids: every end of the listener's open stream, and every
  // request whose exchange failed for want of a connection.
  uint64_t restarts_seen() const override { return restarts_seen_; }
  // For a server that gives no session ids.
  bool hides_restarts() const override;

  const std::string& url() const { return url_; }
  std::optional<std::string> session_id() const;
  // GETs of the event stream the listener has sent so far.
  uint64_t listener_attempts() const { return listener_.attempts(); }

 private:
  StreamableHttpTransport(std::string url, platform::HttpClient client,
                          platform::HttpClient stream_client,
                          std::optional<std::chrono::milliseconds> timeout,
                          HttpTransportOptions options);

  // request() but for telling a time-out from another failure.
  platform::Result<JsonRpcResponse> exchange(JsonRpcRequest request,
                                             const platform::CancellationToken& token);
  platform::HttpHeaders request_headers() const;
  static platform::HttpHeaders request_headers(const std::optional<std::string>& session);
  // Starts the listener unless it has started already or close() has begun.
  void start_listener();
  // Keeps the session id a reply carries; the reply to "initialize" tells whether the server
  // gives them at all.
  void capture_session_id(const platform::HttpResponseStream& reply, bool initialize);
  // Counts a sign that the server's process or connection has ended, when it gives no sessions.
  void note_restart();
  // Drops the session id `id` when it is still the one held.
  void forget_session(const std::string& id);
  // POSTs the client's answer to a request of the server's.
  void answer(std::string text, const platform::CancellationToken& token);
  // Where what a stream brings goes; answers are sent under `token`.
  internal::EventRoutes routes(const platform::CancellationToken& token);
  platform::Result<JsonRpcResponse> parse_sse_response(platform::HttpResponseStream& reply,
                                                       uint64_t id,
                                                       const platform::CancellationToken& token);

  const std::string url_;
  const platform::HttpClient client_;
  const platform::HttpClient stream_client_;  // the listener's
  const std::optional<std::chrono::milliseconds> timeout_;
  const HttpTransportOptions options_;
  std::atomic<bool> connected_{true};
  std::atomic<bool> closed_once_{false};
  platform::CancellationToken stop_;  // cancelled by close(): ends exchanges in flight

  mutable std::shared_mutex session_mu_;
  std::optional<std::string> session_id_;
  bool issues_sessions_ = false;  // the server has given a session id
  std::atomic<uint64_t> restarts_seen_{0};

  NotificationOutlet notification_rx_;
  // The sending end for notifications that come inside replies; the listener has a copy.
  platform::Sender<McpNotification> reply_notifications_;

  std::mutex listener_mu_;
  // Cleared once the listener starts or close() begins; set again when a session is lost.
  bool listener_due_ = true;
  internal::EventListener listener_;
};

}  // namespace kelvra::core::mcp::transport
