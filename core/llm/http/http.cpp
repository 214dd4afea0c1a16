#include "core/llm/http/http.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/sse.hpp"
#include "platform/time.hpp"

namespace kelvra::core::llm::http {
namespace {

using platform::CancellationToken;
using platform::Clock;
using platform::Deadline;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

constexpr std::string_view kLogTarget = "kelvra_code_core::llm::http";

// Bodies are shown at debug level only; the pretty copy is built only when someone listens.
bool debug_enabled() { return platform::log_enabled(platform::Level::kDebug); }
void log_debug(const std::string& message) { KLOG_DEBUG(kLogTarget) << message; }

// A body as the debug log shows it: pretty, whatever layout it was sent in.
std::string pretty_text(const std::string& body) {
  auto value = platform::json::parse(body);
  return value.ok() ? platform::json::dump(*value, {.pretty = true}) : body;
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// An error reply is only ever quoted, so only its start is kept; the rest is read (to count it and
// to leave the connection clean) up to a limit past which the reply is abandoned.
constexpr uint64_t kMaxErrorBodyRead = 16 << 20;

// The most a provider's whole (not streamed) reply may bring, decoded. A completion reply is
// kilobytes to a few megabytes of JSON; past this the peer is misbehaving (or sent a compression
// bomb), and reading on would only fill memory.
constexpr uint64_t kMaxReplyBytes = uint64_t{64} << 20;

std::string read_error_body(platform::HttpResponseStream& stream, const CancellationToken& token) {
  std::string kept;
  uint64_t total = 0;
  while (total <= kMaxErrorBodyRead) {
    auto chunk = stream.next_chunk(token);
    if (!chunk.ok()) return {};  // a body cut short is not quoted at all
    if (!chunk->has_value()) break;
    total += (*chunk)->size();
    if (kept.size() <= platform::kQuotedBodyLimit) {
      kept.append(**chunk, 0, platform::kQuotedBodyLimit + 1 - kept.size());
    }
  }
  return platform::quote_body(kept, total);
}

// Header values are never part of a log line or an error: they carry the API keys.
// The request without its body, which is sent from the caller's text.
platform::HttpRequest make_request(const std::string& url, const Headers& headers) {
  platform::HttpRequest req;
  req.method = platform::HttpMethod::kPost;
  req.url = url;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    has_content_type |= platform::header_name_equal(name, "content-type");
    req.headers.add(name, value);
  }
  if (!has_content_type) req.headers.add("Content-Type", "application/json");
  return req;
}

std::optional<std::string> retry_after_of(const platform::HttpHeaders& headers) {
  const std::string* value = headers.get("retry-after");
  if (value == nullptr) return std::nullopt;
  bool visible = std::all_of(value->begin(), value->end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
  if (!visible) return std::nullopt;
  return *value;
}

class ChunkSource final : public ByteStream::Source {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::optional<Result<std::string>> next(const CancellationToken&) override {
    if (next_ >= chunks_.size()) return std::nullopt;
    return Result<std::string>(std::move(chunks_[next_++]));
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Error total_time_out(const std::string& shown, std::chrono::milliseconds total) {
  return Error(ErrorKind::kTimedOut, "HTTP request to " + shown +
                                         " timed out: the reply took longer than " +
                                         seconds_text(total) + " in all");
}

// The earlier of two deadlines.
Deadline earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A streamed body under the request's limits: the total deadline, and the longest stretch without
// a complete server-sent event. Both are checked on every piece as well as in every wait, since a
// peer that drips a byte at a time keeps the transport's own waits short.
class BodySource final : public ByteStream::Source {
 public:
  BodySource(platform::HttpResponseStream stream, std::string shown,
             std::optional<ProviderTimeouts> limits, Deadline total)
      : stream_(std::move(stream)),
        shown_(std::move(shown)),
        limits_(limits),
        total_(total),
        last_event_(Clock::now()) {}
  std::optional<Result<std::string>> next(const CancellationToken& token) override {
    return take(token, /*wait=*/true);
  }
  std::optional<Result<std::string>> next_arrived(const CancellationToken& token) override {
    return take(token, /*wait=*/false);
  }

 private:
  Deadline event_deadline() const {
    if (!limits_) return platform::kNoDeadline;
    return last_event_ + limits_->idle;
  }

  // The limit that has passed by `now`, if one has.
  std::optional<Error> passed_limit(Clock::time_point now = Clock::now()) const {
    if (!limits_) return std::nullopt;
    if (total_ && now >= *total_) return total_time_out(shown_, limits_->total);
    if (now >= last_event_ + limits_->idle) {
      return Error(ErrorKind::kTimedOut, "HTTP request to " + shown_ +
                                             " timed out: no complete event received for " +
                                             seconds_text(limits_->idle));
    }
    return std::nullopt;
  }

  std::optional<Result<std::string>> fail(Error error) {
    ended_ = true;
    return Result<std::string>(Error(error.kind(), "Stream error: " + error.display()));
  }

  std::optional<Result<std::string>> take(const CancellationToken& token, bool wait) {
    if (ended_) return std::nullopt;
    if (auto passed = passed_limit()) return fail(std::move(*passed));
    auto chunk = wait ? stream_.next_chunk(token, earlier(total_, event_deadline()))
                      : stream_.next_arrived_chunk(token);
    if (!chunk.ok()) {
      // A wait that ended on the earlier limit (its clock may end it a moment early).
      if (const Deadline limit = earlier(total_, event_deadline());
          wait && limit && chunk.error().is(ErrorKind::kTimedOut)) {
        if (auto passed = passed_limit(std::max(Clock::now(), *limit))) {
          return fail(std::move(*passed));
        }
      }
      return fail(std::move(chunk).error());
    }
    if (!chunk->has_value()) {
      ended_ = true;
      return std::nullopt;
    }
    if (event_ends_.feed(**chunk) > 0) {
      last_event_ = Clock::now();
    } else if (auto passed = passed_limit()) {
      return fail(std::move(*passed));
    }
    return Result<std::string>(std::move(**chunk));
  }

  platform::HttpResponseStream stream_;
  std::string shown_;
  std::optional<ProviderTimeouts> limits_;
  Deadline total_;
  Clock::time_point last_event_;
  platform::SseEventEnds event_ends_;
  bool ended_ = false;
};

}  // namespace

ByteStream ByteStream::from_chunks(std::vector<std::string> chunks) {
  return ByteStream(std::make_unique<ChunkSource>(std::move(chunks)));
}

std::optional<Result<std::string>> ByteStream::next(const CancellationToken& token) {
  if (!source_) return std::nullopt;
  auto item = source_->next(token);
  if (!item || !item->ok()) source_.reset();  // ended, or ended by its error
  return item;
}

std::optional<Result<std::string>> ByteStream::next_arrived(const CancellationToken& token) {
  if (!source_) return std::nullopt;
  auto item = source_->next_arrived(token);
  if (!item || !item->ok()) source_.reset();
  return item;
}

Result<HttpResponse> HttpClient::post(const std::string& url, const Headers& headers,
                                      std::string body, const CancellationToken& token) const {
  return post(url, headers, std::make_shared<const platform::RequestBody>(std::move(body)), token);
}

Result<StreamingHttpResponse> HttpClient::post_streaming(const std::string& url,
                                                         const Headers& headers, std::string body,
                                                         const CancellationToken& token) const {
  return post_streaming(url, headers,
                        std::make_shared<const platform::RequestBody>(std::move(body)), token);
}

Result<HttpResponse> HttpClient::post(const std::string& url, const Headers& headers,
                                      const nlohmann::json& body,
                                      const CancellationToken& token) const {
  return post(url, headers, platform::json::dump(body), token);
}

Result<StreamingHttpResponse> HttpClient::post_streaming(const std::string& url,
                                                         const Headers& headers,
                                                         const nlohmann::json& body,
                                                         const CancellationToken& token) const {
  return post_streaming(url, headers, platform::json::dump(body), token);
}

Result<HttpResponse> DefaultHttpClient::post(const std::string& url, const Headers& headers,
                                             Body body, const CancellationToken& token) const {
  const std::string shown = platform::url_without_userinfo(url);
  if (!body) body = std::make_shared<const platform::RequestBody>();
  if (debug_enabled()) log_debug("HTTP POST to " + shown + ": " + pretty_text(body->str()));
  const Deadline total = total_deadline();
  auto sent = client_.send(make_request(url, headers), std::move(body), token, total);
  if (!sent.ok()) {
    return timed_out_as_total(std::move(sent).error(), total, shown)
        .context("Failed to send request to " + shown);
  }
  HttpResponse response;
  response.status = sent->status();
  while (true) {
    // A peer that drips bytes keeps each wait short, so the deadline is checked on every piece.
    if (platform::deadline_passed(total)) return total_time_out(shown, limits_->total);
    auto chunk = sent->next_chunk(token, total);
    if (!chunk.ok()) return timed_out_as_total(std::move(chunk).error(), total, shown);
    if (!*chunk) break;
    if (response.body.size() + (*chunk)->size() > kMaxReplyBytes) {
      return Error("The reply from " + shown + " is larger than " +
                   std::to_string(kMaxReplyBytes >> 20) + " MiB");
    }
    response.body += **chunk;
  }
  if (debug_enabled()) {
    log_debug("HTTP response from " + shown + " (" + std::to_string(response.status) +
              "): " + response.body);
  }
  return response;
}

Result<StreamingHttpResponse> DefaultHttpClient::post_streaming(
    const std::string& url, const Headers& headers, Body body,
    const CancellationToken& token) const {
  const std::string shown = platform::url_without_userinfo(url);
  const Deadline total = total_deadline();
  auto sent = client_.send(make_request(url, headers), std::move(body), token, total);
  if (!sent.ok()) {
    return timed_out_as_total(std::move(sent).error(), total, shown)
        .context("Failed to send streaming request to " + shown);
  }
  StreamingHttpResponse response;
  response.status = sent->status();
  response.retry_after = retry_after_of(sent->headers());
  if (!is_success(response.status)) {
    response.error_body = read_error_body(*sent, token);
    if (debug_enabled()) {
      log_debug("HTTP error reply from " + shown + " (" + std::to_string(response.status) +
                "): " + response.error_body);
    }
    return response;
  }
  response.byte_stream =
      ByteStream(std::make_unique<BodySource>(std::move(sent).value(), shown, limits_, total));
  return response;
}

std::string normalize_base_url(std::string_view url) {
  auto strip_slashes = [&url] {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  };
  strip_slashes();
  constexpr std::string_view kV1 = "/v1";
  while (url.size() >= kV1.size() && url.substr(url.size() - kV1.size()) == kV1) {
    url.remove_suffix(kV1.size());
  }
  strip_slashes();
  return std::string(url);
}

Error DefaultHttpClient::timed_out_as_total(Error failure, Deadline total,
                                            const std::string& shown) const {
  // The connect and idle limits name themselves; a wait that the total deadline ended says only
  // that it timed out, so it is told as the total once that deadline has passed (the wait counts
  // whole milliseconds, so it may end a moment before).
  constexpr std::chrono::milliseconds kWaitSlack{2};
  if (total && failure.is(ErrorKind::kTimedOut) && Clock::now() + kWaitSlack >= *total) {
    return total_time_out(shown, limits_->total);
  }
  return failure;
}

Deadline DefaultHttpClient::total_deadline() const {
  return limits_ ? platform::deadline_after(limits_->total) : platform::kNoDeadline;
}

Result<std::shared_ptr<HttpClient>> default_http_client(ProviderTimeouts timeouts) {
  auto client = build_http_client(std::nullopt, std::nullopt, timeouts);
  if (!client.ok()) {
    return std::move(client).error().context("failed to build default HTTP client");
  }
  return std::shared_ptr<HttpClient>(
      std::make_shared<DefaultHttpClient>(std::move(*client), timeouts));
}

Result<platform::HttpClient> build_http_client(std::optional<std::chrono::milliseconds> timeout,
                                               std::optional<Headers> default_headers,
                                               std::optional<ProviderTimeouts> waits,
                                               std::optional<size_t> max_body_bytes) {
  platform::HttpClientOptions options;  // proxies are always off in the platform client
  options.timeout = timeout;
  options.max_body_bytes = max_body_bytes;
  if (waits) {
    options.connect_timeout = waits->connect;
    options.idle_timeout = waits->idle;
  }
  if (default_headers) {
    for (auto& [name, value] : *default_headers) options.default_headers.add(name, value);
  }
  auto client = platform::HttpClient::create(std::move(options));
  if (!client.ok()) return std::move(client).error().context("Failed to build the HTTP client");
  return client;
}

}  // namespace kelvra::core::llm::http
