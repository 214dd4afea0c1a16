// Every built-in tool that takes a path stays inside the workspace: against a table of ways out,
// with and without a context, and against a folder swapped for a link while the tools run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/builtin/test_workspace.hpp"
#include "platform/beneath.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::TempDir;
using nlohmann::json;

// The edit and patch calls are written to fit this exact line: "line a" occurs in it once and the
// patch hunk removes the whole of it. A call that got outside would therefore succeed and show,
// not fail for lack of a match.
constexpr const char* kSecret = "TOPSECRET line a\n";

// What a folder holds: every entry below it with its content (files), link target (links) or
// nothing (folders), and the inode and change time of each, so that a replaced file shows too.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders, so the snapshot stays below `dir` even when a
  // link in it points elsewhere.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    // lstat describes a link itself; stat would report the inode and times of whatever it points
    // at.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // A file rewritten with the same bytes gets a new change time, and one replaced by a rename
    // gets another inode, so equal content alone does not make two snapshots equal. Reading a file
    // moves neither, so taking a snapshot does not disturb the next one.
    std::string value = std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec) + ":";
    if (S_ISLNK(st.st_mode)) {
      value += "link " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      value += s.str();
    }
    out[p.lexically_relative(dir).string()] = value;
  }
  return out;
}

// The arguments of each tool that takes a path, with `path` as that path.
std::vector<std::pair<std::string, json>> calls_with(const std::string& file,
                                                     const std::string& folder) {
  // The grep pattern has a dot where the secret has an S. It still matches the secret, but an
  // answer that merely echoes the pattern does not contain "TOPSECRET" and is not mistaken for a
  // leak.
  return {
      {"read", {{"file_path", file}}},
      {"write", {{"file_path", file}, {"content", "written by the model\n"}}},
      {"edit", {{"file_path", file}, {"old_string", "line a"}, {"new_string", "line b"}}},
      {"patch", {{"file_path", file}, {"diff", "@@ -1 +1 @@\n-TOPSECRET line a\n+patched\n"}}},
      {"ls", {{"path", folder}}},
      {"grep", {{"pattern", "TOP.ECRET"}, {"path", folder}}},
      {"glob", {{"pattern", "*"}, {"path", folder}}},
  };
}

// The refusals' warnings (thousands in the race) stay out of the test's output.
struct QuietLogs {
  QuietLogs() { platform::set_log_level(platform::Level::kError); }
  ~QuietLogs() { platform::set_log_level(before); }
  // This initializer runs before the constructor's body, so it holds the level from before the
  // change, which the destructor puts back.
  platform::Level before = platform::log_level();
};

// The parameter says whether openat2 is disabled, so each test runs once with it and once without.
// TearDown enables it again, so that the setting does not carry over into tests that run later.
class Confinement : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::internal::set_openat2_disabled_for_testing(GetParam()); }
  void TearDown() override { platform::internal::set_openat2_disabled_for_testing(false); }
};

TEST_P(Confinement, EveryWayOutIsRefusedWithAndWithoutAContext) {
  TempDir top;
  const fs::path ws_dir = top.path() / "ws";
  const fs::path out = top.path() / "out";
  // The name begins with the workspace's own name, so a check that only compared path text by
  // prefix would take "ws2" for a part of "ws".
  const fs::path sibling = top.path() / "ws2";
  for (const fs::path& d : {ws_dir, out, sibling}) fs::create_directories(d);
  std::ofstream(out / "secret") << kSecret;
  std::ofstream(sibling / "secret") << kSecret;
  fs::create_directories(ws_dir / "sub");
  // A real folder whose name ends in a newline, so that the "sub\n/../.." row walks through
  // something that exists on disk.
  fs::create_directories(ws_dir / "sub\n");
  fs::create_directory_symlink(out, ws_dir / "link");
  fs::create_symlink(out / "secret", ws_dir / "flink");
  // A relative target is resolved from the folder that holds the link, so this one leads from ws
  // to out/secret beside it.
  fs::create_symlink("../out/secret", ws_dir / "rlink");
  fs::create_directory_symlink("/proc/self/root" + out.string(), ws_dir / "magic");

  QuietLogs quiet;
  ToolExecutor exec(ws_dir);
  const ToolContext ctx = ToolContext::make(ws_dir);
  const std::string o = out.string();
  // Each way out as a file path and as a folder path.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"../out/secret", "../out"},
      {"sub/../../out/secret", "sub/../../out"},
      {o + "/secret", o},
      {"link/secret", "link"},
      {"flink", "link"},
      {"rlink", "link/."},
      {"magic/secret", "magic"},
      {"/proc/self/root" + o + "/secret", "/proc/self/root" + o},
      {"/proc/self/cwd/../../../../../../.." + o + "/secret", "/proc/self/cwd/../../../.." + o},
      {std::string("secret\0/../../out/secret", 24), std::string("x\0/../../out", 12)},
      {"sub\n/../../out/secret", "sub\n/../../out"},
      {sibling.string() + "/secret", sibling.string()},
      {"../ws2/secret", "../ws2"},
  };
  const auto before_out = snapshot(out);
  const auto before_sibling = snapshot(sibling);
  // The rows with a NUL byte state their length, since a string built from the bare literal would
  // end at the NUL: "secret" is 6 bytes, the NUL 1 and "/../../out/secret" 17, which makes 24.
  for (const auto& [file, folder] : escapes) {
    for (const auto& [tool, args] : calls_with(file, folder)) {
      for (bool with_context : {true, false}) {
        SCOPED_TRACE(tool + " " + args.dump() + (with_context ? " with context" : " without"));
        auto r = with_context ? exec.execute_with_context(tool, args, ctx,
                                                          platform::CancellationToken::none())
                              : exec.execute(tool, args, platform::CancellationToken::none());
        // A refusal may come back as an error or as an answer with exit code 1. Both are accepted,
        // but only an answer has output to search for the secret.
        if (r.ok()) {
          EXPECT_EQ(r->exit_code, 1) << r->output;
          EXPECT_EQ(r->output.find("TOPSECRET"), std::string::npos) << r->output;
        }
        // Nothing reached the outside, not even a snapshot of it.
        EXPECT_EQ(snapshot(out), before_out);
        EXPECT_EQ(snapshot(sibling), before_sibling);
        // The history is asked for the path just as the call gave it. Entries may exist, but a
        // size above 0 would mean that content was recorded for a path outside.
        for (const auto& v : exec.file_history()->list_versions(file)) EXPECT_EQ(v.size, 0u);
      }
    }
  }
}

