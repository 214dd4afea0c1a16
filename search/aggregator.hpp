// Merges the result lists of the engines of one search into one ranked list.
//
// Results whose addresses have the same merge key are one result, which remembers every engine
// and rank it was found at. A result's score is the product of its engines' weights, times the
// number of engines, times the sum of 1/rank over its ranks: agreement between engines and high
// ranks both lift it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/result.hpp"

namespace kelvra::search {

// The text two addresses are compared by: leading "https://" then "http://" prefixes removed
// (case-sensitive, repeatedly), trailing "/" removed, then lower-cased.
std::string merge_key(std::string_view url);

class Aggregator {
 public:
  // Replaces an earlier weight of the same name. A name without weight counts 1.0.
  void set_weight(const std::string& engine, double weight) { weights_[engine] = weight; }
  const std::map<std::string, double>& weights() const { return weights_; }

  // The merged results, highest score first (equal scores in the order first met), from the
  // engines' lists given as (engine name, results in the engine's rank order). Nothing is
  // dropped; errors stay empty and search_time_ms 0.
  SearchResults aggregate(
      std::vector<std::pair<std::string, std::vector<SearchResult>>> lists) const;

 private:
  std::map<std::string, double> weights_;
};

}  // namespace kelvra::search
