#include "core/mcp/transport/streamable_http.hpp"

#include <functional>
#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kelvra::core::mcp::transport {

using platform::CancellationToken;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kTarget = "kelvra_code_core::mcp::transport::streamable_http";

internal::ListenerSpec listener_spec(const std::string& url,
                                     std::function<void(platform::HttpHeaders&)> add_headers) {
  internal::ListenerSpec spec;
  spec.url = url;
  spec.add_headers = std::move(add_headers);
  spec.log_target = kTarget;
  spec.stop_on_refusal = true;
  internal::ListenerMessages& say = spec.messages;
  say.get_failed = "Streamable HTTP SSE GET failed";
  say.get_failed_level = platform::Level::kDebug;
  say.refused = "Streamable HTTP GET SSE not supported by server (status {}), skipping";
  say.refused_level = platform::Level::kDebug;
  say.stream_error = "Streamable HTTP SSE stream error";
  return spec;
}

// The data of the first event of `block`.
std::optional<std::string> event_data(std::string_view block) {
  platform::SseDecoder decoder;
  auto events = decoder.feed(std::string(block) + "\n\n");
  if (events.empty()) return std::nullopt;
  return std::move(events.front().data);
}

// Adds the session id, when there is one that may go in a header (the caller holds its lock).
void add_session_id(platform::HttpHeaders& headers, const std::optional<std::string>& id) {
  if (id && internal::is_header_value(*id)) headers.add(kSessionIdHeader, *id);
}

