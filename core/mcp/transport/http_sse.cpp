/*
 * Carries JSON-RPC to an MCP server by POST while a listener thread keeps a GET event stream open,
 * on which the server may announce the POST address and send replies and notifications. form_
 * starts unknown and settles as announced when an "endpoint" event arrives, or as direct when
 * another event, the stream's end or a lapsed wait comes first. A request books a slot in waiting_
 * before its POST, then takes its reply from the POST body or from the slot, which the listener
 * thread fills. In the announced form, session numbers tie "initialize",
 * "notifications/initialized" and later requests to one stream. mu_ guards this state, and waiters
 * sleep on changed_ and recheck it.
 */
#include "core/mcp/transport/http_sse.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kelvra::core::mcp::transport {

using platform::CancellationToken;
using platform::Clock;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kTarget = "kelvra_code_core::mcp::transport::http_sse";
constexpr const char* kBadEvent = "Failed to parse SSE data as JSON-RPC notification";
constexpr const char* kEventsPath = "/sse";
// The health probe is a courtesy: a server that does not answer it holds the connect no longer.
constexpr std::chrono::seconds kHealthProbeWait{3};
// Longer time-outs than this are taken as this (a deadline has to fit the clock).
constexpr std::chrono::milliseconds kLongestTimeout{uint64_t{10} * 365 * 24 * 3600 * 1000};

// Fills in just the address and the log texts; connect_with_timeout() adds the delays, the clock
// and the callbacks before the listener starts.
internal::ListenerSpec listener_spec(std::string events_url) {
  internal::ListenerSpec spec;
  spec.url = std::move(events_url);
  spec.log_target = kTarget;
  internal::ListenerMessages& say = spec.messages;
  say.connecting = "Connecting to MCP SSE endpoint";
  say.connected = "Connected to MCP SSE endpoint";
  say.get_failed = "SSE connection failed";
  say.refused = "SSE connection failed with status";
  say.stream_error = "SSE stream error";
  say.stream_ended = "SSE stream ended, will reconnect";
  say.reconnecting = "SSE reconnecting after delay";
  return spec;
}

// Waits on `changed` until `deadline` (or a notification).
void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                const std::optional<Clock::time_point>& deadline) {
  // A wake may be spurious, or meant for another waiter, and nothing here tells it from a lapsed
  // deadline, so callers loop and recheck their own condition.
  if (deadline) {
    changed.wait_until(lock, *deadline);
  } else {
    changed.wait(lock);
  }
}

Error cancelled() { return Error(ErrorKind::kCancelled, "MCP request cancelled"); }

}  // namespace

// Returns once the probe is over and the listener has been started, without waiting for the stream
// to open; a stream that cannot be opened shows up later, in the requests. The call itself fails
// when a client cannot be built or when the token is cancelled during a failed probe.
Result<std::unique_ptr<HttpSseTransport>> HttpSseTransport::connect_with_timeout(
    const std::string& url, const std::map<std::string, std::string>& headers,
    uint64_t timeout_secs, HttpTransportOptions options, const CancellationToken& token) {
  std::string base_url = internal::without_trailing_slashes(url);
  // The 4 is the length of "/sse". "{host}/sse/" first loses its slash and then its path, leaving
  // "{host}", the same base as a URL given without the path.
  if (base_url.ends_with(kEventsPath)) base_url.resize(base_url.size() - 4);
  const auto timeout = internal::request_timeout(timeout_secs, options);
  KELVRA_ASSIGN_OR_RETURN(auto client, internal::build_mcp_http_client(headers, timeout));
  KELVRA_ASSIGN_OR_RETURN(auto stream_client,
                          internal::build_mcp_stream_client(headers, timeout, options));

  platform::HttpRequest probe;
  probe.url = base_url + "/health";
  // The reply, whatever its status, is dropped unread. A connect given up meanwhile (its caller's
  // time is up) goes no further: the probe must not hold it for the probe's whole wait.
  if (!client.send(probe, token, platform::deadline_after(kHealthProbeWait)).ok()) {
    if (token.is_cancelled()) return cancelled();
    KLOG_DEBUG(kTarget).field("url", platform::url_without_userinfo(base_url))
        << "MCP server health check failed (non-fatal, will attempt SSE connection)";
  }
  auto transport = std::unique_ptr<HttpSseTransport>(
      new HttpSseTransport(std::move(base_url), std::move(client), timeout, options));
  // Read from the transport, because base_url has been moved into it by now.
  internal::ListenerSpec spec = listener_spec(transport->events_url_);
  spec.first_delay = options.first_reconnect_delay;
  spec.max_delay = options.max_reconnect_delay;
  spec.clock = std::move(options.clock);
  HttpSseTransport* self = transport.get();
  // The listener ends before the transport does (close() stops it), so it may use it.
  spec.on_open = [self] { self->stream_opened(); };
  spec.on_event = [self](platform::SseEvent& event) { return self->take_event(event); };
  spec.on_end = [self](bool opened, const std::string& why) { self->stream_ended(opened, why); };
  // Started last: the callbacks may run on the listener's thread from here on, and they use the
  // finished transport through `self`.
  transport->listener_.start(std::move(spec), std::move(stream_client));
  return transport;
}

