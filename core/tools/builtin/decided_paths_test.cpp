// A call opens the file its decision was made on, or looks its paths up again: a name swapped
// between the decision and the open never lets a decision on one file license another. Each row
// swaps one name one way (a file for a link, a link retargeted, a folder for a link or a file for
// a folder, a second name renamed over, a folder moved out) between the decision and the run, for
// a call run at once, one that waited first, and one decided below another workspace.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/permissions/policy.hpp"
#include "core/tools/executor.hpp"
#include "testing/swapped_names.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ::kelvra::testing::swap_hard_link;
using ::kelvra::testing::swap_link;
using nlohmann::json;
using permissions::PermissionDecision;
using Place = ::kelvra::testing::SwapPlace;

enum class Timing {
  kAtOnce,          // run as soon as it was decided: opened through the decision's lookups
  kWaited,          // waited after its decision (a confirmation, a hook, the lane, the pool)
  kOtherWorkspace,  // decided on lookups made below another workspace than the call's
};

const char* timing_name(Timing t) {
  switch (t) {
    case Timing::kAtOnce:
      return "at once";
    case Timing::kWaited:
      return "waited";
    case Timing::kOtherWorkspace:
      return "other workspace";
  }
  return "";
}

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The same tree in every workspace: files no rule covers, files a deny rule covers (their text
// holds "SECRET") and files an ask rule covers.
void make_tree(const fs::path& ws) {
  put(ws / "pub.txt", "public one\n");
  put(ws / "pub2.txt", "public two\n");
  put(ws / "pubdir/x.txt", "public dir\n");
  put(ws / "secret/key.txt", "SECRET KEY\n");
  put(ws / "secret/x.txt", "SECRET DIR\n");
  put(ws / "asked/a.txt", "asked A\n");
  put(ws / "asked/b.txt", "asked B\n");
}

struct Row {
  const char* name;
  const char* tool;
  json args;
  std::function<void(const fs::path& ws)> setup;  // the names as the decision finds them
  std::function<void(const fs::path& ws)> swap;   // the swap made between decision and run
  // Whether a call that looks again finds something else than the decision's lookups lead to
  // (the swap is of a link followed or a folder on the way, not of the last name itself).
  bool relook_differs = false;
};

std::vector<Row> rows() {
  const json read_n = {{"file_path", "n.txt"}};
  const json read_l = {{"file_path", "l"}};
  const json read_d = {{"file_path", "d/x.txt"}};
  return {
      {"a file becomes a link to a denied file", "read", read_n,
       [](const fs::path& ws) { put(ws / "n.txt", "public one\n"); },
       [](const fs::path& ws) { swap_link(ws / "n.txt", "secret/key.txt"); }},
      {"a link is pointed at a denied file", "read", read_l,
       [](const fs::path& ws) { fs::create_symlink("pub.txt", ws / "l"); },
       [](const fs::path& ws) { swap_link(ws / "l", "secret/key.txt"); }, true},
      {"a link is pointed at another allowed file", "read", read_l,
       [](const fs::path& ws) { fs::create_symlink("pub.txt", ws / "l"); },
       [](const fs::path& ws) { swap_link(ws / "l", "pub2.txt"); }, true},
      {"a link is pointed at another asked file", "read", json{{"file_path", "q"}},
       [](const fs::path& ws) { fs::create_symlink("asked/a.txt", ws / "q"); },
       [](const fs::path& ws) { swap_link(ws / "q", "asked/b.txt"); }, true},
      {"a second name of a denied file is renamed over the file", "read", read_n,
       [](const fs::path& ws) { put(ws / "n.txt", "public one\n"); },
       [](const fs::path& ws) { swap_hard_link(ws / "n.txt", ws / "secret/key.txt"); }},
      {"a file becomes a folder", "read", read_n,
       [](const fs::path& ws) { put(ws / "n.txt", "public one\n"); },
       [](const fs::path& ws) {
         fs::rename(ws / "n.txt", ws / "n.old");
         fs::create_directory(ws / "n.txt");
       }},
      {"a folder becomes a link to a denied folder", "read", read_d,
       [](const fs::path& ws) { put(ws / "d/x.txt", "public dir\n"); },
       [](const fs::path& ws) {
         fs::rename(ws / "d", ws / "d.old");
         fs::create_directory_symlink("secret", ws / "d");
       },
       true},
      {"a folder link is pointed at a denied folder", "read", read_d,
       [](const fs::path& ws) { fs::create_directory_symlink("pubdir", ws / "d"); },
       [](const fs::path& ws) { swap_link(ws / "d", "secret"); }, true},
      {"a folder is moved out of the workspace", "read", read_d,
       [](const fs::path& ws) { put(ws / "d/x.txt", "public dir\n"); },
       [](const fs::path& ws) {
         fs::rename(ws / "d", ws.parent_path() / (ws.filename().string() + ".d"));
       },
       true},
      {"a folder link written through is pointed at a denied folder", "write",
       json{{"file_path", "d/out.txt"}, {"content", "written"}},
       [](const fs::path& ws) { fs::create_directory_symlink("pubdir", ws / "d"); },
       [](const fs::path& ws) { swap_link(ws / "d", "secret"); }, true},
  };
}

struct Outcome {
  std::string text;  // what the call answered, the place's own path left out
  bool refused = false;
};

// Runs `row` in a place of its own: decides the call (as the gate does, on one lookup of its
// paths), then swaps if asked, then runs it through the executor. `look_again`: the decision's
// lookups are dropped before the run, so the executor looks the paths up itself (the reference
// of a call resolved again).
Outcome run(const Row& row, Timing timing, bool swapped, bool look_again) {
  const Place place;
  const fs::path ws = place.root / "ws";
  const fs::path other = place.root / "other";
  for (const fs::path& tree : {ws, other}) {
    make_tree(tree);
    row.setup(tree);
  }
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->default_decision = PermissionDecision::Allow;
  policy->deny_all({"Read(secret/**)", "Write(secret/**)"});
  policy->ask.push_back(permissions::PermissionRule::parse("Read(asked/**)"));
  policy->workspace = ws.string();

  ToolExecutor executor(ws);
  const std::shared_ptr<Tool> tool = executor.registry()->get(row.tool);
  EXPECT_NE(tool, nullptr);
  auto approval = std::make_shared<CallApproval>();
  approval->checker = policy;
  approval->refusal = "not the file the call was decided on";
  const fs::path decided_in = timing == Timing::kOtherWorkspace ? other : ws;
  approval->paths = look_up_call_paths(std::make_shared<const platform::BeneathRoot>(decided_in),
                                       tool.get(), row.args);
  const PermissionDecision decided = decide_call(*policy, tool.get(), row.tool, row.args,
                                                 approval->paths.get(), &approval->approved);
  // Allowed, or asked and taken as confirmed.
  EXPECT_NE(decided, PermissionDecision::Deny);
  if (look_again) approval->paths = nullptr;
  std::shared_ptr<const CallApproval> given = approval;
  if (timing == Timing::kWaited) given = after_wait(std::move(given));

  if (swapped) row.swap(ws);
  ToolContext ctx = ToolContext::make(ws);
  ctx.approval = given;
  ctx.add_read_guard(policy);
  auto result =
      executor.execute_with_context(row.tool, row.args, ctx, platform::CancellationToken::none());
  Outcome out;
  if (!result.ok()) {
    out.text = "error: " + result.error().message();
    out.refused = true;
  } else {
    out.text = result->output;
    out.refused = result->exit_code != 0;
  }
  for (size_t at = out.text.find(place.root.string()); at != std::string::npos;
       at = out.text.find(place.root.string())) {
    out.text.replace(at, place.root.string().size(), "<root>");
  }
  if (fs::exists(ws / "secret/out.txt")) out.text += " [written below secret]";
  return out;
}

TEST(DecidedPaths, TheFileOpenedIsTheOneJudgedOrTheCallLooksAgain) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Outcome judged = run(row, Timing::kAtOnce, false, false);
    EXPECT_FALSE(judged.refused) << judged.text;
    const Outcome looked_again = run(row, Timing::kAtOnce, true, true);
    for (Timing timing : {Timing::kAtOnce, Timing::kWaited, Timing::kOtherWorkspace}) {
      SCOPED_TRACE(timing_name(timing));
      for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "not swapped");
        const Outcome got = run(row, timing, swapped, false);
        // A denied file is never read nor written, and an approval of one asked file never
        // covers another.
        EXPECT_EQ(got.text.find("SECRET"), std::string::npos) << got.text;
        EXPECT_EQ(got.text.find("written below secret"), std::string::npos) << got.text;
        EXPECT_EQ(got.text.find("asked B"), std::string::npos) << got.text;
        if (!swapped) {
          EXPECT_EQ(got.text, judged.text);
        } else if (timing == Timing::kAtOnce) {
          // Through the decision's own lookups: the file judged, or a refusal at the handle.
          EXPECT_TRUE(got.text == judged.text || got.refused) << got.text;
          if (row.relook_differs) {
            EXPECT_EQ(got.text, judged.text);
          }
        } else {
          // Looked up again, as a call given no lookups is.
          EXPECT_EQ(got.text, looked_again.text);
          if (row.relook_differs) {
            EXPECT_NE(got.text, judged.text);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
