// The agentic_search tool in fast mode over the generated 20,000-file tree (source_tree.hpp),
// with the document parsers a session has, beside ripgrep listing the files that hold any of the
// same keywords (`rg -l`, hidden files searched, ignore files honoured, all cores) in the same
// run. Before timing, the full set of files the search scores is checked against ripgrep's list.
// Each side's time is its best of five runs after a warm-up, wall clock, ripgrep's process start
// included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/source_tree.hpp"
#include "core/docs/document_parser.hpp"
#include "core/tools/agentic/agentic_search.hpp"
#include "core/tools/agentic/relevance_search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvra::core::tools::ToolContext;
using namespace kelvra::core::tools::agentic;

constexpr const char* kQuery = "ERR_TIMEOUT_EXCEEDED deadline reached";

const fs::path& tree() { return kelvra::bench::source_tree("kelvra-bench-agentic-"); }

ToolContext context() {
  ToolContext ctx = ToolContext::make(tree());
  ctx.document_parsers = kelvra::core::docs::DocumentParserRegistry::create();
  return ctx;
}

double ours() {
  AgenticSearchTool tool;
  const ToolContext ctx = context();
  const auto t0 = Clock::now();
  auto out = tool.execute(nlohmann::json{{"query", kQuery}}, ctx,
                          kelvra::platform::CancellationToken::none());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out.ok() || out->content.rfind("Found 10 file(s)", 0) != 0) {
    std::fprintf(stderr, "unexpected search output\n");
  }
  return s;
}

std::string rg_command() {
  std::string cmd =
      "cd " + tree().string() + " && rg -l --hidden -i -F --no-messages --color never";
  for (const std::string& k : extract_keywords(kQuery)) cmd += " -e '" + k + "'";
  return cmd;
}

double ripgrep(std::vector<std::string>* files) {
  const fs::path out = tree().parent_path() / (tree().filename().string() + ".rg");
  const auto t0 = Clock::now();
  const int rc = std::system((rg_command() + " > " + out.string()).c_str());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (files != nullptr && (rc == 0 || rc == 256)) {
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) files->push_back(l);
    std::sort(files->begin(), files->end());
  }
  return s;
}

// Every file the search scores, relative to the tree, sorted.
std::vector<std::string> all_scored() {
  SearchRequest request;
  request.workspace = tree();
  request.keywords = extract_keywords(kQuery);
  request.max_results = UINT64_MAX;
  request.parsers = kelvra::core::docs::DocumentParserRegistry::create();
  std::vector<std::string> files;
  for (const FileMatch& m : search_workspace(request)) {
    files.push_back(m.path.lexically_relative(tree()).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Times {
  double ours = 1e9;
  double rg = 1e9;
  bool rg_ok = false;
  bool same = false;
  size_t files = 0;
};

const Times& times() {
  static const Times t = [] {
    Times t;
    tree();
    t.rg_ok = std::system("rg --version > /dev/null 2>&1") == 0;
    const std::vector<std::string> scored = all_scored();
    t.files = scored.size();
    if (t.rg_ok) {
      std::vector<std::string> listed;
      ripgrep(&listed);
      t.same = listed == scored;
      if (!t.same) {
        std::fprintf(stderr, "files: ours %zu, ripgrep %zu\n", scored.size(), listed.size());
      }
    }
    ours();  // warm-up
    for (int round = 0; round < 5; ++round) {
      t.ours = std::min(t.ours, ours());
      if (t.rg_ok) t.rg = std::min(t.rg, ripgrep(nullptr));
    }
    return t;
  }();
  return t;
}

void report(benchmark::State& state, double seconds) {
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["files"] = static_cast<double>(times().files);
  state.counters["same"] = times().same ? 1 : 0;
}

void BM_agentic_search_fast(benchmark::State& s) { report(s, times().ours); }
void BM_rg_files(benchmark::State& s) {
  if (!times().rg_ok) return s.SkipWithError("rg is not installed");
  report(s, times().rg);
}

BENCHMARK(BM_agentic_search_fast)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_rg_files)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_zz_cleanup(benchmark::State& state) {
  for (auto _ : state) {
  }
  kelvra::bench::remove_source_tree(tree(), {".rg"});
}
BENCHMARK(BM_zz_cleanup)->Iterations(1);

}  // namespace

KELVRA_BENCH_RATIO(BM_agentic_search_fast, BM_rg_files);
