/*
 * Builds the 360 Search address and reads its result page through the shared item and link steps,
 * adding its own choice of address for each title link.
 */
#include "search/engines/so360.hpp"

#include "search/engines/internal/pages.hpp"

namespace kelvra::search::engines {

EngineConfig So360Parser::default_config() {
  return internal::general_engine("360 Search", "360", 1.0, /*paging=*/true, /*safesearch=*/false);
}

std::string So360Parser::build_url(const SearchQuery& query, std::string_view origin) const {
  std::string url = std::string(origin) + "/s?q=" + percent_encode(query.query);
  // The page number is sent as it is, counted from 1.
  if (query.page > 1) url += "&pn=" + std::to_string(query.page);
  return url;
}

EngineResults So360Parser::parse(std::string_view html, std::string_view /*origin*/) const {
  auto selectors = compile_selectors({"li.res-list", "h3 a", ".res-desc, .res-rich"});
  if (!selectors.ok()) return std::move(selectors).error();
  auto page = internal::items_of(html, (*selectors)[0]);
  if (!page.ok()) return std::move(page).error();
  return internal::linked_results(
      *page, (*selectors)[1], (*selectors)[2], [&](const platform::html::Element& link) {
        // The fallback applies only when the attribute is absent. An empty one gives an empty
        // address, and linked_results then drops the item.
        return link.attribute("data-mdurl").value_or(attribute_or_empty(link, "href"));
      });
}

}  // namespace kelvra::search::engines
