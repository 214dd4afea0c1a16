/*
 * Sends JSON-RPC messages to an MCP server over HTTP, decodes what comes back, and runs a
 * background thread that keeps an event stream open. The exchange functions share a path: post()
 * sends and gives context to a failure, and the body is then read chunk by chunk under a byte
 * limit and decoded by read_server_message(). Event streams go through read_event_stream(), whose
 * callback can pass the data to route_event() or notification_in(). EventListener loops over GET,
 * read and pause on its own thread; its stop token ends the blocking steps, and a mutex guards the
 * two fields that wake() and pause() share.
 */
#include "core/mcp/transport/internal/http_exchange.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "core/llm/http/http.hpp"
#include "platform/http_status.hpp"
#include "platform/json/reader.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::mcp::transport::internal {

using platform::CancellationToken;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
namespace json = platform::json;

namespace {

// How much of an event's data a log line shows.
constexpr size_t kLoggedDataBytes = 2048;

// Only the first "{}" is replaced; a message without one comes back unchanged.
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
  // The cast matters where char is signed: the byte 0xE9 would be -23 there, count as below 0x20
  // and be refused, though bytes from 0x80 up are meant to pass. CR and LF fall in the refused
  // range, so a value cannot begin a header line of its own.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

namespace {

// "Content-Type: application/json", then the configured headers that may be sent.
llm::http::Headers default_headers(const std::map<std::string, std::string>& headers) {
  llm::http::Headers defaults{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) {
    // A header that fails either check is skipped silently and the rest are still sent, so one bad
    // entry does not keep the client from being built.
    if (!platform::validate_header({name, value}).ok() || !is_header_value(value)) continue;
    // Captured by an init-capture: clang before 16 cannot capture a structured binding, and the
    // fuzz build compiles this file with clang.
    auto same = std::find_if(defaults.begin(), defaults.end(), [&name = name](const auto& entry) {
      // Names are compared without regard to case because the map's keys are not: "X-A" and "x-a"
      // are two entries there. The map yields "X-A" first, so the value of "x-a" is the one kept.
      // A configured "content-type" replaces the JSON default in the same way, in its place and
      // with its own spelling.
      return platform::header_name_equal(entry.first, name);
    });
    if (same != defaults.end()) {
      *same = {name, value};
    } else {
      defaults.emplace_back(name, value);
    }
  }
  return defaults;
}

// `secs` as a wait, or none when it is too long to be one.
std::optional<std::chrono::milliseconds> seconds_wait(uint64_t secs) {
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  // Checked before the multiplication below, which would otherwise overflow. The limit is the
  // largest millisecond count divided by 1000, so a value equal to it still fits.
  if (secs > kMaxSecs) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(secs) * 1000);
}

Result<platform::HttpClient> built(Result<platform::HttpClient> client) {
  if (!client.ok()) return std::move(client).error().context("Failed to build HTTP client");
  return client;
}

// The scheme and authority of an absolute URL ("http://host:port"), lower-cased, and where its
// path starts; nullopt when `url` names no scheme.
std::optional<std::pair<std::string, size_t>> origin_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      url.find_first_of("/?#") < scheme_end) {
    return std::nullopt;
  }
  size_t end = url.find_first_of("/?#", scheme_end + 3);
  if (end == std::string_view::npos) end = url.size();
  std::string origin(url.substr(0, end));
  // Only the origin is lower-cased, for comparing; the path is case-sensitive and is not returned.
  std::transform(origin.begin(), origin.end(), origin.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return std::make_pair(std::move(origin), end);
}

}  // namespace

std::optional<std::chrono::milliseconds> request_timeout(uint64_t timeout_secs,
                                                         const HttpTransportOptions& options) {
  // A time-out set in the options wins outright, even when `timeout_secs` would be shorter.
  if (options.timeout) return options.timeout;
  return seconds_wait(timeout_secs);
}

