/*
 * Exercises LocalStorage against real files in temporary directories. The helpers build a record,
 * open a storage on a directory and list what lies in it; the tests then change the storage and
 * check both the returned results and the files themselves. Opening a second storage on the same
 * directory stands in for a restart, because the new object has only the files to start from.
 * Prepared files must be written before the storage opens, as they are read during creation.
 */
#include "lane/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::lane {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::TempDir;

// The parse result is dereferenced unchecked, so the text must be a valid date-time.
UtcTime at(const char* text) { return *platform::parse_rfc3339(text); }

// Only the id and creation time vary. The initialisers follow the field order of StoredCommand, so
// a field added in the middle of that struct has to be added here too.
StoredCommand record(std::string id, const char* created = "2024-05-01T10:30:00.123Z") {
  return StoredCommand{std::move(id), "bash",      "skill", nlohmann::json::object(), 0,
                       at(created),   std::nullopt};
}

// Sorted because directory iteration has no specified order, which lets callers compare the result
// with a fixed list.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed creation is reported here but does not stop the calling test, which gets null; a caller
// that is to stop cleanly must assert on the pointer.
std::shared_ptr<LocalStorage> open(const fs::path& dir) {
  auto storage = LocalStorage::create(dir);
  EXPECT_TRUE(storage.ok()) << (storage.ok() ? "" : storage.error().message());
  return storage.ok() ? *storage : nullptr;
}

TEST(LocalStorage, WritesOneRecordPerCommandInTheFileFormat) {
  TempDir dir;
  auto storage = open(dir.path() / "queue" / "store");  // parents are created
  ASSERT_TRUE(storage);
  EXPECT_TRUE(names(dir.path() / "queue" / "store").empty());
  ASSERT_TRUE(storage->save_command(record("c1")).ok());
  // The whole text is compared, so this pins the field order, the two-space indent, the null
  // written for an absent last_attempt_at and the missing final newline.
  EXPECT_EQ(*platform::read_file(storage->commands_path()),
            "[\n"
            "  {\n"
            "    \"id\": \"c1\",\n"
            "    \"command_type\": \"bash\",\n"
            "    \"lane_id\": \"skill\",\n"
            "    \"payload\": {},\n"
            "    \"retry_count\": 0,\n"
            "    \"created_at\": \"2024-05-01T10:30:00.123Z\",\n"
            "    \"last_attempt_at\": null\n"
            "  }\n"
            "]");
  ASSERT_TRUE(storage->remove_command("c1").ok());
  // Removing the last record leaves a file holding an empty array; the file is not deleted.
  EXPECT_EQ(*platform::read_file(storage->commands_path()), "[]");
  ASSERT_TRUE(storage->remove_command("unknown").ok());
  EXPECT_EQ(*platform::read_file(storage->commands_path()), "[]");
  // Changes to commands must not create the dead letters file as a side effect.
  EXPECT_FALSE(fs::exists(storage->dead_letters_path()));
  EXPECT_EQ(names(storage->commands_path().parent_path()),
            std::vector<std::string>{"commands.json"});  // no temporary left behind
}

TEST(LocalStorage, ReadsBackWhatAnEarlierRunLeft) {
  TempDir dir;
  {
    // The inner block destroys the first storage before the second one opens, as a restart would.
    auto first = open(dir.path());
    ASSERT_TRUE(first->save_command(record("left-1")).ok());
    ASSERT_TRUE(first->save_command(record("left-2", "2024-05-01T10:30:00Z")).ok());
  }
  const std::string letters =
      R"([{"command_id":"d1","command_type":"bash","lane_id":"skill","error":"boom",)"
      R"("attempts":4,"failed_at":"2024-05-01T10:30:00Z"}])";
  // Written compactly by hand, so that a rewrite in the indented form used for commands would show
  // in the byte comparison at the end.
  ASSERT_TRUE(platform::atomic_write(dir.path() / "dead_letters.json", letters).ok());

  auto second = open(dir.path());
  auto commands = *second->load_commands();
  ASSERT_EQ(commands.size(), 2u);
  // Saving order and id order agree here, so the check on the first element does not tell which of
  // them decides.
  EXPECT_EQ(commands[0].id, "left-1");
  EXPECT_EQ(commands[0].created_at, at("2024-05-01T10:30:00.123Z"));
  EXPECT_EQ(*commands[0].payload, nlohmann::json::object());
  auto dead = *second->load_dead_letters();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].attempts, 4u);

  // Old records stay through every later rewrite; the dead letters file is left as it was.
  ASSERT_TRUE(second->save_command(record("new")).ok());
  ASSERT_TRUE(second->remove_command("new").ok());
  EXPECT_EQ((*open(dir.path())->load_commands()).size(), 2u);
  EXPECT_EQ(*platform::read_file(dir.path() / "dead_letters.json"), letters);
}

