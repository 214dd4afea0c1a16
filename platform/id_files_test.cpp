#include "platform/id_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "testing/temp_dir.hpp"

namespace kelvra::platform {
namespace {

TEST(TopLevelStringMember, ReadsOnlyTheTopLevelString) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"id": "a/b", "x": 1})", "a/b"},
      {R"({"x": {"id": "inner"}, "id": "outer"})", "outer"},
      {R"({"list": [{"id": "no"}], "id": "yes"})", "yes"},
      {R"({"id": "first", "rest": )", "first"},  // what follows is not read
      {R"({"id": 7})", std::nullopt},
      {R"({"id": {"a": 1}})", std::nullopt},
      {R"(["id", "x"])", std::nullopt},
      {R"({"other": "x"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(top_level_string_member(c.text, "id"), c.id) << c.text;
}

TEST(IdFiles, AnIdWhoseNameIsTakenGetsAStableNameOfItsOwn) {
  testing::TempDir dir;
  auto put = [&](const std::filesystem::path& path, const std::string& id) {
    std::ofstream(path) << R"({"id": ")" << id << R"("})";
  };
  const IdFiles slash(dir.path(), "a/b", ".json");
  const IdFiles under(dir.path(), "a_b", ".json");
  EXPECT_EQ(slash.safe, dir.path() / "a_b.json");
  EXPECT_EQ(slash.safe, under.safe);
  EXPECT_NE(slash.distinct, under.distinct);
  EXPECT_EQ(slash.distinct, IdFiles(dir.path(), "a/b", ".json").distinct);
  EXPECT_EQ(slash.distinct.parent_path(), dir.path());

  EXPECT_FALSE(slash.find("a/b"));
  EXPECT_EQ(slash.place("a/b"), slash.safe);
  put(slash.safe, "a/b");
  EXPECT_EQ(slash.find("a/b"), slash.safe);
  EXPECT_FALSE(under.find("a_b"));
  EXPECT_EQ(under.place("a_b"), under.distinct);
  put(under.distinct, "a_b");
  EXPECT_EQ(under.find("a_b"), under.distinct);
  // Once the first file is gone the second id keeps the name it has.
  std::filesystem::remove(slash.safe);
  EXPECT_EQ(under.place("a_b"), under.distinct);
  // A file whose id cannot be read is the id's when nothing else is, so its reader reports it.
  std::ofstream(slash.safe) << "{broken";
  EXPECT_EQ(slash.find("a/b"), slash.safe);
}

TEST(StoredRecordId, ReadsTheIdWhereverTheRecordHoldsIt) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "r.json";
  const std::string padding(10000, 'x');  // the id comes after the part read first
  std::ofstream(file) << R"({"notes": ")" << padding << R"(", "id": "late"})";
  EXPECT_EQ(stored_record_id(file), "late");
  std::ofstream(file, std::ios::trunc) << R"({"id": "early", "notes": ")" << padding << "\"}";
  EXPECT_EQ(stored_record_id(file), "early");
  std::ofstream(file, std::ios::trunc) << "{broken";
  EXPECT_EQ(stored_record_id(file), std::nullopt);
  EXPECT_EQ(stored_record_id(dir.path() / "none.json"), std::nullopt);
  // Neither a folder nor a pipe in a record's place is read (a pipe would hold the read).
  EXPECT_EQ(stored_record_id(dir.path()), std::nullopt);
  const std::filesystem::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(stored_record_id(fifo), std::nullopt);
}

TEST(IdFilesLock, IsHeldAgainstEveryOtherTaker) {
  testing::TempDir dir;
  std::atomic<bool> second_held{false};
  std::thread other;
  {
    auto held = IdFilesLock::take(dir.path());
    ASSERT_TRUE(held.ok()) << held.error().display();
    other = std::thread([&] {
      auto again = IdFilesLock::take(dir.path());
      EXPECT_TRUE(again.ok());
      second_held = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(second_held.load());  // waits while the first is held
  }
  other.join();
  EXPECT_TRUE(second_held.load());
  auto missing = IdFilesLock::take(dir.path() / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("Failed to lock"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::platform
