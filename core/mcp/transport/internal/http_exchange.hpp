// What the two HTTP transports share: the clients they build, the bounded reading of reply
// bodies and event streams, the routing and answering of what a server sends on a stream, and the
// listener thread that keeps a server's event stream open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/mcp/protocol.hpp"
#include "core/mcp/transport/transport.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/sse.hpp"
#include "platform/time.hpp"

namespace kelvra::core::mcp::transport::internal {

// Room for server notifications nobody has taken yet; when it is full, newer ones are dropped
// (a reply never waits behind them).
inline constexpr size_t kHttpNotificationCapacity = 256;
// The largest reply body, JSON or event stream, read for one request.
inline constexpr size_t kMaxReplyBytes = kMaxMessageBytes;
// The name listener threads carry, so that they can be told from others.
inline constexpr const char* kListenerThreadName = "mcp-listener";

// `url` without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view url);

// True when `value` may be sent as a header value: no control character but horizontal tab.
bool is_header_value(std::string_view value);

// The time-out of a transport's requests: the options' own, else `timeout_secs` seconds; none when
// that is too long to be a wait.
std::optional<std::chrono::milliseconds> request_timeout(uint64_t timeout_secs,
                                                         const HttpTransportOptions& options);

// A wait as error texts show it: "{n} s" for whole seconds, else "{n} ms".
std::string shown_wait(std::chrono::milliseconds wait);

// A client whose every exchange, body included, ends after `timeout` (none: no bound), sending
// "Content-Type: application/json" and then the configured `headers` with every request. A header
// with a bad name or value is left out; a later name replaces an earlier one whatever its case.
platform::Result<platform::HttpClient> build_mcp_http_client(
    const std::map<std::string, std::string>& headers,
    std::optional<std::chrono::milliseconds> timeout);

// The same headers on a client for a listener's long-lived GET: connecting is bounded by
// `timeout`, a stream silent for the options' stream_idle_timeout is cut, and nothing bounds the
// whole exchange, so that a quiet stream stays open.
platform::Result<platform::HttpClient> build_mcp_stream_client(
    const std::map<std::string, std::string>& headers,
    std::optional<std::chrono::milliseconds> timeout, const HttpTransportOptions& options);

// `reference` (an absolute URL, an absolute path, a query or a relative path) resolved against
// `base`, or nullopt when it points to another scheme, host or port than `base`: the configured
// headers (credentials among them) are never sent anywhere else.
std::optional<std::string> resolve_same_origin(std::string_view base, std::string_view reference);

// A token cancelled when either of two others is.
class LinkedToken {
 public:
  LinkedToken(const platform::CancellationToken& owner, const platform::CancellationToken& caller);
  const platform::CancellationToken& token() const { return token_; }