std::string shown_wait(std::chrono::milliseconds wait) {
  // 2000 ms shows as "2 s", 1500 ms as "1500 ms" and zero as "0 s"; nothing is rounded.
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

Result<platform::HttpClient> build_mcp_http_client(
    const std::map<std::string, std::string>& headers,
    std::optional<std::chrono::milliseconds> timeout) {
  return built(llm::http::build_http_client(timeout, default_headers(headers)));
}

Result<platform::HttpClient> build_mcp_stream_client(
    const std::map<std::string, std::string>& headers,
    std::optional<std::chrono::milliseconds> timeout, const HttpTransportOptions& options) {
  llm::http::ProviderTimeouts waits;
  // Without a time-out the default connect bound of ProviderTimeouts stays in force, so connecting
  // is not left unbounded by this.
  waits.connect = timeout.value_or(waits.connect);
  waits.idle = options.stream_idle_timeout;
  // The nullopt stands where build_mcp_http_client() passes its bound on the whole exchange; a
  // bound there would cut a healthy stream merely for being old.
  return built(llm::http::build_http_client(std::nullopt, default_headers(headers), waits));
}

std::optional<std::string> resolve_same_origin(std::string_view base, std::string_view reference) {
  // A fragment is dropped first, since it is not sent to a server. A reference that was only a
  // fragment is then empty and is refused below, as is one with a space or control character.
  reference = reference.substr(0, reference.find('#'));
  if (reference.empty() || std::any_of(reference.begin(), reference.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F;
      })) {
    return std::nullopt;
  }
  auto origin = origin_of(base);
  if (!origin) return std::nullopt;
  std::string resolved;
  if (reference.starts_with("//")) {
    // A reference such as "//host/x" takes only the scheme of `base`: the prefix kept is "http:",
    // up to and including the colon.
    resolved = std::string(base.substr(0, base.find("://") + 1)) + std::string(reference);
  } else if (origin_of(reference)) {
    resolved = std::string(reference);
  } else {
    std::string_view path = base.substr(origin->second);
    path = path.substr(0, path.find_first_of("?#"));
    const std::string start(base.substr(0, origin->second));
    if (reference.front() == '/') {
      resolved = start + std::string(reference);
    } else if (reference.front() == '?') {
      resolved = start + std::string(path) + std::string(reference);
    } else {
      const size_t slash = path.rfind('/');
      const std::string dir =
          slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
      resolved = start + dir + std::string(reference);
    }
  }
  auto resolved_origin = origin_of(resolved);
  if (!resolved_origin || resolved_origin->first != origin->first) return std::nullopt;
  return resolved;
}

// The owner's side is linked by making a child token, the caller's by a callback that cancels it.
// The callback holds its own copy of the token rather than `this`. `token_` has to stay declared
// before `registration_`: members are initialised in that order, and the callback copies `token_`.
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
    // The URL is shown without its user info, so that credentials in it do not reach error texts
    // and logs.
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
  // A refused notification still returns ok: only a failed exchange is an error for the caller,
  // since a notification has no reply to wait for.
  if (!is_success(reply.status())) {
    KLOG_WARN(log_target).field("status", static_cast<uint64_t>(reply.status())) << non_success;
  }
  return platform::ok_status();
}

Result<JsonRpcResponse> read_json_reply(platform::HttpResponseStream& stream,
                                        const CancellationToken& token) {
  auto body = read_capped_body(stream, token);
  if (!body.ok()) return std::move(body).error().context("Failed to parse JSON-RPC response");
  return decode_json_reply(*body);
}