// The two other addresses are built from the member base_url_, as the parameter has been moved
// from. Members are initialised in declaration order, so base_url_ has to stay declared ahead of
// them. No time-out at all becomes kLongestTimeout, which lets later code treat timeout_ as a
// plain duration.
HttpSseTransport::HttpSseTransport(std::string base_url, platform::HttpClient client,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   const HttpTransportOptions& options)
    : base_url_(std::move(base_url)),
      events_url_(base_url_ + kEventsPath),
      message_url_(base_url_ + "/message"),
      client_(std::move(client)),
      timeout_(std::min(timeout.value_or(kLongestTimeout), kLongestTimeout)),
      endpoint_grace_(options.endpoint_grace),
      stream_open_wait_(options.stream_open_wait),
      started_(Clock::now()) {
  auto [tx, rx] = platform::bounded<McpNotification>(internal::kHttpNotificationCapacity);
  // The receiving end is parked here until notifications() takes it; the sending end stays with
  // the transport, for take_event() to route into.
  notification_rx_.put(std::move(rx));
  notification_tx_ = std::move(tx);
}

// Stops the listener while the members its callbacks use still exist.
HttpSseTransport::~HttpSseTransport() { (void)close(); }

std::optional<McpNotification> HttpSseTransport::parse_sse_event(std::string_view block) {
  platform::SseDecoder decoder;
  // An SSE event is complete only at a blank line, so one is appended. If the block holds several
  // events, the first alone is looked at.
  auto events = decoder.feed(std::string(block) + "\n\n");
  if (events.empty()) return std::nullopt;
  return internal::notification_in(events.front().data, kTarget, kBadEvent);
}

std::string HttpSseTransport::message_url() const {
  // Returns a copy made under the lock, since the listener thread may replace endpoint_ at any
  // moment.
  std::lock_guard lock(mu_);
  return endpoint_.value_or(message_url_);
}

// Gives the address to POST to, blocking while the server's form is unknown. Once the stream is
// open the server has endpoint_grace_ to announce an endpoint; before that, the limit is
// stream_open_wait_ from construction. With a grace of 2 s and a stream opened 3 s after the
// start, the wait ends at 5 s, or sooner if timeout_ runs out first.
Result<std::string> HttpSseTransport::post_url(const CancellationToken& token) {
  // Registered before the lock is taken and dropped after it is released: the callback takes it.
  auto wake = token.on_cancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  const platform::Deadline own_deadline = platform::deadline_after(timeout_);
  std::unique_lock lock(mu_);
  while (form_ == Form::kUnknown) {
    if (token.is_cancelled()) return cancelled();
    // Worked out anew on each pass, because stream_opened() may have set opened_at_ during the
    // sleep and so moved the limit.
    Clock::time_point until =
        opened_at_ ? *opened_at_ + endpoint_grace_ : started_ + stream_open_wait_;
    if (own_deadline) until = std::min(until, *own_deadline);
    if (Clock::now() >= until) {
      // Running out of time is no error: the default address is used, and later calls no longer
      // wait. An "endpoint" event that comes afterwards still switches the form to announced.
      form_ = Form::kDirect;
      break;
    }
    changed_.wait_until(lock, until);
  }
  return endpoint_.value_or(message_url_);
}

void HttpSseTransport::stream_opened() {
  std::lock_guard lock(mu_);
  stream_open_ = true;
  // Starts the grace period in post_url(). An open stream is not yet an open session: in the
  // announced form that takes an "endpoint" event.
  if (form_ == Form::kUnknown) opened_at_ = Clock::now();
  changed_.notify_all();
}

