#include "core/permissions/internal/on_disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::permissions::internal {
namespace {

namespace fs = std::filesystem;

// Every link a path passes on its way below the workspace, at its own place, in the order met:
// links in folders and at the end, relative and absolute targets, a ".." after a linked folder
// taken where the link leads, a chain, a loop cut short, and a road that leaves the workspace.
TEST(WorkspaceOnDisk, LinksOnTheWayAreEveryLinkPassed) {
  const kelvra::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "real" / "deep");
  std::ofstream(root / "real" / "deep" / "f.txt") << "x";
  fs::create_directory_symlink("real", root / "d");
  fs::create_directory_symlink("../real/deep", root / "real" / "up");
  fs::create_symlink("d/deep/f.txt", root / "one");
  fs::create_symlink("one", root / "two");
  fs::create_symlink((root / "real" / "deep" / "f.txt").string(), root / "abs");
  fs::create_symlink("loop_b", root / "loop_a");
  fs::create_symlink("loop_a", root / "loop_b");
  fs::create_symlink("/etc/hostname", root / "away");
  const WorkspaceOnDisk disk(root.string());
  struct Case {
    const char* path;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"real/deep/f.txt", {}},
      {"d/deep/f.txt", {"d"}},
      {"two", {"two", "one", "d"}},
      {"abs", {"abs"}},
      {"d/up/f.txt", {"d", "real/up"}},
      {"d/../real/deep/f.txt", {"d"}},
      {"real/missing/f.txt", {}},
      {"away", {"away"}},
      {"../outside", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disk.links_on_the_way(c.path), c.links) << c.path;
  }
  EXPECT_EQ(disk.links_on_the_way((root / "d" / "deep").string()), std::vector<std::string>{"d"});
  EXPECT_EQ(disk.links_on_the_way("loop_a").size(), 40u);
}

// The workspace's path is looked at again by the clock the workspace was given: not before it
// has moved on by kRecheckAfter, then at once.
TEST(WorkspaceOnDisk, StillThereLooksAgainByItsClock) {
  const kelvra::testing::TempDir holder;
  const fs::path ws = holder.path() / "ws";
  fs::create_directories(ws);
  const auto clock = std::make_shared<platform::ManualClock>();
  const auto disk = std::make_shared<const WorkspaceOnDisk>(ws.string(), clock);
  const platform::BeneathRoot root{ws};
  const WorkspaceOnDisk borrowed(ws.string(), root, clock);
  EXPECT_TRUE(disk->still_there());
  fs::rename(ws, holder.path() / "old");
  fs::create_directories(ws);
  clock->advance(WorkspaceOnDisk::kRecheckAfter - std::chrono::milliseconds(1));
  EXPECT_TRUE(disk->still_there()) << "looked at again before its time";
  EXPECT_TRUE(borrowed.still_there());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(disk->still_there());
  EXPECT_FALSE(borrowed.still_there());
}

platform::FileIdentity identity_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return platform::FileIdentity::of(st);
}

// A tree whose survey's records would pass the bound still has its second names judged: a file
// with more than one name is taken to be covered there, one with a single name is judged by it,
// and a covered file found by a survey that fits is covered through any name.
TEST(CoveredFiles, PastTheBoundAFileWithSeveralNamesIsCovered) {
  const auto dir = kelvra::testing::TempDir::in_memory("kelvra-survey");
  const fs::path root = dir.path();
  fs::create_directories(root / "pub");
  std::ofstream(root / "pub/one.txt") << "one\n";
  std::ofstream(root / "pub/two.txt") << "two\n";
  fs::create_hard_link(root / "pub/two.txt", root / "pub/two_again.txt");
  std::ofstream(root / "pub/.env") << "SECRET\n";
  fs::create_hard_link(root / "pub/.env", root / "pub/env_again.txt");
  const CoveredFiles::Covered covered = [](std::string_view relative) {
    return relative.ends_with("/.env") || relative == ".env";
  };
  const auto ask = [&](CoveredFiles& files, const WorkspaceOnDisk& disk, const char* name) {
    return files.holds(disk, "r\nRead(**/.env)", ".", identity_of(root / name),
                       [&] { return covered; });
  };
  {
    CoveredFiles files;
    const WorkspaceOnDisk disk(root.string());
    EXPECT_TRUE(ask(files, disk, "pub/env_again.txt"));
    EXPECT_FALSE(ask(files, disk, "pub/two.txt"));
    EXPECT_FALSE(ask(files, disk, "pub/one.txt"));
  }
  // Folders with long names, so that their records pass the bound with fewer of them.
  const std::string long_name(240, 'n');
  size_t made = 0;
  const size_t enough = CoveredFiles::kMaxSurveyBytes + CoveredFiles::kMaxSurveyBytes / 2;
  for (int a = 0; made * (2 * long_name.size() + 200) <= enough; ++a) {
    const fs::path top = root / "big" / (std::to_string(a) + long_name);
    for (int b = 0; b < 200; ++b, ++made) {
      fs::create_directories(top / (std::to_string(b) + long_name));
    }
  }
  CoveredFiles files;
  const WorkspaceOnDisk disk(root.string());
  EXPECT_TRUE(ask(files, disk, "pub/env_again.txt"));
  EXPECT_TRUE(ask(files, disk, "pub/two.txt"));
  EXPECT_FALSE(ask(files, disk, "pub/one.txt"));
}

}  // namespace
}  // namespace kelvra::core::permissions::internal