Result<JsonRpcResponse> decode_json_reply(std::string_view body) {
  // White space around the body is trimmed before it is parsed.
  ServerMessage message = read_server_message(platform::trim_unicode(body));
  switch (message.kind) {
    case ServerMessage::Kind::kResponse:
      return std::move(message.response);
    case ServerMessage::Kind::kNotification:
      // A well-formed message that is not a reply is an error here, and names its method so that
      // the log shows what the server sent instead.
      return Error(ErrorKind::kParse, "the body holds a message of the server (\"" +
                                          message.notification.method + "\"), not a reply")
          .context("Failed to parse JSON-RPC response");
    case ServerMessage::Kind::kInvalid:
      break;
  }
  // The reader may give no error of its own, so a fallback text is used. The cause is flattened
  // into one kParse error, which gives callers the same kind whatever the reader reported.
  Error cause = message.error ? *message.error : Error(ErrorKind::kParse, "unreadable");
  return Error(ErrorKind::kParse, cause.display()).context("Failed to parse JSON-RPC response");
}

Result<std::string> read_capped_body(platform::HttpResponseStream& stream,
                                     const CancellationToken& token) {
  std::string body;
  for (;;) {
    KELVRA_ASSIGN_OR_RETURN(auto chunk, stream.next_chunk(token));
    if (!chunk) return body;
    // Tested before the chunk is appended, so the string never grows past the limit; a body of
    // exactly kMaxReplyBytes is accepted.
    if (body.size() + chunk->size() > kMaxReplyBytes) {
      // Its whole size, when the server said it (a length of an encoded body is not its size).
      std::optional<size_t> size;
      const std::string* length = stream.headers().get("Content-Length");
      if (length != nullptr && stream.headers().get("Content-Encoding") == nullptr) {
        size_t value = 0;
        const auto [end, failed] =
            std::from_chars(length->data(), length->data() + length->size(), value);
        // The length is used only if the whole field is a number that fits: "12, 12" stops at the
        // comma and an overflowing value sets the error code, and both leave the size unknown.
        if (failed == std::errc() && end == length->data() + length->size()) size = value;
      }
      return Error(ErrorKind::kIo, over_limit_message(size));
    }
    body += *chunk;
  }
}

Error status_error(platform::HttpResponseStream& stream, const CancellationToken& token) {
  // The body is read under the same cap and token as a good reply. If that fails, the status is
  // still reported, since it matters more than the text, and the read's own error is dropped.
  auto body = read_capped_body(stream, token);
  const std::string text = body.ok() ? platform::quote_body(platform::utf8_lossy(*body)) : "";
  return Error("MCP server returned HTTP " + platform::status_display(stream.status()) + ": " +
               text);
}

