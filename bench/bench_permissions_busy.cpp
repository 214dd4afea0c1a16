// Path rules on a workspace that keeps changing: grep and glob over 10,000 files (100 folders of
// 100) under a deny rule "Read(**/.env)", against the same calls in a permissive session, and
// under the rule again while a writer thread makes and removes a file in `tmp/` every 2 ms (as a
// build, a dev server, a test run or an editor's atomic saves do). The three sides are timed in
// turn (bench/interleaved.hpp); the closing ratio is the worse of the rule's and the rule with
// the writer's median over the permissive median.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "bench/interleaved.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/builtin/glob_tool.hpp"
#include "core/tools/builtin/grep.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = kelvra::core::tools;
namespace permissions = kelvra::core::permissions;

constexpr int kFilesPerFolder = 100;
// 100 folders of 100 files; KELVRA_BENCH_BUSY_FOLDERS sets another count (to compare with a
// build on which the writer makes a run take minutes).
int folders() {
  const char* set = std::getenv("KELVRA_BENCH_BUSY_FOLDERS");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : 100;
}
constexpr auto kWriterPeriod = std::chrono::milliseconds(2);

fs::path make_workspace() {
  std::string pattern = (fs::temp_directory_path() / "kelvra-bench-busy-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = fs::canonical(pattern);
  fs::create_directories(root / "tmp");
  for (int d = 0; d < folders(); ++d) {
    const fs::path dir = root / "tree" / fmt::format("pkg{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(dir / fmt::format("file{}.txt", f))
          << fmt::format("line one of {}\nneedle {} here\nlast line\n", f, d);
    }
    if (d % 10 == 0) std::ofstream(dir / ".env") << "needle SECRET\n";
  }
  return root;
}

// Makes and removes a file in `tmp/` every period while running.
class Writer {
 public:
  explicit Writer(fs::path dir) : dir_(std::move(dir)) {}
  ~Writer() { stop(); }
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      for (unsigned i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
        const fs::path file = dir_ / fmt::format("out{}.o", i % 4);
        std::ofstream(file) << "object\n";
        std::this_thread::sleep_for(kWriterPeriod / 2);
        std::error_code ec;
        fs::remove(file, ec);
        std::this_thread::sleep_for(kWriterPeriod / 2);
        ++made_;
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  unsigned long made() const { return made_; }

 private:
  fs::path dir_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long> made_{0};
  std::thread thread_;
};

struct Figures {
  double permissive = 0;
  double rule = 0;
  double busy = 0;
  size_t rounds = 0;
  unsigned long written = 0;
};

const Figures& figures() {
  static const Figures f = [] {
    const fs::path root = make_workspace();
    auto context = [&](bool rule) {
      auto policy = std::make_shared<permissions::PermissionPolicy>(
          permissions::PermissionPolicy::permissive());
      if (rule) policy->deny_all({"Read(**/.env)"});
      policy->workspace = root.string();
      tools::ToolContext ctx = tools::ToolContext::make(root);
      // The call's own handle of the workspace, as the executor gives every call it runs (a
      // model's or a host's): what a tool's questions about the files it holds are judged on.
      ctx.workspace_root = ctx.root();
      ctx.add_read_guard(policy);
      return ctx;
    };
    // Each side has its own policy, so that what one keeps between calls is its own.
    const tools::ToolContext permissive = context(false);
    const tools::ToolContext rule = context(true);
    const tools::ToolContext busy = context(true);
    auto calls = [](const tools::ToolContext& ctx, bool denied) {
      static tools::builtin::GrepTool grep;
      static tools::builtin::GlobTool glob;
      // Few lines match, so that the output cap never ends the search early: every file is
      // read on every side.
      auto found =
          grep.execute(nlohmann::json{{"pattern", "needle (5 here|SECRET)"}, {"path", "tree"}}, ctx,
                       kelvra::platform::CancellationToken::none());
      auto listed = glob.execute(nlohmann::json{{"pattern", "tree/**/*"}}, ctx,
                                 kelvra::platform::CancellationToken::none());
      // What is compared must be the same work, the denied files left out on the sides with
      // the rule alone.
      const bool secret = found.ok() && found->content.find("SECRET") != std::string::npos;
      if (!found.ok() || !listed.ok() || secret == denied ||
          found->content.find("needle 5 here") == std::string::npos) {
        std::fprintf(stderr, "unexpected result\n");
        std::abort();
      }
      benchmark::DoNotOptimize(found->content.size() + listed->content.size());
    };
    Writer writer(root / "tmp");
    const kelvra::bench::SideTimes t = kelvra::bench::interleaved({
        {"permissive", [&] { calls(permissive, false); }},
        {"rule", [&] { calls(rule, true); }},
        {"rule with a writer", [&] { calls(busy, true); }, [&] { writer.start(); },
         [&] { writer.stop(); }},
    });
    std::error_code ec;
    fs::remove_all(root, ec);
    return Figures{t.medians[0], t.medians[1], t.medians[2], t.rounds, writer.made()};
  }();
  return f;
}

void report(benchmark::State& state, double seconds) {
  const Figures& f = figures();
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["permissive_ms"] = f.permissive * 1e3;
  state.counters["rule_ms"] = f.rule * 1e3;
  state.counters["busy_ms"] = f.busy * 1e3;
  state.counters["rule_ratio"] = f.rule / f.permissive;
  state.counters["busy_ratio"] = f.busy / f.permissive;
  state.counters["rounds"] = static_cast<double>(f.rounds);
  state.counters["files_written"] = static_cast<double>(f.written);
}

// The worse of the two sides with the rule.
void BM_rule_worst(benchmark::State& state) {
  const Figures& f = figures();
  report(state, std::max(f.rule, f.busy));
}
BENCHMARK(BM_rule_worst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_permissive(benchmark::State& state) { report(state, figures().permissive); }
BENCHMARK(BM_permissive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_rule_worst, BM_permissive);
