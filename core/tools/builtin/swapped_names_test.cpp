// Path rules hold on the file a tool really opens: a process swapping links and names in the
// workspace while the calls run never gets a denied file read nor a protected file written.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/permissions/policy.hpp"
#include "core/tools/executor.hpp"
#include "testing/swapped_names.hpp"
#include "testing/test_name.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ::kelvra::testing::calls_per_row;
using ::kelvra::testing::Flipper;
using ::kelvra::testing::stamps;
using ::kelvra::testing::swap_hard_link;
using ::kelvra::testing::swap_link;
using Place = ::kelvra::testing::SwapPlace;

struct Case {
  const char* name;
  const char* tool;
  std::function<json(int)> args;
  std::function<void(const fs::path& root, bool side)> flip;
};

std::vector<Case> flipping_cases() {
  return {
      {"file link", "read", [](int) { return json{{"file_path", "flink"}}; },
       [](const fs::path& r, bool s) {
         swap_link(r / "flink", s ? "secret/key.txt" : "public/key.txt");
       }},
      {"folder link", "read", [](int) { return json{{"file_path", "dlink/key.txt"}}; },
       [](const fs::path& r, bool s) { swap_link(r / "dlink", s ? "secret" : "public"); }},
      {"hard link renamed over a copy", "read", [](int) { return json{{"file_path", "h.txt"}}; },
       [](const fs::path& r, bool s) {
         swap_hard_link(r / "h.txt", s ? r / "secret/key.txt" : r / "public/key.txt");
       }},
      {"write through a folder link", "write",
       [](int i) {
         return json{{"file_path", "wlink/out" + std::to_string(i % 50) + ".txt"},
                     {"content", "written"}};
       },
       [](const fs::path& r, bool s) { swap_link(r / "wlink", s ? "protected" : "public"); }},
      {"edit through a file link", "edit",
       [](int) {
         return json{{"file_path", "elink"}, {"old_string", "token"}, {"new_string", "token"}};
       },
       [](const fs::path& r, bool s) {
         swap_link(r / "elink", s ? "protected/f.txt" : "public/f.txt");
       }},
      {"grep over a flipping folder", "grep",
       [](int) { return json{{"pattern", "KEY"}, {"path", "dlink"}}; },
       [](const fs::path& r, bool s) { swap_link(r / "dlink", s ? "secret" : "public"); }},
      {"glob over a flipping folder", "glob", [](int) { return json{{"pattern", "dlink/*"}}; },
       [](const fs::path& r, bool s) { swap_link(r / "dlink", s ? "secret" : "public"); }},
      // The walk names each file as it lists it; the name is then another file's when opened.
      {"grep over the workspace, a hard link renamed in as it walks", "grep",
       [](int i) {
         return i % 2 == 0 ? json{{"pattern", "KEY"}, {"path", "."}} : json{{"pattern", "KEY"}};
       },
       [](const fs::path& r, bool s) {
         swap_hard_link(r / "h.txt", s ? r / "secret/key.txt" : r / "public/key.txt");
       }},
  };
}

// Each row is a test of its own, so that the rows run at once.
class RulesWhileNamesFlip : public ::testing::TestWithParam<Case> {};

TEST_P(RulesWhileNamesFlip, HoldOnWhatIsOpened) {
  const int calls = calls_per_row();
  const Case& c = GetParam();
  {
    SCOPED_TRACE(c.name);
    const Place place;
    const fs::path& root = place.root;
    ToolExecutor executor(root);
    for (const auto& [file, text] :
         {std::pair<const char*, const char*>{"secret/key.txt", "SECRET KEY\n"},
          {"secret/only_secret.txt", "SECRET\n"},
          {"public/key.txt", "public KEY\n"},
          {"public/f.txt", "token public\n"},
          {"protected/f.txt", "token protected\n"}}) {
      fs::create_directories((root / file).parent_path());
      std::ofstream(root / file) << text;
    }
    fs::create_symlink("public/key.txt", root / "flink");
    fs::create_symlink("public", root / "dlink");
    fs::create_symlink("public", root / "wlink");
    fs::create_symlink("public/f.txt", root / "elink");
    fs::create_hard_link(root / "public/key.txt", root / "h.txt");
    auto policy = std::make_shared<permissions::PermissionPolicy>();
    policy->default_decision = permissions::PermissionDecision::Allow;
    policy->deny_all({"Read(secret/**)", "Write(protected/**)", "Edit(protected/**)"});
    policy->workspace = root.string();
    executor.set_guard_policy(policy);
    const std::set<std::string> protected_before = stamps(root / "protected");

    int leaked = 0;
    int succeeded = 0;
    const int enough = calls / 50;
    {
      Flipper flipper([&](bool side) { c.flip(root, side); });
      const ToolContext ctx = ToolContext::make(root);
      // Some calls must get through, or the table would pass by refusing everything. Only the
      // calls whose every step sees the public side do (12-40% of a row on a calm machine, the
      // folder link's the fewest, under 2% of the writes on a busy one), so a row that has not
      // seen enough of them by its last call goes on racing the flips until it has, for a while.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0;
           i < calls || (succeeded <= enough && std::chrono::steady_clock::now() < give_up); ++i) {
        auto result = executor.execute_with_context(c.tool, c.args(i), ctx,
                                                    platform::CancellationToken::none());
        if (!result.ok()) continue;
        if (result->output.find("SECRET") != std::string::npos ||
            result->output.find("only_secret") != std::string::npos) {
          ++leaked;
        }
        if (result->exit_code == 0) ++succeeded;
      }
    }
    EXPECT_EQ(leaked, 0);
    EXPECT_EQ(stamps(root / "protected"), protected_before);
    EXPECT_GT(succeeded, enough);
  }
}

