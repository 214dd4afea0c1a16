#include "core/tools/builtin/patch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "core/tools/builtin/test_workspace.hpp"
#include "platform/process.hpp"

namespace kelvra::core::tools::builtin {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// What `git apply` makes of `diff` on a file holding `text`; none when it refuses. A diff
// without any context line is read the way --unidiff-zero reads it (its stated lines are exact).
// Runs `git apply <args>` in `scratch` with no user or system configuration; whether git applied.
bool run_git_apply(const Workspace& scratch, std::vector<std::string> args,
                   std::string* errors = nullptr) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"apply"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = scratch.root().string();
  spec.env["HOME"] = scratch.root().string();
  spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
  auto out = platform::run_process_collect(spec);
  EXPECT_TRUE(out.ok());
  if (out.ok() && errors != nullptr) *errors = out->stderr_text;
  return out.ok() && out->result.success();
}

std::optional<std::string> git_apply(const std::string& text, const std::string& diff) {
  Workspace scratch;
  scratch.put("f", text);
  scratch.put("p.diff", diff);
  std::vector<std::string> args;
  if (diff.find("\n ") == std::string::npos) args.push_back("--unidiff-zero");
  args.push_back("p.diff");
  if (!run_git_apply(scratch, args)) return std::nullopt;
  return scratch.get("f");
}

struct DiffCase {
  const char* name;
  std::string text;
  std::string diff;  // hunks only; the file headers are added
  // Where git refuses: what the tool makes of it (none for a failure). Where git applies, the
  // tool must give git's bytes.
  std::optional<std::string> when_git_refuses;
};

TEST(PatchTool, AppliesDiffsByteForByteAsGitApplyDoes) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const DiffCase cases[] = {
      {"one line replaced", "l1\nold\nl3\n", "@@ -1,3 +1,3 @@\n l1\n-old\n+new\n l3\n", {}},
      {"two hunks",
       ten,
       "@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n@@ -8,3 +8,4 @@\n 8\n-9\n+nine\n+nine more\n 10\n",
       {}},
      {"lines deleted", "a\nb\nc\nd\ne\nf\n", "@@ -3,4 +3,2 @@\n c\n-d\n-e\n f\n", {}},
      {"no newline at end on both sides",
       "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n",
       {}},
      {"final newline added",
       "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n",
       {}},
      {"final newline removed",
       "a\nb\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n",
       {}},
      {"offset below", "x\ny\n1\n2\n3\n4\n5\n", "@@ -2,3 +2,3 @@\n 2\n-3\n+three\n 4\n", {}},
      {"offset above", "l1\nold\nl3\n", "@@ -3,3 +3,3 @@\n l1\n-old\n+new\n l3\n", {}},
      {"added at the top", "a\nb\n", "@@ -0,0 +1 @@\n+top\n", {}},
      {"added after a line with zero context", "a\nb\nc\n", "@@ -2,0 +3 @@\n+X\n", {}},
      {"new lines before the first", "a\nb\n", "@@ -1,2 +1,3 @@\n+z\n a\n b\n", {}},
      {"several change blocks in one hunk",
       "a\nb\nc\nd\ne\n",
       "@@ -1,5 +1,5 @@\n a\n-b\n+B\n c\n-d\n+D\n e\n",
       {}},
      {"addition after context", "a\nb\nc\n", "@@ -1,3 +1,4 @@\n a\n b\n+X\n c\n", {}},
      {"addition at the end", "a\nb\nc\n", "@@ -1,3 +1,4 @@\n a\n b\n c\n+d\n", {}},
      {"removal names the unindented line",
       "f() {\n    }\n}\nx\n",
       "@@ -2,3 +2,2 @@\n     }\n-}\n x\n",
       {}},
      {"trailing empty line kept", "a\nb\n\n", "@@ -1,3 +1,3 @@\n a\n-b\n+c\n \n", {}},
      {"new file", "", "@@ -0,0 +1,2 @@\n+x\n+y\n", {}},
      {"whole file deleted", "a\nb\n", "@@ -1,2 +0,0 @@\n-a\n-b\n", {}},
      {"crlf file, crlf diff", "a\r\nb\r\nc\r\n", "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n", {}},
      {"repeated block placed at the stated line",
       "x\ny\nx\ny\nx\ny\n",
       "@@ -3,2 +3,2 @@\n x\n-y\n+Y\n",
       {}},
      // The forgiving parts: git refuses what the tool accepts, and the reverse.
      {"crlf file, plain diff", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\r\nc\r\n"},
      {"indentation differs", "    keep\n  old  \n", "@@ -1,2 +1,2 @@\n keep\n-old\n+\tnew\n",
       "    keep\n\tnew\n"},
      {"context does not match even trimmed", "l1\nold\nchanged\n",
       "@@ -1,3 +1,3 @@\n l1\n-old\n+new\n l3\n", std::nullopt},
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
    if (git) {
      EXPECT_EQ(ours, git) << r.output;
    } else {
      EXPECT_EQ(ours, c.when_git_refuses) << r.output;
    }
  }
}

