/*
 * Checks the session memory against two stores: a file-backed one for what is written and
 * recalled, and a scripted one that fails on demand and counts calls. The scripted store keeps no
 * items, so whatever a test then finds in the short-term list comes from the memory itself.
 * Pruning is driven by a manual clock, while real-time deadlines only bound the waits for
 * background work. Log capture makes the pruner's warnings checkable.
 */
#include "core/memory/agent_memory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "memory/file_store.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::memory {
namespace {

namespace fs = std::filesystem;
using kelvra::memory::FileMemoryStore;
using kelvra::memory::MemoryType;
using kelvra::memory::PrunePolicy;
using platform::Error;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

using ::kelvra::testing::TempDir;

// A store that keeps nothing: it can be told to refuse, and counts prune calls.
class ScriptedStore final : public kelvra::memory::MemoryStore {
 public:
  // The switches and counters are atomic because the pruner's work and the test's threads reach
  // the store while the test body reads or sets them.
  std::atomic<bool> refuse{false};
  std::atomic<bool> fail_prune{false};
  std::atomic<int> stored{0};
  std::atomic<int> prunes{0};

  Status store(MemoryItem) override {
    // The context becomes the front of the displayed text, so this error reads "Failed to write
    // memory item: x: disk full".
    if (refuse) return Error("disk full").context("Failed to write memory item: x");
    ++stored;
    return {};
  }
  Result<std::optional<MemoryItem>> retrieve(std::string_view) override {
    return std::optional<MemoryItem>();
  }
  Result<std::vector<MemoryItem>> search(std::string_view, std::size_t) override {
    return Error("search broke");
  }
  Result<std::vector<MemoryItem>> search_by_tags(const std::vector<std::string>&,
                                                 std::size_t) override {
    return std::vector<MemoryItem>();
  }
  Result<std::vector<MemoryItem>> get_recent(std::size_t) override {
    return std::vector<MemoryItem>();
  }
  Result<std::vector<MemoryItem>> get_important(float, std::size_t) override {
    return std::vector<MemoryItem>();
  }
  Status remove(std::string_view) override { return {}; }
  Status clear() override { return {}; }
  // Reports accepted writes, not kept items, which lets stats() show a long-term count although
  // nothing can be retrieved.
  Result<std::size_t> count() override { return static_cast<std::size_t>(stored.load()); }
  Result<std::size_t> prune(const PrunePolicy&) override {
    // Counted before the failure is decided, so a failed prune counts as well.
    ++prunes;
    if (fail_prune) return Error("cause").context("prune went wrong");
    return std::size_t{0};
  }
};

std::shared_ptr<FileMemoryStore> file_store(const fs::path& dir) {
  auto store = FileMemoryStore::create(dir);
  EXPECT_TRUE(store.ok());
  return *store;
}

TEST(AgentMemory, RemembersSuccessesAndFailuresInTheStoreAndShortTerm) {
  TempDir dir;
  auto store = file_store(dir.path());
  // A default config is enough here: the cap leaves room for both records, and the expectations
  // below follow their order of arrival.
  auto memory = AgentMemory::with_config(store, MemoryConfig{});
  auto success_id = memory->remember_success("fix the build", {"build", "test"}, "green");
  ASSERT_TRUE(success_id.ok());
  auto failure_id = memory->remember_failure("deploy", "permission denied", {});
  ASSERT_TRUE(failure_id.ok());

  auto short_term = memory->get_short_term();
  ASSERT_EQ(short_term.size(), 2u);
  EXPECT_EQ(short_term[0].id, *success_id);
  EXPECT_EQ(short_term[1].id, *failure_id);
  const MemoryItem& success = short_term[0];
  EXPECT_EQ(success.content, "Success: fix the build\nTools: build, test\nResult: green");
  EXPECT_EQ(success.importance, 0.8f);
  EXPECT_EQ(success.tags, (std::vector<std::string>{"success", "pattern"}));
  EXPECT_EQ(success.memory_type, MemoryType::kProcedural);
  EXPECT_EQ(success.metadata, (std::map<std::string, std::string>{{"prompt", "fix the build"},
                                                                  {"tools", "build,test"}}));
  const MemoryItem& failure = short_term[1];
  // An empty tool list still leaves the "Attempted tools: " label, with nothing after it.
  EXPECT_EQ(failure.content, "Failure: deploy\nError: permission denied\nAttempted tools: ");
  EXPECT_EQ(failure.importance, 0.9f);
  EXPECT_EQ(failure.tags, (std::vector<std::string>{"failure", "avoid"}));
  EXPECT_EQ(failure.memory_type, MemoryType::kEpisodic);
  // The attempted tools of a failure appear only in its content; unlike a success, it has no
  // "tools" metadata entry.
  EXPECT_EQ(failure.metadata, (std::map<std::string, std::string>{{"prompt", "deploy"},
                                                                  {"error", "permission denied"}}));

  // Recalls go to the store, which ranks the more important failure first among the tags.
  auto similar = memory->recall_similar("BUILD", 5);
  ASSERT_TRUE(similar.ok());
  ASSERT_EQ(similar->size(), 1u);
  EXPECT_EQ((*similar)[0].id, success.id);
  auto tagged = memory->recall_by_tags({"avoid", "pattern"}, 5);
  ASSERT_TRUE(tagged.ok());
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0].id, failure.id);
  EXPECT_EQ(memory->get_recent(1)->size(), 1u);

  auto stats = memory->stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->long_term_count, 2u);
  EXPECT_EQ(stats->short_term_count, 2u);
  EXPECT_EQ(stats->working_count, 0u);

  // A new session over the same directory recalls what the first one learned.
  memory->clear_short_term();
  memory.reset();
  // A second store object is opened on the same directory, so whatever is found must have been
  // read from disk. The short-term list belongs to one memory and starts empty.
  auto next = AgentMemory::with_config(file_store(dir.path()), MemoryConfig{});
  EXPECT_TRUE(next->get_short_term().empty());
  EXPECT_EQ(next->recall_similar("permission", 5)->size(), 1u);
}

