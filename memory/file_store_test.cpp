/*
 * Checks FileMemoryStore against real directories, from single-threaded storing and searching to
 * threads, forked processes and killed writers on one folder. Many cases store items built by
 * item, then compare the output of ids, order included, with the ids expected. Persistence is
 * checked by opening another store on the same folder, or by reading index.json and the files
 * under items straight from disk. Damage is done behind the store's back, by deleting or
 * overwriting files between calls. The case on changed item files also lowers a process-wide
 * settle time and restores it.
 */
#include "memory/file_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "memory/internal/item_files.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "testing/at_once.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::memory {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;

using ::kelvra::testing::TempDir;

// A failed create is recorded as a test failure with its error text and comes back as null, so a
// caller can still assert on the pointer.
std::shared_ptr<FileMemoryStore> open(const fs::path& dir) {
  auto store = FileMemoryStore::create(dir);
  EXPECT_TRUE(store.ok()) << store.error().display();
  return store.ok() ? *store : nullptr;
}

// The age is taken off the timestamp that make gave the item: 48h puts it two days behind an item
// built at the same moment with the default age.
MemoryItem item(std::string id, std::string content, float importance = 0.5f,
                std::chrono::system_clock::duration age = {}) {
  MemoryItem m = MemoryItem::make(std::move(content)).with_importance(importance);
  m.id = std::move(id);
  m.timestamp -= age;
  return m;
}

// Keeps the result's order, so a comparison checks ranking as well as membership. A failed result
// yields an empty list but is recorded as a failure first, so a check for emptiness cannot pass on
// an error.
std::vector<std::string> ids(const platform::Result<std::vector<MemoryItem>>& items) {
  EXPECT_TRUE(items.ok()) << items.error().display();
  std::vector<std::string> out;
  if (items.ok()) {
    for (const auto& m : *items) out.push_back(m.id);
  }
  return out;
}

using Ids = std::vector<std::string>;

// The first store goes out of scope before the second opens, so what the second returns has to
// come from disk.
TEST(FileMemoryStore, ItemsPersistAcrossInstances) {
  TempDir dir;
  {
    auto store = open(dir.path());
    ASSERT_TRUE(store->store(item("a", "Alpha beta").with_tag("x")).ok());
    ASSERT_TRUE(store->store(item("b", "Gamma")).ok());
  }
  EXPECT_TRUE(fs::exists(dir.path() / "index.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "items" / "a.json"));
  auto index_text = platform::read_file(dir.path() / "index.json");
  ASSERT_TRUE(index_text.ok());
  // The index is one compact JSON array without line breaks, while an item file is indented by two
  // spaces, starts with its id and has no final newline. These checks pin both layouts.
  EXPECT_EQ(index_text->front(), '[');
  EXPECT_EQ(index_text->find('\n'), std::string::npos);
  auto item_text = platform::read_file(dir.path() / "items" / "a.json");
  ASSERT_TRUE(item_text.ok());
  EXPECT_EQ(item_text->substr(0, 10), "{\n  \"id\": ");
  EXPECT_NE(item_text->back(), '\n');

  auto reopened = open(dir.path());
  EXPECT_EQ(*reopened->count(), 2u);
  auto a = reopened->retrieve("a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->content, "Alpha beta");
  // The lower-cased text has to be there after a reload too, not just on an item fresh from make.
  EXPECT_EQ((*a)->content_lower, "alpha beta");
  EXPECT_EQ((*a)->tags, Ids{"x"});
  // An unknown id is a successful lookup without a value, not an error.
  EXPECT_FALSE(reopened->retrieve("zzz")->has_value());
}

// The text match filters first: "other" has the highest importance, 1.0, and still does not
// appear. Among the matches both age and importance count: "high" and "old" share 0.9, and 300
// days put "old" second, yet it stays ahead of the fresh "low" at 0.1.
TEST(FileMemoryStore, SearchRanksByRelevanceAndHonoursTheLimit) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->store(item("old", "Deploy the SERVICE", 0.9f, 300 * 24h)).ok());
  ASSERT_TRUE(store->store(item("low", "service restart", 0.1f)).ok());
  ASSERT_TRUE(store->store(item("high", "Service ÄRGER", 0.9f)).ok());
  ASSERT_TRUE(store->store(item("other", "unrelated", 1.0f)).ok());

  EXPECT_EQ(ids(store->search("SERVICE", 10)), (Ids{"high", "old", "low"}));
  EXPECT_EQ(ids(store->search("service", 2)), (Ids{"high", "old"}));
  // Case folding has to reach beyond ASCII: the stored word has a capital Ä and the query a small
  // one.
  EXPECT_EQ(ids(store->search("ärger", 10)), Ids{"high"});
  // An empty query matches all four items, whereas a limit of zero gives a successful, empty
  // result.
  EXPECT_EQ(ids(store->search("", 10)).size(), 4u);
  EXPECT_TRUE(ids(store->search("service", 0)).empty());
  EXPECT_TRUE(ids(store->search("nothing like it", 5)).empty());
}

TEST(FileMemoryStore, TagsMatchExactlyAndAnyTagCounts) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->store(item("a", "x", 0.2f).with_tag("Build")).ok());
  ASSERT_TRUE(store->store(item("b", "x", 0.9f).with_tag("build").with_tag("ci")).ok());
  ASSERT_TRUE(store->store(item("c", "x", 0.5f).with_tag("test")).ok());
  // Only "b" comes back, as the tag on "a" is spelled "Build" and tags are compared with their
  // case.
  EXPECT_EQ(ids(store->search_by_tags({"build"}, 10)), Ids{"b"});
  // One shared tag is enough to match. "c" at 0.5 comes ahead of "a" at 0.2, although "a" was
  // stored first.
  EXPECT_EQ(ids(store->search_by_tags({"test", "Build"}, 10)), (Ids{"c", "a"}));
  // No tags match no items, unlike the empty search text, which matches them all.
  EXPECT_TRUE(ids(store->search_by_tags({}, 10)).empty());
}

