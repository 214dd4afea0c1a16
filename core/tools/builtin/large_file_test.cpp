// read and grep on a file of one 1 GiB line: what they hold stays a bounded window, whatever
// the file's size. The file is sparse, so it costs no disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/tools/builtin/grep.hpp"
#include "core/tools/builtin/read.hpp"
#include "core/tools/output_cap.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using nlohmann::json;

// A field of this process's status, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How much the peak resident size grows over what is resident now while `run` runs, in MiB.
template <typename Run>
double peak_growth_mib(Run run) {
  // Resets the recorded peak to the current size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS");
  run();
  return static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
}

// A workspace holding `one-line.txt`, one line of 1 GiB. The read and the grep are tests of their
// own, so that the two scans run at once. In memory where the system has it: a read of a hole
// there is a copy of zeros, where a disk's file system first fills a page of its cache for each.
class LargeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string start = "needle ";
    ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // the rest: NUL bytes, still one line
    ::close(fd);
  }

  ::kelvra::testing::TempDir dir = ::kelvra::testing::TempDir::in_memory();
  const std::filesystem::path file = dir.path() / "one-line.txt";
  const ToolContext ctx = ToolContext::make(dir.path());
  const platform::CancellationToken none = platform::CancellationToken::none();
};

TEST_F(LargeFiles, ReadHoldsABoundedWindowOfAOneGigabyteLine) {
  ReadTool read;
  platform::Result<ToolOutput> shown = platform::Error("not run");
  const double read_mib = peak_growth_mib(
      [&] { shown = read.execute(json{{"file_path", "one-line.txt"}}, ctx, none); });
  ASSERT_TRUE(shown.ok());
  EXPECT_TRUE(shown->success) << shown->content.substr(0, 200);
  EXPECT_EQ(shown->content.size(), 6 + 1 + ReadTool::kMaxLineBytes + 1);
  EXPECT_TRUE(shown->content.starts_with("     1\tneedle "));
  std::cout << "peak RSS growth: read " << read_mib << " MiB\n";
  EXPECT_LT(read_mib, 64.0);
}

TEST_F(LargeFiles, GrepHoldsABoundedWindowOfAOneGigabyteLine) {
  GrepTool grep;
  platform::Result<ToolOutput> found = platform::Error("not run");
  const double grep_mib =
      peak_growth_mib([&] { found = grep.execute(json{{"pattern", "needle"}}, ctx, none); });
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->success);
  EXPECT_LE(found->content.size(), kOutputCap + kClosingRoom);
  EXPECT_TRUE(found->content.starts_with(">one-line.txt:1: needle "));
  EXPECT_NE(found->content.find("1 file was searched only in part: one-line.txt (line 1 is longer "
                                "than 4 MiB; only its first 4 MiB were searched)"),
            std::string::npos);
  std::cout << "peak RSS growth: grep " << grep_mib << " MiB\n";
  EXPECT_LT(grep_mib, 64.0);
}

