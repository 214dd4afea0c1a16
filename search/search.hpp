// The front of the meta-search library: runs one query on every engine that applies, all at
// once, each under its own time-out, and merges what they found.
//
//   Search search;
//   search.add_engine(std::make_shared<DuckDuckGo>());
//   auto results = search.search(SearchQuery::make("rust traits"), token);
//
// An engine that fails or runs out of time costs only its own results: it becomes an entry of
// the outcome's errors and a failure in the health records, which suspend an engine after
// repeated failures.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "search/aggregator.hpp"
#include "search/engine.hpp"
#include "search/error.hpp"
#include "search/health.hpp"
#include "search/query.hpp"
#include "search/result.hpp"

namespace kelvra::search {

class Search {
 public:
  // Each engine's time-out runs on `clock`.
  explicit Search(HealthMonitor health = HealthMonitor(),
                  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady())
      : health_(std::move(health)), clock_(clock ? std::move(clock) : platform::Clock::steady()) {}

  // Appends the engine and records its weight under its name (replacing an earlier weight of
  // the name; both engines still run).
  void add_engine(std::shared_ptr<Engine> engine);

  // The enabled, unsuspended engines the query names by shortcut or, without names, that serve
  // one of its categories; in the order added.
  std::vector<std::shared_ptr<Engine>> select_engines(const SearchQuery& query) const;

  // Runs the selected engines concurrently and merges their results. Fails only without any
  // engine (kNoEngines) or on a blank query (kInvalidQuery); engine failures and time-outs
  // ("timed out") are listed in the outcome's errors, in engine order. Cancelling `cancel`
  // abandons every engine call and fails with "Search cancelled".
  platform::Result<SearchResults, SearchError> search(SearchQuery query,
                                                      const platform::CancellationToken& cancel);

  // Kept for callers that set an overall limit; each engine's own time-out is what bounds a
  // search.
  std::chrono::seconds timeout{5};

 private:
  std::vector<std::shared_ptr<Engine>> engines_;
  Aggregator aggregator_;
  mutable std::mutex health_mu_;
  HealthMonitor health_;
  std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace kelvra::search
