/*
 * Checks the session stores through their public calls, comparing what they give back with the
 * records the tests built. The contract tests run once per store from a factory parameter, so both
 * stores answer to the same expectations. The other tests use the file store alone and look past
 * it into its directory: file names, leftovers, damaged files, permissions, a missing folder and a
 * saver process killed at work. Each test gets its own temporary directory, so none depends on the
 * order in which they run.
 */
#include "core/store/session_store.hpp"
#include "testing/at_once.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/store/internal/sample_sessions.hpp"
#include "platform/files.hpp"
#include "platform/files_testing.hpp"

namespace kelvra::core::store {
namespace {

namespace fs = std::filesystem;

using ::kelvra::testing::TempDir;

// Takes its argument by value and orders that copy. The order of list is left open by both stores,
// so a result with several ids has to be sorted before it is compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The interface contract, run against each store.
struct StoreFactory {
  // Becomes the last part of the test's name, through the name generator at the instantiation
  // below.
  const char* name;
  // May return null when the store cannot be made; the contract test checks for that before its
  // first call.
  std::function<std::shared_ptr<SessionStore>(const fs::path& dir)> make;
  // The text backend_name has to return for this store.
  const char* backend;
};

class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // "sessions" does not exist yet, so the file store has to create it; the memory factory ignores
  // the path.
  void SetUp() override { store_ = GetParam().make(dir_.path() / "sessions"); }
  TempDir dir_;
  std::shared_ptr<SessionStore> store_;
};

TEST_P(StoreContract, SaveLoadExistsDeleteList) {
  // Must be an ASSERT: after a failed create the factory gives null, and the lines below would
  // dereference it.
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->backend_name(), GetParam().backend);
  EXPECT_TRUE(store_->health_check().ok());
  EXPECT_TRUE(store_->list()->empty());
  EXPECT_FALSE(store_->exists("a"));
  // One star opens the Result and leaves the optional, so this tells "nothing stored" from a
  // failed read; where a record is expected, two stars open both.
  EXPECT_EQ(*store_->load("a"), std::nullopt);
  EXPECT_TRUE(store_->remove("never-saved").ok());

  const SessionData a = internal::full_session("a");
  SessionData b = internal::full_session("b");
  // An empty message list has to survive the round trip too, and it makes b differ from a in more
  // than its id.
  b.messages.clear();
  ASSERT_TRUE(store_->save(a).ok());
  ASSERT_TRUE(store_->save(b).ok());
  EXPECT_TRUE(store_->exists("a"));
  EXPECT_EQ(**store_->load("a"), a);
  EXPECT_EQ(**store_->load("b"), b);
  EXPECT_EQ(sorted(*store_->list()), (std::vector<std::string>{"a", "b"}));

  // A second save under one id replaces the first.
  SessionData a2 = a;
  // The size check below still expects 2, a and b: a store that added instead of replacing would
  // give 3.
  a2.config.name = "second";
  ASSERT_TRUE(store_->save(a2).ok());
  EXPECT_EQ((*store_->load("a"))->config.name, "second");
  EXPECT_EQ(store_->list()->size(), 2u);

