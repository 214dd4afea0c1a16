/*
 * Checks the git worktree tool against real repositories that git itself makes in a temporary
 * folder, mostly by comparing its answers word for word. The fixture commits two small files; a
 * test then sends JSON arguments through run() and uses sh() to prepare state or to ask git
 * independently what happened. A refusal arrives as an ok Result holding an error ToolOutput, so
 * ok() is asserted before the output is opened. Two of the tests start nothing through the tool:
 * they look only at the command lines and paths it announces, and at its schema.
 */
#include "core/tools/builtin/git_worktree.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ::kelvra::testing::TempDir;

// Runs a shell line for the test's own set-up and returns its stdout.
std::string sh(const fs::path& dir, const std::string& line) {
  platform::ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", line};
  spec.cwd = dir.string();
  // The identity comes from the environment, so git commit works on a machine whose git has no
  // user configured.
  spec.env["GIT_AUTHOR_NAME"] = "t";
  spec.env["GIT_AUTHOR_EMAIL"] = "t@example.invalid";
  spec.env["GIT_COMMITTER_NAME"] = "t";
  spec.env["GIT_COMMITTER_EMAIL"] = "t@example.invalid";
  auto out = platform::run_process_collect(spec);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
  // function has one. A failed set-up line therefore marks the test as failed but lets it run on,
  // with whatever stdout there was, or an empty string when the process gave no result.
  EXPECT_TRUE(out.ok() && out->result.success())
      << line << ": " << (out.ok() ? out->stderr_text : "");
  return out.ok() ? out->stdout_text : "";
}

// gtest builds a new fixture for each test, so each starts from its own folder with one commit,
// and nothing a test does to its repository reaches another.
class GitWorktreeToolTest : public ::testing::Test {
 protected:
  GitWorktreeToolTest() {
    fs::create_directory(repo_);
    // The branch is named outright because the answers are compared with "main", and git's default
    // branch name depends on the user's configuration.
    sh(repo_,
       "git init -q -b main . && echo one > a.txt && echo two > b.txt && git add . && "
       "git commit -q -m first");
  }
  platform::Result<ToolOutput> run(const json& args, const fs::path& workspace) {
    return tool_.execute(args, ToolContext::make(workspace), platform::CancellationToken::none());
  }
  platform::Result<ToolOutput> run(const json& args) { return run(args, repo_); }

  // The order of these members matters: repo_ is computed from dir_ when the fixture is built, so
  // dir_ has to be declared first.
  TempDir dir_;
  fs::path repo_ = dir_.path() / "proj";
  GitWorktreeTool tool_;
};

TEST_F(GitWorktreeToolTest, OutsideARepositoryEveryCommandIsRefused) {
  const fs::path plain = dir_.path() / "plain";
  fs::create_directory(plain);
  // The repository is checked before the subcommand and its arguments. "LIST" is answered here
  // with the repository refusal, though inside a repository it is an unknown subcommand, and
  // "remove" gets the same answer although it lacks its path.
  for (const char* command : {"list", "LIST", "frobnicate", "create", "status", "remove"}) {
    SCOPED_TRACE(command);
    platform::Result<ToolOutput> out = run({{"command", command}, {"branch", "x"}}, plain);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, ToolOutput::error("Not a git repository: " + plain.string()));
  }
  // Only the command parameter itself is judged earlier than the repository: a number in its place
  // counts as a missing one, even in a plain folder.
  platform::Result<ToolOutput> missing = run({{"command", 1}}, plain);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, ToolOutput::error("command parameter is required"));
}

TEST_F(GitWorktreeToolTest, ArgumentFailures) {
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {{{"command", "LIST"}}, "Unknown subcommand: LIST. Use: create, list, remove, status"},
      {{{"command", "create"}}, "branch parameter is required for create"},
      {{{"command", "create"}, {"branch", 7}}, "branch parameter is required for create"},
      {{{"command", "remove"}}, "path parameter is required for remove"},
      // Text the model writes never reaches git as an option.
      {{{"command", "create"}, {"branch", "-D"}}, "branch must not begin with '-': -D"},
      {{{"command", "create"}, {"branch", "--help"}}, "branch must not begin with '-': --help"},
      {{{"command", "create"}, {"branch", "ok"}, {"path", "-f"}},
       "path must not begin with '-': -f"},
      {{{"command", "create"}, {"branch", "ok"}, {"base", "--orphan"}},
       "base must not begin with '-': --orphan"},
      {{{"command", "remove"}, {"path", "--force"}}, "path must not begin with '-': --force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    platform::Result<ToolOutput> out = run(c.args);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, ToolOutput::error(c.text));
  }
  // A refusal must leave no trace. Two of the cases name the valid branch "ok" and fail on another
  // argument, so a branch created before all arguments were judged would show up here.
  EXPECT_EQ(sh(repo_, "git worktree list | wc -l"), "1\n");
  EXPECT_EQ(sh(repo_, "git branch --list ok"), "");
}