// The items are stored in neither expected order, so insertion order cannot pass for sorting.
TEST(FileMemoryStore, RecentAndImportantOrderings) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->store(item("mid", "x", 0.5f, 2h)).ok());
  ASSERT_TRUE(store->store(item("new", "x", 0.3f)).ok());
  ASSERT_TRUE(store->store(item("old", "x", 0.8f, 48h)).ok());
  EXPECT_EQ(ids(store->get_recent(10)), (Ids{"new", "mid", "old"}));
  EXPECT_EQ(ids(store->get_recent(1)), Ids{"new"});
  // The threshold is inclusive: "mid" at exactly 0.5 is returned, "new" at 0.3 is not, and the
  // higher importance comes first.
  EXPECT_EQ(ids(store->get_important(0.5f, 10)), (Ids{"old", "mid"}));
  EXPECT_TRUE(ids(store->get_important(0.5f, 0)).empty());
}

TEST(FileMemoryStore, ReplacingAnIdKeepsItsPlace) {
  TempDir dir;
  auto store = open(dir.path());
  // One timestamp for all the items, with equal importance, leaves the ranking tied, so the place
  // in the index decides the order.
  const auto t = std::chrono::system_clock::now();
  for (const char* id : {"a", "b", "c"}) {
    MemoryItem m = item(id, "same");
    m.timestamp = t;
    ASSERT_TRUE(store->store(std::move(m)).ok());
  }
  MemoryItem again = item("a", "same but new");
  again.timestamp = t;
  ASSERT_TRUE(store->store(std::move(again)).ok());
  EXPECT_EQ(*store->count(), 3u);
  // Had the second store of "a" dropped its row and appended a new one, the tie would come out as
  // b, c, a.
  EXPECT_EQ(ids(store->search("same", 10)), (Ids{"a", "b", "c"}));
  EXPECT_EQ((*store->retrieve("a"))->content, "same but new");
}