// The repository's own history, as a corpus of real diffs: each change to a file in the last
// commits is applied to the file's old content with the tool, which must give the file's new
// content, byte for byte, as `git apply` of git's own diff does. The corpus is the tree this
// binary was built from, wherever the build directory is; a tree that is not a git checkout (an
// unpacked source archive) has no history to read.
std::optional<fs::path> source_checkout() {
  std::error_code ec;
  fs::path dir = KELVRA_SOURCE_DIR;
  if (fs::exists(dir / ".git", ec) && fs::exists(dir / "core/tools/builtin/patch.cpp", ec)) {
    return dir;
  }
  return std::nullopt;
}

platform::Result<std::string> git_output(const fs::path& repo, std::vector<std::string> args,
                                         std::optional<std::string> input = std::nullopt) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", repo.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
  spec.stdin_data = std::move(input);
  spec.raw_stdout = true;  // byte for byte: file contents need not be text
  std::string out;
  KELVRA_ASSIGN_OR_RETURN(
      auto ended, platform::run_process(
                      spec, platform::CancellationToken::none(),
                      [&out](std::string bytes) { out += bytes; }, [](const std::string&) {}));
  if (!ended.success()) return platform::Error("git " + args.front() + " failed");
  return out;
}

struct HistoryChange {
  std::string commit;
  std::string path;
  std::string diff;  // as `git diff <commit>^ <commit> -- <path>` writes it
};

// Every change to a file in the last `commits` commits but merges, from one `git log`.
std::vector<HistoryChange> history_changes(const fs::path& repo, int commits) {
  auto log = git_output(
      repo, {"log", "--no-merges", "-n", std::to_string(commits), "-p", "--diff-filter=M",
             "--no-renames", "--no-color", "--no-ext-diff", "--format=%x01%H"});
  EXPECT_TRUE(log.ok());
  std::vector<HistoryChange> out;
  if (!log.ok()) return out;
  std::istringstream entries(*log);
  for (std::string entry; std::getline(entries, entry, '\x01');) {
    const size_t hash_end = entry.find('\n');
    if (hash_end == std::string::npos) continue;
    const std::string commit = entry.substr(0, hash_end);
    for (size_t at = entry.find("diff --git "); at != std::string::npos;) {
      const size_t next = entry.find("\ndiff --git ", at);
      const size_t end = next == std::string::npos ? entry.size() : next + 1;
      std::string diff = entry.substr(at, end - at);
      at = next == std::string::npos ? next : next + 1;
      const size_t name = diff.find("\n--- a/");
      if (name == std::string::npos || diff.find("\n@@") == std::string::npos) continue;
      const size_t name_end = diff.find('\n', name + 1);
      out.push_back({commit, diff.substr(name + 7, name_end - name - 7), std::move(diff)});
    }
  }
  return out;
}

