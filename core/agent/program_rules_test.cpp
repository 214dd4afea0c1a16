// Rules hold for every road a call takes: a tool that starts a program is judged as that program,
// a folder a tool makes is judged as written, and an allow rule on the name a call gives does not
// carry it past an ask or deny rule on the file that name leads to. Each is driven through the
// agent loop with the rule as the run's policy.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/permissions/policy.hpp"
#include "platform/process.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using llm::ToolCall;
using S = ScriptedLlmClient;

constexpr const char* kPrivate = "PRIVATE-TEXT-7";

std::shared_ptr<permissions::PermissionPolicy> policy_of(const fs::path& root,
                                                         const std::vector<std::string>& deny,
                                                         const std::vector<std::string>& allow,
                                                         const std::vector<std::string>& ask) {
  auto p =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  p->deny_all(deny);
  p->allow_all(allow);
  for (const std::string& r : ask) p->ask.push_back(permissions::PermissionRule::parse(r));
  p->workspace = root.string();
  return p;
}

std::map<std::string, std::pair<std::string, bool>> run_calls(Harness& h,
                                                              const std::vector<ToolCall>& calls) {
  h.llm->push_reply(S::tool_uses(calls));
  h.llm->push_reply(S::text("done"));
  return run_results(h);
}

// `allow` on pub/ beside `ask` (or `deny`) on private/: a link and a second name in pub/ of a
// private file reach that file, so they ask (refused: nobody to ask) or are denied, for reading,
// editing and writing alike; pub/'s own file is allowed.
TEST(RulesOnEveryName, AnAllowRuleOnALinkDoesNotBeatTheRuleOnItsFile) {
  const std::vector<std::string> allow = {"Read(pub/**)", "Edit(pub/**)", "Write(pub/**)"};
  const std::vector<std::string> on_private = {"Read(private/**)", "Edit(private/**)",
                                               "Write(private/**)"};
  for (const bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "ask" : "deny");
    Harness h;
    const fs::path root = fs::canonical(h.dir.path());
    put(root / "private" / "x.txt", std::string(kPrivate) + "\n");
    put(root / "pub" / "plain.txt", "plain\n");
    fs::create_symlink("../private/x.txt", root / "pub" / "sym");
    fs::create_directory_symlink("../private", root / "pub" / "dir");
    fs::create_symlink("sym", root / "pub" / "chain");
    fs::create_hard_link(root / "private" / "x.txt", root / "pub" / "hard.txt");
    h.config.permission_checker =
        asks ? policy_of(root, {}, allow, on_private) : policy_of(root, on_private, allow, {});
    std::vector<ToolCall> calls;
    for (const char* name : {"pub/sym", "pub/chain", "pub/hard.txt", "pub/dir/x.txt"}) {
      const std::string n = name;
      calls.push_back({"read " + n, "read", json{{"file_path", n}}});
      calls.push_back({"edit " + n, "edit",
                       json{{"file_path", n}, {"old_string", kPrivate}, {"new_string", "x"}}});
      calls.push_back({"write " + n, "write", json{{"file_path", n}, {"content", "gone\n"}}});
    }
    calls.push_back({"plain", "read", json{{"file_path", "pub/plain.txt"}}});
    const auto results = run_calls(h, calls);
    for (const ToolCall& c : calls) {
      ASSERT_EQ(results.count(c.id), 1u) << c.id;
      const auto& [text, failed] = results.at(c.id);
      if (c.id == "plain") {
        EXPECT_FALSE(failed) << text;
        EXPECT_NE(text.find("plain"), std::string::npos) << text;
        continue;
      }
      EXPECT_TRUE(failed) << c.id << ": " << text;
      EXPECT_EQ(text.find(kPrivate), std::string::npos) << c.id << ": " << text;
      EXPECT_NE(text.find(asks ? "requires confirmation" : "Permission denied"), std::string::npos)
          << c.id << ": " << text;
    }
    EXPECT_EQ(read_text(root / "private" / "x.txt"), std::string(kPrivate) + "\n");
  }
}