  ASSERT_TRUE(store_->remove("a").ok());
  EXPECT_FALSE(store_->exists("a"));
  EXPECT_EQ(*store_->load("a"), std::nullopt);
  EXPECT_EQ(*store_->list(), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(store_->health_check().ok());
}

// Changes the caller's record after save, then the loaded one after load, and loads again each
// time. The expected 3 messages and 3 tool names are what full_session puts in; a store sharing
// data with its callers would show 0.
TEST_P(StoreContract, RecordsAreNotSharedWithCallers) {
  SessionData d = internal::full_session("x");
  ASSERT_TRUE(store_->save(d).ok());
  d.messages.clear();
  auto loaded = **store_->load("x");
  EXPECT_EQ(loaded.messages.size(), 3u);
  loaded.tool_names.clear();
  EXPECT_EQ((*store_->load("x"))->tool_names.size(), 3u);
}

// Threads 0 and 2 save while 1 and 3 load, 25 times each, all on one id. The two records differ
// greatly in length, so a load that caught part of one, or a mix, would equal neither and be
// counted.
TEST_P(StoreContract, ConcurrentSavesAndLoadsSeeWholeRecords) {
  SessionData small = internal::conversation("c", 2, 10);
  SessionData big = internal::conversation("c", 300, 200);
  // This first save comes before the threads start, so a load that finds nothing is an error and
  // not merely an early reader.
  ASSERT_TRUE(store_->save(small).ok());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be references,
    // since they outlive the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          // Even rounds write the small record and odd ones the big one, so the stored length
          // keeps changing under the readers.
          if (!store_->save(i % 2 ? big : small).ok()) ++bad;
        } else {
          auto r = store_->load("c");
          if (!r.ok() || !*r || (**r != small && **r != big)) ++bad;
        }
      }
    });
  }
  // Joining first makes the count final before it is compared.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    ::testing::Values(StoreFactory{"file",
                                   [](const fs::path& dir) -> std::shared_ptr<SessionStore> {
                                     auto s = FileSessionStore::create(dir);
                                     // A failed create becomes null here, since dereferencing the
                                     // Result would come before any test could report it.
                                     return s.ok() ? *s : nullptr;
                                   },
                                   "file"},
                      StoreFactory{"memory",
                                   [](const fs::path&) -> std::shared_ptr<SessionStore> {
                                     return std::make_shared<MemorySessionStore>();
                                   },
                                   "memory"}),
    [](const auto& info) { return std::string(info.param.name); });

class FileStore : public ::testing::Test {
 protected:
  // Neither "a" nor "b" exists, so each test also relies on create making missing parents. A
  // failed ASSERT here keeps the test body from running with a null store_.
  void SetUp() override {
    auto s = FileSessionStore::create(dir_.path() / "a" / "b");
    ASSERT_TRUE(s.ok()) << s.error().display();
    store_ = *s;
  }
  fs::path dir() const { return store_->dir(); }
  // Puts a file into the directory behind the store's back. The stream is a temporary that closes
  // at the end of the statement, so the content is in place when touch returns.
  void touch(const std::string& name, const std::string& content = "{}") {
    std::ofstream(dir() / name) << content;
  }
  TempDir dir_;
  std::shared_ptr<FileSessionStore> store_;
};

TEST_F(FileStore, IdsMapToSafeFileNames) {
  // Pairs of dots are taken from the left without overlap: "..." becomes "_" and a lone ".", and
  // with ".json" added "_..json". In "../../notes" two pairs and two slashes give four
  // underscores. A single dot, as in "x.y", stays.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a_b.json"},  {"a_b", "a_b.json"}, {"..\\x", "__x.json"},
      {"a..b", "a_b.json"}, {"...", "_..json"},  {"../../notes", "____notes.json"},
      {"", ".json"},        {"x.y", "x.y.json"},
  };
  for (const auto& [id, file] : cases) {
    EXPECT_EQ(store_->session_path(id), dir() / file) << id;
  }
  // "a/b" is saved first and so takes a_b.json, the name "a_b" would otherwise have.
  ASSERT_TRUE(store_->save(internal::full_session("a/b")).ok());
  EXPECT_EQ(*store_->list(), (std::vector<std::string>{"a/b"}));  // the id, not the file's name
  // The file holds another id's session: "a_b" has none, and its own save goes elsewhere.
  EXPECT_FALSE(store_->load("a_b")->has_value());
  EXPECT_FALSE(store_->exists("a_b"));
  SessionData other = internal::full_session("a_b");
  // The changed model name shows that the later load reads this record and not the one in
  // a_b.json.
  other.model_name = "other";
  ASSERT_TRUE(store_->save(other).ok());
  EXPECT_EQ((*store_->load("a/b"))->id, "a/b");
  EXPECT_EQ((*store_->load("a_b"))->model_name, "other");
  // Had this save picked a further name, a second "a_b" file would be left behind and the list
  // after the removals would not be empty.
  ASSERT_TRUE(store_->save(internal::full_session("a_b")).ok());  // the same distinct file again
  EXPECT_EQ(sorted(*store_->list()), (std::vector<std::string>{"a/b", "a_b"}));
  // Frees a_b.json, the plain name of "a_b"; its record must still be found in the distinct file.
  ASSERT_TRUE(store_->remove("a/b").ok());
  EXPECT_EQ((*store_->load("a_b"))->id, "a_b");
  ASSERT_TRUE(store_->remove("a_b").ok());
  EXPECT_TRUE(store_->list()->empty());

  // The empty id has the file ".json", and list reports it as load finds it.
  ASSERT_TRUE(store_->save(internal::full_session("")).ok());
  EXPECT_TRUE(store_->exists(""));
  EXPECT_EQ((*store_->load(""))->id, "");
  EXPECT_EQ(*store_->list(), (std::vector<std::string>{""}));
  EXPECT_TRUE(store_->remove("").ok());
  EXPECT_FALSE(store_->exists(""));
}