TEST(FileMemoryStore, UnsafeIdsStayInsideTheStore) {
  // The store sits one level down so that a private folder can be searched for escapes; /tmp
  // itself changes under other tests running at the same time.
  TempDir outer;
  const fs::path store_dir = outer.path() / "store";
  fs::create_directories(store_dir);
  auto store = open(store_dir);
  ASSERT_TRUE(store->store(item("a/../b", "climber")).ok());
  // The four characters between "a" and "b" become three underscores, so the name has no separator
  // or ".." left to climb with.
  EXPECT_TRUE(fs::exists(store_dir / "items" / "a___b.json"));
  EXPECT_EQ(ids(store->search("climber", 5)), Ids{"a/../b"});
  EXPECT_EQ((*store->retrieve("a/../b"))->id, "a/../b");
  // Another id of the same safe name gets a file of its own; neither reads the other's item.
  ASSERT_TRUE(store->store(item("a___b", "taken")).ok());
  EXPECT_EQ((*store->retrieve("a/../b"))->content, "climber");
  EXPECT_EQ((*store->retrieve("a___b"))->content, "taken");
  // The plain name is held by "a/../b", so this id is given a different file name in the same
  // folder.
  EXPECT_EQ(store->item_path("a___b").parent_path(), store_dir / "items");
  EXPECT_NE(store->item_path("a___b"), store_dir / "items" / "a___b.json");
  // This id was not stored. The lookup has to succeed and find nothing rather than hand back the
  // item of an id that looks alike.
  EXPECT_FALSE(store->retrieve("a\\..\\b")->has_value());
  // Reopened, the index rebuilt from the files keeps both ids.
  fs::remove(store_dir / "index.json");
  // The file name a___b.json alone cannot tell which of the two ids it holds, so a rebuild that
  // trusted names would mix them up.
  auto reopened = open(store_dir);
  EXPECT_EQ((*reopened->retrieve("a___b"))->content, "taken");
  EXPECT_EQ(ids(reopened->search("taken", 5)), Ids{"a___b"});
  ASSERT_TRUE(reopened->remove("a___b").ok());

  // Relative climbs with either slash, an absolute path and a bare ".." are all accepted as ids.
  // The walk below then looks for where their files went.
  for (const char* id : {"../../escape", "..\\..\\escape", "/etc/passwd", ".."}) {
    ASSERT_TRUE(store->store(item(id, "x")).ok()) << id;
  }
  // The walk starts at the outer folder, one level above the store, so a file that climbed out of
  // the store into it would be seen.
  for (const auto& entry : fs::recursive_directory_iterator(outer.path())) {
    if (entry.path().filename().string().find("escape") != std::string::npos ||
        entry.path().filename() == "passwd.json") {
      EXPECT_EQ(entry.path().parent_path(), store_dir / "items") << entry.path();
    }
  }
  // The length is given because a constructor taking just the pointer would stop at the NUL and
  // produce the harmless id "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_FALSE(store->store(item(with_nul, "x")).ok());
  EXPECT_FALSE(store->retrieve(with_nul).ok());
  EXPECT_FALSE(store->remove(with_nul).ok());
  EXPECT_FALSE(store->store(item("", "x")).ok());

  ASSERT_TRUE(store->remove("a/../b").ok());
  EXPECT_FALSE(fs::exists(store_dir / "items" / "a___b.json"));
  EXPECT_TRUE(ids(store->search("climber", 5)).empty());
}

TEST(FileMemoryStore, MissingFilesAreSkippedAndBrokenOnesFail) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->store(item("a", "x")).ok());
  ASSERT_TRUE(store->store(item("b", "x")).ok());
  // The file is deleted without the store's knowledge, so its index row stays. Search and retrieve
  // pass over the item, but count still says 2 because the row is counted.
  fs::remove(dir.path() / "items" / "a.json");
  EXPECT_EQ(ids(store->search("x", 10)), Ids{"b"});
  EXPECT_EQ(*store->count(), 2u);
  EXPECT_FALSE(store->retrieve("a")->has_value());

  ASSERT_TRUE(platform::atomic_write(dir.path() / "items" / "b.json", "{not json").ok());
  // One unreadable item fails the whole search instead of quietly shortening its result, so damage
  // is not mistaken for a missing match.
  EXPECT_FALSE(store->search("x", 10).ok());
  EXPECT_FALSE(store->retrieve("b").ok());

  auto before = platform::read_file(dir.path() / "index.json");
  // Removing an unknown id succeeds and must leave the index bytes as they were.
  ASSERT_TRUE(store->remove("never-stored").ok());
  EXPECT_TRUE(fs::exists(dir.path() / "index.json"));
  EXPECT_EQ(*platform::read_file(dir.path() / "index.json"), *before);
}

TEST(FileMemoryStore, ANonFiniteImportanceIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  auto store = open(dir.path());
  MemoryItem m = item("nan", "x");
  // JSON has no way to write NaN, so serialization is the step that fails. It has to come before
  // the item file and the index row, or a failed store would leave one of them behind.
  m.importance = std::numeric_limits<float>::quiet_NaN();
  auto r = store->store(std::move(m));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("Failed to serialize memory item: nan"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "items" / "nan.json"));
  EXPECT_EQ(*store->count(), 0u);
}

