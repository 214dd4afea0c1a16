// Path rules over files with several names: grep and glob over a tree of 5,000 files that are
// all hard-linked from a content store (as some package managers, `cp -al` backups and unpacked
// archives leave them), under a deny rule "Read(**/.env)", against the same tree made of plain
// copies. The two trees are timed in turn (bench/interleaved.hpp); the closing ratio is the
// linked tree's median over the plain tree's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;

// A workspace holding `tree/` (50 folders of 100 files, and a ".env" in some) and, for the linked
// form, `store/` holding a second name of every file of the tree.
class Workspace {
 public:
  explicit Workspace(bool linked) {
    std::string pattern = (fs::temp_directory_path() / "kelvra-bench-links-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "store");
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = root_ / "tree" / fmt::format("pkg{}", d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const fs::path file = dir / fmt::format("file{}.txt", f);
        std::ofstream(file) << fmt::format("line one of {}\nneedle {} here\nlast line\n", f, d);
        if (linked) fs::create_hard_link(file, root_ / "store" / fmt::format("{}-{}", d, f));
      }
      if (d % 10 == 0) std::ofstream(dir / ".env") << "needle SECRET\n";
    }
    policy_ = std::make_shared<permissions::PermissionPolicy>();
    policy_->default_decision = permissions::PermissionDecision::Allow;
    policy_->deny_all({"Read(**/.env)"});
    policy_->workspace = root_.string();
    ctx_ = tools::ToolContext::make(root_);
    ctx_.add_read_guard(policy_);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void run() const {
    static tools::builtin::GrepTool grep;
    static tools::builtin::GlobTool glob;
    auto found = grep.execute(nlohmann::json{{"pattern", "needle"}, {"path", "tree"}}, ctx_,
                              kelvra::platform::CancellationToken::none());
    auto listed = glob.execute(nlohmann::json{{"pattern", "tree/**/*"}}, ctx_,
                               kelvra::platform::CancellationToken::none());
    if (!found.ok() || !listed.ok() || found->content.find("SECRET") != std::string::npos) {
      std::fprintf(stderr, "unexpected result\n");
      std::abort();
    }
    benchmark::DoNotOptimize(found->content.size() + listed->content.size());
  }

 private:
  fs::path root_;
  std::shared_ptr<permissions::PermissionPolicy> policy_;
  tools::ToolContext ctx_;
};

struct Figures {
  double linked = 0;
  double plain = 0;
  size_t rounds = 0;
};

const Figures& figures() {
  static const Figures f = [] {
    const Workspace linked(true);
    const Workspace plain(false);
    const kelvra::bench::SideTimes t = kelvra::bench::interleaved({
        {"linked", [&] { linked.run(); }},
        {"plain", [&] { plain.run(); }},
    });
    return Figures{t.medians[0], t.medians[1], t.rounds};
  }();
  return f;
}

void report(benchmark::State& state, double seconds) {
  const Figures& f = figures();
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["linked_ms"] = f.linked * 1e3;
  state.counters["plain_ms"] = f.plain * 1e3;
  state.counters["rounds"] = static_cast<double>(f.rounds);
}

void BM_linked_tree(benchmark::State& state) { report(state, figures().linked); }
BENCHMARK(BM_linked_tree)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_plain_tree(benchmark::State& state) { report(state, figures().plain); }
BENCHMARK(BM_plain_tree)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_linked_tree, BM_plain_tree);