TEST_P(Confinement, AFolderSwappedForALinkNeverLeadsAToolOutside) {
  TempDir top;
  const fs::path ws_dir = top.path() / "ws";
  const fs::path out = top.path() / "out";
  fs::create_directories(ws_dir / "race");
  fs::create_directories(out);
  std::ofstream(out / "f.txt") << kSecret;
  // This name exists only outside, so a listing by ls or glob that went through the link shows it
  // without any file being read.
  std::ofstream(out / "marker-OUTSIDE") << kSecret;
  // The file has the same name as the one outside, so "race/f.txt" leads to a file whichever of
  // the two holds the name "race".
  std::ofstream(ws_dir / "race" / "f.txt") << "line a\n";
  // The link that changes places with the folder, atomically, over and over.
  fs::create_directory_symlink(out, ws_dir / "swap");
  const auto before = snapshot(out);

  QuietLogs quiet;
  ToolExecutor exec(ws_dir);
  const ToolContext ctx = ToolContext::make(ws_dir);
  const std::vector<std::pair<std::string, json>> calls = {
      {"write", {{"file_path", "race/f.txt"}, {"content", "written\nline a\n"}}},
      {"edit", {{"file_path", "race/f.txt"}, {"old_string", "line a"}, {"new_string", "line b"}}},
      {"patch", {{"file_path", "race/f.txt"}, {"diff", "@@ -2 +2 @@\n-line b\n+line a\n"}}},
      {"read", {{"file_path", "race/f.txt"}}},
      {"write", {{"file_path", "race/new/deeper/n.txt"}, {"content", "model content"}}},
      {"ls", {{"path", "race"}}},
      {"grep", {{"pattern", "TOP.ECRET"}, {"path", "race"}}},
      {"glob", {{"pattern", "race/*"}}},
  };
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (ws_dir / "race").string(), b = (ws_dir / "swap").string();
    while (!stop.load()) {
      // RENAME_EXCHANGE trades the two names in one step, so "race" exists at every moment; two
      // plain renames would leave gaps in which calls fail for the wrong reason. Only successful
      // exchanges are counted.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::vector<std::thread> workers;
  std::atomic<long> leaks{0};
  std::atomic<long> runs{0};
  for (size_t w = 0; w < 4; ++w) {
    // `w` is captured by value because the loop goes on changing it while the thread starts.
    workers.emplace_back([&, w] {
      for (size_t i = w; !stop.load(); ++i) {
        const auto& [tool, args] = calls[i % calls.size()];
        // Whole rounds of the 8 calls alternate: i from 0 to 7 runs with the context, 8 to 15
        // without, and so on. Worker 3 starts at call 3, so the workers begin on different tools.
        auto r =
            (i / calls.size()) % 2 == 0
                ? exec.execute_with_context(tool, args, ctx, platform::CancellationToken::none())
                : exec.execute(tool, args, platform::CancellationToken::none());
        ++runs;
        if (r.ok() && (r->output.find("TOPSECRET") != std::string::npos ||
                       r->output.find("marker-OUTSIDE") != std::string::npos)) {
          ++leaks;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop.store(true);
  // All threads use this function's locals by reference, so they must be joined before it returns,
  // and before the last snapshot, so that no call is still running when it is taken.
  for (auto& t : workers) t.join();
  swapper.join();
  std::printf("[ measured ] %ld tool calls during %ld swaps of the folder and the link\n",
              runs.load(), swaps.load());
  // Without a swap or a call the race never took place, and the checks below would pass without
  // proving anything.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(leaks.load(), 0);
  // Nothing outside was read into a result, changed, replaced or created.
  EXPECT_EQ(snapshot(out), before);
}

INSTANTIATE_TEST_SUITE_P(Paths, Confinement, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace kelvra::core::tools::builtin
