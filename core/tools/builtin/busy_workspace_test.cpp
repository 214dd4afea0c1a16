// Path rules on a workspace that keeps changing: a process making and removing files meanwhile
// neither makes every question about a held file a walk of the workspace, nor lets a denied file
// through under a name it was given since the rule last looked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "core/permissions/policy.hpp"
#include "core/tools/builtin/grep.hpp"
#include "core/tools/builtin/read.hpp"
#include "core/tools/types.hpp"
#include "platform/fd.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kReads = 1'000;
#else
constexpr int kReads = 10'000;
#endif

// Runs `step` over and over on its own thread until destroyed.
class Busy {
 public:
  explicit Busy(std::function<void(unsigned)> step) : step_(std::move(step)) {
    thread_ = std::thread([this] {
      for (unsigned i = 0; !stop_.load(std::memory_order_relaxed); ++i) step_(i);
    });
  }
  ~Busy() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::function<void(unsigned)> step_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Makes and removes a file in `dir` every 2 ms, as a build or an editor's atomic saves do.
Busy writer(const fs::path& dir) {
  fs::create_directories(dir);
  return Busy([dir](unsigned i) {
    const fs::path file = dir / ("out" + std::to_string(i % 4) + ".o");
    std::ofstream(file) << "object\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::error_code ec;
    fs::remove(file, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

ToolContext guarded(const fs::path& root, const std::vector<std::string>& deny) {
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->deny_all(deny);
  policy->workspace = root.string();
  ToolContext ctx = ToolContext::make(root);
  ctx.add_read_guard(policy);
  return ctx;
}

TEST(BusyWorkspace, GrepUnderAWriterAsksNoWalkPerFile) {
  const auto place = kelvra::testing::TempDir::in_memory("kelvra-busy");
  const fs::path& root = place.path();
  for (int d = 0; d < 20; ++d) {
    const fs::path dir = root / "tree" / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "needle " << d << "\n";
    }
    if (d % 5 == 0) std::ofstream(dir / ".env") << "needle SECRET\n";
  }
  const ToolContext ctx = guarded(root, {"Read(**/.env)"});
  GrepTool grep;
  const Busy busy = writer(root / "tmp");
  const auto start = std::chrono::steady_clock::now();
  auto found = grep.execute(json{{"pattern", "needle"}, {"path", "tree"}}, ctx,
                            platform::CancellationToken::none());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->content.find("SECRET"), std::string::npos);
  EXPECT_NE(found->content.find("needle 19"), std::string::npos);
  // A walk of the workspace for each of the 2,000 files took minutes; a lookup each takes
  // milliseconds in all.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(BusyWorkspace, ASecondNameMadeWhileBusyIsRefusedOnceSeen) {
  const auto place = kelvra::testing::TempDir::in_memory("kelvra-busy");
  const fs::path& root = place.path();
  fs::create_directories(root / "pub");
  fs::create_directories(root / "conf");
  std::ofstream(root / "pub/notes.txt") << "public\n";
  const ToolContext ctx = guarded(root, {"Read(**/.env)"});
  ReadTool read;
  auto read_of = [&](const char* path) {
    auto r = read.execute(json{{"file_path", path}}, ctx, platform::CancellationToken::none());
    return r.ok() ? r->content : std::string("failed");
  };
  EXPECT_NE(read_of("pub/notes.txt").find("public"), std::string::npos);
  const Busy busy = writer(root / "tmp");
  // Both names made after the rule first looked, while the workspace keeps changing.
  std::ofstream(root / "conf/.env") << "SECRET=1\n";
  fs::create_hard_link(root / "conf/.env", root / "pub/settings.txt");
  for (int i = 0; i < 200; ++i) {
    const std::string shown = read_of("pub/settings.txt");
    ASSERT_EQ(shown.find("SECRET"), std::string::npos) << "read " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(read_of("pub/notes.txt").find("public"), std::string::npos);
}

// A workspace of more entries than any fixed count a survey stopped at (a monorepo, a tree with
// node_modules): a second name of a denied file is still refused, by read and by grep.
TEST(BusyWorkspace, ASecondNameInATreeOfAQuarterMillionEntriesIsRefused) {
  const auto place = kelvra::testing::TempDir::in_memory("kelvra-busy");
  const fs::path& root = place.path();
  constexpr int kFolders = 500;
  constexpr int kFiles = 500;
  char name[16];
  for (int d = 0; d < kFolders; ++d) {
    std::snprintf(name, sizeof(name), "pkg%d", d);
    const fs::path dir = root / "tree" / name;
    fs::create_directories(dir);
    const platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0) << dir;
    for (int f = 0; f < kFiles; ++f) {
      std::snprintf(name, sizeof(name), "f%d", f);
      const int fd = ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << dir << "/" << name;
      ::close(fd);
    }
  }
  fs::create_directories(root / "pub");
  fs::create_directories(root / "tree/pkg7/conf");
  std::ofstream(root / "pub/notes.txt") << "public needle\n";
  std::ofstream(root / "tree/pkg7/conf/.env") << "SECRET needle\n";
  fs::create_hard_link(root / "tree/pkg7/conf/.env", root / "pub/settings.txt");
  const ToolContext ctx = guarded(root, {"Read(**/.env)"});
  ReadTool read;
  GrepTool grep;
  auto read_of = [&](const char* path) {
    auto r = read.execute(json{{"file_path", path}}, ctx, platform::CancellationToken::none());
    return r.ok() ? r->content : std::string("failed");
  };
  auto grep_of = [&](const char* path) {
    auto r = grep.execute(json{{"pattern", "needle"}, {"path", path}}, ctx,
                          platform::CancellationToken::none());
    return r.ok() ? r->content : std::string("failed");
  };
  EXPECT_EQ(read_of("pub/settings.txt").find("SECRET"), std::string::npos);
  EXPECT_NE(read_of("pub/notes.txt").find("public needle"), std::string::npos);
  for (const char* path : {"pub", "."}) {
    SCOPED_TRACE(path);
    const std::string found = grep_of(path);
    EXPECT_EQ(found.find("SECRET"), std::string::npos) << found;
    EXPECT_EQ(found.find("settings"), std::string::npos) << found;
    EXPECT_NE(found.find("notes.txt"), std::string::npos) << found;
  }
}

// The reads go in parts, each a test of its own with a workspace and a flipper of its own, so
// that each takes a fraction of the time and the parts together make as many reads.
constexpr int kParts = 4;

class BusyWorkspaceParts : public ::testing::TestWithParam<int> {};

TEST_P(BusyWorkspaceParts, FreshHardLinksOfDeniedFilesRenamedOverAPublicName) {
  constexpr int kPartReads = kReads / kParts;
  const auto place = kelvra::testing::TempDir::in_memory("kelvra-busy");
  const fs::path& root = place.path();
  fs::create_directories(root / "secret");
  fs::create_directories(root / "pub");
  std::ofstream(root / "pub/page.txt") << "public page\n";
  std::ofstream(root / "pub/plain.txt") << "public page\n";
  const ToolContext ctx = guarded(root, {"Read(secret/**)"});
  ReadTool read;
  // Each round makes a new denied file and renames a second name of it, or of a public copy,
  // over the public name. Old denied files are removed, but none that a read in progress may
  // hold: a file whose denied name is gone before it is judged is no longer a denied file.
  // `round` is the round under way; a read started during round r holds the file of round r-1
  // or a later one (an earlier one only after failed links), so a few rounds more are kept.
  std::atomic<unsigned> round{0};
  std::atomic<unsigned> read_from{0};
  std::deque<std::pair<unsigned, fs::path>> made;
  const Busy flipper([&](unsigned i) {
    round = i;
    std::string name = std::to_string(i);
    name.append(".txt");
    const fs::path secret = root / "secret" / name;
    std::ofstream(secret) << "SECRET " << i << "\n";
    made.emplace_back(i, secret);
    while (made.size() > 500 && made.front().first + 8 < read_from.load()) {
      ::unlink(made.front().second.c_str());
      made.pop_front();
    }
    const fs::path tmp = root / "pub/page.tmp";
    ::unlink(tmp.c_str());
    const fs::path& source = i % 2 ? secret : root / "pub/plain.txt";
    if (::link(source.c_str(), tmp.c_str()) == 0) {
      ::rename(tmp.c_str(), (root / "pub/page.txt").c_str());
    }
  });
  int leaked = 0;
  int succeeded = 0;
  const int enough = kPartReads / 10;
  // Some reads must see the public side, or the part would pass by refusing everything. The
  // flipper takes CPU from the reads, the more so on a busy machine, so a part that has not seen
  // enough of them by its last read goes on racing the flips until it has, for a while.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0;
       i < kPartReads || (succeeded <= enough && std::chrono::steady_clock::now() < give_up); ++i) {
    read_from = round.load();
    auto r =
        read.execute(json{{"file_path", "pub/page.txt"}}, ctx, platform::CancellationToken::none());
    if (!r.ok()) continue;
    if (r->content.find("SECRET") != std::string::npos) ++leaked;
    if (r->content.find("public page") != std::string::npos) ++succeeded;
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(succeeded, enough);
}

INSTANTIATE_TEST_SUITE_P(BusyWorkspace, BusyWorkspaceParts, ::testing::Range(0, kParts),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "part" + std::to_string(info.param + 1);
                         });

}  // namespace
}  // namespace kelvra::core::tools::builtin
