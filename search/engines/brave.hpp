// Brave's search result page.
#pragma once

#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/html_engine.hpp"

namespace kelvra::search::engines {

struct BraveParser {
  static constexpr const char* kDefaultOrigin = "https://search.brave.com";
  static EngineConfig default_config();
  // origin + "/search?q=" + the query, then "&offset=" (page - 1) and "&safesearch=" as asked.
  std::string build_url(const SearchQuery& query, std::string_view origin) const;
  EngineResults parse(std::string_view html, std::string_view origin) const;
};

using Brave = HtmlEngine<BraveParser>;

}  // namespace kelvra::search::engines
