/*
 * Drives Search with in-process engines whose answers, delays and failures each test sets
 * beforehand, then reads back the merged outcome, the engines' own counters and, in some tests,
 * the captured log. The engines run concurrently with the test, and an abandoned one may still be
 * ending after search returns, which is why the counters are atomic and cancellation is polled
 * for. Time-outs are checked twice: on the real clock with wide margins, and on a ManualClock to
 * the millisecond. The last two tests use HealthMonitor and SearchError on their own.
 */
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "search/health.hpp"

namespace kelvra::search {
namespace {

using namespace std::chrono_literals;

// An engine played in process: it answers its results, or an error, after `delay` (or when
// cancelled, whichever comes first).
class ScriptedEngine : public Engine {
 public:
  // The delay is in milliseconds but the time-out in whole seconds. An engine runs out of time
  // when its delay is the longer: 30s against timeout_secs = 1 is cut after one second. By default
  // it answers at once.
  ScriptedEngine(std::string name, std::string shortcut, std::vector<std::string> urls,
                 std::chrono::milliseconds delay = 0ms, uint64_t timeout_secs = 5)
      : urls_(std::move(urls)), delay_(delay) {
    config_.name = std::move(name);
    config_.shortcut = std::move(shortcut);
    config_.categories = {Category::kGeneral};
    config_.timeout = timeout_secs;
  }

  const EngineConfig& config() const override { return config_; }
  // A weight must be set here before add_engine, which records it at that moment.
  EngineConfig& mutable_config() { return config_; }
  void fail_with(SearchError e) { error_ = std::move(e); }