TEST_F(GitWorktreeToolTest, CreateListStatusRemove) {
  // The steps of this test build on each other: the feat worktree made here is the one listed,
  // asked for its status and finally removed by force further down.
  platform::Result<ToolOutput> created = run({{"command", "create"}, {"branch", "feat"}});
  ASSERT_TRUE(created.ok()) << created.error().display();
  // With no path given, the worktree lands beside the repository, named after the folder and the
  // branch: "proj" and "feat" give "proj-feat".
  const std::string wt = (dir_.path() / "proj-feat").string();
  ASSERT_TRUE(created->success) << created->content;
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is git's own output, of which only one line is looked for.
  EXPECT_EQ(created->content.rfind("Created worktree at: " + wt + "\nBranch: feat\n", 0), 0u)
      << created->content;
  EXPECT_NE(created->content.find("Preparing worktree (new branch 'feat')"), std::string::npos);
  EXPECT_EQ(**created->metadata, json({{"branch", "feat"}, {"path", wt}}));
  EXPECT_TRUE(fs::exists(fs::path(wt) / "a.txt"));

  platform::Result<ToolOutput> again = run({{"command", "create"}, {"branch", "feat"}});
  ASSERT_TRUE(again.ok());
  // When git fails, its messages are the whole error text, progress line included, without the
  // final line feed.
  EXPECT_EQ(*again, ToolOutput::error("Preparing worktree (new branch 'feat')\n"
                                      "fatal: a branch named 'feat' already exists"));

  // An existing branch checked out without -b; base is then not used at all.
  sh(repo_, "git branch other");
  // The base begins with '-', which is refused when a new branch is made; success here shows that
  // it is not even judged. The relative path counts from the workspace, so "../wt-other" ends up
  // next to proj.
  platform::Result<ToolOutput> existing = run({{"command", "create"},
                                               {"branch", "other"},
                                               {"new_branch", false},
                                               {"path", "../wt-other"},
                                               {"base", "-ignored"}});
  ASSERT_TRUE(existing.ok());
  EXPECT_TRUE(existing->success) << existing->content;
  EXPECT_TRUE(fs::exists(dir_.path() / "wt-other" / "b.txt"));

  // Made with git directly, to have a worktree without a branch in the listing. It is the fourth,
  // after the main one, feat and other.
  sh(repo_, "git worktree add -q --detach ../detached HEAD");
  platform::Result<ToolOutput> listed = run({{"command", "list"}});
  ASSERT_TRUE(listed.ok());
  // git lists the main worktree first, then the linked ones by name.
  EXPECT_EQ(listed->content, "Worktrees (4):\n  " + repo_.string() + "  [main]\n  " +
                                 (dir_.path() / "detached").string() + "  [(detached HEAD)]\n  " +
                                 wt + "  [feat]\n  " + (dir_.path() / "wt-other").string() +
                                 "  [other]");
  EXPECT_EQ(**listed->metadata, json({{"count", 4}}));

  // Status of the main checkout with two modified files, then of the linked worktree.
  sh(repo_, "echo x >> a.txt && echo y >> b.txt");
  platform::Result<ToolOutput> main_status = run({{"command", "status"}});
  ASSERT_TRUE(main_status.ok());
  // The abbreviated hash differs from run to run because it depends on the commit time, so the
  // expected line is taken from git. The line feed that ends it is cut off below.
  const std::string commit = sh(repo_, "git log --oneline -1 --no-decorate");
  EXPECT_EQ(main_status->content,
            "Workspace: " + repo_.string() +
                "\nBranch:    main\nCommit:    " + commit.substr(0, commit.size() - 1) +
                "\nStatus:    2 uncommitted change(s)\nWorktree:  no (main)");
  EXPECT_EQ(**main_status->metadata,
            json({{"branch", "main"}, {"is_worktree", false}, {"dirty_count", 2}}));
  // The two edits were made in the main checkout and never committed. A linked worktree has its
  // own files and index, so it still counts 0 changes.
  platform::Result<ToolOutput> linked = run({{"command", "status"}}, wt);
  ASSERT_TRUE(linked.ok());
  EXPECT_NE(linked->content.find("\nStatus:    clean\nWorktree:  yes (linked)"), std::string::npos)
      << linked->content;
  EXPECT_EQ(**linked->metadata,
            json({{"branch", "feat"}, {"is_worktree", true}, {"dirty_count", 0}}));

  // Remove: clean succeeds; dirty needs force.
  platform::Result<ToolOutput> removed = run({{"command", "remove"}, {"path", "../detached"}});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, ToolOutput::ok(""));
  // One untracked file is enough for git to refuse the removal; no tracked file needs to change.
  sh(wt, "echo dirt > new.txt");
  platform::Result<ToolOutput> refused = run({{"command", "remove"}, {"path", wt}});
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->success);
  EXPECT_NE(refused->content.find("contains modified or untracked files"), std::string::npos)
      << refused->content;
  // The refusal must leave the folder standing, which the forced removal below also relies on.
  EXPECT_TRUE(fs::exists(wt));
  platform::Result<ToolOutput> forced = run({{"command", "remove"}, {"path", wt}, {"force", true}});
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(forced->success) << forced->content;
  EXPECT_FALSE(fs::exists(wt));
}

