// A small HTTP client over libcurl.
//
// Every transfer is driven on the caller's thread through its own curl multi handle, so a wait
// for the head or for the next body chunk can be woken at once by a cancellation token (the
// token's callback calls curl_multi_wakeup) instead of by a periodic progress check. No thread is
// started per transfer.
//
//   KELVRA_ASSIGN_OR_RETURN(auto client, HttpClient::create({}));
//   KELVRA_ASSIGN_OR_RETURN(auto stream, client.send(request, token));
//   while (true) {
//     KELVRA_ASSIGN_OR_RETURN(auto chunk, stream.next_chunk(token));
//     if (!chunk) break;  // end of body
//     ...
//   }
//
// Copies of an HttpClient share one pool: finished transfers hand their multi handle (and with it
// the connections it keeps alive) back to the pool for the next request, and DNS answers and TLS
// sessions are shared by every transfer of the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address_ranges.hpp"  // non_public_address_range, the usual refuse_address
#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Header fields in the order they came, names compared without regard to case. A name may occur
// more than once; every value is kept.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> headers) : entries_(headers) {}

  void add(std::string name, std::string value);
  // Appends " " and `more` to the last value (a folded continuation line).
  void append_to_last(std::string_view more);
  // The first value of `name`, or nullptr.
  const std::string* get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  const std::vector<HttpHeader>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<HttpHeader> entries_;
};

// True when `a` and `b` are equal ignoring ASCII case.
bool header_name_equal(std::string_view a, std::string_view b);

enum class HttpMethod { kGet, kPost, kPut, kPatch, kDelete, kHead };

// A request body sent as a run of byte spans, one after the other. A span lies either in the
// body's own text or in a text that outlives the request and is held by one of the body's
// owners: a provider client keeps the text of a conversation's messages between its calls, and a
// body of megabytes made mostly of that text is then sent from where it lies instead of being
// copied into one string. Immutable once built; safe to read from several threads.
class RequestBody {
 public:
  // Bytes of a held text put at offset `at` of the body's own text.
  struct Splice {
    size_t at;
    std::string_view bytes;
  };

  RequestBody() = default;
  // The whole body is `text`.
  explicit RequestBody(std::string text);
  // `text` with each splice's bytes put in at its offset (offsets ascending, none past the end of
  // `text`). The spliced bytes must stay unchanged while any of `owners` lives.
  RequestBody(std::string text, std::span<const Splice> splices,
              std::vector<std::shared_ptr<const void>> owners);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The body when it is one span, which can be sent as it lies; nullopt otherwise.
  std::optional<std::string_view> contiguous() const;
  // Up to `n` bytes from `offset` copied to `out`; how many were (0 at or past the end).
  size_t copy(size_t offset, char* out, size_t n) const;
  // The whole body in one string: for logs and tests.
  std::string str() const;

 private:
  struct Span {
    const char* held;  // nullptr: the bytes are text_[offset, offset + size)
    size_t offset;
    size_t size;
  };
  std::string_view bytes_of(const Span& s) const {
    return s.held != nullptr ? std::string_view(s.held, s.size)
                             : std::string_view(text_).substr(s.offset, s.size);
  }
  void add_span(Span s);

  std::string text_;
  std::vector<Span> spans_;   // none empty
  std::vector<size_t> ends_;  // the body offset where each span ends
  std::vector<std::shared_ptr<const void>> owners_;
  size_t size_ = 0;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  // Sent in order after the client's default headers; a default header whose name appears here
  // is replaced, not sent twice.
  HttpHeaders headers;
  // Sent as is for every method but GET and HEAD (where it must be empty). No content type is
  // added: set one in `headers`.
  std::string body;
};

struct HttpClientOptions {
  // Total time for one request: connecting, sending and receiving the whole body.
  std::optional<std::chrono::milliseconds> timeout;
  // Time allowed to set up the connection (including TLS).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Longest stretch without a byte sent or received while the caller waits on the transfer; it
  // fails the request with a "timed out" error naming the URL. A long stream that keeps sending
  // is never cut.
  std::optional<std::chrono::milliseconds> idle_timeout;
  HttpHeaders default_headers;
  // Redirects followed per request; 0 returns a redirect reply as it is.
  long max_redirects = 0;
  // Idle connection sets kept for reuse by later requests.
  size_t max_idle_connections = 16;
  // Decoded body bytes a reply may bring. The transfer stops as soon as one byte more has
  // arrived, and its body then reads as its first max_body_bytes + 1 bytes with no error, so a
  // caller tells a body that is too long by its size. A huge (or hugely compressed) reply thus
  // never lands in memory, and decoding stops there too.
  std::optional<size_t> max_body_bytes;
  // A PEM file of the certificates a TLS peer is checked against in place of the system's
  // trusted ones (a private authority's); the peer is checked either way.
  std::optional<std::string> ca_file;
  // When set, asked with every numeric address a connection is about to be made to, for the
  // request and for each redirect, whatever spelling of the host led there (a name,
  // "2130706433", "0x7f.1", an IPv4-mapped IPv6 form). A text it gives (the address's kind, such
  // as non_public_address_range's) refuses the address without connecting; when no address is
  // left the request fails with kPermissionDenied naming the host, the address and that text,
  // followed by `refused_address_hint` (how to allow such addresses).
  std::function<std::optional<std::string>(std::string_view address)> refuse_address;
  std::string refused_address_hint;
  // Host names answered without asking the resolver, as "host:port:address" (curl's resolve
  // list): a test serves a public-looking name from 127.0.0.1 with it.
  std::vector<std::string> resolve;
};

