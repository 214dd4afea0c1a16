/*
 * Builds DuckDuckGo's search address and reads its result page. parse leaves the walk over the
 * items to internal::linked_results and hands it a callback that passes each title link's href
 * through result_link_target, which unwraps redirect links with percent_decode.
 */
#include "search/engines/duckduckgo.hpp"

#include "platform/utf8.hpp"
#include "search/engines/internal/pages.hpp"

namespace kelvra::search::engines {
namespace {

constexpr std::string_view kRedirectPrefix = "//duckduckgo.com/l/";
constexpr std::string_view kTargetPrefix = "//duckduckgo.com/l/?uddg=";

// Gives -1 for a character that is no hexadecimal digit, which percent_decode tests before it
// combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off escape at the end, as in "b%2", is copied
    // as it stands. A "+" is copied too and does not become a space.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string result_link_target(const std::string& href) {
  std::string_view rest = href;
  // The shorter prefix decides whether this is a redirect link at all. One whose first parameter
  // is not "uddg" passes this test but loses no prefix below, so "//duckduckgo.com/l/?kh=1&uddg=x"
  // ends as "//duckduckgo.com/l/?kh=1".
  if (!rest.starts_with(kRedirectPrefix)) return href;
  while (rest.starts_with(kTargetPrefix)) rest.remove_prefix(kTargetPrefix.size());
  // The redirect link's own parameters follow the first "&" that is not encoded.
  rest = rest.substr(0, rest.find('&'));
  // Decoding comes after the cut at "&", so an encoded "%26" survives as part of the target.
  std::string decoded = percent_decode(rest);
  if (!platform::is_valid_utf8(decoded)) return href;
  return decoded;
}

EngineConfig DuckDuckGoParser::default_config() {
  return internal::general_engine("DuckDuckGo", "ddg", 1.0, /*paging=*/true, /*safesearch=*/true);
}

std::string DuckDuckGoParser::build_url(const SearchQuery& query, std::string_view origin) const {
  std::string url = std::string(origin) + "/html/?q=" + percent_encode(query.query);
  // The page is widened to 64 bits before the multiplication, so a large page number does not
  // wrap. Page 3 gives "&s=60".
  if (query.page > 1) url += "&s=" + std::to_string((uint64_t{query.page} - 1) * 30);
  if (query.safesearch == SafeSearch::kModerate) url += "&kp=-1";
  if (query.safesearch == SafeSearch::kStrict) url += "&kp=1";
  if (query.time_range) {
    switch (*query.time_range) {
      case TimeRange::kDay:
        url += "&df=d";
        break;
      case TimeRange::kWeek:
        url += "&df=w";
        break;
      case TimeRange::kMonth:
        url += "&df=m";
        break;
      case TimeRange::kYear:
        url += "&df=y";
        break;
    }
  }
  return url;
}

EngineResults DuckDuckGoParser::parse(std::string_view html, std::string_view /*origin*/) const {
  auto selectors = compile_selectors({".result", ".result__title a", ".result__snippet"});
  if (!selectors.ok()) return std::move(selectors).error();
  auto page = internal::items_of(html, (*selectors)[0]);
  if (!page.ok()) return std::move(page).error();
  return internal::linked_results(*page, (*selectors)[1], (*selectors)[2],
                                  [&](const platform::html::Element& link) {
                                    return result_link_target(attribute_or_empty(link, "href"));
                                  });
}

}  // namespace kelvra::search::engines