TEST(FileMemoryStore, AnUnparsableIndexIsMovedAsideAndRebuilt) {
  TempDir dir;
  {
    auto store = open(dir.path());
    ASSERT_TRUE(store->store(item("a", "first", 0.5f, 1h)).ok());
    ASSERT_TRUE(store->store(item("b", "second")).ok());
  }
  // The text breaks off inside an array, as an interrupted write could leave it, so parsing fails.
  ASSERT_TRUE(platform::atomic_write(dir.path() / "index.json", "{\"truncated\": [").ok());
  // A stray file the store did not write stays where it is.
  ASSERT_TRUE(platform::atomic_write(dir.path() / "items" / "junk.json", "nope").ok());

  // Capturing starts after the first store is done, so a record found later comes from the opening
  // that meets the broken index.
  platform::LogCapture logs(platform::Level::kWarn);
  auto store = open(dir.path());
  // Two rows, not three: junk.json does not parse as an item and is left out of the rebuilt index
  // without making the opening fail.
  EXPECT_EQ(*store->count(), 2u);
  // "a" was made an hour older, so this order shows that the timestamps were recovered from the
  // files as well as the ids.
  EXPECT_EQ(ids(store->get_recent(10)), (Ids{"b", "a"}));
  EXPECT_FALSE(logs.records().empty());

  bool found_aside = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test. What follows the prefix is left open.
    if (name.rfind("index.json.corrupt-", 0) == 0) {
      found_aside = true;
      EXPECT_EQ(*platform::read_file(entry.path()), "{\"truncated\": [");
    }
  }
  EXPECT_TRUE(found_aside);
  // The rebuilt index is on disk: a third instance reads it without rebuilding.
  auto again = open(dir.path());
  EXPECT_EQ(*again->count(), 2u);
}

TEST(FileMemoryStore, ClearRemovesItemFilesOnly) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->store(item("a", "x")).ok());
  // This name does not end in ".json", so clear must leave the file alone although it lies among
  // the items.
  ASSERT_TRUE(platform::atomic_write(dir.path() / "items" / "left.json.tmp", "t").ok());
  ASSERT_TRUE(store->clear().ok());
  EXPECT_EQ(*store->count(), 0u);
  EXPECT_EQ(*platform::read_file(dir.path() / "index.json"), "[]");
  EXPECT_FALSE(fs::exists(dir.path() / "items" / "a.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "items" / "left.json.tmp"));
}

// Age and low importance must both hold for the first rule: "old-keep" survives by importance,
// "new-low" by age.
TEST(FileMemoryStore, PruneRemovesOldUnimportantItemsThenCapsBySize) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store->store(item("old-low", "x", 0.2f, 100 * 24h)).ok());
  ASSERT_TRUE(store->store(item("old-keep", "x", 0.5f, 100 * 24h)).ok());  // equal: kept
  ASSERT_TRUE(store->store(item("new-low", "x", 0.1f)).ok());
  ASSERT_TRUE(store->store(item("new-high", "x", 0.9f)).ok());

  // The fields are the greatest age in days, the importance below which old items go, and the
  // greatest number of items. Zero in the last sets no cap, as three items remain.
  auto pruned = store->prune(PrunePolicy{90, 0.5f, 0});
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(*store->count(), 3u);
  EXPECT_FALSE(store->retrieve("old-low")->has_value());

  // Three items with a cap of three: reaching the cap removes nothing, going over it does.
  EXPECT_EQ(*store->prune(PrunePolicy{90, 0.5f, 3}), 0u);
  // Three items with a cap of one lose two, and the survivor is the one with the highest
  // importance, 0.9.
  auto capped = store->prune(PrunePolicy{90, 0.5f, 1});
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, 2u);
  EXPECT_EQ(ids(store->get_recent(10)), Ids{"new-high"});
  // A maximum age reaching before the clock's first time prunes nothing by age.
  EXPECT_EQ(*store->prune(PrunePolicy{std::numeric_limits<std::uint32_t>::max(), 1.0f, 0}), 0u);
}