// The reply of a transfer whose body is read in full.
struct HttpReply {
  uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
};

namespace internal {
struct HttpPool;
struct HttpTransfer;
}  // namespace internal

// A reply whose head has arrived and whose body is pulled chunk by chunk. Move-only. Destroying it
// before the end of the body abandons the transfer and closes its connection.
class HttpResponseStream {
 public:
  HttpResponseStream(HttpResponseStream&&) noexcept;
  HttpResponseStream& operator=(HttpResponseStream&&) noexcept;
  ~HttpResponseStream();

  uint16_t status() const;
  const HttpHeaders& headers() const;

  // The next piece of the body as it arrived from the network, or nullopt once the body is
  // complete. A piece is at most a few MiB: while that much waits for the reader, the transfer
  // pauses, so a slow reader or a hugely compressed reply never fills memory. A failed transfer
  // gives an error (and gives it again on later calls). Cancellation abandons the transfer; a
  // passed deadline only ends this wait.
  Result<std::optional<std::string>> next_chunk(const CancellationToken& token,
                                                Deadline deadline = kNoDeadline);

  // As next_chunk, but without waiting for the network: what has arrived by now, nullopt once the
  // body is complete, or an empty piece when nothing more has come yet.
  Result<std::optional<std::string>> next_arrived_chunk(const CancellationToken& token);

  // The rest of the body.
  Result<std::string> read_all(const CancellationToken& token, Deadline deadline = kNoDeadline);

 private:
  friend class HttpClient;
  explicit HttpResponseStream(std::unique_ptr<internal::HttpTransfer> transfer);
  std::unique_ptr<internal::HttpTransfer> transfer_;
};

class HttpClient {
 public:
  // Proxies are never used (neither the environment nor system settings are read); TLS checks
  // against the system's certificates; HTTP/2 is used where the server offers it over TLS; every
  // encoding curl was built with is accepted and decoded.
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Sends the request and waits for the head of the reply. Fails on anything that keeps the
  // request from being sent or answered (invalid header, connection, TLS, time-out), with curl's
  // description; an HTTP error status is a reply, not a failure.
  Result<HttpResponseStream> send(const HttpRequest& request, const CancellationToken& token,
                                  Deadline deadline = kNoDeadline) const;
  // The same, taking the request's body instead of copying it.
  Result<HttpResponseStream> send(HttpRequest&& request, const CancellationToken& token,
                                  Deadline deadline = kNoDeadline) const;
  // The same with `body` sent in place of the request's own (which is ignored), held rather
  // than copied until the transfer ends: a caller that may send it again keeps it without a copy.
  Result<HttpResponseStream> send(const HttpRequest& request,
                                  std::shared_ptr<const RequestBody> body,
                                  const CancellationToken& token,
                                  Deadline deadline = kNoDeadline) const;

  // send() followed by read_all().
  Result<HttpReply> fetch(const HttpRequest& request, const CancellationToken& token,
                          Deadline deadline = kNoDeadline) const;

 private:
  explicit HttpClient(std::shared_ptr<internal::HttpPool> pool) : pool_(std::move(pool)) {}
  // `request` without its body, which is `body`.
  Result<HttpResponseStream> send_body(const HttpRequest& request,
                                       std::shared_ptr<const RequestBody> body,
                                       const CancellationToken& token, Deadline deadline) const;
  std::shared_ptr<internal::HttpPool> pool_;
};

// The longest part of a reply body an error text quotes.
inline constexpr size_t kQuotedBodyLimit = size_t{8} * 1024;

// A reply body as an error text shows it: whole up to kQuotedBodyLimit bytes, else its first
// kQuotedBodyLimit bytes (cut at a character boundary) and "… (N bytes)", N being `total_size`
// (the size of the whole body, of which `body` may be only the start).
std::string quote_body(std::string_view body, uint64_t total_size);
inline std::string quote_body(std::string_view body) { return quote_body(body, body.size()); }

// `url` without the user-info part ("user:secret@"), for logs, error texts and representations:
// wherever a URL is shown.
std::string url_without_userinfo(std::string_view url);
// `text` with the user-info part of every "scheme://" URL in it left out, for texts that may hold
// URLs among other things (a tool's arguments in a log line). An authority ends where a URL's
// does, or at white space or a quote, which no user-info holds unencoded.
std::string text_without_url_userinfo(std::string_view text);

// Checks one request header before it is sent: the name must be a non-empty HTTP token, the value
// must hold no CR, LF or NUL. The message names the header, never its value (it may be a secret).
Status validate_header(const HttpHeader& header);

}  // namespace kelvra::platform
