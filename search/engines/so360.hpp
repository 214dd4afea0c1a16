// The 360 Search result page.
#pragma once

#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/html_engine.hpp"

namespace kelvra::search::engines {

struct So360Parser {
  static constexpr const char* kDefaultOrigin = "https://www.so.com";
  static EngineConfig default_config();
  // origin + "/s?q=" + the query, then "&pn=" from page 2.
  std::string build_url(const SearchQuery& query, std::string_view origin) const;
  // A title link's "data-mdurl" (even empty) is its address before its "href".
  EngineResults parse(std::string_view html, std::string_view origin) const;
};

using So360 = HtmlEngine<So360Parser>;

}  // namespace kelvra::search::engines
