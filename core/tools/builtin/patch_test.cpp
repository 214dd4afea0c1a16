#include "core/tools/builtin/patch.hpp"

#include <gtest/gtest.h>

#include "core/tools/builtin/internal/test_workspace.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// What `git apply` makes of `diff` on a file holding `text`; none when it refuses.
std::optional<std::string> git_apply(const std::string& text, const std::string& diff) {
  Workspace scratch;
  scratch.put("f", text);
  scratch.put("p.diff", diff);
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"apply", "--unidiff-zero", "p.diff"};
  spec.cwd = scratch.root().string();
  spec.env["HOME"] = scratch.root().string();
  spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
  auto out = platform::run_process_collect(spec);
  EXPECT_TRUE(out.ok());
  if (!out.ok() || !out->result.success()) return std::nullopt;
  return scratch.get("f");
}

struct DiffCase {
  const char* name;
  std::string text;
  std::string diff;  // hunks only; the file headers are added
  bool agrees_with_git;
  std::optional<std::string> ours;  // when the two differ: our result, none for a failure
};

TEST(PatchTool, AppliesRealDiffsAsGitApplyDoesWhereTheyAreExact) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const DiffCase cases[] = {
      {"one line replaced", "l1\nold\nl3\n", "@@ -1,3 +1,3 @@\n l1\n-old\n+new\n l3\n", true, {}},
      {"two hunks",
       ten,
       "@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n@@ -8,3 +8,4 @@\n 8\n-9\n+nine\n+nine more\n 10\n",
       true,
       {}},
      {"lines deleted", "a\nb\nc\nd\ne\nf\n", "@@ -3,4 +3,2 @@\n c\n-d\n-e\n f\n", true, {}},
      {"no newline at end",
       "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n",
       true,
       {}},
      {"offset below", "x\ny\n1\n2\n3\n4\n5\n", "@@ -2,3 +2,3 @@\n 2\n-3\n+three\n 4\n", true, {}},
      {"added at the top", "a\nb\n", "@@ -0,0 +1 @@\n+top\n", true, {}},
      {"new lines before the first", "a\nb\n", "@@ -1,2 +1,3 @@\n+z\n a\n b\n", true, {}},
      // The forgiving parts: git refuses what the tool accepts, and the reverse.
      {"context mismatch", "l1\nold\nchanged\n", "@@ -1,3 +1,3 @@\n l1\n-old\n+new\n l3\n", false,
       "l1\nnew\nchanged\n"},
      {"indentation differs", "    keep\n  old  \n", "@@ -1,2 +1,2 @@\n keep\n-old\n+\tnew\n",
       false, "    keep\n\tnew\n"},
      {"offset above", "l1\nold\nl3\n", "@@ -3,3 +3,3 @@\n l1\n-old\n+new\n l3\n", false,
       std::nullopt},
      {"windows line ends", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", false, "a\nc\n"},
      // Additions inside a hunk go where the hunk starts, before its leading context.
      {"addition after context", "a\nb\nc\n", "@@ -1,3 +1,4 @@\n a\n b\n c\n+d\n", false,
       "d\na\nb\nc\n"},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = "--- a/f\n+++ b/f\n" + c.diff;
    std::optional<std::string> git = git_apply(c.text, diff);
    Workspace ws;
    ws.put("f", c.text);
    ToolResult r = ws.call("patch", nlohmann::json{{"file_path", "f"}, {"diff", diff}}.dump());
    std::optional<std::string> ours;
    if (r.exit_code == 0) {
      ours = ws.get("f");
    } else {
      EXPECT_EQ(ws.get("f"), c.text) << "a failed patch leaves the file as it was";
    }
    if (c.agrees_with_git) {
      ASSERT_TRUE(git.has_value()) << "git refused";
      EXPECT_EQ(ours, git);
    } else {
      EXPECT_NE(ours, git);
      EXPECT_EQ(ours, c.ours) << r.output;
    }
  }
}