TEST_F(FileStore, SavedFileIsTheRecordTextAndNoTemporaryRemains) {
  const SessionData d = internal::full_session("s");
  ASSERT_TRUE(store_->save(d).ok());
  auto text = platform::read_file(dir() / "s.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, *session_to_text(d));
  // Counting the entries as well as naming them catches an empty directory, where the loop would
  // check nothing.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "s.json");
  }
  EXPECT_EQ(files, 1u);
}

// Fills the directory with near misses, most holding a complete record, so that a file is left out
// for its name or place and not for bad content. Only "a.b", whose single dot needs no replacing,
// and the three saved ids may be listed.
TEST_F(FileStore, ListGivesTheIdsLoadFinds) {
  auto record = [](const char* id) { return *session_to_text(internal::full_session(id)); };
  touch("x.JSON", record("x"));
  touch("x.json.123.45.tmp", record("x"));
  touch("notes.txt", record("notes"));
  touch(".health_check", record(".health_check"));
  touch("bad\xff.json", record("bad"));  // holds an id whose file it is not
  touch("a.b.json", record("a.b"));
  touch("moved.json", record("elsewhere"));  // load("elsewhere") would not look here
  touch("broken.json", "{not json");
  touch("noid.json", "{}");
  fs::create_directory(dir() / "d.json");
  ASSERT_TRUE(store_->save(internal::full_session("a/b")).ok());
  ASSERT_TRUE(store_->save(internal::full_session("a_b")).ok());  // in the distinct file
  ASSERT_TRUE(store_->save(internal::full_session("kept")).ok());
  const std::vector<std::string> listed = sorted(*store_->list());
  // In byte order "." comes before "/" and "/" before "_", which gives this sequence.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.b", "a/b", "a_b", "kept"}));
  // Checks the other half of the contract: every id that list gives must load, and load as itself.
  for (const std::string& id : listed) {
    auto loaded = store_->load(id);
    ASSERT_TRUE(loaded.ok()) << id << ": " << loaded.error().display();
    EXPECT_TRUE(loaded->has_value() && (*loaded)->id == id) << id;
  }
}

