// Sogou's web search page.
#pragma once

#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/html_engine.hpp"

namespace kelvra::search::engines {

struct SogouParser {
  static constexpr const char* kDefaultOrigin = "https://www.sogou.com";
  static EngineConfig default_config();
  // origin + "/web?query=" + the query, then "&page=" from page 2.
  std::string build_url(const SearchQuery& query, std::string_view origin) const;
  // Links starting with "/" are completed with `origin`.
  EngineResults parse(std::string_view html, std::string_view origin) const;
};

using Sogou = HtmlEngine<SogouParser>;

}  // namespace kelvra::search::engines