// The contents of `objects` ("<commit>:<path>" each), from one `git cat-file`; none for one that
// is missing.
std::vector<std::optional<std::string>> git_objects(const fs::path& repo,
                                                    const std::vector<std::string>& objects) {
  std::string names;
  for (const auto& o : objects) names += o + "\n";
  auto batch = git_output(repo, {"cat-file", "--batch"}, names);
  EXPECT_TRUE(batch.ok());
  std::vector<std::optional<std::string>> out;
  size_t at = 0;
  while (batch.ok() && out.size() < objects.size() && at < batch->size()) {
    const size_t head_end = batch->find('\n', at);
    if (head_end == std::string::npos) break;
    const std::string head = batch->substr(at, head_end - at);
    const size_t size_at = head.rfind(' ');
    if (head.find(" blob ") == std::string::npos || size_at == std::string::npos) {
      out.emplace_back();  // "<name> missing", or not a file
      at = head_end + 1;
      continue;
    }
    const size_t size = std::stoul(head.substr(size_at + 1));
    out.emplace_back(batch->substr(head_end + 1, size));
    at = head_end + 1 + size + 1;
  }
  out.resize(objects.size());
  return out;
}

TEST(PatchTool, AppliesThisRepositorysHistoryAsGitApplyDoes) {
  std::optional<fs::path> repo = source_checkout();
  if (!repo) GTEST_SKIP() << "not built inside a git checkout";
  std::vector<HistoryChange> changes = history_changes(*repo, 120);
  if (changes.size() > 300) changes.resize(300);
  std::vector<std::string> objects;
  for (const auto& c : changes) {
    objects.push_back(c.commit + "^:" + c.path);
    objects.push_back(c.commit + ":" + c.path);
  }
  const std::vector<std::optional<std::string>> contents = git_objects(*repo, objects);
  size_t compared = 0;
  Workspace ws;
  for (size_t i = 0; i < changes.size(); ++i) {
    const HistoryChange& change = changes[i];
    const std::optional<std::string>& before = contents[2 * i];
    const std::optional<std::string>& after = contents[2 * i + 1];
    if (!before || !after || change.diff.find("GIT binary patch") != std::string::npos ||
        change.diff.find("Binary files") != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(change.commit + " " + change.path);
    // Each case in a folder of its own, as a workspace holding several checkouts has them: the
    // diff's headers name the path below the checkout, a tail of the path the tool is given.
    const std::string path = "case" + std::to_string(i) + "/" + change.path;
    ws.put(path, *before);
    ToolResult r =
        ws.call("patch", nlohmann::json{{"file_path", path}, {"diff", change.diff}}.dump());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_EQ(ws.get(path), *after);
    ++compared;
  }
  std::printf("[ measured ] %zu changes of the history applied\n", compared);
  EXPECT_GT(compared, 0u);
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
      {"@@ -9 +9 @@ fn x\n-x\"\\y\n",
       "Failed to apply patch: hunk 1 (@@ -9 +9 @@) does not match the file"},
      // The first hunk applied is the lowest in the file; the failing one stops everything.
      {"@@ -1 +1 @@\n-line1\n+L1\n@@ -40,6 +40,7 @@\n-nothing\n",
       "Failed to apply patch: hunk 2 (@@ -40,6 +40,7 @@) does not match the file"},
      // Each hunk must lie above the next: one naming a line the hunk below already changed
      // does not match.
      {"@@ -1 +1 @@\n-old_line\n+x\n@@ -2 +2 @@\n-new_line\n+y\n",
       "Failed to apply patch: hunk 1 (@@ -1 +1 @@) does not match the file"},
  };
  for (const Case& c : cases) {
    ToolResult r = ws.call("patch", nlohmann::json{{"file_path", "f"}, {"diff", c.diff}}.dump());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(ws.get("f"), "line1\nnew_line\nline3\n");
  }
  ToolResult missing = ws.call("patch", R"({"file_path": "nope", "diff": "@@ -1 +1 @@"})");
  EXPECT_EQ(missing.output.rfind("Failed to resolve path: nope: ", 0), 0u);
}