// Two stores on one directory, each on its own thread, save the two ids of one file name for the
// first time at the same moment; both saves report success, so both records must be there.
TEST(FileStoreRace, IdsSharingAFileNameSavedAtOnceAreBothKept) {
  const TempDir dir = TempDir::in_memory();  // many small flushed writes
  // The two ids compete for the name only on their first save, so each round needs a new directory
  // and the race gets 300 chances.
  constexpr int kRounds = 300;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path sessions = dir.path() / std::to_string(round);
    auto first = FileSessionStore::create(sessions);
    auto second = FileSessionStore::create(sessions);
    ASSERT_TRUE(first.ok() && second.ok());
    std::atomic<int> failed{0};
    // Builds the job for one thread. The store and the counter are held by reference and must
    // outlive run_at_once; the id pointer is copied.
    auto save = [&](FileSessionStore& store, const char* id) {
      return [&store, &failed, id] {
        if (!store.save(internal::full_session(id)).ok()) failed.fetch_add(1);
      };
    };
    kelvra::testing::run_at_once({save(**first, "a/b"), save(**second, "a_b")});
    ASSERT_EQ(failed.load(), 0);
    // A third store object reads the result, so the check rests on what is on the disk and not on
    // either saver.
    auto reader = *FileSessionStore::create(sessions);
    for (const char* id : {"a/b", "a_b"}) {
      auto loaded = reader->load(id);
      // Losses are counted and not asserted, so the run goes on and the final message can give the
      // total.
      if (!loaded.ok() || !loaded->has_value() || (*loaded)->id != id) ++lost;
    }
    EXPECT_EQ(sorted(*reader->list()), (std::vector<std::string>{"a/b", "a_b"})) << round;
  }
  EXPECT_EQ(lost, 0) << "records lost in " << kRounds << " rounds";
}