// A repository's own configuration names programs git would start: a file-system monitor, hooks,
// content filters picked by a committed .gitattributes (named with dots, in any case, with "="
// and a byte that is not UTF-8, required), a signature checker. Every subcommand runs and none of
// them does.
TEST_F(GitWorktreeToolTest, NoProgramTheRepositoryNamesRuns) {
  // Each planted program would create a file in here when started, so an empty folder at the end
  // means that none ran.
  const fs::path marks = dir_.path() / "marks";
  fs::create_directory(marks);
  // The attributes are committed before any filter is configured, so this set-up does not start
  // one itself. For b.txt both lines match and the later one wins: it gets the filter "x=y" plus
  // the byte 0xFF, while a.txt gets Odd.Name.
  sh(repo_, "mkdir -p hooks && printf '#!/bin/sh\\ntouch " + marks.string() +
                "/hook\\n' > hooks/post-checkout && chmod +x hooks/post-checkout && "
                "printf '*.txt filter=Odd.Name\\nb.txt filter=x=y\\377\\n' > .gitattributes && "
                "git add .gitattributes && git commit -q -m attrs");
  const std::string mark = marks.string();
  // From here on, sh() must not run git commands that check out or compare files, or the set-up
  // would leave marks of its own. The "required" settings make git fail when a filter is missing,
  // so dropping just the filter commands would break the checkout, and the success expected of
  // each call would catch that.
  sh(repo_, "git config core.fsmonitor 'touch " + mark +
                "/fsmonitor; false' && "
                "git config core.hooksPath '" +
                repo_.string() +
                "/hooks' && "
                "git config filter.Odd.Name.smudge 'touch " +
                mark +
                "/smudge; cat' && "
                "git config filter.Odd.Name.clean 'touch " +
                mark +
                "/clean; cat' && "
                "git config filter.Odd.Name.process 'touch " +
                mark +
                "/process' && "
                "git config filter.Odd.Name.required true && "
                "git config \"$(printf 'filter.x=y\\377.smudge')\" 'touch " +
                mark +
                "/odd; cat' && "
                "git config \"$(printf 'filter.x=y\\377.required')\" true && "
                "git config log.showSignature true && "
                "git config gpg.program 'touch " +
                mark + "/gpg'");
  sh(repo_, "echo changed >> a.txt");
  // The order counts: create makes the worktree that remove then takes away.
  for (const json& args : {json{{"command", "status"}}, json{{"command", "list"}},
                           json{{"command", "create"}, {"branch", "feat"}, {"path", "../wt"}},
                           json{{"command", "remove"}, {"path", "../wt"}, {"force", true}}}) {
    SCOPED_TRACE(args.dump());
    platform::Result<ToolOutput> out = run(args);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_TRUE(out->success) << out->content;
    if (args["command"] == "create") {
      // Checked out as committed, no filter in between.
      std::ifstream in(dir_.path() / "wt" / "b.txt");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "two\n");
    }
  }
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(marks)) made.push_back(e.path().filename());
  // gtest evaluates the streamed message only when the check fails, so front() is never called on
  // an empty vector.
  EXPECT_TRUE(made.empty()) << made.front();
}

