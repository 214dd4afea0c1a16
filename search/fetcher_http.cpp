/*
 * Downloads a page with one GET and reports each failure as kHttp. Both constructors start from
 * the same options and keep the outcome of creating the client, so a failed creation surfaces at
 * the first get() rather than at construction. fetch() adds UTF-8 repair on top of get(), which
 * hands out the bytes unchanged.
 */
#include "search/fetcher_http.hpp"

#include <utility>

#include "platform/utf8.hpp"

namespace kelvra::search {
namespace {

platform::HttpClientOptions fetcher_options() {
  platform::HttpClientOptions options;
  options.default_headers.add("User-Agent", kBrowserUserAgent);
  options.max_redirects = kMaxPageRedirects;
  options.max_body_bytes = kMaxPageBytes;
  return options;
}

}  // namespace

HttpFetcher::HttpFetcher() : client_(platform::HttpClient::create(fetcher_options())) {}

HttpFetcher::HttpFetcher(
    std::function<std::optional<std::string>(std::string_view address)> refuse_address,
    std::string refused_address_hint)
    : client_(platform::HttpClient::create([&] {
        // The lambda runs at once inside the initializer, so the shared options can be extended
        // before the client is created from them.
        platform::HttpClientOptions options = fetcher_options();
        options.refuse_address = std::move(refuse_address);
        options.refused_address_hint = std::move(refused_address_hint);
        return options;
      }())) {}

PageText HttpFetcher::get(const std::string& url, const platform::CancellationToken& cancel) const {
  // client_ may hold an error, so it must be tested before it is dereferenced.
  if (!client_.ok()) {
    return SearchError::http("Failed to create HTTP client: " + client_.error().display());
  }
  platform::HttpRequest request;
  request.url = url;
  auto stream = client_->send(request, cancel);
  if (!stream.ok()) return SearchError::http(stream.error().display());
  // A stream that opened can still break while its body is read, hence a second check.
  auto body = stream->read_all(cancel);
  if (!body.ok()) return SearchError::http(body.error().display());
  // A body of exactly 8388608 bytes passes; one byte more fails.
  if (body->size() > kMaxPageBytes) {
    return SearchError::http("response body is larger than " + std::to_string(kMaxPageBytes) +
                             " bytes");
  }
  return std::move(body).value();
}

PageText HttpFetcher::fetch(const std::string& url, const platform::CancellationToken& cancel) {
  auto body = get(url, cancel);
  if (!body.ok()) return body;
  return platform::utf8_lossy(*body);
}

}  // namespace kelvra::search
