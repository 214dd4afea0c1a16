#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/text.hpp"

namespace kelvra::platform {
namespace {

constexpr std::string_view kWhitespace = " \t";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

Status global_init() {
  static CURLcode code = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
  if (code != CURLE_OK) {
    return Error(curl_easy_strerror(code)).context("Failed to initialise libcurl");
  }
  return {};
}

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kDelete:
      return "DELETE";
    case HttpMethod::kHead:
      return "HEAD";
  }
  return "GET";
}

// "600 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Decoded body bytes held for the reader before the transfer is paused. A compressed reply can
// decode to far more than the network brings, and curl decodes everything one network read
// yields in a single pass; pausing once this much waits keeps a reader that is slow, or a reply
// that is a compression bomb, from filling memory. What curl decodes after the pause (at most one
// network read's worth) it holds itself until the transfer resumes.
constexpr size_t kPendingBodyLimit = size_t{2} << 20;

// curl sends a body past 64 KiB through an upload buffer (made when first needed, kept with the
// easy handle), one send() per buffer filled. Its default of 64 KiB splits the request of a long
// conversation (hundreds of KiB) into many sends, each waking the peer. One size for every
// request: a handle given another size drops its buffer and makes a new one.
constexpr long kUploadBuffer = long{512} << 10;

// The largest body sent joined with the head in one write: what curl puts beside the head.
constexpr size_t kJoinedBody = size_t{64} << 10;

