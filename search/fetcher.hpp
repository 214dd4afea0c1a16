// Where scraping engines get their result pages from.
#pragma once

#include <string>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "search/error.hpp"

namespace kelvra::search {

using PageText = platform::Result<std::string, SearchError>;

// Held as a shared handle; fetch may run from several threads at once.
class PageFetcher {
 public:
  virtual ~PageFetcher() = default;
  // The page's body as UTF-8 text, whatever its status. Ends promptly once `cancel` is
  // cancelled.
  virtual PageText fetch(const std::string& url, const platform::CancellationToken& cancel) = 0;
};

}  // namespace kelvra::search
