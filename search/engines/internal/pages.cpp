/*
 * Holds the steps the scraping engines share: their common settings, finding the result items of a
 * page, and reading items made of a title link and a snippet. A parser passes the page from
 * items_of on to linked_results, or walks its items itself.
 */
#include "search/engines/internal/pages.hpp"

#include <utility>

#include "search/html_engine.hpp"

namespace kelvra::search::engines::internal {

EngineConfig general_engine(std::string name, std::string shortcut, double weight, bool paging,
                            bool safesearch) {
  EngineConfig c;
  c.name = std::move(name);
  c.shortcut = std::move(shortcut);
  c.categories = {Category::kGeneral};
  c.weight = weight;
  c.timeout = 5;
  c.enabled = true;
  c.paging = paging;
  c.safesearch = safesearch;
  return c;
}

platform::Result<PageItems, SearchError> items_of(std::string_view html,
                                                  const platform::html::Selector& item) {
  auto document = parse_page(html);
  if (!document.ok()) return std::move(document).error();
  // The document is moved into the page before the items are selected from it, since they are
  // valid only while it lives.
  PageItems page{std::move(document).value(), {}};
  page.items = page.document.select(item);
  if (page.items.empty()) {
    return SearchError::parse("no result items in the page (not a result page of this engine)");
  }
  return page;
}

std::vector<SearchResult> linked_results(
    const PageItems& page, const platform::html::Selector& link,
    const platform::html::Selector& snippet,
    const std::function<std::string(const platform::html::Element&)>& url_of) {
  std::vector<SearchResult> results;
  for (const auto& item : page.items) {
    // Just the first matching link counts: if its title or address is empty, the item is dropped
    // and no later link is tried.
    auto a = item.select_first(link);
    if (!a) continue;
    std::string title = a->text();
    std::string url = url_of(*a);
    if (title.empty() || url.empty()) continue;
    auto text = item.select_first(snippet);
    results.push_back(
        SearchResult::make(std::move(url), std::move(title), text ? text->text() : ""));
  }
  return results;
}

}  // namespace kelvra::search::engines::internal
