// The grep tool over a generated tree of 20,000 source files (about 200 MB) in a git repository
// with ignore rules, beside ripgrep run on the same tree with equivalent flags (hidden files
// searched, ignore files honoured, all cores) in the same run: a literal, an alternation and a
// case-insensitive pattern. Both sides must report the same matching lines; each side's time is
// its best of five runs after a warm-up, wall clock, ripgrep's process start included. The same
// queries run again once binary files are mixed into the tree (BM_*_binaries_all); the closing
// ratio is the one of the tree without them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/source_tree.hpp"
#include "core/tools/builtin/grep.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvra::core::tools::ToolContext;
using kelvra::core::tools::builtin::GrepTool;

using kelvra::bench::kDirs;
using kelvra::bench::kFilesPerDir;

const fs::path& tree() { return kelvra::bench::source_tree("kelvra-bench-grep-"); }

struct Query {
  const char* name;
  const char* pattern;
  bool fold;
};
constexpr Query kQueries[] = {
    {"literal", "ERR_TIMEOUT_EXCEEDED", false},
    {"alternation", "foo_handler|bar_manager", false},
    {"insensitive", "deadline reached", true},
};

// "path:line:text" lines, sorted.
std::vector<std::string> ours(const Query& q, double* seconds) {
  GrepTool tool;
  nlohmann::json args = {{"pattern", q.pattern}};
  if (q.fold) args["-i"] = true;
  const ToolContext ctx = ToolContext::make(tree());
  const auto t0 = Clock::now();
  auto out = tool.execute(args, ctx, kelvra::platform::CancellationToken::none());
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<std::string> lines;
  if (!out.ok()) return lines;
  std::istringstream in(out->content);
  for (std::string l; std::getline(in, l);) {
    if (l.size() < 2 || l[0] != '>') continue;
    // ">path:N: text" -> "path:N:text"
    const auto colon = l.find(": ", l.find(':', 1));
    lines.push_back(l.substr(1, colon - 1) + ":" + l.substr(colon + 2));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> ripgrep(const Query& q, double* seconds) {
  const fs::path out = tree().parent_path() / (tree().filename().string() + ".rg");
  const std::string cmd = "cd " + tree().string() +
                          " && rg --hidden --no-heading --line-number --with-filename "
                          "--no-messages --color never " +
                          (q.fold ? "-i " : "") + "-e '" + q.pattern + "' > " + out.string();
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<std::string> lines;
  if (rc != 0 && rc != 256) return lines;  // 1: no match
  std::ifstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Times {
  double ours[3] = {1e9, 1e9, 1e9};
  double rg[3] = {1e9, 1e9, 1e9};
  bool same[3] = {false, false, false};
  std::size_t lines[3] = {0, 0, 0};
  bool rg_ok = false;
};

// The second tree: the first with a binary file of 256 KB beside every tenth source file. Each
// starts with a NUL byte and bytes that are not UTF-8, and holds every pattern further on, so both
// sides skip it (ripgrep as binary, the tool as not UTF-8) and report the same lines.
void add_binaries() {
  std::mt19937 rng(11);
  std::string blob(256 * 1024, '\0');
  for (char& c : blob) c = static_cast<char>(rng() % 256);
  blob[0] = '\0';
  blob[1] = static_cast<char>(0xFF);
  const std::string words = "\nERR_TIMEOUT_EXCEEDED foo_handler bar_manager deadline reached\n";
  for (std::size_t at = 4096; at + words.size() < blob.size(); at += 16384) {
    blob.replace(at, words.size(), words);
  }
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = tree() / ("mod" + std::to_string(d / 20)) / ("pkg" + std::to_string(d));
    for (int f = 0; f < kFilesPerDir; f += 10) {
      std::ofstream(dir / ("blob" + std::to_string(f) + ".bin"), std::ios::binary) << blob;
    }
  }
}

Times measure() {
  Times t;
  t.rg_ok = std::system("rg --version > /dev/null 2>&1") == 0;
  for (int i = 0; i < 3; ++i) {
    double s = 0;
    std::vector<std::string> a = ours(kQueries[i], &s);  // warm-up, page cache included
    std::vector<std::string> b;
    if (t.rg_ok) b = ripgrep(kQueries[i], &s);
    t.same[i] = t.rg_ok && a == b;
    t.lines[i] = a.size();
    if (t.rg_ok && a != b) {
      std::fprintf(stderr, "%s: ours %zu lines, ripgrep %zu lines\n", kQueries[i].name, a.size(),
                   b.size());
    }
    for (int round = 0; round < 5; ++round) {
      ours(kQueries[i], &s);
      t.ours[i] = std::min(t.ours[i], s);
      if (t.rg_ok) {
        ripgrep(kQueries[i], &s);
        t.rg[i] = std::min(t.rg[i], s);
      }
    }
  }
  return t;
}

const Times& times() {
  static const Times t = [] {
    tree();
    return measure();
  }();
  return t;
}

const Times& times_with_binaries() {
  static const Times t = [] {
    times();
    add_binaries();
    return measure();
  }();
  return t;
}

void report(benchmark::State& state, double seconds, int i, const Times& t = times()) {
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["lines"] = static_cast<double>(t.lines[i]);
  state.counters["same"] = t.same[i] ? 1 : 0;
}

void BM_grep_literal(benchmark::State& s) { report(s, times().ours[0], 0); }
void BM_rg_literal(benchmark::State& s) { report(s, times().rg[0], 0); }
void BM_grep_alternation(benchmark::State& s) { report(s, times().ours[1], 1); }
void BM_rg_alternation(benchmark::State& s) { report(s, times().rg[1], 1); }
void BM_grep_insensitive(benchmark::State& s) { report(s, times().ours[2], 2); }
void BM_rg_insensitive(benchmark::State& s) { report(s, times().rg[2], 2); }
// The closing ratio is over the three queries together.
void BM_grep_all(benchmark::State& s) {
  const Times& t = times();
  report(s, t.ours[0] + t.ours[1] + t.ours[2], 0);
}
void BM_rg_all(benchmark::State& s) {
  const Times& t = times();
  if (!t.rg_ok) return s.SkipWithError("rg is not installed");
  report(s, t.rg[0] + t.rg[1] + t.rg[2], 0);
}

// The three queries together on the tree with binary files.
void BM_grep_binaries_all(benchmark::State& s) {
  const Times& t = times_with_binaries();
  report(s, t.ours[0] + t.ours[1] + t.ours[2], 0, t);
}
void BM_rg_binaries_all(benchmark::State& s) {
  const Times& t = times_with_binaries();
  if (!t.rg_ok) return s.SkipWithError("rg is not installed");
  report(s, t.rg[0] + t.rg[1] + t.rg[2], 0, t);
}

#define KELVRA_GREP_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)
KELVRA_GREP_BENCH(BM_grep_literal);
KELVRA_GREP_BENCH(BM_rg_literal);
KELVRA_GREP_BENCH(BM_grep_alternation);
KELVRA_GREP_BENCH(BM_rg_alternation);
KELVRA_GREP_BENCH(BM_grep_insensitive);
KELVRA_GREP_BENCH(BM_rg_insensitive);
KELVRA_GREP_BENCH(BM_grep_all);
KELVRA_GREP_BENCH(BM_rg_all);
KELVRA_GREP_BENCH(BM_grep_binaries_all);
KELVRA_GREP_BENCH(BM_rg_binaries_all);

void BM_zz_cleanup(benchmark::State& state) {
  for (auto _ : state) {
  }
  kelvra::bench::remove_source_tree(tree(), {".rg"});
}
BENCHMARK(BM_zz_cleanup)->Iterations(1);

}  // namespace

KELVRA_BENCH_RATIO(BM_grep_all, BM_rg_all);