// Wraps the fields of one object into a one-element array, the outer shape of both files.
std::string element(const std::string& body) { return "[{" + body + "}]"; }
// Leaves out created_at, which is required: cases append it themselves, and the case using these
// fields alone must be refused.
const std::string kFields =
    R"("id":"a","command_type":"bash","lane_id":"skill","payload":{},"retry_count":0)";

// An object may omit last_attempt_at, but the array form needs all seven values, so six are
// refused even though the missing one is optional. A null payload counts as present, while an
// absent payload is an error. One bad element costs the whole file, not just that record.
TEST(LocalStorage, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    int loads;  // records loaded; -1: the file is set aside
  } cases[] = {
      {"object", element(kFields + R"(,"created_at":"2024-05-01T10:30:00Z")"), 1},
      {"no last_attempt_at, extra key",
       element(kFields + R"(,"created_at":"2024-05-01T10:30:00Z","extra":[1,{"x":2}])"), 1},
      {"array of 7", R"([["a","bash","skill",{},0,"2024-05-01T10:30:00Z",null]])", 1},
      {"payload null",
       element(R"("id":"a","command_type":"t","lane_id":"l","payload":null,"retry_count":0,)"
               R"("created_at":"2024-05-01T10:30:00Z")"),
       1},
      {"whitespace around", " \n\t[]\r\n", 0},
      {"array of 6", R"([["a","bash","skill",{},0,"2024-05-01T10:30:00Z"]])", -1},
      {"no created_at", element(kFields), -1},
      {"last_attempt_at twice",
       element(kFields + R"(,"created_at":"2024-05-01T10:30:00Z","last_attempt_at":null,)"
                         R"("last_attempt_at":"2024-05-01T10:30:00Z")"),
       -1},
      {"no payload",
       element(R"("id":"a","command_type":"t","lane_id":"l","retry_count":0,)"
               R"("created_at":"2024-05-01T10:30:00Z")"),
       -1},
      {"negative retry_count",
       element(R"("id":"a","command_type":"t","lane_id":"l","payload":{},"retry_count":-1,)"
               R"("created_at":"2024-05-01T10:30:00Z")"),
       -1},
      {"fractional retry_count",
       element(R"("id":"a","command_type":"t","lane_id":"l","payload":{},"retry_count":1.0,)"
               R"("created_at":"2024-05-01T10:30:00Z")"),
       -1},
      {"null text",
       element(R"("id":null,"command_type":"t","lane_id":"l","payload":{},"retry_count":0,)"
               R"("created_at":"2024-05-01T10:30:00Z")"),
       -1},
      {"byte-order mark", "\xEF\xBB\xBF[]", -1},
      {"invalid UTF-8", "[\"\xFF\"]", -1},
      {"truncated", "[{\"id\":", -1},
      {"not an array", "{}", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "commands.json";
    ASSERT_TRUE(platform::atomic_write(file, c.text).ok());
    // Capturing has to start before the storage opens, since the warning is logged while the file
    // is being read.
    platform::LogCapture logs;
    auto storage = open(dir.path());
    ASSERT_TRUE(storage);
    const auto loaded = *storage->load_commands();
    if (c.loads >= 0) {
      EXPECT_EQ(loaded.size(), static_cast<std::size_t>(c.loads));
      // Opening alone must not rewrite an accepted file; its bytes stay as they were until the
      // first change.
      EXPECT_EQ(*platform::read_file(file), c.text);
      continue;
    }
    // Set aside with a warning, never overwritten: the first change writes a fresh file.
    EXPECT_TRUE(loaded.empty());
    const auto files = names(dir.path());
    // One name in total means the original was renamed, not copied.
    ASSERT_EQ(files.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the milliseconds after it cannot be predicted.
    EXPECT_EQ(files[0].rfind("commands.json.corrupt-", 0), 0u);
    EXPECT_EQ(*platform::read_file(dir.path() / files[0]), c.text);
    bool warned = false;
    for (const auto& r : logs.records()) {
      warned |= r.level == platform::Level::kWarn && r.target == "kelvra_lane::storage";
    }
    EXPECT_TRUE(warned);
    ASSERT_TRUE(storage->save_command(record("b")).ok());
    // Only "b" is found after reopening: the fresh file holds the new record, and the file set
    // aside is not read again.
    EXPECT_EQ((*open(dir.path())->load_commands()).size(), 1u);
  }
}

// 12:30:00.5 at +02:00 is 10:30:00.5 in UTC. The fraction is written with three digits, as .500,
// and a whole second is written with no fraction at all.
TEST(LocalStorage, DatesAreConvertedToUtcAndWrittenInTheirShortestForm) {
  TempDir dir;
  const fs::path file = dir.path() / "commands.json";
  ASSERT_TRUE(platform::atomic_write(
                  file, element(kFields + R"(,"created_at":"2024-05-01T12:30:00.5+02:00",)"
                                          R"("last_attempt_at":"2024-05-01T10:30:01Z")"))
                  .ok());
  auto storage = open(dir.path());
  ASSERT_TRUE(storage->remove_command("none").ok());  // any change rewrites the file
  auto text = *platform::read_file(file);
  EXPECT_NE(text.find("\"created_at\": \"2024-05-01T10:30:00.500Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_attempt_at\": \"2024-05-01T10:30:01Z\""), std::string::npos);
}

TEST(LocalStorage, DateTimesAreReadLeniently) {
  // An offset is subtracted to reach UTC: 10:30 at -23:59 becomes 10:29 on the next day, and 10:30
  // at +05:59 becomes 04:31. Offset hours stop at 23 and minutes at 59. A tenth fraction digit is
  // dropped, since times carry nanoseconds at the finest.
  struct Case {
    const char* text;
    const char* utc;  // the time it stands for; null: the file is set aside
  } cases[] = {
      {"2024-05-01t10:30:00Z", "2024-05-01T10:30:00Z"},
      {"2024-05-01 10:30:00z", "2024-05-01T10:30:00Z"},
      {" 2024 - 05 - 01T 10 : 30 : 00 Z ", "2024-05-01T10:30:00Z"},
      {"\t2024-5-1T1:2:3Z\n", "2024-05-01T01:02:03Z"},
      {"+002024-05-01T10:30:00Z", "2024-05-01T10:30:00Z"},
      {"2024-05-01T10:30:00.5UTC", "2024-05-01T10:30:00.500Z"},
      {"2024-05-01T10:30:00.1234567891uTc", "2024-05-01T10:30:00.123456789Z"},
      {"2024-05-01T12:30:00+0200", "2024-05-01T10:30:00Z"},
      {"2024-05-01T12:30:00 +02 : :00", "2024-05-01T10:30:00Z"},
      {"2024-05-01T08:30:00\xE2\x88\x92"
       "02:00",
       "2024-05-01T10:30:00Z"},
      {"2024-05-01T10:30:00-23:59", "2024-05-02T10:29:00Z"},
      {"2024-13-01T10:30:00Z", nullptr},
      {"2024-02-30T10:30:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:30:00+24:00", nullptr},
      {"2024-05-01T10:30:00+05:60", nullptr},
      {"2024-05-01T10:30:00+05:75", nullptr},
      {"2024-05-01T10:30:00-0075", nullptr},
      {"2024-05-01T10:30:00+05:59", "2024-05-01T04:31:00Z"},
      {"2024-05-01T10:30:00+2:00", nullptr},
      {"2024-05-01T10:30:00 .5Z", nullptr},
      {"2024-05-01T10:30:00.Z", nullptr},
      {"2024-05-01T10:30:00", nullptr},
      {"2024-05-01T10:30:00Z x", nullptr},
      {"12024-05-01T10:30:00Z", nullptr},
      {"+12024-05-01T10:30:00Z", nullptr},  // years beyond the clock
      {"24-05-01T10:30:00Z", nullptr},
      {"2024-05-01T T10:30:00Z", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is tried as a command's last_attempt_at and as a dead letter's failed_at, so both
    // files must follow the same reading rules.
    for (const bool letter : {false, true}) {
      TempDir dir;
      // Dumping adds the quotes and escapes the tab and newline of some cases; put in raw, they
      // would make the JSON itself invalid and hide what is being tested.
      const std::string quoted = nlohmann::json(c.text).dump();
      // The command's created_at is valid, so a refusal can only come from last_attempt_at.
      const std::string text =
          letter ? R"([{"command_id":"d1","command_type":"bash","lane_id":"skill","error":"e",)"
                   R"("attempts":1,"failed_at":)" +
                       quoted + "}]"
                 : element(kFields + R"(,"created_at":"2024-05-01T10:30:00Z","last_attempt_at":)" +
                           quoted);
      const fs::path file = dir.path() / (letter ? "dead_letters.json" : "commands.json");
      ASSERT_TRUE(platform::atomic_write(file, text).ok());
      platform::LogCapture logs;
      auto storage = open(dir.path());
      ASSERT_TRUE(storage);
      if (c.utc == nullptr) {
        EXPECT_TRUE(letter ? storage->load_dead_letters()->empty()
                           : storage->load_commands()->empty());
        EXPECT_FALSE(fs::exists(file));  // set aside
        // The warning says which field holds the refused time.
        bool named = false;
        for (const auto& r : logs.records()) {
          named |= r.level == platform::Level::kWarn &&
                   r.message.find(letter ? "failed_at" : "last_attempt_at") != std::string::npos;
        }
        EXPECT_TRUE(named);
        continue;
      }
      if (letter) {
        auto dead = *storage->load_dead_letters();
        ASSERT_EQ(dead.size(), 1u);
        EXPECT_EQ(dead[0].failed_at, at(c.utc));
        continue;
      }
      auto commands = *storage->load_commands();
      ASSERT_EQ(commands.size(), 1u);
      ASSERT_TRUE(commands[0].last_attempt_at);
      EXPECT_EQ(*commands[0].last_attempt_at, at(c.utc));
      // The next rewrite writes the time in the strict UTC form.
      ASSERT_TRUE(storage->remove_command("none").ok());
      // The expected text doubles as the written form, so the table must give it exactly as a
      // rewrite does, for example .500Z and not .5Z.
      EXPECT_NE(
          platform::read_file(file)->find(std::string("\"last_attempt_at\": \"") + c.utc + "\""),
          std::string::npos)
          << *platform::read_file(file);
    }
  }
}

TEST(LocalStorage, DeadLettersAndClearing) {
  TempDir dir;
  auto storage = open(dir.path());
  ASSERT_TRUE(storage->clear_all().ok());  // no files yet: still fine
  ASSERT_TRUE(
      storage->save_dead_letter({"d1", "bash", "skill", "boom", 1, at("2024-05-01T10:30:00Z")})
          .ok());
  // Read through a second storage while the first is still open, which shows that the letter was
  // on disk when the save returned.
  EXPECT_EQ((*open(dir.path())->load_dead_letters()).size(), 1u);
  ASSERT_TRUE(storage->clear_dead_letters().ok());
  // Clearing the dead letters keeps their file with an empty array, whereas clear_all below
  // removes both files.
  EXPECT_EQ(*platform::read_file(storage->dead_letters_path()), "[]");
  ASSERT_TRUE(storage->save_command(record("c")).ok());
  ASSERT_TRUE(storage->clear_all().ok());
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(LocalStorage, ARegularFileInPlaceOfTheDirectoryIsRefused) {
  TempDir dir;
  ASSERT_TRUE(platform::atomic_write(dir.path() / "file", "x").ok());
  // Covers the path being a file itself and a path whose parent is a file; creation must return an
  // error for both.
  for (const fs::path& p : {dir.path() / "file", dir.path() / "file" / "below"}) {
    auto storage = LocalStorage::create(p);
    ASSERT_FALSE(storage.ok());
    EXPECT_EQ(storage.error().kind(), LaneError::Kind::kOther);
    EXPECT_EQ(storage.error().message().rfind("Failed to create storage directory: ", 0), 0u)
        << storage.error().message();
  }
}

TEST(LocalStorage, ConcurrentChangesLeaveTheNewestStateOnDisk) {
  TempDir dir;
  auto storage = open(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Ids such as "2-7" are distinct across threads, so no thread touches another's record and
        // the final count is fixed.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // A failed assertion here leaves only this thread's function; the other threads and the
        // final check still run.
        ASSERT_TRUE(storage->save_command(record(id)).ok());
        if (i % 2 == 0) {
          ASSERT_TRUE(storage->remove_command(id).ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread removes its 10 even-numbered records of 20, so 4 times 10 remain. Counting through
  // a new storage reads the file: an older state written last would give a wrong number.
  EXPECT_EQ((*open(dir.path())->load_commands()).size(), 40u);
}

}  // namespace
}  // namespace kelvra::lane
