// Path rules hold on the file a tool really opens: a process swapping links and names in the
// workspace while the calls run never gets a denied file read nor a protected file written.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "testing/full_tables.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How many calls each row of the table makes, with the flipper racing them all the while. The
// full size (KELVRA_FULL_TABLES=1) is 10,000 calls; an instrumented build runs the same calls many
// times slower and makes a tenth of them, which still gives the flipper thousands of chances to
// land between a decision and an open. The suite's own run makes as many as the instrumented
// build, so that a row takes a fraction of a second and the table stays quick with more rows.
int calls_per_row() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kFull = 1'000;
#else
  constexpr int kFull = 10'000;
#endif
  constexpr int kQuick = 1'000;
  return ::kelvra::testing::full_tables() ? kFull : std::min(kFull, kQuick);
}

// Flips `link` between two targets, by renaming a fresh link over it, until stopped.
class Flipper {
 public:
  explicit Flipper(std::function<void(bool)> flip) : flip_(std::move(flip)) {
    thread_ = std::thread([this] {
      for (bool side = false; !stop_.load(std::memory_order_relaxed); side = !side) flip_(side);
    });
  }
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::function<void(bool)> flip_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void swap_link(const fs::path& link, const std::string& target) {
  const std::string tmp = link.string() + ".tmp";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), link.c_str());
}

void swap_hard_link(const fs::path& name, const fs::path& source) {
  const std::string tmp = name.string() + ".tmp";
  ::unlink(tmp.c_str());
  if (::link(source.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), name.c_str());
}

// The entries below `dir` with their inode and change time, so that a replaced or touched file
// shows as well as a new one.
std::set<std::string> stamps(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.insert(e.path().string() + "@" + std::to_string(st.st_ino) + "." +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
  }
  return out;
}

// A fresh workspace, in memory where the system offers it: the writing cases make thousands of
// files, each synced to disk by the write's atomic replace.
struct Place {
  fs::path root;
  Place() {
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kelvra-swap-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Case {
  const char* name;
  const char* tool;
  std::function<json(int)> args;
  std::function<void(const fs::path& root, bool side)> flip;
};

TEST(SwappedNames, RulesHoldOnWhatIsOpenedWhileNamesFlip) {
  const std::vector<Case> cases = {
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
  };
  for (const Case& c : cases) {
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

    const int calls = calls_per_row();
    int leaked = 0;
    int succeeded = 0;
    {
      Flipper flipper([&](bool side) { c.flip(root, side); });
      const ToolContext ctx = ToolContext::make(root);
      for (int i = 0; i < calls; ++i) {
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
    // About half the calls reach the allowed side; a generous share of them must get through.
    EXPECT_GT(succeeded, calls / 10);
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