  EngineResults search(const SearchQuery& query,
                       const platform::CancellationToken& cancel) override {
    // Counted before the wait and the error, so calls that time out or fail count too.
    ++calls;
    // A plain string, unlike the two atomics, so a test may read it only after the call has ended.
    last_query = query.query;
    // Without a delay the token is not looked at. The sleep is not handed the search's clock, so
    // advancing a ManualClock does not shorten it.
    if (delay_ > 0ms && !platform::sleep_for(delay_, cancel)) {
      // Left as a flag because the outcome shows only "timed out" for an abandoned call, not
      // whether the call itself stopped.
      cancelled = true;
      return SearchError::other("cancelled");
    }
    // A set error wins over the URLs, and comes only after the delay, so a test can make a failure
    // arrive late.
    if (error_) return *error_;
    std::vector<SearchResult> results;
    for (const auto& url : urls_) results.push_back(SearchResult::make(url, url, ""));
    return results;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  std::string last_query;

 private:
  EngineConfig config_;
  std::vector<std::string> urls_;
  std::chrono::milliseconds delay_;
  std::optional<SearchError> error_;
};

// Returns the concrete type, so that a test keeps access to the counters and the configuration
// after handing the engine to add_engine.
std::shared_ptr<ScriptedEngine> engine(std::string name, std::string shortcut,
                                       std::vector<std::string> urls = {"https://a.org"},
                                       std::chrono::milliseconds delay = 0ms,
                                       uint64_t timeout_secs = 5) {
  return std::make_shared<ScriptedEngine>(std::move(name), std::move(shortcut), std::move(urls),
                                          delay, timeout_secs);
}

TEST(Search, RefusesNoEnginesAndBlankQueries) {
  Search none;
  auto r = none.search(SearchQuery::make("rust"), platform::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "No search engines configured");

  Search one;
  auto e = engine("A", "a");
  one.add_engine(e);
  // The last entry ends in U+3000, the ideographic space: blankness is not limited to ASCII white
  // space.
  for (const char* blank : {"", "   ", "\t\n\u3000"}) {
    r = one.search(SearchQuery::make(blank), platform::CancellationToken::none());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Invalid query: Query cannot be empty");
  }
  // Blank queries are refused before an engine is asked.
  EXPECT_EQ(e->calls, 0);
  // Surrounding spaces are kept in what the engines see.
  r = one.search(SearchQuery::make("  rust  "), platform::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(e->last_query, "  rust  ");
}

TEST(Search, SelectsByShortcutOrCategoryAmongEnabledEngines) {
  Search s;
  auto a = engine("A", "a");
  auto b = engine("B", "b");
  auto off = engine("Off", "off");
  off->mutable_config().enabled = false;
  s.add_engine(a);
  s.add_engine(b);
  s.add_engine(off);
  auto names = [&](const SearchQuery& q) {
    std::vector<std::string> out;
    for (const auto& e : s.select_engines(q)) out.push_back(e->name());
    return out;
  };
  SearchQuery q = SearchQuery::make("x");
  EXPECT_EQ(names(q), (std::vector<std::string>{"A", "B"}));
  // "A" is the first engine's name, not its shortcut "a", so it selects nothing.
  q.engines = {"b", "off", "A"};  // shortcuts, case-sensitive; disabled never selected
  EXPECT_EQ(names(q), (std::vector<std::string>{"B"}));
  q.engines = {};
  // With no engines named, the categories decide, and an empty list of them matches no engine.
  q.categories = {};
  EXPECT_TRUE(names(q).empty());

  // Naming only an unknown engine: a search with nothing in it, and no error.
  q = SearchQuery::make("x");
  // Differs from the kNoEngines failure: engines were added here, but the query selects none of
  // them.
  q.engines = {"nope"};
  auto r = s.search(q, platform::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->results.empty());
  EXPECT_TRUE(r->errors.empty());
}

TEST(Search, RunsEnginesTogetherAndCutsEachAtItsTimeOut) {
  platform::LogCapture logs;
  Search s;
  auto slow = engine("Slow", "slow", {"https://slow.org"}, 30s, /*timeout_secs=*/1);
  auto fast = engine("Fast", "fast", {"https://fast.org", "https://b.org"}, 900ms);
  // Same address as Fast's first result but for the trailing slash. The two must merge, so three
  // URLs give two results.
  auto other = engine("Other", "other", {"https://fast.org/"}, 900ms);
  s.add_engine(slow);
  s.add_engine(fast);
  s.add_engine(other);
  const auto start = platform::Clock::now();
  auto r = s.search(SearchQuery::make("q"), platform::CancellationToken::none());
  const auto took = platform::Clock::now() - start;
  ASSERT_TRUE(r.ok());
  // 1 s for the slow engine's time-out; the two 900 ms engines ran beside it, not after it
  // (one after the other, the three would take 2.8 s).
  EXPECT_GE(took, 950ms);
  // Leaves 1.4 s of slack for a busy machine, yet stays below the 2.8 s of a run one after the
  // other.
  EXPECT_LT(took, 2400ms);
  EXPECT_GE(r->search_time_ms, 950u);
  ASSERT_EQ(r->results.size(), 2u);
  // Ranked first: two engines found it, each at position 1, while b.org has one engine and
  // position 2.
  EXPECT_EQ(r->results[0].url, "https://fast.org");
  EXPECT_EQ(r->results[0].engines, (std::set<std::string>{"Fast", "Other"}));
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0], (std::pair<std::string, std::string>{"Slow", "timed out"}));
  EXPECT_EQ(logs.records_with_message("Engine Slow timed out").size(), 1u);
  // The abandoned call was told to stop.
  for (int i = 0; i < 200 && !slow->cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slow->cancelled);
}

TEST(Search, TimeOutsRunOnTheSearchsClock) {
  platform::LogCapture logs;
  // This clock moves only by advance, so the test decides exactly when the time-out falls.
  const auto clock = std::make_shared<platform::ManualClock>();
  Search s(HealthMonitor(), clock);
  auto fast = engine("Fast", "fast", {"https://fast.org"});
  auto slow = engine("Slow", "slow", {"https://slow.org"}, 30s, /*timeout_secs=*/2);
  s.add_engine(fast);
  s.add_engine(slow);
  std::atomic<bool> ended{false};
  std::optional<platform::Result<SearchResults, SearchError>> r;
  // The search blocks until the clock is advanced, so it needs a thread of its own. Its result is
  // read only after the join.
  std::thread searcher([&] {
    r = s.search(SearchQuery::make("q"), platform::CancellationToken::none());
    ended = true;
  });
  const auto deadline = platform::deadline_after(20s);
  // Fast's log line proves that the search is under way. Advancing the clock earlier could come
  // before the search took its start time, and 2000 ms would then not be reached. The deadline
  // keeps a missing line from looping forever.
  while (logs.records_with_message("Engine Fast returned 1 results").empty()) {
    ASSERT_FALSE(platform::deadline_passed(deadline));
    std::this_thread::sleep_for(1ms);
  }
  // Real time passing does nothing, nor does the clock short of the time-out.
  clock->advance(1999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended);
  clock->advance(1ms);
  searcher.join();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->search_time_ms, 2000u);
  ASSERT_EQ((*r)->results.size(), 1u);
  EXPECT_EQ((*r)->results[0].url, "https://fast.org");
  ASSERT_EQ((*r)->errors.size(), 1u);
  EXPECT_EQ((*r)->errors[0], (std::pair<std::string, std::string>{"Slow", "timed out"}));
  // The abandoned call ends in its own time after search has returned, so the flag is polled for
  // up to 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && !slow->cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slow->cancelled);
}

TEST(Search, ListsEngineErrorsInEngineOrderNotFinishingOrder) {
  platform::LogCapture logs;
  Search s;
  // Fails 400 ms after Second does, so a list in finishing order would put Second first.
  auto first = engine("First", "f", {}, 400ms);
  first->fail_with(SearchError::http("connection refused"));
  auto second = engine("Second", "s", {});
  second->fail_with(SearchError::parse("bad page"));
  auto good = engine("Good", "g", {"https://g.org"});
  s.add_engine(first);
  s.add_engine(second);
  s.add_engine(good);
  auto r = s.search(SearchQuery::make("q"), platform::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->errors.size(), 2u);
  EXPECT_EQ(r->errors[0].first, "First");
  EXPECT_EQ(r->errors[0].second, "HTTP request failed: connection refused");
  EXPECT_EQ(r->errors[1].first, "Second");
  EXPECT_EQ(r->errors[1].second, "Failed to parse response: bad page");
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_EQ(
      logs.records_with_message("Engine Second failed: Failed to parse response: bad page").size(),
      1u);
}

TEST(Search, TwoEnginesOfOneNameKeepOneWeightAndBothRun) {
  Search s;
  auto a = engine("Same", "x", {"https://a.org"});
  auto b = engine("Same", "y", {"https://a.org"});
  // The later engine's 2.0 must replace this weight; with 3.0 kept, the score below would be 6.
  a->mutable_config().weight = 3.0;
  b->mutable_config().weight = 2.0;
  s.add_engine(a);
  s.add_engine(b);
  auto r = s.search(SearchQuery::make("q"), platform::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->results.size(), 1u);
  // One engine name (weight 2, the later), two positions 1: 2 x 1 x (1 + 1).
  EXPECT_DOUBLE_EQ(r->results[0].score, 4.0);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
}

TEST(Search, RepeatedFailuresSuspendAnEngineUntilASuccess) {
  Search s;
  auto bad = engine("Brave", "brave", {});
  bad->fail_with(SearchError::http("down"));
  s.add_engine(bad);
  s.add_engine(engine("Good", "good"));
  // Each search succeeds through Good while Brave fails. Three failures reach the default limit,
  // so the fourth search leaves Brave out.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.search(SearchQuery::make("q"), platform::CancellationToken::none()).ok());
  }
  EXPECT_EQ(bad->calls, 3);
  auto r = s.search(SearchQuery::make("q"), platform::CancellationToken::none());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(bad->calls, 3);  // suspended: not asked, and no error listed
  EXPECT_TRUE(r->errors.empty());
}

