/*
 * Runs one query on several engines at once and merges their answers. search() validates the
 * query, picks the engines, starts a task for each, then waits for the tasks in turn and sorts
 * their outcomes into successes and failures. Health is recorded and results are aggregated only
 * after the last wait, so a search that ends as cancelled does neither. health_mu_ guards the
 * health records during selection and recording, and is not held while engines run.
 */
#include "search/search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kelvra::search {
namespace {

constexpr const char* kTarget = "kelvra_search::search";

// `from` moved on by `secs`, or the end of time when the clock cannot represent that.
platform::Clock::time_point later_by(platform::Clock::time_point from, uint64_t secs) {
  // The whole seconds left on the clock are compared before adding, so the sum cannot overflow;
  // the largest uint64_t gives time_point::max().
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::time_point::max() - from);
  if (secs >= static_cast<uint64_t>(room.count())) return platform::Clock::time_point::max();
  return from + std::chrono::seconds(secs);
}

}  // namespace

void Search::add_engine(std::shared_ptr<Engine> engine) {
  // The weight is registered while the pointer is still valid; the next line moves it away.
  aggregator_.set_weight(engine->name(), engine->weight());
  engines_.push_back(std::move(engine));
}

std::vector<std::shared_ptr<Engine>> Search::select_engines(const SearchQuery& query) const {
  std::vector<std::shared_ptr<Engine>> selected;
  // Another search may be recording outcomes, so the suspension checks need the lock.
  std::lock_guard lock(health_mu_);
  for (const auto& engine : engines_) {
    if (!engine->is_enabled()) continue;
    if (health_.is_suspended(engine->name())) {
      KLOG_DEBUG(kTarget) << "Engine " << engine->name() << " is suspended, skipping";
      continue;
    }
    bool wanted = false;
    // A list of shortcuts overrides the categories, but a disabled or suspended engine is skipped
    // even when named. A shortcut given twice selects its engine once, as the loop runs over
    // engines_. With both lists empty nothing is selected.
    if (!query.engines.empty()) {
      wanted = std::find(query.engines.begin(), query.engines.end(), engine->shortcut()) !=
               query.engines.end();
    } else {
      const auto& served = engine->config().categories;
      wanted = std::any_of(query.categories.begin(), query.categories.end(), [&](Category c) {
        return std::find(served.begin(), served.end(), c) != served.end();
      });
    }
    if (wanted) selected.push_back(engine);
  }
  return selected;
}

platform::Result<SearchResults, SearchError> Search::search(
    SearchQuery query, const platform::CancellationToken& cancel) {
  if (engines_.empty()) return SearchError::no_engines();
  // Trimming serves only this test; engines receive the text with its outer spaces.
  if (platform::trim_unicode(query.query).empty()) {
    return SearchError::invalid_query("Query cannot be empty");
  }
  const platform::Clock& clock = *clock_;
  const auto start = clock.current();
  // Tasks can outlive this call after an abort, so they share ownership of the query instead of
  // referring to a local.
  auto shared_query = std::make_shared<const SearchQuery>(std::move(query));

  std::vector<std::shared_ptr<Engine>> selected = select_engines(*shared_query);
  KLOG_DEBUG(kTarget) << "Searching " << selected.size() << " engines";

  // Every engine call runs on a task of its own from the start, so the calls overlap and the
  // search takes as long as the slowest engine within its time-out, not the sum of them all.
  struct Call {
    std::string name;
    platform::Clock::time_point due;  // on the search's clock
    platform::Task<EngineResults> task;
  };
  std::vector<Call> calls;
  calls.reserve(selected.size());
  for (const auto& engine : selected) {
    Call call;
    call.name = engine->name();
    // Due times count from the start of the search, not from when the wait begins: time-outs of 5
    // and 3 give start + 5 s and start + 3 s, whichever is joined first.
    call.due = later_by(start, engine->config().timeout);
    call.task = platform::spawn(
        [engine, shared_query](const platform::CancellationToken& token) {
          return engine->search(*shared_query, token);
        },
        cancel);
    calls.push_back(std::move(call));
  }

  std::vector<std::pair<std::string, std::vector<SearchResult>>> successes;
  std::vector<std::pair<std::string, std::string>> failures;
  std::optional<SearchError> cancelled;
  for (Call& call : calls) {
    // Once the search is cancelled, the remaining tasks are only aborted, not waited for.
    if (cancelled) {
      call.task.abort();
      continue;
    }
    // The result has two layers: the outer one says whether the wait ended with an answer, the
    // inner one whether that answer is results or the engine's error.
    auto joined = call.task.join_by(clock, call.due, cancel);
    if (joined.ok() && joined->ok()) {
      KLOG_DEBUG(kTarget) << "Engine " << call.name << " returned " << (*joined)->size()
                          << " results";
      successes.emplace_back(call.name, std::move(joined).value().value());
      continue;
    }
    if (joined.ok()) {
      std::string text = joined->error().display();
      KLOG_WARN(kTarget) << "Engine " << call.name << " failed: " << text;
      failures.emplace_back(call.name, std::move(text));
      continue;
    }
    // The wait ended without the engine's answer. The abandoned task holds its own references
    // to the engine and the query, and its cancelled token ends its transfer promptly.
    call.task.abort();
    // Tested before the time-out, so that a caller's cancellation is not listed as the engine's
    // failure.
    if (cancel.is_cancelled()) {
      cancelled = SearchError::other("Search cancelled");
      continue;
    }
    if (joined.error().is(platform::ErrorKind::kTimedOut)) {
      KLOG_WARN(kTarget) << "Engine " << call.name << " timed out";
      failures.emplace_back(call.name, "timed out");
    } else {
      std::string text = joined.error().display();
      KLOG_WARN(kTarget) << "Engine " << call.name << " failed: " << text;
      failures.emplace_back(call.name, std::move(text));
    }
  }
  if (cancelled) return *cancelled;

  {
    std::lock_guard lock(health_mu_);
    // An engine that answered with no hits counts as a success too and has its failures cleared.
    // Both loops must run before the lists are moved below.
    for (const auto& s : successes) health_.record_success(s.first);
    for (const auto& f : failures) health_.record_failure(f.first);
  }

  SearchResults out = aggregator_.aggregate(std::move(successes));
  out.errors = std::move(failures);
  // Measured after aggregation, so the reported time includes it.
  const auto elapsed = clock.current() - start;
  out.search_time_ms = platform::whole_ms(elapsed);
  return out;
}

}  // namespace kelvra::search
