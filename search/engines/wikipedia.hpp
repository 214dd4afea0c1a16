// The English Wikipedia's search API, read as JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/fetcher_http.hpp"

namespace kelvra::search::engines {

class Wikipedia final : public Engine {
 public:
  static constexpr const char* kDefaultOrigin = "https://en.wikipedia.org";

  // `origin` is the edition's scheme and host; articles are linked under it too.
  explicit Wikipedia(std::string origin = kDefaultOrigin,
                     std::shared_ptr<HttpFetcher> fetcher = std::make_shared<HttpFetcher>());

  const EngineConfig& config() const override { return config_; }
  // Up to 10 articles, the page's offset in steps of 10. A reply that is not the API's answer
  // (not JSON, a member missing or of the wrong type) fails with kHttp; an answer without
  // "query" has no hits.
  EngineResults search(const SearchQuery& query,
                       const platform::CancellationToken& cancel) override;

  // origin + "/w/api.php?action=query&list=search&srsearch=" + the query + the fixed parameters.
  std::string build_url(const SearchQuery& query) const;
  // origin + "/wiki/" + the title with spaces as "_" and "%", "?" and "#" percent-encoded, so
  // that the title stays the path of the address.
  std::string article_url(std::string_view title) const;

  const std::string& language() const { return language_; }

 private:
  EngineConfig config_;
  std::string language_ = "en";
  std::string origin_;
  std::shared_ptr<HttpFetcher> fetcher_;
};

// The text without its tags: everything from "<" to the next ">" goes, and a stray ">" too.
// Character references stay as written.
std::string strip_html_tags(std::string_view html);

}  // namespace kelvra::search::engines