TEST(Search, CancellingAbandonsTheEngines) {
  Search s;
  // The engine would sleep 30 s under a 60 s time-out, so only the cancellation can end the search
  // within 5 s.
  auto slow = engine("Slow", "slow", {}, 30s, 60);
  s.add_engine(slow);
  platform::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto start = platform::Clock::now();
  auto r = s.search(SearchQuery::make("q"), token);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread still
  // joinable ends the process.
  canceller.join();
  EXPECT_LT(platform::Clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Search cancelled");
}

TEST(HealthMonitor, SuspendsAfterThreeFailuresForSixtySeconds) {
  const auto clock = std::make_shared<platform::ManualClock>();
  HealthMonitor health(3, std::chrono::seconds(60), clock);
  EXPECT_FALSE(health.is_suspended("Brave"));
  health.record_failure("Brave");
  health.record_failure("Brave");
  EXPECT_FALSE(health.is_suspended("Brave"));
  health.record_failure("Brave");
  EXPECT_TRUE(health.is_suspended("Brave"));
  EXPECT_FALSE(health.is_suspended("Other"));
  clock->advance(59s);
  EXPECT_TRUE(health.is_suspended("Brave"));
  // The suspension ends at exactly 60 s, not after it.
  clock->advance(1s);
  EXPECT_FALSE(health.is_suspended("Brave"));
  // The count was not reset by the expiry: one more failure suspends again at once.
  health.record_failure("Brave");
  EXPECT_TRUE(health.is_suspended("Brave"));
  clock->advance(30s);
  health.record_failure("Brave");  // renews from this moment
  // 75 s after the suspension began but 45 s after its renewal, so it still holds.
  clock->advance(45s);
  EXPECT_TRUE(health.is_suspended("Brave"));
  // A success clears the count as well as the suspension: the failure that follows is the first of
  // three, not a fourth.
  health.record_success("Brave");
  EXPECT_FALSE(health.is_suspended("Brave"));
  health.record_failure("Brave");
  EXPECT_FALSE(health.is_suspended("Brave"));
}

TEST(SearchError, DisplaysEachKind) {
  EXPECT_EQ(SearchError::engine_suspended("Brave", "later").display(),
            "Engine 'Brave' is suspended until later");
  EXPECT_EQ(SearchError::timeout().display(), "Search timeout exceeded");
  EXPECT_EQ(SearchError::url("bad").display(), "URL parsing error: bad");
  EXPECT_EQ(SearchError::browser("x").display(), "Browser error: x");
  EXPECT_EQ(SearchError::other("plain").display(), "plain");
}

}  // namespace
}  // namespace kelvra::search