// Each git command line a call runs, as a shell reads it: a call is judged as each.
TEST_F(GitWorktreeToolTest, TellsTheCommandLinesItRuns) {
  // The expected lines are quoted for a shell only where needed: b stays bare, HEAD^{tree} is put
  // in quotes, and in "it's here" the quote is closed, an escaped one added and the quoting
  // reopened.
  const std::string is_repo = "git rev-parse --git-common-dir";
  const std::string config = "git config --null --list";
  const std::string index = "git ls-files -z -s -- :/";
  const std::string objects = "git cat-file --batch";
  EXPECT_EQ(tool_.commands_started(json{{"command", "list"}}),
            (std::vector<std::string>{is_repo, "git worktree list --porcelain"}));
  // create's first run finds the repository and the tree at once.
  EXPECT_EQ(
      tool_.commands_started(json{{"command", "create"}, {"branch", "b"}, {"path", "it's here"}}),
      (std::vector<std::string>{
          "git rev-parse --git-common-dir --show-cdup --verify -q 'HEAD^{tree}'", config,
          "git ls-tree -r -t -z --full-tree 'HEAD^{tree}'", objects,
          "git worktree add --no-checkout -b b -- 'it'\\''s here' HEAD",
          "git read-tree --reset -u 'HEAD^{tree}'",
          "git worktree remove --force -- 'it'\\''s here'"}));
  // With an existing branch, -b disappears and the branch takes the place of HEAD; it is looked up
  // under refs/heads first and then as a plain name. The last line removes the worktree again, yet
  // a successful create leaves it in place: the list tells what a call may run, not what each one
  // does run.
  EXPECT_EQ(tool_.commands_started(
                json{{"command", "create"}, {"branch", "b"}, {"path", "p"}, {"new_branch", false}}),
            (std::vector<std::string>{
                "git rev-parse --git-common-dir --show-cdup --verify -q 'refs/heads/b^{tree}'",
                "git rev-parse --show-cdup --verify -q 'b^{tree}'", config,
                "git ls-tree -r -t -z --full-tree 'b^{tree}'", objects,
                "git worktree add --no-checkout -- p b", "git read-tree --reset -u 'b^{tree}'",
                "git worktree remove --force -- p"}));
  EXPECT_EQ(tool_.commands_started(json{{"command", "remove"}, {"path", "p"}, {"force", true}}),
            (std::vector<std::string>{is_repo, "git worktree remove --force -- p"}));
  // Without force, git itself has to judge whether the worktree is clean, and the configuration,
  // index and objects are read first. The forced removal above needs none of these three lines.
  EXPECT_EQ(
      tool_.commands_started(json{{"command", "remove"}, {"path", "p"}}),
      (std::vector<std::string>{is_repo, config, index, objects, "git worktree remove -- p"}));
  EXPECT_EQ(
      tool_.commands_started(json{{"command", "status"}}),
      (std::vector<std::string>{is_repo, config, index, objects, "git rev-parse --abbrev-ref HEAD",
                                "git rev-parse --git-dir", "git log --oneline -1 --no-decorate",
                                "git status --porcelain --short --ignore-submodules=all"}));
  // An unknown subcommand still announces the repository check, in line with the refusal it gets
  // outside a repository.
  EXPECT_EQ(tool_.commands_started(json{{"command", "odd"}}), (std::vector<std::string>{is_repo}));
  const auto paths = tool_.other_paths(json{{"command", "create"}, {"branch", "b"}, {"path", "x"}});
  ASSERT_EQ(paths.size(), 1u);
  // The folder that create will make is reported as a write. A stray path given to list is not
  // reported at all, as that subcommand has no use for it.
  EXPECT_EQ(paths[0].access, permissions::PathAccess::kWrite);
  EXPECT_EQ(paths[0].path, "x");
  EXPECT_TRUE(tool_.other_paths(json{{"command", "list"}, {"path", "x"}}).empty());
}

TEST_F(GitWorktreeToolTest, BareRepositoryAndRepositoryWithoutCommits) {
  const fs::path bare = dir_.path() / "proj.git";
  sh(dir_.path(), "git init -q --bare proj.git");
  platform::Result<ToolOutput> listed = run({{"command", "list"}}, bare);
  ASSERT_TRUE(listed.ok());
  // A bare repository has no checkout, so "(bare)" stands where the branch in brackets would be,
  // but it still counts as one entry.
  EXPECT_EQ(listed->content, "Worktrees (1):\n  " + bare.string() + "  (bare)");

  const fs::path fresh = dir_.path() / "fresh";
  fs::create_directory(fresh);
  sh(fresh, "git init -q -b main .");
  // On a branch without commits HEAD names nothing yet, so git's lookups of it fail. The status
  // call must nevertheless succeed and carry those messages in its text.
  platform::Result<ToolOutput> status = run({{"command", "status"}}, fresh);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success);
  // git's own complaints stand in for the branch and the commit.
  EXPECT_NE(status->content.find("Commit:    fatal: "), std::string::npos) << status->content;
  EXPECT_NE(status->content.find("Status:    clean"), std::string::npos);
}

TEST_F(GitWorktreeToolTest, Schema) {
  const json schema = *tool_.parameters();
  EXPECT_EQ(schema["properties"]["command"]["enum"],
            json::array({"create", "list", "remove", "status"}));
  // Only command is required here, because branch and path are needed by some subcommands and not
  // by others; their absence is refused when the call runs.
  EXPECT_EQ(schema["required"], json::array({"command"}));
  EXPECT_EQ(schema["examples"].size(), 3u);
  EXPECT_EQ(schema["examples"][2],
            json({{"command", "remove"}, {"path", "../repo-feature-test"}, {"force", true}}));
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
