// read and grep on a file of one 1 GiB line: what they hold stays a bounded window, whatever
// the file's size. The file is sparse, so it costs no disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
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

}  // namespace
}  // namespace kelvra::core::tools::builtin