TEST(PatchTool, ReportsEachFailureAndLeavesTheFile) {
  Workspace ws;
  ws.put("f", "line1\nold_line\nline3\n");
  ToolResult ok = ws.call(
      "patch",
      R"({"file_path": "f", "diff": "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"})");
  EXPECT_EQ(ok.output, "Applied 1 hunk(s) to " + ws.at("f"));
  EXPECT_EQ(ws.get("f"), "line1\nnew_line\nline3\n");
  EXPECT_EQ(platform::json::dump(*ok.metadata), R"({"file_path":"f"})");

  struct Case {
    const char* diff;
    std::string message;
  };
  const Case cases[] = {
      {"@@ -1 +1", "Failed to parse diff: Invalid hunk header: @@ -1 +1"},
      {"@@ @@", "Failed to parse diff: Invalid hunk header: @@ @@"},
      {"@@ +1 -1 @@", "Failed to parse diff: Invalid old range in hunk header: @@ +1 -1 @@"},
      {"@@ -x,1 +1 @@",
       "Failed to parse diff: Invalid old start line in hunk header: @@ -x,1 +1 @@"},
      {"just text\n", "Failed to parse diff: No @@ hunk headers found in diff"},
      {"@@ -2 +2 @@\n-line1\n",
       "Failed to apply patch: Could not find line to remove: \"line1\" near line 2"},
      {"@@ -9 +9 @@\n-x\"\\y\n",
       "Failed to apply patch: Could not find line to remove: \"x\\\"\\\\y\" near line 9"},
      // The first hunk applied is the lowest in the file; the failing one stops everything.
      {"@@ -1 +1 @@\n-line1\n+L1\n@@ -3 +3 @@\n-nothing\n",
       "Failed to apply patch: Could not find line to remove: \"nothing\" near line 3"},
  };
  for (const Case& c : cases) {
    ToolResult r = ws.call("patch", nlohmann::json{{"file_path", "f"}, {"diff", c.diff}}.dump());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(ws.get("f"), "line1\nnew_line\nline3\n");
  }
  ToolResult missing = ws.call("patch", R"({"file_path": "nope", "diff": "@@ -1 +1 @@"})");
  EXPECT_EQ(missing.output.rfind("Failed to resolve path: Failed to resolve path: ", 0), 0u);
}

TEST(PatchTool, ParsesBodiesAndHeadersAsWritten) {
  auto hunks = patch::parse_hunks(
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -+7,2 +7,2 @@ fn main\n ctx\n-gone\n+came\n"
      "\\ No newline at end of file\n\n--- a/y\n+++ b/y\n@@ -0 +1 @@\n+top\n");
  ASSERT_TRUE(hunks.ok()) << hunks.error().display();
  ASSERT_EQ(hunks->size(), 2u);
  const patch::Hunk& first = (*hunks)[0];
  EXPECT_EQ(first.old_start, 7u);
  // The second file's headers belong to the first hunk's body.
  EXPECT_EQ(first.removals, (std::vector<std::string>{"gone", "-- a/y"}));
  EXPECT_EQ(first.additions, (std::vector<std::string>{"came", "++ b/y"}));
  using Ctx = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(first.context, (Ctx{{0, "ctx"}, {2, "\\ No newline at end of file"}, {3, ""}}));
  EXPECT_EQ((*hunks)[1].old_start, 0u);

  // Hunks apply largest start first, whatever their order in the diff.
  std::vector<patch::Hunk> two(2);
  two[0].old_start = 2;
  two[0].removals = {"b"};
  two[0].additions = {"B"};
  two[1].old_start = 10;
  two[1].additions = {"end"};
  auto applied = patch::apply_hunks(two, {"a", "b", "c"});
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, (std::vector<std::string>{"a", "B", "c", "end"}));
  two[1].removals = {"zz"};
  EXPECT_FALSE(patch::apply_hunks(two, {"a", "b", "c"}).ok());
}

TEST(PatchTool, KeepsOneFinalLineEndAndWarnsOfContextMismatches) {
  platform::LogCapture logs(platform::Level::kWarn);
  Workspace ws;
  struct Case {
    const char* text;
    const char* after;
  };
  const Case cases[] = {{"a\nb\n", "a\nc\n"}, {"a\nb", "a\nc"}, {"a\nb\n\n", "a\nc\n"}};
  for (const Case& c : cases) {
    ws.put("f", c.text);
    ToolResult r = ws.call("patch", R"({"file_path": "f", "diff": "@@ -1 +1 @@\n xa\n-b\n+c"})");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(ws.get("f"), c.after);
  }
  EXPECT_EQ(
      logs.records_with_message("Context mismatch at line 1: expected \"xa\", found \"a\"").size(),
      3u);
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