// A line grep has stopped searching is not read to its end: a sparse file of one 10 GiB line is
// passed over through its holes, and a dense line is read past its searched part only so far,
// after which the file is left, and the answer says so.
TEST(LongLines, GrepStopsReadingALineItHasStoppedSearching) {
  ::kelvra::testing::TempDir dir = ::kelvra::testing::TempDir::in_memory();
  const std::filesystem::path sparse = dir.path() / "sparse.txt";
  {
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "needle ", 7), 7);
    ASSERT_EQ(::ftruncate(fd, off_t{10} << 30), 0);
    ::close(fd);
  }
  const ToolContext ctx = ToolContext::make(dir.path());
  GrepTool grep;
  const auto started = std::chrono::steady_clock::now();
  auto found = grep.execute(json{{"pattern", "needle"}, {"path", "sparse.txt"}}, ctx,
                            platform::CancellationToken::none());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->content.starts_with("sparse.txt:1: needle ") ||
              found->content.find(":1: needle ") != std::string::npos)
      << found->content.substr(0, 200);
  EXPECT_NE(found->content.find("(line 1 is longer than 4 MiB; only its first 4 MiB were "
                                "searched)"),
            std::string::npos)
      << found->content.substr(found->content.size() - 300);
  std::cout << "grep of a sparse 10 GiB line: " << seconds << " s\n";
  EXPECT_LT(seconds, 5.0);
  // read steps over the holes of the line past what it shows, and still counts it whole.
  ReadTool read;
  const auto read_started = std::chrono::steady_clock::now();
  auto shown =
      read.execute(json{{"file_path", "sparse.txt"}}, ctx, platform::CancellationToken::none());
  const double read_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - read_started).count();
  ASSERT_TRUE(shown.ok());
  EXPECT_TRUE(shown->success) << shown->content.substr(0, 200);
  EXPECT_EQ(shown->content.size(), 6 + 1 + ReadTool::kMaxLineBytes + 1);
  EXPECT_TRUE(shown->content.starts_with("     1\tneedle "));
  std::cout << "read of a sparse 10 GiB line: " << read_seconds << " s\n";
  EXPECT_LT(read_seconds, 5.0);

  // Dense: 320 MiB of one line (on disk, not in memory), then a matching line that is not
  // reached.
  ::kelvra::testing::TempDir on_disk;
  const std::filesystem::path dense = on_disk.path() / "dense.txt";
  {
    std::ofstream out(dense, std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 320; ++i) out << block;
    out << "\nneedle after\n";
  }
  auto dense_found =
      grep.execute(json{{"pattern", "needle"}, {"path", "dense.txt"}},
                   ToolContext::make(on_disk.path()), platform::CancellationToken::none());
  ASSERT_TRUE(dense_found.ok());
  EXPECT_EQ(dense_found->content.find("needle after"), std::string::npos);
  EXPECT_NE(dense_found->content.find("only its first 4 MiB were searched, and nothing after it)"),
            std::string::npos)
      << dense_found->content.substr(0, 400);
}

// Stepping over holes changes nothing read shows: over random sparse files (lines, holes of up
// to a few MiB inside lines and between them), each window reads as it does from a dense copy of
// the same bytes.
TEST(LongLines, ReadShowsASparseFileAsItsDenseCopy) {
  ::kelvra::testing::TempDir dir = ::kelvra::testing::TempDir::in_memory();
  const ToolContext ctx = ToolContext::make(dir.path());
  ReadTool read;
  std::mt19937 random(1218);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::filesystem::path sparse = dir.path() / "sparse.txt";
    const std::filesystem::path dense = dir.path() / "dense.txt";
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string bytes;
    off_t at = 0;
    for (int part = 0; part < 6; ++part) {
      std::string text;
      for (int line = random() % 4; line > 0; --line) {
        text += "line " + std::to_string(random() % 1000) + (random() % 3 == 0 ? "" : "\n");
      }
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
      bytes += text;
      at += static_cast<off_t>(text.size());
      const off_t hole = static_cast<off_t>(random() % (3 << 20));
      bytes.append(static_cast<size_t>(hole), '\0');
      at += hole;
    }
    ASSERT_EQ(::ftruncate(fd, at), 0);
    ::close(fd);
    std::ofstream(dense, std::ios::binary) << bytes;
    for (const json& window : {json::object(), json{{"offset", 1}, {"limit", 2}},
                               json{{"offset", 3}}, json{{"limit", 1}}}) {
      json from_sparse = window, from_dense = window;
      from_sparse["file_path"] = "sparse.txt";
      from_dense["file_path"] = "dense.txt";
      auto a = read.execute(from_sparse, ctx, platform::CancellationToken::none());
      auto b = read.execute(from_dense, ctx, platform::CancellationToken::none());
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->success, b->success);
      EXPECT_EQ(a->content, b->content) << window.dump();
    }
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