bool HttpSseTransport::take_event(platform::SseEvent& event) {
  if (event.event == "endpoint") {
    // Resolved against the stream's own address, so a relative path works. One that is refused
    // leaves the form, the endpoint and the session as they were.
    auto resolved = internal::resolve_same_origin(events_url_, platform::trim_unicode(event.data));
    std::lock_guard lock(mu_);
    if (resolved) {
      endpoint_ = std::move(resolved);
      form_ = Form::kAnnounced;
      // Each stream of this form is a session of its own.
      ++session_;
      session_open_ = true;
      down_since_.reset();
    } else {
      KLOG_WARN(kTarget).field("endpoint", platform::prefix_on_char_boundary(event.data, 512))
          << "Ignored an MCP SSE endpoint that is not on the event stream's origin";
    }
    changed_.notify_all();
    return true;
  }
  {
    std::lock_guard lock(mu_);
    // An ordinary event ahead of any endpoint settles the direct form, so post_url() need not sit
    // out the grace. The lock is released before routing, because settle() and answer() take mu_
    // themselves and would deadlock.
    if (form_ == Form::kUnknown) {
      form_ = Form::kDirect;
      changed_.notify_all();
    }
  }
  internal::EventRoutes routes;
  routes.queue = &notification_tx_;
  routes.answer = [this](std::string text) { answer(std::move(text)); };
  routes.log_target = kTarget;
  routes.bad_event = kBadEvent;
  internal::RoutedEvent routed = internal::route_event(event.data, routes);
  if (routed.reply && routed.reply->id) {
    settle(*routed.reply->id, std::move(*routed.reply));
  } else if (routed.bad_reply_id) {
    // A malformed reply whose id could still be read fails that request at once instead of leaving
    // it to wait for its deadline.
    settle(*routed.bad_reply_id, std::move(*routed.bad_reply));
  }
  // Replies come on this stream too, so it stays open when nobody takes notifications any more.
  return true;
}

void HttpSseTransport::stream_ended(bool opened, const std::string& why) {
  std::lock_guard lock(mu_);
  stream_open_ = false;
  // await_session() watches this count. A stream that did open and then ended is not a failed
  // attempt.
  if (!opened) ++failed_attempts_;
  last_end_ = why;
  // The time is taken only when an open session is lost, so failed reconnects after it do not move
  // the start of the outage that trouble() reports.
  if (session_open_) {
    session_open_ = false;
    down_since_ = std::chrono::system_clock::now();
  }
  // Without a stream no endpoint can be announced for now, so requests held in post_url() go to
  // the default address.
  if (form_ == Form::kUnknown) form_ = Form::kDirect;
  // A server of the announcing form ends the session with its stream: these replies never come.
  for (auto& [id, outcome] : waiting_) {
    // Why it ended, beneath: a reply too long to read broke the stream, for one.
    if (!outcome) {
      outcome = Error(ErrorKind::kIo, why).context("SSE stream ended without a JSON-RPC response");
    }
  }
  changed_.notify_all();
}

void HttpSseTransport::settle(uint64_t id, Result<JsonRpcResponse> outcome) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  // A reply nobody waits for (any more), or a second one, is dropped.
  if (it == waiting_.end() || it->second) return;
  it->second = std::move(outcome);
  // One condition variable serves waits for different ids and states, so all waiters are woken; a
  // single wake could go to a thread with nothing new to see.
  changed_.notify_all();
}

void HttpSseTransport::answer(std::string text) {
  // The address is looked up for each answer, so it follows the latest announced endpoint. Passing
  // stop_ ties the POST to close().
  internal::post_answer(client_, message_url(), {}, std::move(text), stop_, kTarget);
}

// Waits for the slot that exchange() booked under `id`. A reply already there wins over a
// cancellation, a closed stream or a passed deadline, since it is checked first. The slot itself
// stays until Forget erases it.
Result<JsonRpcResponse> HttpSseTransport::reply_from_stream(uint64_t id,
                                                            const CancellationToken& token,
                                                            platform::Deadline deadline) {
  auto wake = token.on_cancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = waiting_.find(id);
    if (it != waiting_.end() && it->second) return std::move(*it->second);
    if (token.is_cancelled()) return cancelled();
    // A stream that ends after the slot was booked has filled it with the reason, which is
    // returned above. This case is for a stream that was already closed at booking, so that no
    // reply can be expected.
    if (!stream_open_) {
      return Error(ErrorKind::kParse,
                   "the server left the reply to its event stream, which is not open")
          .context("Failed to parse JSON-RPC response");
    }
    if (deadline && Clock::now() >= *deadline) {
      return Error(ErrorKind::kTimedOut, "no JSON-RPC response on the SSE stream within " +
                                             internal::shown_wait(timeout_));
    }
    wait_until(changed_, lock, deadline);
  }
}

