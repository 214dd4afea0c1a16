// DuckDuckGo's plain-HTML result page.
#pragma once

#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/html_engine.hpp"

namespace kelvra::search::engines {

struct DuckDuckGoParser {
  static constexpr const char* kDefaultOrigin = "https://html.duckduckgo.com";
  static EngineConfig default_config();
  // origin + "/html/?q=" + the query, then "&s=" (30 per page), "&kp=" and "&df=" as asked.
  std::string build_url(const SearchQuery& query, std::string_view origin) const;
  EngineResults parse(std::string_view html, std::string_view origin) const;
};

using DuckDuckGo = HtmlEngine<DuckDuckGoParser>;

// A result link's target: a DuckDuckGo redirect link ("//duckduckgo.com/l/?uddg=<target>&...")
// gives its target, cut at the first "&" of the still-encoded text and then percent-decoded (so a
// target keeps a query of its own); a target that does not decode to UTF-8, and every other
// link, is taken as it stands.
std::string result_link_target(const std::string& href);

// Every "%" and two hexadecimal digits as the byte they name; everything else unchanged.
std::string percent_decode(std::string_view text);

}  // namespace kelvra::search::engines