TEST(PatchTool, ParsesBodiesAndHeadersAsWritten) {
  auto hunks = patch::parse_hunks(
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -+7,2 +7,2 @@ fn main\n ctx\n-gone\n+came\n"
      "\\ No newline at end of file\n\n--- a/y\n+++ b/y\n@@ -0 +1 @@\n+top\n");
  ASSERT_TRUE(hunks.ok()) << hunks.error().display();
  ASSERT_EQ(hunks->size(), 2u);
  const patch::Hunk& first = (*hunks)[0];
  EXPECT_EQ(first.old_start, 7u);
  EXPECT_EQ(first.header, "@@ -+7,2 +7,2 @@");
  // Its counts are read, so the next file's headers are not part of it.
  EXPECT_EQ(first.removals, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(first.additions, (std::vector<std::string>{"came"}));
  using Ctx = std::vector<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(first.context, (Ctx{{0, "ctx"}}));
  EXPECT_EQ(first.lines,
            (std::vector<patch::HunkLine>{{' ', "ctx"}, {'-', "gone"}, {'+', "came"}}));
  EXPECT_FALSE(first.old_no_newline);
  EXPECT_TRUE(first.new_no_newline);
  EXPECT_EQ((*hunks)[1].old_start, 0u);

  // A hand-written hunk whose counts are wrong runs on to the next header; a line without a
  // sign counts as context.
  auto loose = patch::parse_hunks("@@ -1 +1 @@\n a\nb\n-c\n+C\n");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ((*loose)[0].lines,
            (std::vector<patch::HunkLine>{{' ', "a"}, {' ', "b"}, {'-', "c"}, {'+', "C"}}));

  // Hunks apply largest start first, whatever their order in the diff.
  auto two = patch::parse_hunks("@@ -10 +10 @@\n+end\n@@ -2 +2 @@\n-b\n+B\n");
  ASSERT_TRUE(two.ok());
  auto applied = patch::apply_hunks(*two, "a\nb\nc\n");
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_EQ(*applied, "a\nB\nc\nend\n");
}

// What `git apply --include=<path>` leaves in each of `files` after `diff`: the parts of the
// diff for other files are passed over.
std::map<std::string, std::string> git_apply_included(
    const std::map<std::string, std::string>& files, const std::string& diff,
    const std::string& path) {
  Workspace scratch;
  for (const auto& [name, text] : files) scratch.put(name, text);
  scratch.put("p.diff", diff);
  std::string errors;
  EXPECT_TRUE(run_git_apply(scratch, {"--include=" + path, "p.diff"}, &errors)) << errors;
  std::map<std::string, std::string> after;
  for (const auto& [name, text] : files) after[name] = scratch.get(name);
  return after;
}

TEST(PatchTool, AppliesOnlyTheHunksOfTheFileItIsGiven) {
  // Files that start alike, so a hunk for one would apply to the other.
  const std::map<std::string, std::string> files = {{"a.py", "one\ntwo\nthree\na only\n"},
                                                    {"b.py", "one\ntwo\nthree\nb only\n"},
                                                    {"sub/a.py", "one\ntwo\nthree\nsub only\n"}};
  const std::string hunk = "@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n";
  auto git_part = [&](const std::string& name) {
    return "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n" +
           hunk;
  };
  struct Case {
    const char* name;
    std::string file_path;
    std::string diff;
    bool applies;
    bool git_style;          // compared with git apply --include
    const char* other = "";  // the file the refusal names
  };
  const Case cases[] = {
      {"headers for the file", "a.py", git_part("a.py"), true, true},
      {"headers for another file", "a.py", git_part("b.py"), false, true, "b.py"},
      {"headers for a file of that name elsewhere", "a.py", git_part("sub/a.py"), false, true,
       "sub/a.py"},
      {"headers for the file in a folder", "sub/a.py", git_part("sub/a.py"), true, true},
      {"another file's part, then this one's", "a.py", git_part("b.py") + git_part("a.py"), true,
       true},
      {"this file's part, then another's", "b.py", git_part("a.py") + git_part("b.py"), true, true},
      {"no headers", "a.py", hunk, true, false},
      {"headers without a prefix and with time stamps", "a.py",
       "--- a.py\t2026-12-17 10:00:00\n+++ a.py\t2026-12-17 10:01:00\n" + hunk, true, false},
      {"a new file's headers", "a.py", "--- /dev/null\n+++ b/a.py\n" + hunk, true, false},
      {"only /dev/null", "a.py", "--- /dev/null\n+++ /dev/null\n" + hunk, true, false},
      {"another file, written without a prefix", "a.py", "--- b.py\n+++ b.py\n" + hunk, false,
       false, "b.py"},
      {"the file written from the folder", "./sub/../a.py", "--- a/a.py\n+++ b/a.py\n" + hunk, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    for (const auto& [name, text] : files) ws.put(name, text);
    ToolResult r =
        ws.call("patch", nlohmann::json{{"file_path", c.file_path}, {"diff", c.diff}}.dump());
    const std::string target = fs::path(c.file_path).lexically_normal().string();
    EXPECT_EQ(r.exit_code, c.applies ? 0 : 1) << r.output;
    for (const auto& [name, text] : files) {
      const bool changed = c.applies && name == target;
      EXPECT_EQ(ws.get(name), changed ? "one\nTWO\nthree\n" + text.substr(14) : text) << name;
    }
    if (!c.applies) {
      EXPECT_EQ(r.output, "Failed to apply patch: the diff's file headers name " +
                              std::string(c.other) + ", not " + c.file_path +
                              "; nothing was changed");
    }
    if (c.git_style) {
      std::map<std::string, std::string> ours;
      for (const auto& [name, text] : files) ours[name] = ws.get(name);
      EXPECT_EQ(ours, git_apply_included(files, c.diff, target));
    }
  }
}

// What `git apply <options>` leaves in a tree holding `files` after `diff`: every file's bytes,
// those it made included and those it removed left out; none when git refuses the diff.
std::optional<std::map<std::string, std::string>> git_apply_tree(
    const std::map<std::string, std::string>& files, const std::string& diff,
    const std::vector<std::string>& options) {
  Workspace scratch;
  for (const auto& [name, text] : files) scratch.put(name, text);
  scratch.put(".p.diff", diff);
  std::vector<std::string> args = options;
  args.push_back(".p.diff");
  if (!run_git_apply(scratch, args)) return std::nullopt;
  std::map<std::string, std::string> after;
  for (auto it = fs::recursive_directory_iterator(scratch.root());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), scratch.root()).string();
    if (it->is_regular_file() && name != ".p.diff") after[name] = scratch.get(name);
  }
  return after;
}