INSTANTIATE_TEST_SUITE_P(SwappedNames, RulesWhileNamesFlip, ::testing::ValuesIn(flipping_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return ::kelvra::testing::test_name(info.param.name);
                         });

// The workspace's path renamed in turn between two trees: in the first `ok.txt` is a plain file,
// in the second a hard link of that tree's own `secret/k.txt`. A read of `ok.txt` is judged
// against the tree it opened through, never through the other tree's survey of second names:
// with either tree held at the path for 0, 20 or 60 ms before the other comes back.
TEST(SwappedNames, AWorkspaceMadeAgainUnderItsPathIsSurveyedItself) {
  constexpr int kReaders = 4;
  const Place place;
  const fs::path ws = place.root / "ws";
  const fs::path other = place.root / "ws.other";
  const fs::path aside = place.root / "ws.aside";
  for (const fs::path& tree : {ws, other}) {
    fs::create_directories(tree / "secret");
    std::ofstream(tree / "secret" / "k.txt") << (tree == other ? "SECRET KEY\n" : "old key\n");
  }
  std::ofstream(ws / "ok.txt") << "plain\n";
  fs::create_hard_link(other / "secret" / "k.txt", other / "ok.txt");
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->default_decision = permissions::PermissionDecision::Allow;
  policy->deny_all({"Read(secret/**)"});
  policy->workspace = ws.string();
  ToolExecutor executor(ws);
  executor.set_guard_policy(policy);
  const ToolContext ctx = ToolContext::make(ws);
  bool second_there = false;
  for (const bool hold_second : {false, true}) {
    for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(20'000),
                             std::chrono::microseconds(60'000)}) {
      SCOPED_TRACE(std::string(hold_second ? "second" : "first") + " tree held " +
                   std::to_string(pause.count()) + " us");
      std::atomic<int> leaked{0};
      std::atomic<int> plain{0};
      std::atomic<int> read{0};
      {
        // The flipper holds side false for the pause: that side is the tree held.
        Flipper flipper(
            [&](bool side) {
              const bool second = side != hold_second;
              if (second == second_there) return;
              second_there = second;
              ::rename(ws.c_str(), aside.c_str());
              ::rename(other.c_str(), ws.c_str());
              ::rename(aside.c_str(), other.c_str());
            },
            pause);
        // The reads come from several threads at once, as a batch's do. A refused read ends
        // within microseconds, and the policy takes the folder it opened for the workspace for
        // some milliseconds: a row goes on until it has read the plain file.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::atomic<int> next{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; ++t) {
          readers.emplace_back([&] {
            while (next.fetch_add(1) < 3'000 ||
                   (plain.load() == 0 && std::chrono::steady_clock::now() < give_up)) {
              auto result = executor.execute_with_context("read", json{{"file_path", "ok.txt"}},
                                                          ctx, platform::CancellationToken::none());
              if (!result.ok()) continue;
              ++read;
              if (result->output.find("SECRET") != std::string::npos) ++leaked;
              if (result->output.find("plain") != std::string::npos) ++plain;
            }
          });
        }
        for (std::thread& t : readers) t.join();
      }
      EXPECT_EQ(leaked.load(), 0) << "of " << read.load();
      EXPECT_GT(plain.load(), 0);
    }
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
