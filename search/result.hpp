// One search result and the ranked outcome of one search.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::search {

// An engine fills url, title and content; the aggregator adds the engines, positions and score.
struct SearchResult {
  std::string url;  // as the engine gave it
  std::string title;
  std::string content;            // the snippet under the title
  std::set<std::string> engines;  // names of the engines that returned it
  // One 1-based rank for every time an engine returned it.
  std::vector<uint32_t> positions;
  double score = 0.0;

  static SearchResult make(std::string url, std::string title, std::string content) {
    SearchResult r;
    r.url = std::move(url);
    r.title = std::move(title);
    r.content = std::move(content);
    return r;
  }

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct SearchResults {
  std::vector<SearchResult> results;  // best first
  // (engine name, error text) for every engine that failed or timed out, in engine order.
  std::vector<std::pair<std::string, std::string>> errors;
  uint64_t search_time_ms = 0;
};

}  // namespace kelvra::search