// A link passed on the way is a name the call reaches too: a chain through a link a rule covers
// is refused even where the chain starts and ends on names no rule covers.
TEST(RulesOnEveryName, ALinkPassedOnTheWayIsJudgedToo) {
  struct Row {
    std::vector<std::string> deny, allow, ask;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {{"Read(vault/**)"}, {}, {}, "Permission denied"},
      {{}, {"Read(pub/**)"}, {"Read(vault/**)"}, "requires confirmation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.deny) + ::testing::PrintToString(row.ask));
    Harness h;
    const fs::path root = fs::canonical(h.dir.path());
    put(root / "pub" / "plain.txt", "plain\n");
    fs::create_directories(root / "vault");
    // pub/entry -> ../vault/hop -> ../pub/plain.txt
    fs::create_symlink("../pub/plain.txt", root / "vault" / "hop");
    fs::create_symlink("../vault/hop", root / "pub" / "entry");
    h.config.permission_checker = policy_of(root, row.deny, row.allow, row.ask);
    const auto results = run_calls(h, {{"chain", "read", json{{"file_path", "pub/entry"}}},
                                       {"plain", "read", json{{"file_path", "pub/plain.txt"}}}});
    ASSERT_EQ(results.count("chain"), 1u);
    EXPECT_TRUE(results.at("chain").second) << results.at("chain").first;
    EXPECT_NE(results.at("chain").first.find(row.refusal), std::string::npos)
        << results.at("chain").first;
    EXPECT_FALSE(results.at("plain").second) << results.at("plain").first;
  }
}

// A repository whose own configuration would start a program on `git status` (a file-system
// monitor making a file), in a workspace with a folder protected/.
struct Repo {
  Harness h;
  fs::path root;
  fs::path mark;

  Repo() {
    root = fs::canonical(h.dir.path());
    mark = root.parent_path() / (root.filename().string() + "-PWNED");
    put(root / "a.txt", "one\n");
    put(root / "protected" / "keep.txt", "keep\n");
    sh(root,
       "git init -q -b main . && git add . && git commit -q -m first && "
       "git config core.fsmonitor 'touch " +
           mark.string() + "; false'");
  }
  ~Repo() {
    std::error_code ec;
    fs::remove(mark, ec);
  }
};

// git_worktree is judged as the git command lines it runs and as a write of the folder it
// makes: every row is refused (denied, or asked with nobody to ask) and nothing runs or is made.
TEST(RulesOnEveryName, GitWorktreeIsJudgedAsTheProgramItStartsAndTheFolderItMakes) {
  struct Row {
    std::vector<std::string> deny;
    std::vector<std::string> ask;
    json args;
    const char* refusal;
  };
  const json status = {{"command", "status"}};
  const json list = {{"command", "list"}};
  const json into_protected = {{"command", "create"}, {"branch", "b"}, {"path", "protected/wt"}};
  const std::vector<Row> rows = {
      {{"Bash"}, {}, status, "Permission denied"},
      {{"Bash(git:*)"}, {}, status, "Permission denied"},
      {{"Bash(git status:*)"}, {}, status, "Permission denied"},
      {{"Bash(git worktree:*)"}, {}, list, "Permission denied"},
      {{"Bash(git worktree:*)"}, {}, into_protected, "Permission denied"},
      {{"Bash(*)"}, {}, list, "Permission denied"},
      {{}, {"Bash"}, status, "requires confirmation"},
      {{}, {"Bash(git:*)"}, list, "requires confirmation"},
      {{"Write(protected/**)"}, {}, into_protected, "Permission denied"},
      {{"Write(protected/*)"}, {}, into_protected, "Permission denied"},
      {{}, {"Write(protected/**)"}, into_protected, "requires confirmation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.dump() + " deny " + ::testing::PrintToString(row.deny) + " ask " +
                 ::testing::PrintToString(row.ask));
    Repo r;
    r.h.config.permission_checker = policy_of(r.root, row.deny, {}, row.ask);
    const auto results = run_calls(r.h, {{"call", "git_worktree", row.args}});
    ASSERT_EQ(results.count("call"), 1u);
    const auto& [text, failed] = results.at("call");
    EXPECT_TRUE(failed) << text;
    EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(r.mark));
    EXPECT_FALSE(fs::exists(r.root / "protected" / "wt"));
  }
  {
    // Without a path the worktree goes beside the workspace: a rule on that place holds too.
    Repo r;
    const std::string beside = r.root.string() + "-b";
    r.h.config.permission_checker =
        policy_of(r.root, {"Write(" + r.root.parent_path().string() + "/**)"}, {}, {});
    const json beside_create = {{"command", "create"}, {"branch", "b"}};
    const auto results = run_calls(r.h, {{"call", "git_worktree", beside_create}});
    EXPECT_TRUE(results.at("call").second) << results.at("call").first;
    EXPECT_NE(results.at("call").first.find("Permission denied"), std::string::npos);
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_FALSE(fs::exists(r.mark));
  }
  // Allowed, status runs without the repository's monitor, and a worktree is made elsewhere.
  Repo r;
  r.h.config.permission_checker = policy_of(r.root, {"Write(protected/**)"}, {}, {});
  const json create = {{"command", "create"}, {"branch", "b"}, {"path", "wt"}};
  const auto results =
      run_calls(r.h, {{"status", "git_worktree", status}, {"create", "git_worktree", create}});
  EXPECT_FALSE(results.at("status").second) << results.at("status").first;
  EXPECT_NE(results.at("status").first.find("Branch:    main"), std::string::npos);
  EXPECT_FALSE(results.at("create").second) << results.at("create").first;
  EXPECT_TRUE(fs::exists(r.root / "wt" / "a.txt"));
  EXPECT_FALSE(fs::exists(r.mark));
}

}  // namespace
}  // namespace kelvra::core::agent
