/*
 * Turns an error's kind and stored texts into the message people read. until_ appears only for a
 * suspended engine, and the time-out and no-engines texts ignore detail_.
 */
#include "search/error.hpp"

namespace kelvra::search {

std::string SearchError::display() const {
  switch (kind_) {
    case Kind::kHttp:
      return "HTTP request failed: " + detail_;
    case Kind::kParse:
      return "Failed to parse response: " + detail_;
    case Kind::kEngineSuspended:
      return "Engine '" + detail_ + "' is suspended until " + until_;
    case Kind::kTimeout:
      return "Search timeout exceeded";
    case Kind::kNoEngines:
      return "No search engines configured";
    case Kind::kInvalidQuery:
      return "Invalid query: " + detail_;
    case Kind::kUrl:
      return "URL parsing error: " + detail_;
    case Kind::kBrowser:
      return "Browser error: " + detail_;
    case Kind::kOther:
      return detail_;
  }
  // Reached only when kind_ holds a value outside the enumeration, since each listed kind returns
  // above.
  return detail_;
}

}  // namespace kelvra::search