TEST(FileMemoryStore, ConcurrentStoresLoseNothing) {
  const TempDir dir = TempDir::in_memory();  // many small flushed writes
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  {
    auto store = open(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value since the loop goes on changing it while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = fmt::format("t{}-{}", t, i);
          EXPECT_TRUE(store->store(item(id, fmt::format("content {}", id))).ok());
          // Readers run alongside the writers.
          EXPECT_TRUE(store->search("content", 3).ok());
          // Items 0, 5, 10, 15 and 20 of each thread are stored twice, so replacing rows races
          // with adding them. The count must still come to 8 * 25 = 200.
          if (i % 5 == 0) {
            EXPECT_TRUE(store->store(item(id, fmt::format("rewritten {}", id))).ok());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(*store->count(), static_cast<std::size_t>(kThreads * kPerThread));
  }
  // A new instance sees what reached the disk, not what the first one held in memory.
  auto reopened = open(dir.path());
  ASSERT_EQ(*reopened->count(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = fmt::format("t{}-{}", t, i);
      auto got = reopened->retrieve(id);
      ASSERT_TRUE(got.ok() && got->has_value()) << id;
      EXPECT_EQ((*got)->content, fmt::format("{} {}", i % 5 == 0 ? "rewritten" : "content", id));
    }
  }
  // The division rounds up: (25 + 4) / 5 = 5 rewritten items per thread, 40 in all, well below the
  // limit of 1000.
  EXPECT_EQ(ids(reopened->search("rewritten", 1000)).size(),
            static_cast<std::size_t>(kThreads * ((kPerThread + 4) / 5)));
  // No temporary file is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Two store objects on one directory, each on its own thread, store the two ids of one file name
// for the first time at the same moment: both succeed, so both items must be there.
TEST(FileMemoryStore, IdsSharingAFileNameStoredAtOnceAreBothKept) {
  const TempDir dir = TempDir::in_memory();  // many small flushed writes
  constexpr int kRounds = 300;
  int lost = 0;
  // Each round takes a new folder, because two ids can meet at an unclaimed file name just once
  // per directory.
  for (int round = 0; round < kRounds; ++round) {
    const fs::path folder = dir.path() / std::to_string(round);
    auto first = open(folder);
    auto second = open(folder);
    ASSERT_TRUE(first && second);
    std::atomic<int> failed{0};
    // Builds the job for one thread. It holds references to the store and the counter, which both
    // outlive the round's run, and counts failures instead of asserting away from the test's own
    // thread.
    auto put = [&](FileMemoryStore& store, const char* id) {
      return [&store, &failed, id] {
        if (!store.store(item(id, fmt::format("content of {}", id))).ok()) failed.fetch_add(1);
      };
    };
    kelvra::testing::run_at_once({put(*first, "a/b"), put(*second, "a_b")});
    ASSERT_EQ(failed.load(), 0);
    // A third instance judges the outcome from disk, so neither writer's own view can hide a loss.
    auto reader = open(folder);
    for (const char* id : {"a/b", "a_b"}) {
      auto got = reader->retrieve(id);
      // The content is compared too, as an item overwritten by its neighbour could still be found
      // under its id.
      if (!got.ok() || !got->has_value() || (*got)->content != fmt::format("content of {}", id)) {
        ++lost;
      }
    }
  }
  EXPECT_EQ(lost, 0) << "items lost in " << kRounds << " rounds";
}

// Stores in two processes on one directory keep each other's rows.
TEST(FileMemoryStore, TwoProcessesSharingADirectoryLoseNothing) {
  const TempDir dir = TempDir::in_memory();  // many small flushed writes
  constexpr int kEach = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child calls create directly and reports through its exit code, since a test failure
      // recorded in a forked process would not reach the parent. Leaving by _exit also skips
      // destructors, so the child does not clean up the directory its sibling is still using.
      auto store = FileMemoryStore::create(dir.path());
      if (!store.ok()) ::_exit(2);
      for (int i = 0; i < kEach; ++i) {
        if (!(*store)->store(item(fmt::format("p{}-{}", p, i), "shared note")).ok()) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto reopened = open(dir.path());
  // Each process stored 300 items under its own prefix, so both the search and the index must show
  // 600.
  EXPECT_EQ(ids(reopened->search("shared", 10000)).size(), 2u * kEach);
  EXPECT_EQ(*reopened->count(), 2u * kEach);
}

// A writer killed at any point leaves items that the next opening indexes, and temporaries that
// it removes once they are an hour old.
TEST(FileMemoryStore, KilledWritersLeaveNothingUnindexedOrLittered) {
  TempDir dir;
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = FileMemoryStore::create(dir.path());
      if (!store.ok()) ::_exit(2);
      // The loop has no end of its own: the child leaves it by being killed, or with code 3 if a
      // store fails. The round number in the id keeps later writers from replacing earlier items.
      for (int i = 0;; ++i) {
        if (!(*store)->store(item(fmt::format("r{}-{}", round, i), "note")).ok()) ::_exit(3);
      }
    }
    // The delay grows from 15 ms to 114 ms over the ten rounds, so the kill lands at different
    // stages of the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 11 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit here would mean that create or store failed, and the round would have tested
    // no interruption.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
  }
  auto listing = [&](const fs::path& where, const std::string& extension) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(where)) {
      if (e.path().extension() == extension) out.push_back(e.path());
    }
    return out;
  };
  for (const fs::path& where : {dir.path(), dir.path() / "items"}) {
    for (const auto& t : listing(where, ".tmp")) {
      // Setting the files two hours back puts them past the one-hour limit without waiting for it.
      fs::last_write_time(t, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
  }
  // Written under a plain name and then renamed to the form of a temporary, this file keeps its
  // fresh modification time and stands for a write still under way.
  ASSERT_TRUE(platform::atomic_write(dir.path() / "items" / "young.json", "{").ok());
  fs::rename(dir.path() / "items" / "young.json",
             dir.path() / "items" / ".young.json.abcdefgh.tmp");

  auto reopened = open(dir.path());
  const std::size_t items = listing(dir.path() / "items", ".json").size();
  ASSERT_GT(items, 0u);
  // Comparing with the files on disk catches an item whose file was finished before the kill but
  // whose index row was not.
  EXPECT_EQ(*reopened->count(), items);
  EXPECT_EQ(ids(reopened->search("note", 1000000)).size(), items);
  EXPECT_TRUE(listing(dir.path(), ".tmp").empty());
  EXPECT_EQ(listing(dir.path() / "items", ".tmp"),
            (std::vector<fs::path>{dir.path() / "items" / ".young.json.abcdefgh.tmp"}))
      << "a temporary under an hour old may be another writer's";
}

// Item files and index rows for `n` items "f-0" … written straight to disk, as a large store
// left them (storing item by item would rewrite the index each time; plain writes, as a safe
// write of each would wait for the disk thousands of times).
void write_filler(const fs::path& dir, int n) {
  fs::create_directories(dir / "items");
  std::vector<IndexEntry> rows;
  for (int i = 0; i < n; ++i) {
    MemoryItem filler = item(fmt::format("f-{}", i), "filler", 0.5f, std::chrono::hours(1));
    // The name and the indented JSON match what the store itself writes, so opening treats these
    // files as its own.
    std::ofstream(dir / "items" / (filler.id + ".json")) << json::to_text(filler, {.pretty = true});
    rows.push_back(IndexEntry::from(filler));
  }
  ASSERT_TRUE(platform::atomic_write(dir / "index.json", json::to_text(rows)).ok());
}

// Opening reads only the item files changed since an open last read them, and still indexes what
// changed: the record of the files read says which version held which id, and is believed only
// for that very version and only whole. A large store (its files looked at by several threads,
// beside the reading of its index) comes to the same.
TEST(FileMemoryStore, OpeningReadsOnlyTheItemFilesChangedSinceTheyWereRead) {
  // With the default of one second each case would have to sleep longer than that before its files
  // could be recorded. The value is shared by the whole process, hence the reset at the end.
  internal::SeenItemFiles::set_settle_time(5ms);
  const auto text_of = [](const std::string& id) {
    return json::to_text(item(id, "note"), {.pretty = true});
  };
  // Truncating keeps the same inode, so the change has to show in the size or the change time,
  // unlike a replacement by atomic_write.
  const auto rewrite_in_place = [&](const fs::path& path, const std::string& id) {
    std::ofstream(path, std::ios::trunc) << text_of(id);
  };
  // A record that vouches for every item file as it is now, each holding the id its name says.
  const auto vouch = [](const fs::path& dir) {
    auto listing = internal::list_item_files(dir / "items");
    ASSERT_TRUE(listing.ok());
    std::vector<const internal::ListedFile*> files;
    std::vector<std::string_view> names;
    for (const auto& f : listing->files) {
      ASSERT_TRUE(f.stamped) << f.name;
      files.push_back(&f);
      // Drops the five characters of ".json", so b.json is recorded as holding "b" even when its
      // text now says "z".
      names.push_back(std::string_view(f.name).substr(0, f.name.size() - 5));
    }
    ASSERT_TRUE(internal::SeenItemFiles::write(dir / "items.seen", files, names).ok());
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // Rows expected in the index besides the filler. "a" and "b" give 2, and a third appears when
    // the opening reads a file and finds a new id in it.
    std::size_t rows;
    bool large_too = false;  // also tried in a large store
  } cases[] = {
      {"nothing changed", [](const fs::path&) {}, 2, true},
      {"a new file",
       [&](const fs::path& dir) {
         ASSERT_TRUE(platform::atomic_write(dir / "items" / "c.json", text_of("c")).ok());
       },
       3},
      {"a file replaced by another holding an unindexed id",
       [&](const fs::path& dir) {
         // The row for "b" stays and "z" is added, which makes three.
         ASSERT_TRUE(platform::atomic_write(dir / "items" / "b.json", text_of("z")).ok());
       },
       3},
      {"a file rewritten in place",
       [&](const fs::path& dir) { rewrite_in_place(dir / "items" / "b.json", "z"); }, 3, true},
      {"a record vouching for the changed file as it is now",
       [&](const fs::path& dir) {
         // The file holds "z", but the record has its present stamp under "b". The count staying
         // at 2 shows that the opening believed the record and did not read the file.
         rewrite_in_place(dir / "items" / "b.json", "z");
         vouch(dir);
       },
       2, true},
      {"the same record, and a file it names gone since",
       [&](const fs::path& dir) {
         rewrite_in_place(dir / "items" / "b.json", "z");
         vouch(dir);
         fs::remove(dir / "items" / "a.json");  // its row stays: a missing file is skipped
       },
       2, true},
      {"the same record cut short",
       [&](const fs::path& dir) {
         rewrite_in_place(dir / "items" / "b.json", "z");
         vouch(dir);
         const fs::path record = dir / "items.seen";
         // The last line ends in a tab and a newline, because an id equal to the file's stem is
         // left blank. Cutting both off leaves a line without an end, so the whole record is
         // dropped and "z" is found by reading.
         fs::resize_file(record, fs::file_size(record) - 2);
       },
       3},
      {"the record gone",
       [&](const fs::path& dir) {
         rewrite_in_place(dir / "items" / "b.json", "z");
         vouch(dir);
         fs::remove(dir / "items.seen");
       },
       3},
  };
  // 2500 files and the two stored here give 2502 / 1024 = 2 stamping threads, so the large run
  // uses a helper that the small one does not.
  for (const int filler : {0, 2500}) {
    for (const Case& c : cases) {
      if (filler != 0 && !c.large_too) continue;
      SCOPED_TRACE(fmt::format("{} among {} other items", c.name, filler));
      TempDir dir;
      write_filler(dir.path(), filler);
      {
        auto store = open(dir.path());
        ASSERT_TRUE(store->store(item("a", "note")).ok());
        ASSERT_TRUE(store->store(item("b", "note")).ok());
      }
      std::this_thread::sleep_for(20ms);  // past the settle time: the next open records the files
      // This opening writes the record that the change is then measured against.
      ASSERT_NE(open(dir.path()), nullptr);
      ASSERT_TRUE(fs::exists(dir.path() / "items.seen"));
      c.change(dir.path());
      auto store = open(dir.path());
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(*store->count(), c.rows + static_cast<std::size_t>(filler));
      // What an open learned stays learned.
      EXPECT_EQ(*open(dir.path())->count(), c.rows + static_cast<std::size_t>(filler));
    }
  }
  internal::SeenItemFiles::set_settle_time(1s);
}

TEST(FileMemoryStore, ConstructionErrorsSayWhat) {
  TempDir dir;
  ASSERT_TRUE(platform::atomic_write(dir.path() / "file", "x").ok());
  // A regular file stands where a parent directory is needed, so the directory cannot be created.
  // Just the start of the message is compared, leaving the rest free.
  auto under_file = FileMemoryStore::create(dir.path() / "file" / "mem");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message().rfind("Failed to create memory directory: ", 0), 0u);

  fs::create_directories(dir.path() / "m" / "index.json");  // a directory cannot be read
  auto unreadable = FileMemoryStore::create(dir.path() / "m");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message().rfind("Failed to read memory index: ", 0), 0u);
}

}  // namespace
}  // namespace kelvra::memory
