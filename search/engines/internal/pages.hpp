// What the scraping engines share when they read a result page.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/result.hpp"
#include "search/engine.hpp"
#include "search/error.hpp"

namespace kelvra::search::engines::internal {

// The fixed settings of an enabled engine of the general category with a 5-second time-out.
EngineConfig general_engine(std::string name, std::string shortcut, double weight, bool paging,
                            bool safesearch);

// A parsed page and its result items, valid while the page lives.
struct PageItems {
  platform::html::Document document;
  std::vector<platform::html::Element> items;
};

// The elements matching `item` in document order. A page with none at all is not read as a
// page without results: its markup is not the engine's result page (a captcha or consent page,
// a changed layout), which fails with kParse rather than pass for an empty answer.
platform::Result<PageItems, SearchError> items_of(std::string_view html,
                                                  const platform::html::Selector& item);

// The results of items made of a title link and a snippet: each item's first `link` (an item
// without one is skipped) gives the title (its text) and the address (`url_of` the link), its
// first `snippet` the content (empty without one). Kept when title and address are not empty.
std::vector<SearchResult> linked_results(
    const PageItems& page, const platform::html::Selector& link,
    const platform::html::Selector& snippet,
    const std::function<std::string(const platform::html::Element&)>& url_of);

}  // namespace kelvra::search::engines::internal