 private:
  platform::CancellationToken token_;
  platform::CancelRegistration registration_;
};

inline bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// POSTs `body` to `url` with `headers` on top of the client's; a failed exchange is
// "{what} to {url} failed" over the cause.
platform::Result<platform::HttpResponseStream> post(const platform::HttpClient& client,
                                                    const std::string& url,
                                                    platform::HttpHeaders headers, std::string body,
                                                    const platform::CancellationToken& token,
                                                    std::string_view what);

// POSTs a notification the same way; a reply outside 2xx is only logged (`non_success`, warn
// level, with the field "status") and its body is not read.
platform::Status post_notification(const platform::HttpClient& client, const std::string& url,
                                   platform::HttpHeaders headers, std::string body,
                                   const platform::CancellationToken& token, std::string_view what,
                                   const char* log_target, const char* non_success);

// The reply a 2xx JSON body holds, read up to kMaxReplyBytes; "Failed to parse JSON-RPC
// response" over the cause when it cannot be read or decoded.
platform::Result<JsonRpcResponse> read_json_reply(platform::HttpResponseStream& stream,
                                                  const platform::CancellationToken& token);
// The same for a body already read.
platform::Result<JsonRpcResponse> decode_json_reply(std::string_view body);

// The rest of a body, failing once it passes kMaxReplyBytes.
platform::Result<std::string> read_capped_body(platform::HttpResponseStream& stream,
                                               const platform::CancellationToken& token);

// "MCP server returned HTTP {status}: {body}" for a reply outside 2xx; a body that cannot be read
// shows as empty.
platform::Error status_error(platform::HttpResponseStream& stream,
                             const platform::CancellationToken& token);

// `error`, of the kind ErrorKind::kTimedOut when the exchange it ended began `timeout` (less a few
// milliseconds) or more before now: the HTTP client's own bound on a whole exchange reports itself
// as a plain failure, and a caller has to tell a server that is slow from one that is gone.
platform::Error timed_out_if_late(platform::Error error, platform::Clock::time_point started,
                                  std::optional<std::chrono::milliseconds> timeout);

// A server notification put on the queue without waiting; dropped with a debug line when the
// queue is full. False once nobody can take notifications any more.
bool offer_notification(platform::Sender<McpNotification>& queue, McpNotification notification,
                        const char* log_target);

// --- what a server sends on a stream ---------------------------------------------------------

// POSTs `text`, the client's answer to a server request; a failure or a reply outside 2xx is only
// logged at debug level: the server asked, and there is nobody else to tell.
void post_answer(const platform::HttpClient& client, const std::string& url,
                 platform::HttpHeaders headers, std::string text,
                 const platform::CancellationToken& token, const char* log_target);

// Where route_event() sends what it does not hand back.
struct EventRoutes {
  platform::Sender<McpNotification>* queue = nullptr;  // notifications (dropped when full)
  // Sends the text of the client's answer to a server request.
  std::function<void(std::string)> answer;
  const char* log_target = "";
  const char* bad_event = nullptr;  // logged at debug level for data that is no message
};

// What one event's data held, when it is for the caller.
struct RoutedEvent {
  // A reply, whoever's it is, or an unreadable one naming the id `bad_reply_id`.
  std::optional<JsonRpcResponse> reply;
  std::optional<uint64_t> bad_reply_id;
  std::optional<platform::Error> bad_reply;
  bool queue_closed = false;  // nobody can take notifications any more
};

// Routes one event's data: a notification goes on the queue, a request of the server's is answered
// (see answer_to_server_request), a reply is handed back.
RoutedEvent route_event(std::string_view data, const EventRoutes& routes);

// Reads an event-stream body by the standard rules, handing every event to `on_event` until it
// returns true or the body ends. Fails on a read error (the transfer's, or an event over the
// decoder's limit) and once more than `max_bytes` have come; returns whether `on_event` ended it.
platform::Result<bool> read_event_stream(platform::HttpResponseStream& stream,
                                         const platform::CancellationToken& token, size_t max_bytes,
                                         const std::function<bool(platform::SseEvent&)>& on_event);

// What a listener says about its attempts; a null message is not logged.
struct ListenerMessages {
  const char* connecting = nullptr;  // debug, with the field "url"
  const char* connected = nullptr;   // info, with the field "url"
  const char* get_failed = nullptr;  // with the field "error"
  platform::Level get_failed_level = platform::Level::kWarn;
  // A reply outside 2xx, with the field "status"; "{}" in it is replaced by the status text.
  const char* refused = nullptr;
  platform::Level refused_level = platform::Level::kWarn;
  const char* stream_error = nullptr;  // warn, with the field "error"
  const char* stream_ended = nullptr;  // debug
  const char* queue_closed = nullptr;  // debug
  const char* reconnecting = nullptr;  // debug, with the field "delay_ms"
  const char* bad_event = nullptr;     // debug, with the fields "error" and "data"
};

// How a listener treats the replies to its GET and what it does with their events.
struct ListenerSpec {
  std::string url;
  const char* log_target = "";
  // A reply outside 2xx ends the listener for good instead of being retried, but for a 409
  // Conflict once a stream has been open: the server has not yet seen the old stream close.
  bool stop_on_refusal = false;
  // Adds headers of the moment to a GET; asked again on every attempt, so that a reconnect
  // carries what holds then. None when not set.
  std::function<void(platform::HttpHeaders&)> add_headers;
  // Each event of an open stream; false ends the listener for good (with `queue_closed`).
  std::function<bool(platform::SseEvent&)> on_event;
  // A stream has opened (a 2xx head), and an attempt has ended: its GET failed or was refused
  // (`opened` false), or its stream ended or broke; `why` says which. Neither is called once
  // stop() has begun.
  std::function<void()> on_open;
  std::function<void(bool opened, const std::string& why)> on_end;
  ListenerMessages messages;
  // The waits between attempts: the first (and the one after a stream was open), and the most
  // it grows to, measured on `clock`.
  std::chrono::milliseconds first_delay = HttpTransportOptions{}.first_reconnect_delay;
  std::chrono::milliseconds max_delay = HttpTransportOptions{}.max_reconnect_delay;
  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();
};

// The thread that holds a GET of a server's event stream open and hands its events to the spec's
// on_event, reconnecting after a failure or the end of a stream with a delay that starts at the
// spec's first_delay, doubles up to its max_delay and starts again after a 2xx reply; the delay is
// slept on the spec's clock. wake() cuts a wait short, for a caller that needs the stream now.
// stop() (and the destructor) end it at once and wait for it. Not thread-safe itself: its owner
// serialises start() and stop().
class EventListener {
 public:
  EventListener() = default;
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  ~EventListener() { stop(); }

  // Starts the thread; one that ran before (and has ended, or is stopped here) is replaced.
  void start(ListenerSpec spec, platform::HttpClient client);
  void stop();
  // Makes the next attempt now when the listener is waiting between attempts (or as soon as it
  // next would).
  void wake();

  // Attempts made so far (GETs sent), for the callers' tests.
  uint64_t attempts() const { return attempts_; }

 private:
  void run(const ListenerSpec& spec, const platform::HttpClient& client);
  // Waits `delay` on `clock`, or until wake() or stop(); false once stop() has begun.
  bool pause(const platform::Clock& clock, std::chrono::milliseconds delay);

  platform::CancellationToken stop_;
  std::atomic<uint64_t> attempts_{0};
  std::mutex wake_mu_;
  bool woken_ = false;
  // Cancelled by wake() to end the wait in progress; none between waits.
  std::optional<platform::CancellationToken> pausing_;
  std::thread thread_;
};

// The notification an event's data holds, or nullopt when it holds none; `bad_event` (when not
// null) is logged at debug level for data that is no notification.
std::optional<McpNotification> notification_in(std::string_view data, const char* log_target,
                                               const char* bad_event);

}  // namespace kelvra::core::mcp::transport::internal
