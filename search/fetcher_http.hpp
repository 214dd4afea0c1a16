// The page fetcher of the scraping engines: a plain GET with a desktop browser's User-Agent.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "search/fetcher.hpp"

namespace kelvra::search {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// The largest result page read; a longer one fails rather than fill memory.
inline constexpr size_t kMaxPageBytes = size_t{8} << 20;

// Redirects followed per page.
inline constexpr long kMaxPageRedirects = 10;

class HttpFetcher : public PageFetcher {
 public:
  // A client whose only settings of its own are the User-Agent and the redirect limit; the
  // engine's time-out bounds each call. Should the platform's HTTP stack fail to start, every
  // fetch reports that instead.
  HttpFetcher();
  // The same client, which never connects to an address `refuse_address` gives a kind for (as
  // platform::HttpClientOptions::refuse_address), for the page and for each redirect; the
  // refusal's text ends with `refused_address_hint`.
  HttpFetcher(std::function<std::optional<std::string>(std::string_view address)> refuse_address,
              std::string refused_address_hint);

  // The body as bytes, whatever the status; a failure to send, to receive the head or to read
  // the body is kHttp with the client's description.
  PageText get(const std::string& url, const platform::CancellationToken& cancel) const;

  // get(), with every malformed UTF-8 sequence replaced by U+FFFD.
  PageText fetch(const std::string& url, const platform::CancellationToken& cancel) override;

 private:
  platform::Result<platform::HttpClient> client_;
};

}  // namespace kelvra::search