// The numeric text of an IPv4 or IPv6 socket address; empty for another family.
std::string address_text(const sockaddr* address) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(address->sa_family, raw, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The host part of `url`, or the URL itself when it does not parse.
std::string url_host(const char* url) {
  std::string host = url != nullptr ? url : "";
  CURLU* u = curl_url();
  if (u == nullptr || url == nullptr) {
    if (u) curl_url_cleanup(u);
    return host;
  }
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

RequestBody::RequestBody(std::string text) : text_(std::move(text)) {
  add_span({nullptr, 0, text_.size()});
}

RequestBody::RequestBody(std::string text, std::span<const Splice> splices,
                         std::vector<std::shared_ptr<const void>> owners)
    : text_(std::move(text)), owners_(std::move(owners)) {
  spans_.reserve(2 * splices.size() + 1);
  ends_.reserve(2 * splices.size() + 1);
  size_t from = 0;
  for (const Splice& s : splices) {
    const size_t at = std::clamp(s.at, from, text_.size());
    add_span({nullptr, from, at - from});
    add_span({s.bytes.data(), 0, s.bytes.size()});
    from = at;
  }
  add_span({nullptr, from, text_.size() - from});
}

void RequestBody::add_span(Span s) {
  if (s.size == 0) return;
  // Neighbouring spans that continue one another (kept texts written one after the other) go
  // out as one.
  if (!spans_.empty()) {
    Span& last = spans_.back();
    const bool continues = last.held != nullptr
                               ? s.held == last.held + last.size
                               : s.held == nullptr && s.offset == last.offset + last.size;
    if (continues) {
      last.size += s.size;
      size_ += s.size;
      ends_.back() = size_;
      return;
    }
  }
  spans_.push_back(s);
  size_ += s.size;
  ends_.push_back(size_);
}

std::optional<std::string_view> RequestBody::contiguous() const {
  if (spans_.empty()) return std::string_view();
  if (spans_.size() == 1) return bytes_of(spans_[0]);
  return std::nullopt;
}

size_t RequestBody::copy(size_t offset, char* out, size_t n) const {
  size_t copied = 0;
  auto it = std::upper_bound(ends_.begin(), ends_.end(), offset);
  for (size_t i = static_cast<size_t>(it - ends_.begin()); i < spans_.size() && copied < n; ++i) {
    const size_t start = ends_[i] - spans_[i].size;
    const std::string_view bytes = bytes_of(spans_[i]).substr(offset - start);
    const size_t take = std::min(bytes.size(), n - copied);
    std::memcpy(out + copied, bytes.data(), take);
    copied += take;
    offset += take;
  }
  return copied;
}

std::string RequestBody::str() const {
  std::string all;
  all.reserve(size_);
  for (const Span& s : spans_) all += bytes_of(s);
  return all;
}

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void HttpHeaders::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::append_to_last(std::string_view more) {
  if (entries_.empty()) return;
  entries_.back().value += ' ';
  entries_.back().value += more;
}

const std::string* HttpHeaders::get(std::string_view name) const {
  for (const auto& h : entries_) {
    if (header_name_equal(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : entries_) {
    if (header_name_equal(h.name, name)) values.push_back(h.value);
  }
  return values;
}

std::string quote_body(std::string_view body, uint64_t total_size) {
  if (total_size <= kQuotedBodyLimit && body.size() <= kQuotedBodyLimit) return std::string(body);
  return std::string(prefix_on_char_boundary(body, kQuotedBodyLimit)) + "\u2026 (" +
         std::to_string(total_size) + " bytes)";
}

namespace {

// Appends text[start, ...) to `out` without the user-info of the authority that starts there;
// returns where the authority ended.
size_t append_without_userinfo(std::string_view text, size_t start, std::string_view ends,
                               std::string& out) {
  size_t end = text.find_first_of(ends, start);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  return end;
}

}  // namespace

std::string url_without_userinfo(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string out(url.substr(0, start));
  const size_t end = append_without_userinfo(url, start, "/?#", out);
  out += url.substr(end);
  return out;
}

std::string text_without_url_userinfo(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t scheme; (scheme = text.find("://", from)) != std::string_view::npos;) {
    out += text.substr(from, scheme + 3 - from);
    from = append_without_userinfo(text, scheme + 3, "/?#\"' \t\r\n<>", out);
  }
  out += text.substr(from);
  return out;
}

Status validate_header(const HttpHeader& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return Error("Invalid HTTP header name");
  }
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Error("Invalid value for HTTP header '" + header.name +
                 "': it contains a line break or NUL");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Pool and transfers

namespace internal {

// A multi handle with the easy handle last used on it. Both are kept between requests: the multi
// holds the live connections, the easy its buffers (and curl's per-handle setup), so a request on
// a kept connection allocates little.
struct HttpHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct HttpPool {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex mu;
  std::vector<HttpHandles> idle;

  ~HttpPool() {
    for (HttpHandles& h : idle) {
      if (h.easy) curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
    if (share) curl_share_cleanup(share);
  }

  // A pair whose easy handle may be null (then the caller makes one); null multi on failure.
  HttpHandles acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        HttpHandles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return {curl_multi_init(), nullptr};
  }

  // Keeps the multi handle, and the live connections in its cache, for the next request, with
  // the easy handle (detached from it, pointing at nothing of the transfer that used it). The
  // easy handle's options are not reset: the next request sets every one it depends on, and a
  // reset would give up the upload buffer curl sized for it.
  void release(HttpHandles h) {
    if (h.easy) forget_transfer(h.easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < options.max_idle_connections) {
        idle.push_back(h);
        return;
      }
    }
    if (h.easy) curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  // Drops every option that points into a transfer's own memory.
  static void forget_transfer(CURL* e) {
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(e, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpPool*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpPool*>(user)->share_locks[data].unlock();
  }
};

struct HttpTransfer {
  std::shared_ptr<HttpPool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool attached = false;  // easy is in multi
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::shared_ptr<const RequestBody> request_body;  // never null
  size_t body_sent = 0;  // where curl reads a body that is not one span next
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string shown_url;  // the request URL as errors may show it (no user-info)
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;

  uint16_t status = 0;
  HttpHeaders headers;
  bool in_head = false;
  bool head_done = false;
  std::string pending;    // body bytes received and not handed out yet
  size_t last_piece = 0;  // the size of the piece handed out last
  uint64_t received = 0;  // body bytes taken from curl so far
  bool capped = false;    // stopped at the options' max_body_bytes
  bool paused = false;    // receiving paused until the reader takes `pending`
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;        // once set, every later read returns it
  std::optional<std::string> refused;  // why a connection was refused, when one was

  ~HttpTransfer() {
    detach();
    if (multi) {
      pool->release({multi, easy});
    } else if (easy) {
      curl_easy_cleanup(easy);
    }
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }

  // Removing an unfinished transfer makes curl close its connection rather than keep a
  // half-read one in the cache.
  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  Error fail(Error e) {
    detach();
    done = true;
    failure = e;
    return e;
  }

  Error curl_error(CURLcode code) const {
    if (refused && code == CURLE_COULDNT_CONNECT)
      return Error(ErrorKind::kPermissionDenied, *refused);
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The caller acts on the kind (a time-out is not sent again); the text names the limit.
      const auto& connect = pool->options.connect_timeout;
      curl_off_t connected_us = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
      if (connect && connected_us == 0 &&
          (!pool->options.timeout || *connect <= *pool->options.timeout)) {
        return Error(ErrorKind::kTimedOut, "HTTP request to " + shown_url +
                                               " timed out: could not connect within " +
                                               duration_text(*connect));
      }
      return Error(ErrorKind::kTimedOut, "HTTP request to " + shown_url + " timed out: " + text);
    }
    if (code == CURLE_OUT_OF_MEMORY && paused) {
      // curl holds what it decodes while the transfer is paused, up to a bound of its own; a
      // reply that passes it from a few compressed bytes is a compression bomb.
      return Error("HTTP reply from " + shown_url +
                   " expands too far when decoded to be held for its reader: " + text);
    }
    return Error(std::move(text));
  }

  Error idle_error(std::chrono::milliseconds idle) const {
    return Error(
        ErrorKind::kTimedOut,
        "HTTP request to " + shown_url + " timed out: no data received for " + duration_text(idle));
  }

  bool redirect_follows() const {
    return pool->options.max_redirects > 0 && is_redirect(status) && headers.contains("location");
  }

  void on_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      headers = HttpHeaders();
      in_head = true;
      size_t sp = line.find(' ');
      unsigned code = 0;
      if (sp != std::string_view::npos) {
        auto digits = line.substr(sp + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
      }
      status = static_cast<uint16_t>(code);
      return;
    }
    if (!in_head) return;
    if (line.empty()) {
      in_head = false;
      // Interim (1xx) heads and heads of redirects curl is about to follow are not the reply.
      if (status >= 200 && !redirect_follows()) head_done = true;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // An obsolete folded continuation of the previous field.
      headers.append_to_last(trim_ascii(line, kWhitespace));
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.add(std::string(trim_ascii(line.substr(0, colon), kWhitespace)),
                std::string(trim_ascii(line.substr(colon + 1), kWhitespace)));
  }

  // Opens the socket of each connection curl is about to make, unless its address lies in a
  // non-public range and the options refuse those; refusing here means nothing is ever sent.
  static curl_socket_t open_socket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<HttpTransfer*>(user);
    const HttpClientOptions& opts = t->pool->options;
    if (purpose == CURLSOCKTYPE_IPCXN && opts.refuse_address) {
      const std::string shown = address_text(&address->addr);
      // An address of another family, which this check cannot read, is not connected to either.
      std::optional<std::string> kind =
          shown.empty() ? std::optional<std::string>("unknown") : opts.refuse_address(shown);
      if (kind) {
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        std::string message = "Refused to connect to " + url_host(url) + " (" + shown +
                              "): it is a " + *kind + " address";
        if (!opts.refused_address_hint.empty()) message += "; " + opts.refused_address_hint;
        t->refused = std::move(message);
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // A body in several spans is read by curl piece by piece, and rewound when curl sends it again
  // (on a kept connection that turned out closed, say).
  static size_t read_cb(char* out, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    const size_t copied = t->request_body->copy(t->body_sent, out, size * n);
    t->body_sent += copied;
    return copied;
  }

  static int seek_cb(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<HttpTransfer*>(user);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<uint64_t>(offset) > t->request_body->size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_sent = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    t->last_activity = Clock::now();
    t->on_header_line(std::string_view(data, size * n));
    return size * n;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    t->last_activity = Clock::now();
    t->head_done = true;
    size_t bytes = size * n;
    if (t->pending.size() >= kPendingBodyLimit) {
      // curl keeps these bytes and offers them again once the transfer resumes.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (const auto& cap = t->pool->options.max_body_bytes) {
      const uint64_t room = static_cast<uint64_t>(*cap) + 1 - t->received;
      if (bytes >= room) {
        // Keep one byte past the cap, so the reader sees the body was longer, and end the
        // transfer: returning less than was given makes curl stop receiving and decoding.
        t->pending.append(data, static_cast<size_t>(room));
        t->received += room;
        t->capped = true;
        return 0;
      }
    }
    if (t->pending.empty()) {
      // A new piece starts as large as the last one grew: a bulk transfer fills each piece to the
      // pause limit, and growing it there by doubling would copy every byte about once more.
      t->pending.reserve(std::min(std::max(bytes, t->last_piece), kPendingBodyLimit + bytes));
    }
    t->pending.append(data, bytes);
    t->received += bytes;
    return bytes;
  }

  // Sending the request body counts as activity too: a large upload is not idle.
  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<HttpTransfer*>(user);
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  // Drives the transfer on this thread until `ready` holds or the transfer ends; without `wait`,
  // only as far as what has arrived already takes it.
  template <typename Ready>
  Status drive(Ready ready, const CancellationToken& token, Deadline deadline, bool wait = true) {
    if (failure) return *failure;
    if (done || ready()) return {};
    CURLM* m = multi;
    // Only time spent waiting here counts as idle: a caller slow to read is not the peer's fault,
    // nor is the time the transfer sat paused for it.
    const std::optional<std::chrono::milliseconds> idle = pool->options.idle_timeout;
    last_activity = Clock::now();
    if (paused) {
      if (token.is_cancelled()) {
        return fail(Error(ErrorKind::kCancelled, "HTTP transfer cancelled"));
      }
      paused = false;
      // Resuming hands curl's held bytes to write_cb at once, which may pause again.
      CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
      if (capped) {
        // The held bytes reached the cap: the body is complete as far as the reader goes.
        done = true;
        detach();
        return {};
      }
      if (rc != CURLE_OK) return fail(curl_error(rc));
      if (ready()) return {};
    }
    CancelRegistration wake = token.on_cancel([m] { curl_multi_wakeup(m); });
    while (true) {
      if (token.is_cancelled()) {
        return fail(Error(ErrorKind::kCancelled, "HTTP transfer cancelled"));
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done) {
        detach();
        // A body stopped at its cap is complete as far as the reader goes.
        if (result != CURLE_OK && !(capped && result == CURLE_WRITE_ERROR)) {
          failure = curl_error(result);
        }
        return {};
      }
      if (ready() || !wait) return {};
      int wait_ms = 1000;
      if (idle) {
        auto quiet =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
        if (quiet >= *idle) return fail(idle_error(*idle));
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, (*idle - quiet).count() + 1));
      }
      if (auto left = time_left(deadline)) {
        if (left->count() <= 0) {
          return Error(ErrorKind::kTimedOut, "Timed out waiting for the HTTP response");
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left->count()));
      }
      mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
    }
  }
};

}  // namespace internal

using internal::HttpPool;
using internal::HttpTransfer;

// ---------------------------------------------------------------------------------------------
// Streams

HttpResponseStream::HttpResponseStream(std::unique_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;
HttpResponseStream::~HttpResponseStream() = default;

uint16_t HttpResponseStream::status() const { return transfer_->status; }
const HttpHeaders& HttpResponseStream::headers() const { return transfer_->headers; }

namespace {

// The next piece of the body; with `wait` false, an empty piece when nothing more has come yet.
Result<std::optional<std::string>> next_piece(HttpTransfer& t, const CancellationToken& token,
                                              Deadline deadline, bool wait) {
  if (t.pending.empty() && !t.done) {
    KELVRA_RETURN_IF_ERROR(t.drive([&t] { return !t.pending.empty(); }, token, deadline, wait));
  }
  if (!t.pending.empty()) {
    std::string chunk;
    chunk.swap(t.pending);
    t.last_piece = chunk.size();
    return std::optional<std::string>(std::move(chunk));
  }
  if (t.failure) return *t.failure;
  if (!t.done) return std::optional<std::string>(std::string());
  return std::optional<std::string>();
}

}  // namespace

Result<std::optional<std::string>> HttpResponseStream::next_chunk(const CancellationToken& token,
                                                                  Deadline deadline) {
  return next_piece(*transfer_, token, deadline, /*wait=*/true);
}

Result<std::optional<std::string>> HttpResponseStream::next_arrived_chunk(
    const CancellationToken& token) {
  return next_piece(*transfer_, token, kNoDeadline, /*wait=*/false);
}

Result<std::string> HttpResponseStream::read_all(const CancellationToken& token,
                                                 Deadline deadline) {
  std::string body;
  while (true) {
    KELVRA_ASSIGN_OR_RETURN(auto chunk, next_chunk(token, deadline));
    if (!chunk) return body;
    if (body.empty()) {
      body = std::move(*chunk);
    } else {
      body += *chunk;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Client

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  KELVRA_RETURN_IF_ERROR(global_init());
  for (const auto& h : options.default_headers.entries()) {
    KELVRA_RETURN_IF_ERROR(validate_header(h));
  }
  auto pool = std::make_shared<HttpPool>();
  pool->options = std::move(options);
  pool->share = curl_share_init();
  if (pool->share == nullptr) return Error("Failed to create the curl share handle");
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &HttpPool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &HttpPool::unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClient(std::move(pool));
}

Result<HttpResponseStream> HttpClient::send(const HttpRequest& request,
                                            const CancellationToken& token,
                                            Deadline deadline) const {
  return send_body(request, std::make_shared<const RequestBody>(request.body), token, deadline);
}

Result<HttpResponseStream> HttpClient::send(HttpRequest&& request, const CancellationToken& token,
                                            Deadline deadline) const {
  auto body = std::make_shared<const RequestBody>(std::move(request.body));
  return send_body(request, std::move(body), token, deadline);
}

Result<HttpResponseStream> HttpClient::send(const HttpRequest& request,
                                            std::shared_ptr<const RequestBody> body,
                                            const CancellationToken& token,
                                            Deadline deadline) const {
  if (!body) body = std::make_shared<const RequestBody>();
  return send_body(request, std::move(body), token, deadline);
}

Result<HttpResponseStream> HttpClient::send_body(const HttpRequest& request,
                                                 std::shared_ptr<const RequestBody> body,
                                                 const CancellationToken& token,
                                                 Deadline deadline) const {
  const HttpClientOptions& opts = pool_->options;
  bool has_body_method = request.method != HttpMethod::kGet && request.method != HttpMethod::kHead;
  if (!has_body_method && !body->empty()) {
    return Error(std::string("A ") + method_name(request.method) + " request cannot carry a body");
  }

  // Default headers first, each unless the request sets the same name; then the request's own.
  std::vector<const HttpHeader*> outgoing;
  for (const auto& h : opts.default_headers.entries()) {
    if (!request.headers.contains(h.name)) outgoing.push_back(&h);
  }
  for (const auto& h : request.headers.entries()) outgoing.push_back(&h);
  for (const HttpHeader* h : outgoing) KELVRA_RETURN_IF_ERROR(validate_header(*h));

  auto t = std::make_unique<HttpTransfer>();
  t->pool = pool_;
  const internal::HttpHandles handles = pool_->acquire();
  if (handles.multi == nullptr) {
    if (handles.easy) curl_easy_cleanup(handles.easy);
    return Error("Failed to create a curl multi handle");
  }
  t->multi = handles.multi;
  t->easy = handles.easy != nullptr ? handles.easy : curl_easy_init();
  if (t->easy == nullptr) return Error("Failed to create a curl handle");

  auto append = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return false;
    t->header_list = next;
    return true;
  };
  bool headers_ok = true;
  bool has_content_type = false;
  bool has_expect = false;
  for (const HttpHeader* h : outgoing) {
    has_content_type |= header_name_equal(h->name, "content-type");
    has_expect |= header_name_equal(h->name, "expect");
    // curl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    headers_ok &= append(h->value.empty() ? h->name + ";" : h->name + ": " + h->value);
  }
  // No "Expect: 100-continue" round trip on large bodies, and no form content type made up by curl.
  if (!has_expect) headers_ok &= append("Expect:");
  if (has_body_method && !has_content_type) headers_ok &= append("Content-Type:");
  if (!headers_ok) return Error("Out of memory building the request headers");

  CURL* e = t->easy;
  t->request_body = std::move(body);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  if (opts.refuse_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpTransfer::open_socket_cb);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  }
  if (!opts.resolve.empty()) {
    for (const std::string& entry : opts.resolve) {
      curl_slist* next = curl_slist_append(t->resolve_list, entry.c_str());
      if (next == nullptr) return Error("Out of memory building the resolve list");
      t->resolve_list = next;
    }
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  }
  if (opts.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, opts.timeout->count())));
  }
  if (opts.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str());
  if (opts.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, opts.connect_timeout->count())));
  }
  t->shown_url = url_without_userinfo(request.url);
  if (opts.idle_timeout) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::progress_cb);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (opts.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  // A kept handle still carries the previous request's method.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  switch (request.method) {
    case HttpMethod::kGet:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::kHead:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::kDelete:
      if (t->request_body->empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
      }
      [[fallthrough]];
    case HttpMethod::kPost:
    case HttpMethod::kPut:
    case HttpMethod::kPatch:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request_body->size()));
      // A small body in pieces is joined: curl sends a whole body of that size in the same write
      // as the head, and the peer then reads the request in one go rather than waking for the
      // head and again for the body. Copying that much costs less than the extra round.
      if (!t->request_body->contiguous() && t->request_body->size() <= kJoinedBody) {
        t->request_body = std::make_shared<const RequestBody>(t->request_body->str());
      }
      if (const auto whole = t->request_body->contiguous()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, whole->empty() ? "" : whole->data());
      } else {
        // No POSTFIELDS: curl then reads the body through the read function.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpTransfer::read_cb);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &HttpTransfer::seek_cb);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      }
      if (request.method != HttpMethod::kPost) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(request.method));
      }
      break;
  }

  CURLMcode mc = curl_multi_add_handle(t->multi, e);
  if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  t->attached = true;

  HttpTransfer& tr = *t;
  KELVRA_RETURN_IF_ERROR(tr.drive([&tr] { return tr.head_done; }, token, deadline));
  if (tr.failure && !tr.head_done) return *tr.failure;
  if (!tr.head_done) {
    // Finished without a head we recognised (no header callback for the status line).
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    tr.status = static_cast<uint16_t>(code);
    tr.head_done = true;
  }
  return HttpResponseStream(std::move(t));
}

Result<HttpReply> HttpClient::fetch(const HttpRequest& request, const CancellationToken& token,
                                    Deadline deadline) const {
  KELVRA_ASSIGN_OR_RETURN(auto stream, send(request, token, deadline));
  HttpReply reply;
  reply.status = stream.status();
  reply.headers = stream.headers();
  KELVRA_ASSIGN_OR_RETURN(reply.body, stream.read_all(token, deadline));
  return reply;
}

}  // namespace kelvra::platform