TEST(AgentMemory, ShortTermKeepsTheNewestUpToTheCap) {
  const struct {
    std::uint64_t cap;
    int remembered;
    // One past the cap drops the oldest item, a cap of 0 keeps nothing, and a list filled exactly
    // to its cap drops nothing.
    std::size_t kept;
  } cases[] = {{100, 101, 100}, {0, 3, 0}, {2, 2, 2}};
  for (const auto& c : cases) {
    auto store = std::make_shared<ScriptedStore>();
    MemoryConfig config;
    config.max_short_term = c.cap;
    auto memory = AgentMemory::with_config(store, config);
    for (int i = 0; i < c.remembered; ++i) {
      ASSERT_TRUE(memory->remember(MemoryItem::make("item " + std::to_string(i))).ok());
    }
    const auto kept = memory->get_short_term();
    ASSERT_EQ(kept.size(), c.kept) << c.cap;
    // The cap limits only the list; each record still reaches the store, even when the cap is 0.
    EXPECT_EQ(store->stored, c.remembered);
    if (!kept.empty()) {
      EXPECT_EQ(kept.back().content, "item " + std::to_string(c.remembered - 1));
      // With 101 remembered and 100 kept, the front is "item 1" and the back is "item 100".
      EXPECT_EQ(kept.front().content, "item " + std::to_string(c.remembered - c.kept));
    }
  }
}

TEST(AgentMemory, StoreFailuresPassThroughAndLeaveTheListsAlone) {
  auto store = std::make_shared<ScriptedStore>();
  auto memory = AgentMemory::with_config(store, MemoryConfig{});
  auto fresh = memory->stats();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->long_term_count + fresh->short_term_count + fresh->working_count, 0u);

  store->refuse = true;
  // The failure arises inside remember(), so this also shows that the outcome helpers return the
  // store's error instead of an id.
  auto refused = memory->remember_success("p", {"t"}, "r");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Failed to write memory item: x: disk full");
  EXPECT_TRUE(memory->get_short_term().empty());

  auto broken = memory->recall_similar("q", 5);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(), "search broke");

  EXPECT_TRUE(memory->get_working().empty());
  memory->clear_working();
  EXPECT_EQ(memory->stats()->working_count, 0u);
}