// Used ahead of "initialize": in the announced form a lost session needs a new stream, so the
// listener is woken and the call waits for the next endpoint. In the other forms it returns at
// once.
Status HttpSseTransport::await_session(const CancellationToken& token,
                                       platform::Deadline deadline) {
  uint64_t failures;
  {
    std::lock_guard lock(mu_);
    if (form_ != Form::kAnnounced || session_open_) return platform::ok_status();
    // Noted before the wake, so a failure that comes before the wait begins is still seen. If the
    // count was 3, the first attempt to make it 4 ends the wait.
    failures = failed_attempts_;
  }
  listener_.wake();
  auto wake = token.on_cancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (session_open_) return platform::ok_status();
    if (token.is_cancelled()) return cancelled();
    if (failed_attempts_ != failures) {
      return Error(ErrorKind::kIo,
                   "The MCP server's SSE stream could not be opened again: " + last_end_);
    }
    if (deadline && Clock::now() >= *deadline) {
      return Error(ErrorKind::kTimedOut, "The MCP server's SSE stream did not open again within " +
                                             internal::shown_wait(timeout_));
    }
    wait_until(changed_, lock, deadline);
  }
}

Result<JsonRpcResponse> HttpSseTransport::request(JsonRpcRequest request,
                                                  const CancellationToken& token) {
  // Taken before the waits for a session and an address, so a failure is measured against the
  // whole time spent, not just the POST.
  const auto started = Clock::now();
  auto answer = exchange(std::move(request), token);
  if (!answer.ok()) {
    return internal::timed_out_if_late(std::move(answer).error(), started, timeout_);
  }
  return answer;
}

Result<JsonRpcResponse> HttpSseTransport::exchange(JsonRpcRequest request,
                                                   const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  internal::LinkedToken linked(stop_, token);
  // One deadline covers the waits for the session, for the handshake and for a reply on the
  // stream, so they do not add up.
  const platform::Deadline deadline = platform::deadline_after(timeout_);
  const bool initialize = request.method == "initialize";
  // Comes before post_url(), because a new session may announce a new address.
  if (initialize) KELVRA_RETURN_IF_ERROR(await_session(linked.token(), deadline));
  KELVRA_ASSIGN_OR_RETURN(std::string url, post_url(linked.token()));
  const uint64_t id = request.id;
  bool announced;
  uint64_t handshake = 0;  // the session an "initialize" is sent for
  {
    auto wake = linked.token().on_cancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    // Before the POST: the reply may come on the stream before the POST's answer is read.
    std::unique_lock lock(mu_);
    // Kept for exchange_posted(), which reads a 404 differently in the announced form; form_
    // itself may change once the lock is released.
    announced = form_ == Form::kAnnounced;
    if (announced && initialize) {
      // Ties the handshake to the current stream. If session_ is 2, ordinary requests are now held
      // until ready_session_ or failed_session_ becomes 2.
      initialized_session_ = session_;
      handshake = session_;
    } else if (announced) {
      // A request sent while the session's handshake is under way would reach the server before
      // "notifications/initialized", which it refuses: it waits for the handshake's end.
      for (;;) {
        // Three ways a session is unusable: its stream is down; it is newer than the one
        // initialized (after a reconnect, session_ 2 against initialized_session_ 1); or its
        // handshake failed.
        if (!session_open_ || (initialized_session_ != 0 && session_ != initialized_session_) ||
            failed_session_ == session_) {
          // The server would refuse it, or take it for a request before initialization.
          return Error(ErrorKind::kNotFound, "The MCP server's SSE session has ended");
        }
        // Zero means that no "initialize" has been sent in the announced form, so there is no
        // handshake to wait for.
        if (initialized_session_ == 0 || ready_session_ == session_) break;
        if (linked.token().is_cancelled()) return cancelled();
        if (deadline && Clock::now() >= *deadline) {
          return Error(ErrorKind::kTimedOut,
                       "The MCP server's SSE session did not finish its handshake within " +
                           internal::shown_wait(timeout_));
        }
        wait_until(changed_, lock, deadline);
      }
    }
    // An empty slot means the reply is still awaited. Requests under way together need distinct
    // ids, as a repeated id would share and clear the same slot.
    waiting_[id].reset();
  }
  // Its destructor runs on every way out, so no slot outlives its request and a late reply finds
  // nothing to settle.
  struct Forget {
    HttpSseTransport* self;
    uint64_t id;
    uint64_t handshake;
    bool done = false;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      self->waiting_.erase(id);
      // An "initialize" that got no answer leaves its session unable to serve.
      if (handshake != 0 && !done) {
        self->failed_session_ = handshake;
        self->changed_.notify_all();
      }
    }
  } forget{this, id, handshake};

  auto answered = exchange_posted(request, url, announced, linked.token(), deadline);
  // A JSON-RPC error in reply to "initialize" counts as a failed handshake too, so the requests
  // held for it are released with an error.
  forget.done = answered.ok() && !answered->error;
  return answered;
}

