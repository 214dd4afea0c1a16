#include "platform/id_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace kelvra::platform
