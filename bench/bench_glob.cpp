// Finding files in a big workspace: the glob tool with "**/*.h", the gitignore-aware walk and
// the ls tool on a generated tree of 50,000 files (with .gitignore files at several levels),
// each beside fd running the equivalent query in the same run, and the glob also beside
// `find . -name '*.h'` on the same tree. Before timing, each pair's result sets are compared and
// the verdict printed. The closing ratio is glob against find.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/tools/builtin/glob_tool.hpp"
#include "core/tools/builtin/ls.hpp"
#include "platform/process.hpp"
#include "platform/walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kelvra::platform;
namespace tools = kelvra::core::tools;

// 10 x 10 x 9 directories of 50 files each, and one wide directory of 5,000 more for ls.
class Tree {
 public:
  // Makes 10 x 10 x 9 x 50 = 45,000 files plus 5,000 in "wide". The .gitignore files number 46:
  // one at the root, five in the even mods and 40 in packages 0, 3, 6 and 9 of each mod.
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "kelvra-bench-glob-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = fs::canonical(pattern);
    const char* ext[] = {".h", ".c", ".txt", ".o", ".log"};
    size_t n = 0;
    for (int a = 0; a < 10; ++a) {
      for (int b = 0; b < 10; ++b) {
        for (int c = 0; c < 9; ++c) {
          // The eighth directory of each package is "build" in place of "part7", which gives the
          // "build/" rule of the even mods a whole directory to prune.
          fs::path dir = root_ / fmt::format("mod{}", a) / fmt::format("pkg{}", b) /
                         (c == 7 ? std::string("build") : fmt::format("part{}", c));
          fs::create_directories(dir);
          for (int f = 0; f < 50; ++f, ++n) {
            // n runs on across directories, but 50 is a multiple of 5, so each directory gets the
            // same names: file0.h, file1.c, file2.txt, file3.o, file4.log, file5.h and so on. That
            // makes 9,000 .h files here and 14,000 with "wide".
            std::ofstream(dir / fmt::format("file{}{}", f, ext[n % 5]));
          }
        }
        if (b % 3 == 0) {
          std::ofstream(root_ / fmt::format("mod{}", a) / fmt::format("pkg{}", b) / ".gitignore")
              << "*.log\n!file1.log\n";
        }
      }
      if (a % 2 == 0) std::ofstream(root_ / fmt::format("mod{}", a) / ".gitignore") << "build/\n";
    }
    std::ofstream(root_ / ".gitignore") << "*.o\n/mod9/\n";
    fs::create_directories(root_ / "wide");
    for (int f = 0; f < 5000; ++f) std::ofstream(root_ / "wide" / fmt::format("w{}.h", f));
    // By default fd applies .gitignore files only inside a git repository, so without this step
    // its walk would list ignored files too.
    platform::ProcessSpec init;
    init.program = "git";
    init.args = {"init", "-q"};
    init.cwd = root_.string();
    (void)platform::run_process_collect(init);
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Built on first use and shared by all the benchmarks; the directory is deleted when statics are
// destroyed at program exit.
Tree& tree() {
  static Tree t;
  return t;
}

// The paths a reference program prints, one a line, relative to `cwd` ("./" and a trailing "/"
// left out).
std::vector<std::string> listed(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& cwd) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = cwd.string();
  auto out = platform::run_process_collect(spec);
  std::vector<std::string> lines;
  // A run that returns an error yields an empty list, which shows up as a count of 0 in the
  // verdict. The program's exit status is not looked at.
  if (!out.ok()) return lines;
  std::istringstream in(out->stdout_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("./", 0) == 0) line.erase(0, 2);
    if (!line.empty() && line.back() == '/') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> fd(const std::vector<std::string>& args, const fs::path& cwd) {
  // Debian and Ubuntu install the fd binary under this name.
  return listed("fdfind", args, cwd);
}

// A failed call comes back as an empty string, so it appears as a mismatch in the verdict and not
// as an error.
std::string run_tool(tools::Tool& tool, const nlohmann::json& args) {
  auto out = tool.execute(args, tools::ToolContext::make(tree().root()),
                          platform::CancellationToken::none());
  return out.ok() ? out->content : std::string();
}

// Reading stops at the first empty line, so whatever text the tool puts after one is not counted
// as a path.
std::vector<std::string> glob_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line) && !line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> walk_files(const fs::path& root) {
  std::mutex mu;
  std::vector<std::string> files;
  platform::WalkOptions options;
  options.skip_git_dir = true;
  platform::walk(root, options, [&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::kFile) {
      // Guards files in case the callback runs on several threads. The order of the result is
      // therefore not fixed, and verdict() sorts before comparing.
      std::lock_guard<std::mutex> lock(mu);
      files.push_back(e.relative);
    }
    return platform::WalkAction::kContinue;
  });
  return files;
}

