/*
 * Runs the atomic write, read, move-aside and file-naming helpers against real files and checks
 * both the results and the exact error texts. The write tests share one pattern: write a target in
 * a temporary directory, read it back, then list the directory with names() to prove that no
 * temporary file was left behind. Failures come either from real paths that the system refuses or
 * from a hook that HookScope installs for the calling thread.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/files_testing.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::platform {
namespace {

namespace fs = std::filesystem;

using ::kelvra::testing::TempDir;

// Every name in the directory, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration order is unspecified, so sorting is what makes comparison with a literal
  // list stable.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps a failure hook installed for one scope. The destructor removes it even when an ASSERT
// leaves the test early, so later writes on this thread are unaffected. Scopes do not nest: the
// destructor installs an empty hook, not the one that was there before.
class HookScope {
 public:
  explicit HookScope(internal::AtomicWriteHook hook) {
    internal::set_atomic_write_hook_for_testing(std::move(hook));
  }
  ~HookScope() { internal::set_atomic_write_hook_for_testing({}); }
};

TEST(AtomicWrite, CreatesAndReplacesWithExactBytesLeavingNothingElse) {
  TempDir dir;
  const fs::path target = dir.path() / "session.json";
  // The explicit length 8 keeps the embedded NUL, where a plain literal would stop after "bin".
  // The sizes run 5, 8, 0 and 3 MiB, so the target both shrinks and grows, and leftovers of a
  // longer version would show.
  const std::string contents[] = {"first", std::string("bin\0ary\xff", 8), "",
                                  std::string(3 << 20, 'x')};
  for (const auto& bytes : contents) {
    ASSERT_TRUE(atomic_write(target, bytes).ok());
    auto back = read_file(target);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"session.json"});
  }
}

TEST(AtomicWrite, KeepsThePermissionsOfAReplacedFile) {
  TempDir dir;
  const fs::path target = dir.path() / "secret.json";
  ASSERT_TRUE(atomic_write(target, "old").ok());
  // The replacement arrives as a new file renamed over this one, so the mode survives only if it
  // is carried over to the temporary.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(atomic_write(target, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicWrite, AFailureAtAnyStepLeavesTheOldFileAndNoTemporary) {
  for (auto failing : {internal::AtomicWriteStep::kTempCreated, internal::AtomicWriteStep::kWritten,
                       internal::AtomicWriteStep::kSynced}) {
    TempDir dir;
    const fs::path target = dir.path() / "plan.json";
    ASSERT_TRUE(atomic_write(target, "old content").ok());

    bool temp_seen = false;
    HookScope hook([&](internal::AtomicWriteStep step, const fs::path& temp) -> Status {
      // Passing the other steps lets the write run on to the one under test.
      if (step != failing) return ok_status();
      // This has to be checked inside the hook, because the temporary is gone once atomic_write
      // returns. Sharing the target's directory keeps the rename within one file system.
      temp_seen = fs::exists(temp) && temp.parent_path() == dir.path();
      return Error("No space left on device");
    });
    Status s = atomic_write(target, "new content that must never be seen");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(temp_seen) << "the temporary sits beside the target while it is written";
    EXPECT_EQ(s.error().display(),
              "Failed to write " + target.string() + ": No space left on device");
    EXPECT_EQ(*read_file(target), "old content");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"plan.json"});
  }
}

TEST(AtomicWrite, RealFailuresAreReportedWithTheSystemsText) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.path() / "taken"));
  // The file inside lets the end of the test show that the refused rename left the directory's
  // content alone.
  ASSERT_TRUE(atomic_write(dir.path() / "taken" / "inside", "kept").ok());
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {dir.path() / "missing" / "f.json", "Failed to write " + (dir.path() / "missing").string() +
                                              "/f.json: Could not create a temporary file: "
                                              "No such file or directory"},
      {dir.path() / "taken", "Failed to write " + (dir.path() / "taken").string() +
                                 ": Could not rename the temporary file over the file: "
                                 "Is a directory"},
      {"", "Failed to write : the path is empty"},
      {dir.path() / "sub/",
       "Failed to write " + (dir.path() / "sub/").string() + ": the path names no file"},
      {dir.path() / std::string("a\0b", 3), "Failed to write " +
                                                (dir.path() / std::string("a\0b", 3)).string() +
                                                ": the path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    Status s = atomic_write(c.path, "data");
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().display(), c.want);
  }
  // The "taken" case gets as far as the rename, so its temporary did exist and must have been
  // removed.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(*read_file(dir.path() / "taken" / "inside"), "kept");
}

// Readers racing with writers only ever see one whole version of the file.
TEST(AtomicWrite, ConcurrentReadersNeverSeeAPartialFile) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  // Each version has its own letter and length, from 200000 'a' to 203000 'd'. A truncated or
  // mixed read therefore equals none of them.
  std::vector<std::string> versions;
  for (int i = 0; i < 4; ++i)
    versions.push_back(std::string(200'000 + i * 1000, static_cast<char>('a' + i)));
  ASSERT_TRUE(atomic_write(target, versions[0]).ok());

  std::atomic<bool> stop{false};
  // The threads only count; the expectations run on the main thread after all of them have been
  // joined.
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        if (!atomic_write(target, versions[w]).ok()) failures++;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto text = read_file(target);
      if (!text.ok() || std::find(versions.begin(), versions.end(), *text) == versions.end()) {
        failures++;
      }
      reads++;
    }
  });
  // The reader loops until stop is set, so joining it first would hang. Stopping it after the
  // writers keeps it reading through all 160 writes.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  // Reading /dev/zero to its end would never finish either.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string cause;
  } cases[] = {
      {dir.path() / "absent.json", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {fifo, "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().display(), "Failed to read " + c.path.string() + ": " + c.cause);
  }
}

TEST(MoveAside, KeepsTheContentUnderAFreshNameEachTime) {
  TempDir dir;
  const fs::path target = dir.path() / "commands.json";
  std::vector<fs::path> moved;
  for (std::string content : {"first", "second"}) {
    ASSERT_TRUE(atomic_write(target, content).ok());
    auto aside = move_aside(target);
    ASSERT_TRUE(aside.ok()) << aside.error().display();
    EXPECT_EQ(aside->parent_path(), dir.path());
    // A result of 0 from rfind with start position 0 means the name begins with this prefix.
    EXPECT_EQ(aside->filename().string().rfind("commands.json.corrupt-", 0), 0u);
    EXPECT_EQ(*read_file(*aside), content);
    moved.push_back(*aside);
  }
  EXPECT_NE(moved[0], moved[1]);
  EXPECT_FALSE(fs::exists(target));
  // Both rounds moved the target away, so this call finds nothing to move.
  auto missing = move_aside(target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to move aside " + target.string());
}

TEST(SafeFileName, ReplacesSeparatorsAndParentReferences) {
  // Each separator and each ".." pair becomes one underscore, with pairs taken from the left:
  // "..." gives "_." and "../../etc/passwd" starts with four underscores. Single dots stay.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"3f2b8c1e-9a4d-4e6f-b1c2-7d8e9f0a1b2c", "3f2b8c1e-9a4d-4e6f-b1c2-7d8e9f0a1b2c"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"../../etc/passwd", "____etc_passwd"},
      {"..", "_"},
      {"...", "_."},
      {"....", "__"},
      {"v1.2.json", "v1.2.json"},
      {".hidden", ".hidden"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_name(c.id), c.want) << c.id;
    // The suffix is appended unchanged after the replacement, so an empty id gives just ".json".
    EXPECT_EQ(safe_file_name(c.id, ".json"), c.want + ".json") << c.id;
  }
}

TEST(SafeFileName, NamesStayInsideTheirDirectory) {
  TempDir dir;
  for (std::string id : {"../escape", "..\\other", "a/../../b", "/abs/olute"}) {
    // Joining an absolute path would discard the directory altogether, so the leading "/" of
    // "/abs/olute" has to be replaced before this step.
    const fs::path target = dir.path() / safe_file_name(id, ".json");
    EXPECT_EQ(target.parent_path(), dir.path()) << id;
    ASSERT_TRUE(atomic_write(target, id).ok()) << id;
  }
  // Four files also show that no two of these ids collapsed into the same name.
  EXPECT_EQ(names(dir.path()).size(), 4u);
}

}  // namespace
}  // namespace kelvra::platform