Result<JsonRpcResponse> HttpSseTransport::exchange_posted(const JsonRpcRequest& request,
                                                          const std::string& url, bool announced,
                                                          const CancellationToken& token,
                                                          platform::Deadline deadline) {
  KELVRA_ASSIGN_OR_RETURN(
      auto reply, internal::post(client_, url, {}, to_json_text(request), token, "HTTP request"));
  // In the announced form the address belongs to a session, so a 404 is reported with the same
  // kind as a session found ended in exchange(). In the direct form it is an ordinary status
  // error.
  if (announced && reply.status() == 404) {
    Error refused = internal::status_error(reply, token);
    return Error(ErrorKind::kNotFound,
                 "The MCP server refused the SSE session: " + refused.message());
  }
  if (!internal::is_success(reply.status())) return internal::status_error(reply, token);
  auto body = internal::read_capped_body(reply, token);
  // A 200 with JSON is decoded here, while a 200 with a blank body or any 202 sends the caller to
  // the stream. For a 202 the body's text, and even a failure to read it, is ignored.
  if (reply.status() != 202) {
    if (!body.ok()) return std::move(body).error().context("Failed to parse JSON-RPC response");
    if (!platform::trim_unicode(*body).empty()) return internal::decode_json_reply(*body);
  }
  return reply_from_stream(request.id, token, deadline);
}

Status HttpSseTransport::notify(JsonRpcNotification notification, const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  internal::LinkedToken linked(stop_, token);
  KELVRA_ASSIGN_OR_RETURN(std::string url, post_url(linked.token()));
  const bool handshake_end = notification.method == "notifications/initialized";
  uint64_t session = 0;
  if (handshake_end) {
    std::lock_guard lock(mu_);
    // Noted before the POST: should the stream be replaced meanwhile, the outcome is recorded for
    // the old session and does not mark the new one ready.
    session = initialized_session_;
  }
  Status sent = internal::post_notification(client_, url, {}, to_json_text(notification),
                                            linked.token(), "HTTP notification", kTarget,
                                            "MCP notification returned non-success status");
  if (handshake_end) {
    // The server has taken it (its answer came): requests held for the handshake may go.
    std::lock_guard lock(mu_);
    if (sent.ok()) {
      ready_session_ = session;
    } else {
      // Requests held in exchange() would otherwise wait for their deadlines; this makes them fail
      // at once.
      failed_session_ = session;
    }
    changed_.notify_all();
  }
  return sent;
}

platform::Receiver<McpNotification> HttpSseTransport::notifications() {
  return notification_rx_.take();
}

Status HttpSseTransport::close() {
  // The order matters: new calls are refused first, then POSTs and waits under way are cancelled,
  // and only then is the listener stopped, so an answer() being posted from it does not hold up
  // the stop. A second call, as from the destructor, is expected.
  connected_ = false;
  stop_.cancel();
  listener_.stop();
  return platform::ok_status();
}

bool HttpSseTransport::is_connected() const { return connected_; }

std::optional<TransportTrouble> HttpSseTransport::trouble() const {
  if (!connected_) return std::nullopt;
  std::lock_guard lock(mu_);
  // down_since_ is set only after an announced session was lost, so a server of the direct form is
  // not reported here when its stream is down.
  if (session_open_ || !down_since_) return std::nullopt;
  return TransportTrouble{"The MCP server's SSE stream is down (" + last_end_ + "); reconnecting",
                          *down_since_, true};
}

}  // namespace kelvra::core::mcp::transport
