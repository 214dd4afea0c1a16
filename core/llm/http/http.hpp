// The transport below the LLM provider clients: posts a JSON body with a list of headers and
// returns the whole reply or its byte stream.
//
// The layer interprets nothing: any HTTP status is a normal result, retries belong to the
// clients' send path (core/llm/send), and bodies are not parsed. Operations block the calling
// thread and end early when the token is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cancellation.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::http {

// Name and value pairs, sent in list order; a name given twice is sent twice.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  uint16_t status = 0;
  std::string body;
};

// An owned stream of body chunks. Each item is a chunk of bytes or an error; the stream ends after
// an error item. Read by one reader at a time; dropping it before the end abandons the reply.
class ByteStream {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    // The next item, or nullopt at the end.
    virtual std::optional<platform::Result<std::string>> next(
        const platform::CancellationToken& token) = 0;
    // As next, but without waiting: an empty chunk when nothing more has arrived yet. A source
    // that cannot tell says so always.
    virtual std::optional<platform::Result<std::string>> next_arrived(
        const platform::CancellationToken&) {
      return platform::Result<std::string>(std::string());
    }
  };

  // A stream that ends at once.
  ByteStream() = default;
  explicit ByteStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // A stream of the given chunks, in order (for readers tested without a server).
  static ByteStream from_chunks(std::vector<std::string> chunks);

  // Waits for the next item; nullopt once the stream has ended.
  std::optional<platform::Result<std::string>> next(const platform::CancellationToken& token);
  // What has arrived by now, without waiting: an item as next gives it, or an empty chunk when
  // nothing more has come yet.
  std::optional<platform::Result<std::string>> next_arrived(
      const platform::CancellationToken& token);

 private:
  std::unique_ptr<Source> source_;
};

struct StreamingHttpResponse {
  uint16_t status = 0;
  // The first Retry-After value, kept only when every byte is a tab or in 32..126.
  std::optional<std::string> retry_after;
  // For a 2xx status the body as it arrives; otherwise a stream that ends at once.
  ByteStream byte_stream;
  // For a non-2xx status the body as an error text quotes it (platform::quote_body: at most
  // kQuotedBodyLimit bytes of it and its size); otherwise empty.
  std::string error_body;
};

// How long a provider request may take. `connect` bounds setting up the connection; `idle` bounds
// every stretch without a byte while the reply is awaited or read, and, on a streamed reply, every
// stretch without a complete server-sent event, so a peer that drips bytes without ever finishing
// an event is cut too; `total` bounds the whole request from its start to the end of its body,
// streamed or not, so a peer that keeps sending events for ever is cut as well.
struct ProviderTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds idle{600'000};
  std::chrono::milliseconds total{1'800'000};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // `body` is the JSON text, sent as it is. It is held, not copied, while the request is sent:
  // a caller that retries sends the same text again without a copy.
  using Body = std::shared_ptr<const platform::RequestBody>;
  virtual platform::Result<HttpResponse> post(const std::string& url, const Headers& headers,
                                              Body body,
                                              const platform::CancellationToken& token) const = 0;

  virtual platform::Result<StreamingHttpResponse> post_streaming(
      const std::string& url, const Headers& headers, Body body,
      const platform::CancellationToken& token) const = 0;

  // The same with the text given as a string.
  platform::Result<HttpResponse> post(const std::string& url, const Headers& headers,
                                      std::string body,
                                      const platform::CancellationToken& token) const;
  platform::Result<StreamingHttpResponse> post_streaming(
      const std::string& url, const Headers& headers, std::string body,
      const platform::CancellationToken& token) const;

  // The same with a JSON value, sent as its compact text.
  platform::Result<HttpResponse> post(const std::string& url, const Headers& headers,
                                      const nlohmann::json& body,
                                      const platform::CancellationToken& token) const;
  platform::Result<StreamingHttpResponse> post_streaming(
      const std::string& url, const Headers& headers, const nlohmann::json& body,
      const platform::CancellationToken& token) const;
};

// The one implementation, over the platform client; copies of that client share its pool.
class DefaultHttpClient final : public HttpClient {
 public:
  // Without `limits`, a request waits only as the platform client's own options say.
  explicit DefaultHttpClient(platform::HttpClient client,
                             std::optional<ProviderTimeouts> limits = std::nullopt)
      : client_(std::move(client)), limits_(limits) {}

  using HttpClient::post;
  using HttpClient::post_streaming;

  platform::Result<HttpResponse> post(const std::string& url, const Headers& headers, Body body,
                                      const platform::CancellationToken& token) const override;

  platform::Result<StreamingHttpResponse> post_streaming(
      const std::string& url, const Headers& headers, Body body,
      const platform::CancellationToken& token) const override;

  const platform::HttpClient& client() const { return client_; }

 private:
  // The end of a request's time when it starts now.
  platform::Deadline total_deadline() const;
  // `failure`, or the total time-out when the total deadline ended the wait that failed.
  platform::Error timed_out_as_total(platform::Error failure, platform::Deadline total,
                                     const std::string& shown) const;

  platform::HttpClient client_;
  std::optional<ProviderTimeouts> limits_;
};

// Drops trailing "/", then every trailing "/v1", then trailing "/" again. Case-sensitive; nothing
// else in the URL is looked at.
std::string normalize_base_url(std::string_view url);

// A new client with its own connection pool, the given time-outs and no default headers.
platform::Result<std::shared_ptr<HttpClient>> default_http_client(ProviderTimeouts timeouts = {});

// The one place the platform client is configured for provider and MCP traffic: proxies off, an
// optional total time per request (connect, send and the whole body, streamed or not), optional
// connect and idle waits, optional headers sent with every request, and an optional cap on the
// decoded bytes of a reply body (platform::HttpClientOptions::max_body_bytes). No user agent.
platform::Result<platform::HttpClient> build_http_client(
    std::optional<std::chrono::milliseconds> timeout, std::optional<Headers> default_headers,
    std::optional<ProviderTimeouts> waits = std::nullopt,  // connect and idle only
    std::optional<size_t> max_body_bytes = std::nullopt);

}  // namespace kelvra::core::llm::http
