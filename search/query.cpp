/*
 * Sets the text and the general category; the other members keep their defaults.
 */
#include "search/query.hpp"

#include <utility>

namespace kelvra::search {

SearchQuery SearchQuery::make(std::string text) {
  SearchQuery q;
  q.query = std::move(text);
  q.categories = {Category::kGeneral};
  return q;
}

}  // namespace kelvra::search
