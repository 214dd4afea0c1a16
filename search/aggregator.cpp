/*
 * Merges and ranks the engines' result lists in two passes. The first folds results with equal
 * merge keys into the entry met first, gathering engines and ranks; the second scores the entries,
 * which needs those sets complete, and a stable sort then orders them.
 */
#include "search/aggregator.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/unicode_case.hpp"

namespace kelvra::search {

std::string merge_key(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  while (url.starts_with(kHttps)) url.remove_prefix(kHttps.size());
  while (url.starts_with(kHttp)) url.remove_prefix(kHttp.size());
  while (url.ends_with('/')) url.remove_suffix(1);
  return platform::utf8_to_lower(url);
}

SearchResults Aggregator::aggregate(
    std::vector<std::pair<std::string, std::vector<SearchResult>>> lists) const {
  std::vector<SearchResult> merged;
  std::unordered_map<std::string, size_t> by_key;
  for (auto& [engine, results] : lists) {
    // Ranks restart at 1 for each list, and repeated addresses use up a rank too.
    uint32_t position = 0;
    for (SearchResult& result : results) {
      ++position;
      // Maps the key to the index the result is about to take in `merged`; an index stays valid
      // when the vector grows, a reference might not.
      auto [it, fresh] = by_key.try_emplace(merge_key(result.url), merged.size());
      if (fresh) {
        result.engines.insert(engine);
        result.positions.push_back(position);
        merged.push_back(std::move(result));
        continue;
      }
      SearchResult& into = merged[it->second];
      // A set, so an engine that lists an address twice counts once, though both ranks add to the
      // score.
      into.engines.insert(engine);
      into.positions.push_back(position);
      // Only a strictly longer text replaces: on a tie the earlier engine's stays.
      if (result.title.size() > into.title.size()) into.title = std::move(result.title);
      if (result.content.size() > into.content.size()) into.content = std::move(result.content);
    }
  }

  for (SearchResult& result : merged) {
    double w = 1.0;
    for (const std::string& engine : result.engines) {
      auto found = weights_.find(engine);
      w *= found == weights_.end() ? 1.0 : found->second;
    }
    // With weights 1.0 and 1.2 and ranks 1 and 2: 1.2 x 2 x (1 + 1/2) = 3.6.
    w *= static_cast<double>(result.engines.size());
    result.score = 0.0;
    for (uint32_t p : result.positions) result.score += w / p;
  }
  // A NaN compares false both ways, so it counts as equal to everything here.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });

  SearchResults out;
  out.results = std::move(merged);
  return out;
}

}  // namespace kelvra::search