Error timed_out_if_late(Error error, platform::Clock::time_point started,
                        std::optional<std::chrono::milliseconds> timeout) {
  // A cancelled exchange keeps its kind however late it ended: the caller gave it up, and the
  // server was not slow.
  if (error.is(ErrorKind::kTimedOut) || error.is(ErrorKind::kCancelled)) return error;
  // The HTTP client counts its bound in whole milliseconds on a clock of its own, and may end an
  // exchange a moment before the time-out has passed by this one.
  constexpr std::chrono::milliseconds kBoundSlack{10};
  // With a time-out of 30000 ms, a failure after 29991 ms counts as late (30001 is not below
  // 30000), while one after 29980 ms is returned unchanged. Without a time-out nothing can be
  // late.
  if (!timeout || platform::Clock::now() - started + kBoundSlack < *timeout) return error;
  // The same text, of the kind it is.
  const std::vector<std::string>& chain = error.chain();
  // The chain runs from the outermost context to the root cause, so it is rebuilt from its end:
  // for {A, B, C} the error starts as C, then gets B and then A as context. A chain of one entry
  // skips the loop.
  Error out(ErrorKind::kTimedOut, chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out.context(chain[i]);
  return out;
}

bool offer_notification(platform::Sender<McpNotification>& queue, McpNotification notification,
                        const char* log_target) {
  auto sent = queue.try_send(std::move(notification));
  if (sent.status == platform::SendStatus::kFull) {
    KLOG_DEBUG(log_target) << "MCP notification queue full; dropped a notification";
  }
  // A full queue still returns true: the notification is lost, but its receiver is there and later
  // ones may fit. Only a closed queue tells the caller to stop.
  return sent.status != platform::SendStatus::kClosed;
}

void post_answer(const platform::HttpClient& client, const std::string& url,
                 platform::HttpHeaders headers, std::string text, const CancellationToken& token,
                 const char* log_target) {
  auto sent = post(client, url, std::move(headers), std::move(text), token, "MCP answer");
  if (!sent.ok()) {
    KLOG_DEBUG(log_target).field("error", sent.error().display())
        << "MCP answer to a server request failed";
  } else if (!is_success(sent->status())) {
    KLOG_DEBUG(log_target).field("status", static_cast<uint64_t>(sent->status()))
        << "MCP answer to a server request returned non-success status";
  }
}

RoutedEvent route_event(std::string_view data, const EventRoutes& routes) {
  RoutedEvent out;
  std::string_view text = platform::trim_unicode(data);
  // An event without data is no error and yields an empty result, with nothing logged.
  if (text.empty()) return out;
  ServerMessage message = read_server_message(text);
  switch (message.kind) {
    case ServerMessage::Kind::kResponse:
      out.reply = std::move(message.response);
      return out;
    case ServerMessage::Kind::kNotification:
      // The reader reports a request of the server's as kNotification too, since both name a
      // method; the id found in the text is what tells them apart. Without an `answer` function
      // the request is dropped, and it never goes on the queue.
      if (auto id = server_request_id(text)) {
        if (routes.answer)
          routes.answer(answer_to_server_request(message.notification.method, *id));
      } else if (routes.queue != nullptr &&
                 !offer_notification(*routes.queue,
                                     McpNotification::from_json_rpc(message.notification),
                                     routes.log_target)) {
        // Set only when a queue was given and has closed. With a null `queue`, notifications are
        // discarded and the stream goes on.
        out.queue_closed = true;
      }
      return out;
    case ServerMessage::Kind::kInvalid:
      break;
  }
  Error cause = message.error ? *message.error : Error(ErrorKind::kParse, "unreadable");
  if (routes.bad_event != nullptr) {
    KLOG_DEBUG(routes.log_target)
            .field("error", cause.display())
            .field("data", platform::prefix_on_char_boundary(text, kLoggedDataBytes))
        << routes.bad_event;
  }
  // An unreadable message that still names an id is handed back with its error, so that the caller
  // can fail the request with that id instead of leaving it to wait. This happens whether or not
  // `bad_event` asks for a log line.
  if (message.id) {
    out.bad_reply_id = message.id;
    out.bad_reply =
        Error(ErrorKind::kParse, cause.display()).context("Failed to parse JSON-RPC response");
  }
  return out;
}

Result<bool> read_event_stream(platform::HttpResponseStream& stream, const CancellationToken& token,
                               size_t max_bytes,
                               const std::function<bool(platform::SseEvent&)>& on_event) {
  platform::SseDecoder decoder;
  std::vector<platform::SseEvent> events;
  size_t total = 0;
  for (;;) {
    KELVRA_ASSIGN_OR_RETURN(auto chunk, stream.next_chunk(token));
    // The end of the body ends the loop at once; an event the decoder has not completed by then is
    // not handed on.
    if (!chunk) return false;
    // Counts the bytes of the body as they arrive, field names and comments included, and not just
    // the events' data. The chunk that passes the limit is not decoded.
    total += chunk->size();
    if (total > max_bytes) return Error(ErrorKind::kIo, over_limit_message(std::nullopt));
    // The vector is reused between chunks, and emptied so that no event is handed on twice.
    events.clear();
    decoder.feed(*chunk, events);
    for (platform::SseEvent& event : events) {
      if (on_event(event)) return true;
    }
    // The decoder fails only on a line or an event over its limit, which is the message limit.
    if (decoder.error()) {
      return Error(ErrorKind::kIo, *decoder.error()).context(over_limit_message(std::nullopt));
    }
  }
}

std::optional<McpNotification> notification_in(std::string_view data, const char* log_target,
                                               const char* bad_event) {
  std::string_view text = platform::trim_unicode(data);
  if (text.empty()) return std::nullopt;
  ServerMessage message = read_server_message(text);
  // Only the kind is looked at here, not the id, so nothing is answered; route_event() is the one
  // that answers requests.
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

void EventListener::start(ListenerSpec spec, platform::HttpClient client) {
  // A thread that ended by itself, after a refusal for instance, is still joinable, and assigning
  // over a joinable std::thread terminates the program. stop() joins it first.
  if (thread_.joinable()) stop();
  // A cancelled token stays cancelled, so a new run needs a fresh one. Replacing it is sound only
  // here, after the join, because run() and pause() read `stop_` without a lock.
  if (stop_.is_cancelled()) stop_ = CancellationToken();
  {
    std::lock_guard lock(wake_mu_);
    // Forgets a wake() meant for an earlier run, which would otherwise cut the first wait of this
    // one.
    woken_ = false;
    pausing_.reset();
  }
  // The thread owns its spec and client, so the references run() takes stay valid until it
  // returns. It also uses `this`, which is why the destructor has to join it.
  thread_ = std::thread(
      [this, spec = std::move(spec), client = std::move(client)]() mutable { run(spec, client); });
  // Named before start() returns, so that it can be told from other threads at once.
  pthread_setname_np(thread_.native_handle(), kListenerThreadName);
}

// Can be called again, or with no thread started. It must not be called from the spec's callbacks:
// they run on the listener thread, which would then be joining itself.
void EventListener::stop() {
  // Ends a wait in progress too: its token is a child of this one.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

void EventListener::wake() {
  std::lock_guard lock(wake_mu_);
  // The flag covers a wake() that arrives while no wait is in progress; cancelling the token
  // covers one that arrives during a wait. Both happen under the lock, so a wait that is just
  // beginning sees one or the other.
  woken_ = true;
  if (pausing_) pausing_->cancel();
}

bool EventListener::pause(const platform::Clock& clock, std::chrono::milliseconds delay) {
  CancellationToken cut;
  {
    // A wake() that came between two waits cuts the next one short.
    std::lock_guard lock(wake_mu_);
    // Uses up the pending wake, so that it skips one wait and not the following ones as well.
    if (woken_ || stop_.is_cancelled()) {
      woken_ = false;
      return !stop_.is_cancelled();
    }
    // The token is published under the lock, but the sleep runs outside it; otherwise wake() would
    // block until the delay had passed.
    cut = stop_.child_token();
    pausing_ = cut;
  }
  (void)clock.sleep_for(delay, cut);
  // Whether the sleep ran out or was cut, the next attempt follows at once. A wake() that came in
  // the meantime is therefore satisfied and its flag is cleared.
  std::lock_guard lock(wake_mu_);
  woken_ = false;
  pausing_.reset();
  return !stop_.is_cancelled();
}

void EventListener::run(const ListenerSpec& spec, const platform::HttpClient& client) {
  const ListenerMessages& say = spec.messages;
  const char* target = spec.log_target;
  const std::string shown_url = platform::url_without_userinfo(spec.url);
  auto delay = spec.first_delay;
  // Local to this run, so after a restart a 409 to the first GET counts as a refusal again.
  bool streamed = false;  // a stream has been open before
  while (!stop_.is_cancelled()) {
    if (say.connecting) {
      KLOG_DEBUG(target).field("url", shown_url) << say.connecting;
    }
    platform::HttpRequest request;
    request.url = spec.url;
    request.headers.add("Accept", "text/event-stream");
    if (spec.add_headers) spec.add_headers(request.headers);
    // Counted before sending, so that failed and refused attempts count too; atomic because
    // attempts() may be read from another thread.
    ++attempts_;
    auto sent = client.send(request, stop_);
    // stop() makes the GET fail, and that is no fault of the server's: it is neither logged nor
    // passed to on_end.
    if (stop_.is_cancelled()) return;
    bool opened = false;
    std::string why;
    if (!sent.ok()) {
      why = sent.error().display();
      if (say.get_failed) {
        KLOG_AT(say.get_failed_level, target).field("error", sent.error().display())
            << say.get_failed;
      }
    } else if (!is_success(sent->status())) {
      const uint16_t status = sent->status();
      // A server that has not yet seen the previous stream close refuses a second one for a
      // while; that passes, so it is retried like a failure.
      const bool conflict = spec.stop_on_refusal && status == 409 && streamed;
      why = "the event stream was refused with HTTP " + platform::status_display(status);
      if (spec.stop_on_refusal && !conflict) {
        if (say.refused) {
          KLOG_AT(say.refused_level, target).field("status", platform::status_display(status))
              << with_status(say.refused, status);
        }
        if (spec.on_end) spec.on_end(false, why);
        // Ends the thread for good without a retry; it stays joinable until start() or stop()
        // joins it.
        return;
      }
      // A tolerated 409 is logged as a failed GET, as it will be retried. If `get_failed` is null,
      // the `refused` message is used for it instead.
      if (conflict && say.get_failed) {
        KLOG_AT(say.get_failed_level, target)
                .field("error", "HTTP " + platform::status_display(status))
            << say.get_failed;
      } else if (say.refused) {
        KLOG_AT(say.refused_level, target).field("status", platform::status_display(status))
            << with_status(say.refused, status);
      }
    } else {
      if (say.connected) {
        KLOG_INFO(target).field("url", shown_url) << say.connected;
      }
      // The 2xx head alone resets the delay, even if the stream ends at once without an event.
      delay = spec.first_delay;
      streamed = true;
      opened = true;
      if (spec.on_open) spec.on_open();
      bool queue_open = true;
      // The listener's stream has no total limit: the largest size_t makes the byte check never
      // fire. The decoder's limit on a single line or event still applies.
      auto read = read_event_stream(*sent, stop_, std::numeric_limits<size_t>::max(),
                                    [&](platform::SseEvent& event) {
                                      // The two callbacks have opposite senses: on_event returns
                                      // false to end, read_event_stream() expects true.
                                      // `queue_open` keeps the answer for the check after the
                                      // read. Without an on_event, events are read and discarded.
                                      queue_open = !spec.on_event || spec.on_event(event);
                                      return !queue_open;
                                    });
      // Comes before the result is looked at, since stop() also shows up as a read error and would
      // be reported as a broken stream.
      if (stop_.is_cancelled()) return;
      if (!queue_open) {
        if (say.queue_closed) {
          KLOG_DEBUG(target) << say.queue_closed;
        }
        if (spec.on_end) spec.on_end(true, "nobody takes notifications any more");
        return;
      }
      if (!read.ok()) {
        why = "the event stream broke: " + read.error().display();
        if (say.stream_error) {
          KLOG_WARN(target).field("error", read.error().display()) << say.stream_error;
        }
      } else {
        why = "the event stream ended";
        if (say.stream_ended) {
          KLOG_DEBUG(target) << say.stream_ended;
        }
      }
    }
    if (spec.on_end) spec.on_end(opened, why);
    // stop() may have been called while on_end ran; this avoids announcing a reconnect that will
    // not happen.
    if (stop_.is_cancelled()) return;
    if (say.reconnecting) {
      KLOG_DEBUG(target).field("delay_ms", static_cast<uint64_t>(delay.count()))
          << say.reconnecting;
    }
    if (!pause(*spec.clock, delay)) return;
    // With a first_delay of 1 s and a max_delay of 5 s, repeated failures wait 1, 2, 4, 5 and 5 s.
    // The cap applies to the doubled value only, so first_delay itself is used as given.
    delay = std::min(delay * 2, spec.max_delay);
  }
}

}  // namespace kelvra::core::mcp::transport::internal