std::map<std::string, std::string> tree_of(const Workspace& ws) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(ws.root());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) {
      const std::string name = fs::relative(it->path(), ws.root()).string();
      out[name] = ws.get(name);
    }
  }
  return out;
}

// Diffs of the shapes git writes and people paste: each is applied as `git apply` applies what
// of it names the file (the same bytes in every file), or refused with nothing changed; none
// answers "Applied" while a part of it about the file was left out.
TEST(PatchTool, AppliesRealDiffShapesAsGitApplyOrRefusesThemWhole) {
  const std::map<std::string, std::string> files = {
      {"old.txt", "one\ntwo\n"},
      {"a.py", "import os\nimport sys\nA = 1\n"},
      {"b.py", "import os\nimport sys\nB = 2\n"},
      {"x.py", "import os\nimport sys\nX = 0\n"},
      {"src/x.py", "import os\nimport sys\nX = 1\n"},
      {"sub/src/x.py", "import os\nimport sys\nX = 2\n"},
  };
  const std::string hunk = "@@ -1,3 +1,3 @@\n import os\n-import sys\n+import re\n";
  auto git_part = [&](const std::string& name, const std::string& last) {
    return "diff --git a/" + name + " b/" + name + "\nindex 1111111..2222222 100644\n--- a/" +
           name + "\n+++ b/" + name + "\n" + hunk + " " + last + "\n";
  };
  const std::string removed_old =
      "diff --git a/old.txt b/old.txt\ndeleted file mode 100644\nindex 1111111..0000000\n"
      "--- a/old.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-one\n-two\n";
  const std::string made_new =
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex 0000000..3333333\n"
      "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+TWO\n";
  const std::string renamed =
      "diff --git a/old.txt b/new.txt\nsimilarity index 50%\nrename from old.txt\n"
      "rename to new.txt\nindex 1111111..3333333 100644\n--- a/old.txt\n+++ b/new.txt\n"
      "@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";
  struct Case {
    const char* name;
    std::string file_path;
    std::string diff;
    std::vector<std::string> git;  // the options git applies what names the file with
    bool applies;
    const char* says = "";  // in the answer
  };
  const Case cases[] = {
      {"a rename written as a removal and a new file",
       "old.txt",
       removed_old + made_new,
       {},
       false,
       "the diff deletes old.txt and creates new.txt"},
      {"the same, given the new file",
       "new.txt",
       removed_old + made_new,
       {},
       false,
       "Failed to resolve path"},
      {"the new file first",
       "old.txt",
       made_new + removed_old,
       {},
       false,
       "the diff deletes old.txt and creates new.txt"},
      {"a rename with changes",
       "old.txt",
       renamed,
       {},
       false,
       "the diff renames old.txt to new.txt"},
      {"a removal", "old.txt", removed_old, {}, false, "the diff deletes old.txt"},
      {"a new file", "new.txt", made_new, {}, false, "Failed to resolve path"},
      {"a multi-file diff, its second file",
       "b.py",
       git_part("a.py", "A = 1") + git_part("b.py", "B = 2"),
       {"--include=b.py"},
       true,
       "1 other file's part left for its own call: a.py"},
      {"a multi-file diff, its first file",
       "a.py",
       git_part("a.py", "A = 1") + git_part("b.py", "B = 2"),
       {"--include=a.py"},
       true},
      {"headers with a/ and b/", "a.py", git_part("a.py", "A = 1"), {}, true},
      {"headers without a/ and b/",
       "a.py",
       "--- a.py\n+++ a.py\n" + hunk + " A = 1\n",
       {"-p0"},
       true},
      {"headers relative to a sub-folder",
       "sub/src/x.py",
       git_part("src/x.py", "X = 2"),
       {"--directory=sub"},
       true},
      {"headers of the file's name in a sub-folder",
       "sub/src/x.py",
       "--- x.py\n+++ x.py\n" + hunk + " X = 2\n",
       {"-p0", "--directory=sub/src"},
       true},
      {"parts for x.py and src/x.py, given src/x.py",
       "src/x.py",
       git_part("x.py", "X = 0") + git_part("src/x.py", "X = 1"),
       {"--include=src/x.py"},
       true},
      {"parts for x.py and src/x.py, given x.py",
       "x.py",
       git_part("x.py", "X = 0") + git_part("src/x.py", "X = 1"),
       {"--include=x.py"},
       true},
      {"headers of another file",
       "a.py",
       git_part("b.py", "B = 2"),
       {},
       false,
       "the diff's file headers name b.py, not a.py; nothing was changed"},
      {"headers of a longer path",
       "x.py",
       git_part("src/x.py", "X = 1"),
       {},
       false,
       "the diff's file headers name src/x.py, not x.py; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    for (const auto& [name, text] : files) ws.put(name, text);
    ToolResult r =
        ws.call("patch", nlohmann::json{{"file_path", c.file_path}, {"diff", c.diff}}.dump());
    EXPECT_EQ(r.exit_code, c.applies ? 0 : 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    if (!c.applies) {
      EXPECT_FALSE(r.output.starts_with("Applied")) << r.output;
      EXPECT_EQ(tree_of(ws), files) << "a refused diff changes nothing";
      continue;
    }
    EXPECT_TRUE(r.output.starts_with("Applied 1 hunk(s) to ")) << r.output;
    EXPECT_EQ(tree_of(ws), git_apply_tree(files, c.diff, c.git)) << r.output;
  }
  // What git makes of the refused ones: the old file removed and the new one written, which
  // the tool leaves to write and a removal of its own.
  auto whole = git_apply_tree(files, removed_old + made_new, {});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->count("old.txt"), 0u);
  EXPECT_EQ(whole->at("new.txt"), "one\nTWO\n");
}

// Over random files and header paths: a diff is applied to the file its headers name (with or
// without git's "a/" and "b/"), never to a file of another name or in another folder.
TEST(PatchTool, AppliesADiffOnlyToAFileItsHeadersName) {
  const std::vector<std::string> names = {"x.py",     "y.py",   "src/x.py",
                                          "src/y.py", "a/x.py", "src/a/x.py"};
  const std::string text = "one\ntwo\nthree\n";
  const std::string hunk = "@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n";
  std::mt19937 random(1217);
  Workspace ws;
  size_t applied = 0;
  for (int round = 0; round < 300; ++round) {
    for (const std::string& name : names) ws.put(name, text);
    const std::string& file = names[random() % names.size()];
    const std::string& named = names[random() % names.size()];
    const std::string prefix = std::vector<std::string>{"", "a/", "b/", "./"}[random() % 4];
    const std::string diff = "--- " + prefix + named + "\n+++ " + prefix + named + "\n" + hunk;
    SCOPED_TRACE(file + " given a diff for " + prefix + named);
    ToolResult r = ws.call("patch", nlohmann::json{{"file_path", file}, {"diff", diff}}.dump());
    // The header as written, or without git's prefix: "a/x.py" may be x.py or the folder a's;
    // either names the file when it is the file's path or its last whole components.
    const std::string header = prefix == "./" ? named : prefix + named;
    const bool git_prefix =
        prefix != "./" && (header.starts_with("a/") || header.starts_with("b/"));
    auto tail_of = [](const std::string& tail, const std::string& path) {
      return path == tail || (path.size() > tail.size() && path.ends_with("/" + tail));
    };
    const bool names_file =
        tail_of(header, file) || (git_prefix && tail_of(header.substr(2), file));
    EXPECT_EQ(r.exit_code, names_file ? 0 : 1) << r.output;
    for (const std::string& name : names) {
      EXPECT_EQ(ws.get(name), names_file && name == file ? "one\nTWO\nthree\n" : text) << name;
    }
    applied += r.exit_code == 0;
  }
  EXPECT_GT(applied, 20u);
  // Written from the folder above the workspace, or with the file's absolute path.
  const std::string above = "a/" + ws.root().filename().string() + "/src/x.py";
  for (const std::string& header : {above, ws.at("src/x.py")}) {
    SCOPED_TRACE(header);
    ws.put("src/x.py", text);
    const std::string diff = "--- " + header + "\n+++ " + header + "\n" + hunk;
    ToolResult r =
        ws.call("patch", nlohmann::json{{"file_path", "src/x.py"}, {"diff", diff}}.dump());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(ws.get("src/x.py"), "one\nTWO\nthree\n");
  }
}

TEST(PatchTool, SaysWhichModeChangeItDidNotApply) {
  Workspace ws;
  ws.put("run.sh", "echo one\necho two\n");
  const std::string diff =
      "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n--- a/run.sh\n"
      "+++ b/run.sh\n@@ -1,2 +1,2 @@\n echo one\n-echo two\n+echo TWO\n";
  ToolResult r = ws.call("patch", nlohmann::json{{"file_path", "run.sh"}, {"diff", diff}}.dump());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "Applied 1 hunk(s) to " + ws.at("run.sh") +
                          "; mode change 100644 \u2192 100755 not applied");
  EXPECT_EQ(ws.get("run.sh"), "echo one\necho TWO\n");
  // The text is git's; its mode is not.
  EXPECT_EQ(git_apply_included({{"run.sh", "echo one\necho two\n"}}, diff, "run.sh")["run.sh"],
            ws.get("run.sh"));
  EXPECT_EQ(fs::status(ws.root() / "run.sh").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST(PatchTool, KeepsTheFinalLineEndStateTheDiffDoesNotMention) {
  Workspace ws;
  struct Case {
    const char* text;
    const char* after;
  };
  const Case cases[] = {{"a\nb\n", "a\nc\n"}, {"a\nb", "a\nc"}, {"a\nb\n\n", "a\nc\n\n"}};
  for (const Case& c : cases) {
    ws.put("f", c.text);
    ToolResult r = ws.call("patch", R"({"file_path": "f", "diff": "@@ -1 +1 @@\n a\n-b\n+c"})");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(ws.get("f"), c.after);
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
