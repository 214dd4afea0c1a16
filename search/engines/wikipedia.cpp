/*
 * Asks the wiki's search API for one page of hits and turns the JSON answer into results. search()
 * builds the address, downloads the bytes and checks each level of the answer before reading it,
 * so the first mismatch ends the call with an error and no partial list. A hit's title becomes its
 * link through article_url(), and its snippet loses its markup in strip_html_tags().
 */
#include "search/engines/wikipedia.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "search/engines/internal/pages.hpp"
#include "search/html_engine.hpp"

namespace kelvra::search::engines {
namespace {

// The kind is kHttp, not kParse, so display() puts "HTTP request failed: " before this text.
SearchError undecodable(const std::string& why) {
  return SearchError::http("error decoding response body: " + why);
}

}  // namespace

Wikipedia::Wikipedia(std::string origin, std::shared_ptr<HttpFetcher> fetcher)
    : config_(internal::general_engine("Wikipedia", "wiki", 1.2, /*paging=*/false,
                                       /*safesearch=*/false)),
      origin_(std::move(origin)),
      fetcher_(std::move(fetcher)) {}

std::string Wikipedia::build_url(const SearchQuery& query) const {
  std::string url = origin_ +
                    "/w/api.php?action=query&list=search&srsearch=" + percent_encode(query.query) +
                    "&format=json&srlimit=10";
  // Page 1 sends no offset; page 3 sends (3 - 1) * 10 = 20. Widening to 64 bits before multiplying
  // keeps a huge page number from wrapping.
  if (query.page > 1) url += "&sroffset=" + std::to_string((uint64_t{query.page} - 1) * 10);
  return url;
}

std::string Wikipedia::article_url(std::string_view title) const {
  std::string url = origin_ + "/wiki/";
  for (char c : title) {
    switch (c) {
      case ' ':
        url += '_';
        break;
      // A title's own "%" must be escaped, or a literal "%41" in it would be read back as "A".
      case '%':
        url += "%25";
        break;
      case '?':
        url += "%3F";
        break;
      case '#':
        url += "%23";
        break;
      default:
        url += c;
    }
  }
  return url;
}

EngineResults Wikipedia::search(const SearchQuery& query,
                                const platform::CancellationToken& cancel) {
  auto body = fetcher_->get(build_url(query), cancel);
  if (!body.ok()) return std::move(body).error();
  // With exceptions off, malformed text yields a discarded value, tested next, instead of a throw.
  const nlohmann::json answer = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return undecodable("the reply is not JSON");
  if (!answer.is_object()) return undecodable("the reply is not a JSON object");
  auto q = answer.find("query");
  if (q == answer.end() || q->is_null()) return std::vector<SearchResult>{};
  if (!q->is_object()) return undecodable("\"query\" is not an object");
  auto hits = q->find("search");
  if (hits == q->end()) return undecodable("missing field `search`");
  if (!hits->is_array()) return undecodable("\"search\" is not an array");

  std::vector<SearchResult> results;
  for (const nlohmann::json& hit : *hits) {
    if (!hit.is_object()) return undecodable("a search hit is not an object");
    auto title = hit.find("title");
    auto snippet = hit.find("snippet");
    auto pageid = hit.find("pageid");
    if (title == hit.end() || snippet == hit.end() || pageid == hit.end()) {
      return undecodable("a search hit lacks title, snippet or pageid");
    }
    // These checks must come before get_ref, which throws on a value of another type. pageid is
    // only checked, never carried into the result; a negative or fractional one fails the whole
    // reply.
    if (!title->is_string() || !snippet->is_string() || !pageid->is_number_unsigned()) {
      return undecodable("a search hit has a member of the wrong type");
    }
    const std::string& text = title->get_ref<const std::string&>();
    results.push_back(SearchResult::make(article_url(text), text,
                                         strip_html_tags(snippet->get_ref<const std::string&>())));
  }
  return results;
}

std::string strip_html_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  // "a <b>cat</b>" becomes "a cat"; after a "<" that is never closed, the rest of the text is
  // dropped.
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

}  // namespace kelvra::search::engines
