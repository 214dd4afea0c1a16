/*
 * Builds Brave's search address and turns its result page into results. parse compiles its
 * selectors, has internal::items_of find the web snippets, then reads each snippet in a loop of
 * its own. A failure of either of the first two steps is returned before any item is read.
 */
#include "search/engines/brave.hpp"

#include "search/engines/internal/pages.hpp"

namespace kelvra::search::engines {

EngineConfig BraveParser::default_config() {
  return internal::general_engine("Brave", "brave", 1.0, /*paging=*/true, /*safesearch=*/true);
}

std::string BraveParser::build_url(const SearchQuery& query, std::string_view origin) const {
  std::string url = std::string(origin) + "/search?q=" + percent_encode(query.query);
  // The query counts pages from 1 but the offset counts from 0, so page 3 sends "&offset=2" and
  // page 1 sends nothing.
  if (query.page > 1) url += "&offset=" + std::to_string(query.page - 1);
  if (query.safesearch == SafeSearch::kModerate) url += "&safesearch=moderate";
  if (query.safesearch == SafeSearch::kStrict) url += "&safesearch=strict";
  return url;
}

EngineResults BraveParser::parse(std::string_view html, std::string_view /*origin*/) const {
  auto selectors =
      compile_selectors({"div.snippet[data-type=\"web\"]", ".search-snippet-title",
                         ".generic-snippet .content, .snippet-description", "a[href^=\"http\"]"});
  if (!selectors.ok()) return std::move(selectors).error();
  auto page = internal::items_of(html, (*selectors)[0]);
  if (!page.ok()) return std::move(page).error();
  std::vector<SearchResult> results;
  for (const auto& item : page->items) {
    auto title_el = item.select_first((*selectors)[1]);
    std::string title = title_el ? title_el->text() : "";
    // The selector asks for an absolute address, so a relative link earlier in the snippet, such
    // as "/settings", is passed over instead of costing the item its result.
    auto link = item.select_first((*selectors)[3]);
    auto snippet = item.select_first((*selectors)[2]);
    if (!link || title.empty()) continue;
    std::string href = attribute_or_empty(*link, "href");
    if (!href.starts_with("http")) continue;
    results.push_back(
        SearchResult::make(std::move(href), std::move(title), snippet ? snippet->text() : ""));
  }
  return results;
}

}  // namespace kelvra::search::engines