// A session id is kept when it is visible ASCII, blanks and tabs.
bool is_session_id(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<StreamableHttpTransport>> StreamableHttpTransport::connect_with_timeout(
    const std::string& url, const std::map<std::string, std::string>& headers,
    uint64_t timeout_secs, HttpTransportOptions options) {
  const auto timeout = internal::request_timeout(timeout_secs, options);
  KELVRA_ASSIGN_OR_RETURN(auto client, internal::build_mcp_http_client(headers, timeout));
  KELVRA_ASSIGN_OR_RETURN(auto stream_client,
                          internal::build_mcp_stream_client(headers, timeout, options));
  return std::unique_ptr<StreamableHttpTransport>(
      new StreamableHttpTransport(internal::without_trailing_slashes(url), std::move(client),
                                  std::move(stream_client), timeout, std::move(options)));
}

StreamableHttpTransport::StreamableHttpTransport(std::string url, platform::HttpClient client,
                                                 platform::HttpClient stream_client,
                                                 std::optional<std::chrono::milliseconds> timeout,
                                                 HttpTransportOptions options)
    : url_(std::move(url)),
      client_(std::move(client)),
      stream_client_(std::move(stream_client)),
      timeout_(timeout),
      options_(std::move(options)) {
  auto [tx, rx] = platform::bounded<McpNotification>(internal::kHttpNotificationCapacity);
  notification_rx_.put(std::move(rx));
  reply_notifications_ = std::move(tx);
}

StreamableHttpTransport::~StreamableHttpTransport() {
  if (!closed_once_) (void)close();
}

std::optional<JsonRpcResponse> StreamableHttpTransport::extract_json_rpc_response(
    std::string_view block) {
  auto data = event_data(block);
  if (!data) return std::nullopt;
  std::string_view text = platform::trim_unicode(*data);
  if (text.empty()) return std::nullopt;
  ServerMessage message = read_server_message(text);
  if (message.kind != ServerMessage::Kind::kResponse) return std::nullopt;
  return std::move(message.response);
}

std::optional<McpNotification> StreamableHttpTransport::extract_notification(
    std::string_view block) {
  auto data = event_data(block);
  if (!data) return std::nullopt;
  return internal::notification_in(*data, kTarget, nullptr);
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::shared_lock lock(session_mu_);
  return session_id_;
}

platform::HttpHeaders StreamableHttpTransport::request_headers() const {
  return request_headers(session_id());
}

platform::HttpHeaders StreamableHttpTransport::request_headers(
    const std::optional<std::string>& session) {
  platform::HttpHeaders headers;
  headers.add("Accept", "application/json, text/event-stream");
  add_session_id(headers, session);
  return headers;
}

void StreamableHttpTransport::start_listener() {
  std::lock_guard lock(listener_mu_);
  if (!listener_due_) return;
  listener_due_ = false;
  // A listener of an earlier session is replaced: its GETs carried the id that is gone.
  // The listener ends before the transport does (close() stops it), so it may read the session.
  auto add_headers = [this](platform::HttpHeaders& headers) {
    std::shared_lock session(session_mu_);
    add_session_id(headers, session_id_);
  };
  internal::ListenerSpec spec = listener_spec(url_, std::move(add_headers));
  spec.first_delay = options_.first_reconnect_delay;
  spec.max_delay = options_.max_reconnect_delay;
  spec.clock = options_.clock;
  spec.on_event = [this, to = routes(stop_)](platform::SseEvent& event) {
    return !internal::route_event(event.data, to).queue_closed;
  };
  // A stream that was open has ended: the server, or the connection to it, has gone.
  spec.on_end = [this](bool opened, const std::string&) {
    if (opened) note_restart();
  };
  listener_.start(std::move(spec), stream_client_);
}

void StreamableHttpTransport::capture_session_id(const platform::HttpResponseStream& reply,
                                                 bool initialize) {
  const std::string* id = reply.headers().get(kSessionIdHeader);
  if (id == nullptr || !is_session_id(*id)) {
    // A server that started a session without an id (it came back without sessions) takes
    // requests without one.
    if (initialize) {
      std::unique_lock lock(session_mu_);
      issues_sessions_ = false;
    }
    return;
  }
  std::unique_lock lock(session_mu_);
  session_id_ = *id;
  issues_sessions_ = true;
}

void StreamableHttpTransport::answer(std::string text, const CancellationToken& token) {
  internal::post_answer(client_, url_, request_headers(), std::move(text), token, kTarget);
}

internal::EventRoutes StreamableHttpTransport::routes(const CancellationToken& token) {
  internal::EventRoutes routes;
  routes.queue = &reply_notifications_;
  routes.answer = [this, token](std::string text) { answer(std::move(text), token); };
  routes.log_target = kTarget;
  return routes;
}

Result<JsonRpcResponse> StreamableHttpTransport::parse_sse_response(
    platform::HttpResponseStream& reply, uint64_t id, const CancellationToken& token) {
  std::optional<Result<JsonRpcResponse>> found;
  const internal::EventRoutes to = routes(token);
  auto read = internal::read_event_stream(
      reply, token, internal::kMaxReplyBytes, [&](platform::SseEvent& event) {
        internal::RoutedEvent routed = internal::route_event(event.data, to);
        if (routed.reply && routed.reply->id == id) {
          found = std::move(*routed.reply);
        } else if (routed.bad_reply_id == id) {
          found = std::move(*routed.bad_reply);
        }
        // Any other reply is not the reply to this request.
        return found.has_value();
      });
  if (!read.ok()) return std::move(read).error().context("SSE stream error");
  if (!found) return Error(ErrorKind::kIo, "SSE stream ended without a JSON-RPC response");
  return std::move(*found);
}

bool StreamableHttpTransport::hides_restarts() const {
  std::shared_lock lock(session_mu_);
  return !issues_sessions_;
}

void StreamableHttpTransport::note_restart() {
  std::shared_lock lock(session_mu_);
  if (!issues_sessions_) ++restarts_seen_;
}

void StreamableHttpTransport::forget_session(const std::string& id) {
  {
    std::unique_lock lock(session_mu_);
    // Another request may have started a new session already.
    if (session_id_ != id) return;
    session_id_.reset();
  }
  std::lock_guard lock(listener_mu_);
  // The next session gets a listener of its own, unless close() has begun.
  if (connected_) listener_due_ = true;
}

Result<JsonRpcResponse> StreamableHttpTransport::request(JsonRpcRequest request,
                                                         const CancellationToken& token) {
  const auto started = platform::Clock::now();
  auto answer = exchange(std::move(request), token);
  if (!answer.ok()) {
    return internal::timed_out_if_late(std::move(answer).error(), started, timeout_);
  }
  return answer;
}

Result<JsonRpcResponse> StreamableHttpTransport::exchange(JsonRpcRequest request,
                                                          const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  internal::LinkedToken linked(stop_, token);
  std::optional<std::string> sent_session;
  {
    std::shared_lock lock(session_mu_);
    sent_session = session_id_;
    // A server that gives sessions refuses a request without one ("Missing session ID"): while
    // its session is being made anew, a request is held back for the new one, as one the server
    // no longer knows is.
    if (!sent_session && issues_sessions_ && request.method != "initialize") {
      return Error(ErrorKind::kNotFound, "The MCP server's session has ended");
    }
  }
  // The headers carry the id looked at above, not one that has come or gone since.
  auto posted = internal::post(client_, url_, request_headers(sent_session), to_json_text(request),
                               linked.token(), "Streamable HTTP POST");
  if (!posted.ok()) {
    // Not reached at all (a time-out or a cancel says nothing of the server's process).
    if (!posted.error().is(ErrorKind::kTimedOut) && !posted.error().is(ErrorKind::kCancelled) &&
        !linked.token().is_cancelled()) {
      note_restart();
    }
    return std::move(posted).error();
  }
  platform::HttpResponseStream reply = std::move(posted).value();
  if (reply.status() == 404 && sent_session) {
    // The server has forgotten the session (it restarted, or let the session expire); a new
    // "initialize" goes without the old id and starts a new one.
    Error gone = internal::status_error(reply, linked.token());
    forget_session(*sent_session);
    return Error(ErrorKind::kNotFound,
                 "The MCP server no longer knows the session: " + gone.message());
  }
  if (!internal::is_success(reply.status())) return internal::status_error(reply, linked.token());
  capture_session_id(reply, request.method == "initialize");

  const std::string* type = reply.headers().get("Content-Type");
  const bool event_stream = type != nullptr && type->find("text/event-stream") != std::string::npos;
  auto answer = event_stream ? parse_sse_response(reply, request.id, linked.token())
                             : internal::read_json_reply(reply, linked.token());
  // The session id, if the server gives one, is known now: its GET would be refused without it.
  if (answer.ok()) start_listener();
  return answer;
}

Status StreamableHttpTransport::notify(JsonRpcNotification notification,
                                       const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  internal::LinkedToken linked(stop_, token);
  return internal::post_notification(client_, url_, request_headers(), to_json_text(notification),
                                     linked.token(), "Streamable HTTP notification", kTarget,
                                     "Streamable HTTP notification returned non-success status");
}

platform::Receiver<McpNotification> StreamableHttpTransport::notifications() {
  return notification_rx_.take();
}

Status StreamableHttpTransport::close() {
  closed_once_ = true;
  connected_ = false;
  {
    // A request answered from now on starts no listener, so none outlives the stop below.
    std::lock_guard lock(listener_mu_);
    listener_due_ = false;
  }
  {
    // Held until the DELETE is answered, so no reply stores a new id meanwhile.
    std::shared_lock lock(session_mu_);
    if (session_id_) {
      platform::HttpRequest end;
      end.method = platform::HttpMethod::kDelete;
      end.url = url_;
      add_session_id(end.headers, session_id_);
      // A server that does not answer holds the close (and the drop) no longer than this; the
      // outcome does not matter.
      (void)client_.send(end, CancellationToken::none(),
                         platform::deadline_after(options_.close_wait));
    }
  }
  stop_.cancel();
  std::lock_guard lock(listener_mu_);
  listener_.stop();
  return platform::ok_status();
}

bool StreamableHttpTransport::is_connected() const { return connected_; }

}  // namespace kelvra::core::mcp::transport