// A damaged session counts as existing although load fails, so callers can tell it from one that
// was not saved. Invalid UTF-8 and a directory fail as reading errors; bad JSON and a missing
// field fail as parsing errors.
TEST_F(FileStore, BadFilesGiveTheReadersErrors) {
  touch("broken.json", "{not json");
  touch("badutf.json", "\"\xff\"");
  touch("partial.json", "{\"id\": \"partial\"}");
  fs::create_directory(dir() / "d.json");
  struct Case {
    const char* id;
    // Only the start of the message is compared; where it ends in ": ", the detail that follows is
    // left open.
    std::string prefix;
  };
  const Case cases[] = {
      {"broken", "Failed to parse session file: " + (dir() / "broken.json").string() +
                     ": key must be a string"},
      {"partial", "Failed to parse session file: " + (dir() / "partial.json").string() +
                      ": missing field `config`"},
      {"badutf", "Failed to read session file: " + (dir() / "badutf.json").string() + ": "},
      {"d", "Failed to read session file: " + (dir() / "d.json").string() + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(store_->exists(c.id)) << c.id;
    auto r = store_->load(c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    // rfind with position 0 can match only at the very start, so the result 0 means "begins with".
    EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << r.error().display();
  }
}

TEST_F(FileStore, FailedSavesLeaveTheOldFile) {
  const SessionData good = internal::full_session("s");
  ASSERT_TRUE(store_->save(good).ok());
  SessionData spoiled = good;
  // JSON has no infinity, so the save fails while the text is being made, before any file is
  // replaced.
  spoiled.total_cost = std::numeric_limits<double>::infinity();
  auto r = store_->save(spoiled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Failed to serialize session: s: cannot write a float that is not finite");

  SessionData nul = good;
  // The length 3 keeps the zero byte in the id. A path handed to the system ends at that byte and
  // would name another file, so every call has to refuse the id.
  nul.id = std::string("a\0b", 3);
  EXPECT_FALSE(store_->save(nul).ok());
  EXPECT_FALSE(store_->load(nul.id).ok());
  EXPECT_FALSE(store_->remove(nul.id).ok());
  EXPECT_FALSE(store_->exists(nul.id));

  if (::geteuid() != 0) {  // root writes into read-only directories
    // Without write permission no temporary file can be created, while the old session can still
    // be read.
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = store_->save(internal::full_session("s"));
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().display().rfind(
                  "Failed to create temp file: " + (dir() / "s.json.").string(), 0),
              0u)
        << denied.error().display();
    auto health = store_->health_check();
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error().message(), "Store directory not writable: " + dir().string());
    fs::permissions(dir(), fs::perms::owner_all);
  }
  EXPECT_EQ(**store_->load("s"), good);
  EXPECT_EQ(*store_->list(), (std::vector<std::string>{"s"}));
}

// Without its directory the store fails to save, list and pass the health check, but load, exists
// and remove treat the session as simply not stored. The failed save also shows that the directory
// is not created again.
TEST_F(FileStore, VanishedDirectory) {
  ASSERT_TRUE(store_->save(internal::full_session("s")).ok());
  fs::remove_all(dir());
  auto saved = store_->save(internal::full_session("s"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message().rfind(
                "Failed to create temp file: " + (dir() / "s.json.").string(), 0),
            0u)
      << saved.error().display();
  // The process id is the last number in a temporary's name, which keeps savers in different
  // processes apart.
  EXPECT_NE(saved.error().message().find("." + std::to_string(::getpid()) + ".tmp"),
            std::string::npos);
  EXPECT_EQ(*store_->load("s"), std::nullopt);
  EXPECT_FALSE(store_->exists("s"));
  EXPECT_TRUE(store_->remove("s").ok());
  auto l = store_->list();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "Failed to read session directory: " + dir().string());
  EXPECT_FALSE(store_->health_check().ok());
}

TEST(FileStoreCreate, FailsWhereADirectoryCannotBe) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  // A path cannot go on below a regular file, so this fails even for root.
  auto r = FileSessionStore::create(tmp.path() / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to create session directory: " + (tmp.path() / "file" / "sub").string());
}

// A process killed at any moment of a save leaves the old file or the new one, whole.
TEST_F(FileStore, KilledSaverLeavesAWholeFile) {
  const SessionData small = internal::conversation("crash", 10, 100);
  const SessionData big = internal::conversation("crash", 2000, 500);  // about 1 MB
  ASSERT_TRUE(store_->save(small).ok());
  int checked = 0;
  // The waits run from 20 ms in the first round to 207 ms in the last, so the kills land at
  // different points of a save.
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // _exit ends the child without running the test program's exit handlers a second time; a
        // failed save then shows in the parent as an ordinary exit and not as a signal.
        if (!store_->save(i % 2 ? big : small).ok()) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;
    auto r = store_->load("crash");
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r == small || **r == big);
    // A temporary left by the kill must not show up as a session.
    EXPECT_EQ(*store_->list(), (std::vector<std::string>{"crash"}));
    ++checked;
  }
  EXPECT_EQ(checked, 12);

  // Whatever the kills left is cleared by the next process's opening once it is an hour old; a
  // younger temporary may be a save at work in another process and stays.
  auto temporaries = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().extension() == ".tmp") out.push_back(e.path());
    }
    // Directory order is not fixed, so the paths are sorted to let two snapshots be compared with
    // ==.
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& t : temporaries()) {
    // Two hours is past the one-hour limit, while the file touched below is new and must outlast
    // the sweep.
    fs::last_write_time(t, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  touch("crash.json.1.1.tmp");
  const std::vector<fs::path> left = temporaries();
  // Within one process the folder was swept when it was first opened: opening it again, however
  // spelled, walks it no more.
  ASSERT_TRUE(FileSessionStore::create(dir()).ok());
  // The added "." names the same folder in another spelling.
  ASSERT_TRUE(FileSessionStore::create(dir() / ".").ok());
  EXPECT_EQ(temporaries(), left);
  platform::internal::forget_swept_folders_for_testing();  // as a new process
  ASSERT_TRUE(FileSessionStore::create(dir()).ok());
  EXPECT_EQ(temporaries(), (std::vector<fs::path>{dir() / "crash.json.1.1.tmp"}));
  EXPECT_EQ(*store_->list(), (std::vector<std::string>{"crash"}));
}

TEST_F(FileStore, FailedRenameRemovesTheTemporary) {
  // A file cannot be renamed over a directory, so the save gets as far as its last step and fails
  // there, with the temporary already written.
  fs::create_directories(dir() / "s.json" / "inside");
  auto r = store_->save(internal::full_session("s"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to rename session file: s");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"s.json"}));
}

}  // namespace
}  // namespace kelvra::core::store
