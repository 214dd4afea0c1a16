/*
 * Builds Sogou's search address and reads its result page through the shared item and link steps.
 * Its link callback uses the origin to make relative addresses complete.
 */
#include "search/engines/sogou.hpp"

#include "search/engines/internal/pages.hpp"

namespace kelvra::search::engines {

EngineConfig SogouParser::default_config() {
  return internal::general_engine("Sogou", "sogou", 1.0, /*paging=*/true, /*safesearch=*/false);
}

std::string SogouParser::build_url(const SearchQuery& query, std::string_view origin) const {
  std::string url = std::string(origin) + "/web?query=" + percent_encode(query.query);
  if (query.page > 1) url += "&page=" + std::to_string(query.page);
  return url;
}

EngineResults SogouParser::parse(std::string_view html, std::string_view origin) const {
  auto selectors = compile_selectors(
      {"div.vrwrap, div.rb", "h3 a, .vr-title a", ".str-text, .str_info, .space-txt"});
  if (!selectors.ok()) return std::move(selectors).error();
  auto page = internal::items_of(html, (*selectors)[0]);
  if (!page.ok()) return std::move(page).error();
  return internal::linked_results(
      *page, (*selectors)[1], (*selectors)[2], [&](const platform::html::Element& link) {
        std::string url = attribute_or_empty(link, "href");
        // This test must come before the one for a single "/", which such a link would also pass:
        // "//cdn.cn/x" would then be glued to the origin as a path.
        if (url.starts_with("//")) {
          // Scheme-relative: the host is in the link, the scheme is
          // the page's.
          const size_t colon = origin.find("://");
          url = std::string(colon == std::string_view::npos ? std::string_view("https")
                                                            : origin.substr(0, colon)) +
                ":" + url;
        } else if (url.starts_with('/')) {
          url = std::string(origin) + url;
        }
        return url;
      });
}

}  // namespace kelvra::search::engines