std::vector<std::string> ls_names(const std::string& content) {
  std::vector<std::string> names;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    // An entry line has its name from column 17 on, after the kind and the other columns. Shorter
    // lines and those that start with neither kind are passed over, so a change to the tool's
    // column widths must be matched here.
    if (line.size() > 17 && (line.rfind("file", 0) == 0 || line.rfind("dir", 0) == 0)) {
      std::string name = line.substr(17);
      if (!name.empty() && name.back() == '/') name.pop_back();
      names.push_back(name);
    }
  }
  return names;
}

// Takes its lists by value because it sorts them. Duplicates count, since whole vectors are
// compared, and a "NO" is only printed: the benchmarks still run.
void verdict(const char* what, std::vector<std::string> ours, std::vector<std::string> theirs,
             const char* reference = "fd") {
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("%s: ours %zu, %s %zu, same result set: %s\n", what, ours.size(), reference,
              theirs.size(), ours == theirs ? "yes" : "NO");
}

// -H includes hidden entries and -I turns ignore rules off.
const std::vector<std::string> kFdGlob = {"-HI", "-g", "*.h"};
// Without -I the ignore rules apply, and excluding .git mirrors skip_git_dir in walk_files().
const std::vector<std::string> kFdWalk = {"-H", "-t", "f", "-E", ".git"};
const std::vector<std::string> kFdLs = {"-HI", "-d", "1", ".", "wide"};
// find looks at every entry, hidden and ignored ones too, as the glob tool does.
const std::vector<std::string> kFindGlob = {".", "-name", "*.h"};

void check_result_sets() {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the flag keeps the comparison to one run.
  static std::once_flag once;
  std::call_once(once, [] {
    tools::builtin::GlobTool glob;
    const std::vector<std::string> found = glob_lines(run_tool(glob, {{"pattern", "**/*.h"}}));
    verdict("glob **/*.h", found, fd(kFdGlob, tree().root()));
    verdict("glob **/*.h", found, listed("find", kFindGlob, tree().root()), "find -name");
    verdict("gitignore-aware walk", walk_files(tree().root()), fd(kFdWalk, tree().root()));
    tools::builtin::LsTool ls;
    std::vector<std::string> fd_ls;
    // fd prints "wide/w0.h" where the ls tool prints "w0.h", so the five characters of the prefix
    // are dropped.
    for (std::string p : fd(kFdLs, tree().root())) fd_ls.push_back(p.substr(5));  // "wide/"
    verdict("ls wide", ls_names(run_tool(ls, {{"path", "wide"}})), fd_ls);
  });
}

void BM_glob_ours(benchmark::State& state) {
  // Runs ahead of the timed loop. This is the only caller, so a filter that leaves out this
  // benchmark also leaves out the verdicts.
  check_result_sets();
  tools::builtin::GlobTool glob;
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(glob, {{"pattern", "**/*.h"}}));
}
BENCHMARK(BM_glob_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_glob_fd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fd(kFdGlob, tree().root()));
}
// Wall time is needed here: fd works in a child process, whose CPU time is not counted as this
// thread's.
BENCHMARK(BM_glob_fd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_glob_find(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(listed("find", kFindGlob, tree().root()));
}
BENCHMARK(BM_glob_find)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_walk_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(walk_files(tree().root()));
}
BENCHMARK(BM_walk_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_walk_fd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fd(kFdWalk, tree().root()));
}
BENCHMARK(BM_walk_fd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ls_ours(benchmark::State& state) {
  tools::builtin::LsTool ls;
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(ls, {{"path", "wide"}}));
}
BENCHMARK(BM_ls_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ls_fd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fd(kFdLs, tree().root()));
}
BENCHMARK(BM_ls_fd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KELVRA_BENCH_RATIO(BM_glob_ours, BM_glob_find);
