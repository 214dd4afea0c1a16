// The interface every search engine implements, and its fixed settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "search/error.hpp"
#include "search/query.hpp"
#include "search/result.hpp"

namespace kelvra::search {

struct EngineConfig {
  // The display name: the key of the engine's weight, health record, results and errors.
  std::string name;
  std::string shortcut;  // how callers name the engine in engine lists
  std::vector<Category> categories;
  double weight = 1.0;
  uint64_t timeout = 5;  // seconds allowed for each call of search
  bool enabled = true;
  bool paging = false;      // pages after the first are supported
  bool safesearch = false;  // safe-search levels are supported
};

using EngineResults = platform::Result<std::vector<SearchResult>, SearchError>;

// Held as a shared handle; search may run on any thread, and several at once.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual const EngineConfig& config() const = 0;
  // The engine's results in its own rank order (url, title and content set). Ends promptly once
  // `cancel` is cancelled.
  virtual EngineResults search(const SearchQuery& query,
                               const platform::CancellationToken& cancel) = 0;

  const std::string& name() const { return config().name; }
  const std::string& shortcut() const { return config().shortcut; }
  double weight() const { return config().weight; }
  bool is_enabled() const { return config().enabled; }
};

}  // namespace kelvra::search