// Writers and stats() readers run together to exercise the locking. Four threads of 100 records
// give 400 stored, while the list must end at exactly its cap of 50.
TEST(AgentMemory, ConcurrentRemembersAndStatsAgree) {
  auto store = std::make_shared<ScriptedStore>();
  MemoryConfig config;
  config.max_short_term = 50;
  auto memory = AgentMemory::with_config(store, config);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(memory->remember_failure("p", "e", {"a"}).ok());
        EXPECT_TRUE(memory->stats().ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto stats = memory->stats();
  EXPECT_EQ(stats->long_term_count, 400u);
  EXPECT_EQ(stats->short_term_count, 50u);
}

TEST(AgentMemory, PrunerWaitsOneIntervalAndLogsFailures) {
  platform::LogCapture logs(platform::Level::kWarn);
  auto store = std::make_shared<ScriptedStore>();
  store->fail_prune = true;
  MemoryConfig config;
  config.prune_policy = PrunePolicy{};
  config.prune_interval_secs = 1;
  // The intervals run on a clock the test moves.
  const auto clock = std::make_shared<platform::ManualClock>();
  auto memory = AgentMemory::with_config(store, config, clock);
  // The store counts a prune before the pruner logs its failure, so wait for both.
  const auto failures_logged = [&] {
    // The log carries only the outermost context of the error; the inner "cause" is not part of
    // the line.
    return logs.records_with_message("memory prune failed: prune went wrong").size();
  };
  const auto wait_for = [&](int prunes) {
    // The limit is real time, since the prune runs on another thread however the manual clock
    // stands. When it passes, the loop just ends and the assertion after the call reports the
    // shortfall.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((store->prunes < prunes || failures_logged() < static_cast<size_t>(prunes)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  };
  // Short of one interval nothing is pruned, however much real time passes.
  clock->advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store->prunes, 0);
  clock->advance(1ms);
  wait_for(1);
  ASSERT_EQ(store->prunes, 1);
  EXPECT_EQ(failures_logged(), 1u);
  // The failure is logged before the next tick is armed, so the clock may move first. Tick 2 is
  // due 2 s after the start either way, and if armed late it is already due.
  clock->advance(1s);
  wait_for(2);
  ASSERT_EQ(store->prunes, 2);
  EXPECT_EQ(failures_logged(), 2u);

  // Dropping the memory stops the pruner: its task ends and lets go of the store, so no prune
  // can come after.
  memory.reset();
  const auto ended_by = std::chrono::steady_clock::now() + 20s;
  // A prune's blocking work may still be finishing and holds the schedule, which holds the store.
  // Once the count is 1, only the test's own pointer is left.
  while (store.use_count() > 1 && std::chrono::steady_clock::now() < ended_by) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store.use_count(), 1) << "the pruner still holds the store";
  // A schedule still alive would now have ticks 3 to 12 due.
  clock->advance(10s);
  EXPECT_EQ(store->prunes, 2);
}

TEST(AgentMemory, AZeroIntervalStartsNoPruner) {
  platform::LogCapture logs(platform::Level::kWarn);
  auto store = std::make_shared<ScriptedStore>();
  MemoryConfig config;
  // The policy is set so that the zero interval alone decides the outcome. Without a policy,
  // with_config() returns earlier and logs nothing.
  config.prune_policy = PrunePolicy{};
  config.prune_interval_secs = 0;
  auto memory = AgentMemory::with_config(store, config);
  // Only the test and the memory hold the store: no pruner task was started to prune it.
  EXPECT_EQ(store.use_count(), 2);
  EXPECT_EQ(store->prunes, 0);
  EXPECT_EQ(logs.records().size(), 1u);
}

}  // namespace
}  // namespace kelvra::core::memory
