// The generic scraping engine: builds a result page's URL from the query, downloads the page and
// reads results out of its HTML, with a parser that knows one engine's page.
//
// A parser P is a stateless type with
//   static EngineConfig default_config();
//   static constexpr const char* kDefaultOrigin;  // "https://" and the engine's public host
//   std::string build_url(const SearchQuery&, std::string_view origin) const;
//   EngineResults parse(std::string_view html, std::string_view origin) const;
// The origin is a setting of the engine, so tests can serve its pages from 127.0.0.1.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/html.hpp"
#include "platform/result.hpp"
#include "search/engine.hpp"
#include "search/fetcher.hpp"
#include "search/fetcher_http.hpp"

namespace kelvra::search {

// `text` percent-encoded over its UTF-8 bytes: ASCII letters, digits and "-._~" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// The selectors compiled in order; one that does not compile fails with kParse and
// "Invalid CSS selector '<selector>': <diagnostic>".
platform::Result<std::vector<platform::html::Selector>, SearchError> compile_selectors(
    std::initializer_list<std::string_view> selectors);

// The page as a document; kParse for the one page the toolkit refuses (nesting beyond its limit).
platform::Result<platform::html::Document, SearchError> parse_page(std::string_view html);

// The attribute's value, or the empty text without one.
std::string attribute_or_empty(const platform::html::Element& element, std::string_view name);

template <typename Parser>
class HtmlEngine final : public Engine {
 public:
  explicit HtmlEngine(std::string origin = Parser::kDefaultOrigin,
                      std::shared_ptr<PageFetcher> fetcher = std::make_shared<HttpFetcher>())
      : config_(Parser::default_config()),
        origin_(std::move(origin)),
        fetcher_(std::move(fetcher)) {}

  const EngineConfig& config() const override { return config_; }

  EngineResults search(const SearchQuery& query,
                       const platform::CancellationToken& cancel) override {
    PageText page = fetcher_->fetch(parser_.build_url(query, origin_), cancel);
    if (!page.ok()) return std::move(page).error();
    return parser_.parse(*page, origin_);
  }

 private:
  const EngineConfig config_;
  const std::string origin_;
  const std::shared_ptr<PageFetcher> fetcher_;
  const Parser parser_{};
};

}  // namespace kelvra::search
