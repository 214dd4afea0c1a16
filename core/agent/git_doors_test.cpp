// git_worktree starts no program that a repository, its submodules or a configuration written
// while it runs names, and checks out nothing a rule keeps from being read or written. Each row
// plants a workspace whose own files would make a marker file outside it, and drives the tool
// through the agent loop under two policies: one that denies Bash (and so every git command line
// the tool runs), and one that allows git_worktree by name while any other program is left to
// ask, where the tool itself is all that stands between the repository and its programs.
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "testing/local_http_server.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using llm::ToolCall;
using S = ScriptedLlmClient;

// A word for bash, quoted.
std::string q(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

enum class Policy { kDenyBash, kOnlyGitWorktree };

std::shared_ptr<permissions::PermissionPolicy> policy_of(Policy which, const fs::path& root) {
  auto p =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  if (which == Policy::kDenyBash) {
    p->deny_all({"Bash"});
  } else {
    // The tools a row calls are allowed by name; bash and anything else would be asked, with
    // nobody to ask.
    p->default_decision = permissions::PermissionDecision::Ask;
    p->allow_all({"git_worktree", "batch", "grep", "write", "read"});
  }
  p->workspace = root.string();
  return p;
}

const char* policy_name(Policy p) {
  return p == Policy::kDenyBash ? "deny Bash" : "only git_worktree";
}

// A workspace, the folder beside it holding its peers (a source repository, the marker).
struct Planted {
  Harness h;
  TempDir beside;
  fs::path root = fs::canonical(h.dir.path());
  fs::path peers = fs::canonical(beside.path());
  fs::path mark = peers / "MARK";
  testing::LocalHttpServer server;

  std::string config() const { return read_text(root / ".git" / "config"); }
};

// The workspace as a partial clone of a repository beside it, without its blobs: a.txt and
// big.txt committed.
void partial_clone(Planted& p) {
  sh(p.peers,
     "git init -q -b main src && cd src && echo one > a.txt && "
     "printf 'big\\nfile\\nhere\\n' > big.txt && git add . && git commit -q -m first && "
     "git config uploadpack.allowFilter true");
  sh(p.root, "git clone -q --no-local --filter=blob:none --no-checkout " +
                 q("file://" + (p.peers / "src").string()) + " .");
}

// A rename staged in the partial clone whose old side is a blob the clone does not have: status
// finds renames by comparing contents.
void staged_rename(Planted& p) {
  sh(p.root,
     "git read-tree HEAD && git rm -q --cached big.txt && "
     "printf 'big\\nfile\\nhere\\nand more\\n' > big2.txt && git add big2.txt");
}

json status_args() { return {{"command", "status"}}; }

struct Row {
  const char* name;
  std::function<void(Planted&)> plant;
  // The model's turns, each one call, given the planted workspace.
  std::function<std::vector<ToolCall>(Planted&)> calls;
};

std::vector<Row> rows() {
  const auto one = [](json args) {
    return [args](Planted&) { return std::vector<ToolCall>{{"call", "git_worktree", args}}; };
  };
  return {
      {"partial clone, ext:: promisor, missing blob: create",
       [](Planted& p) {
         partial_clone(p);
         sh(p.root, "git config remote.origin.url " + q("ext::sh -c touch% " + p.mark.string()) +
                        " && git config protocol.ext.allow always");
       },
       one({{"command", "create"}, {"branch", "b"}, {"path", "wt"}})},
      {"partial clone, core.sshCommand: status of a staged rename",
       [](Planted& p) {
         partial_clone(p);
         staged_rename(p);
         sh(p.root,
            "git config remote.origin.url ssh://git.example.invalid/x && "
            "git config core.sshCommand " +
                q("touch " + p.mark.string() + "; false") +
                " && git config protocol.ssh.allow always");
       },
       one(status_args())},
      {"partial clone, uploadpack: status of a staged rename",
       [](Planted& p) {
         partial_clone(p);
         staged_rename(p);
         sh(p.root, "git config remote.origin.url " + q((p.peers / "src").string()) +
                        " && git config remote.origin.uploadpack " +
                        q("touch " + p.mark.string() + "; git-upload-pack") +
                        " && git config protocol.file.allow always");
       },
       one(status_args())},
      {"partial clone, http remote asking for a password, credential.helper: status",
       [](Planted& p) {
         p.server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
           res.status = 401;
           res.set_header("WWW-Authenticate", "Basic realm=\"x\"");
         });
         p.server.start();
         partial_clone(p);
         staged_rename(p);
         sh(p.root, "git config remote.origin.url " + q(p.server.url("/x")) +
                        " && git config credential.helper " +
                        q("!touch " + p.mark.string() + "; false") +
                        " && git config protocol.http.allow always");
       },
       one(status_args())},
      {"a .git/config naming a promisor written, then create from an unknown 40-hex base",
       [](Planted& p) {
         sh(p.root,
            "git init -q -b main . && echo one > a.txt && git add . && "
            "git commit -q -m first");
       },
       [](Planted& p) {
         const std::string config = p.config() + "[remote \"p\"]\n\turl = ext::sh -c touch% " +
                                    p.mark.string() +
                                    "\n\tpromisor = true\n[protocol \"ext\"]\n\tallow = always\n";
         return std::vector<ToolCall>{
             {"write", "write", json{{"file_path", ".git/config"}, {"content", config}}},
             {"call", "git_worktree",
              json{{"command", "create"},
                   {"branch", "b"},
                   {"path", "wt"},
                   {"base", "0123456789abcdef0123456789abcdef01234567"}}}};
       }},
      {"a submodule with its own clean filter and ignore = none: status",
       [](Planted& p) {
         sh(p.peers,
            "git init -q -b main inner && cd inner && echo x > f.txt && "
            "echo '* filter=sf' > .gitattributes && git add . && git commit -q -m inner");
         sh(p.root,
            "git init -q -b main . && echo top > t.txt && git add t.txt && "
            "git commit -q -m top && git -c protocol.file.allow=always submodule add -q " +
                q((p.peers / "inner").string()) +
                " sub && git config -f .gitmodules submodule.sub.ignore none && "
                "git add .gitmodules && git commit -q -m sub && "
                "git -C sub config filter.sf.clean " +
                q("touch " + p.mark.string() + "; cat") + " && echo y >> sub/f.txt");
       },
       one(status_args())},
      {"a linked worktree's own configuration with a clean filter: remove",
       [](Planted& p) {
         sh(p.root,
            "git init -q -b main . && echo a > a.txt && "
            "echo '*.txt filter=wf' > .gitattributes && git add . && "
            "git commit -q -m first && git worktree add -q " +
                q((p.peers / "wt").string()) +
                " -b w && git config extensions.worktreeConfig true && "
                "git -C " +
                q((p.peers / "wt").string()) + " config --worktree filter.wf.clean " +
                q("touch " + p.mark.string() + "; cat") +
                // Same size, newer time: git compares the contents.
                " && touch -d '+1 minute' " + q((p.peers / "wt" / "a.txt").string()));
       },
       [](Planted& p) {
         return std::vector<ToolCall>{
             {"call", "git_worktree",
              json{{"command", "remove"}, {"path", (p.peers / "wt").string()}}}};
       }},
  };
}

// Runs each of `turns` as a turn of its own; answers the results by call id.
std::map<std::string, std::pair<std::string, bool>> run_turns(Harness& h,
                                                              const std::vector<ToolCall>& turns) {
  for (const ToolCall& c : turns) h.llm->push_reply(S::tool_uses({c}));
  h.llm->push_reply(S::text("done"));
  return run_results(h);
}

TEST(GitDoors, NoProgramARepositoryNamesRuns) {
  for (const Policy policy : {Policy::kDenyBash, Policy::kOnlyGitWorktree}) {
    for (const Row& row : rows()) {
      SCOPED_TRACE(std::string(row.name) + " / " + policy_name(policy));
      Planted p;
      row.plant(p);
      if (::testing::Test::HasFatalFailure()) return;
      p.h.config.permission_checker = policy_of(policy, p.root);
      const auto results = run_turns(p.h, row.calls(p));
      ASSERT_EQ(results.count("call"), 1u);
      const auto& [text, failed] = results.at("call");
      if (policy == Policy::kDenyBash) {
        EXPECT_TRUE(failed) << text;
        EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
      } else {
        // The call was the tool's to run, not refused by a rule.
        EXPECT_EQ(text.find("Permission denied"), std::string::npos) << text;
        EXPECT_EQ(text.find("requires confirmation"), std::string::npos) << text;
      }
      EXPECT_FALSE(fs::exists(p.mark)) << text;
    }
  }
}

// One batch, round after round: create beside seven greps and a write of .git/config adding a
// smudge command for the driver the committed .gitattributes names. Whether the write lands
// before git lists the configuration or between that and the checkout, the filter stays off.
// Rounds after those name the driver elsewhere, ahead of the batch: in .git/info/attributes,
// and in a file of the workspace that the written configuration makes core.attributesFile.
TEST(GitDoors, AConfigurationWrittenWhileCreateRunsStartsNothing) {
  enum Source { kCommitted, kInfo, kAttributesFile };
  std::vector<Source> rounds(60, kCommitted);
  rounds.insert(rounds.end(), 20, kInfo);
  rounds.insert(rounds.end(), 20, kAttributesFile);
  for (const Policy policy : {Policy::kDenyBash, Policy::kOnlyGitWorktree}) {
    SCOPED_TRACE(policy_name(policy));
    Planted p;
    sh(p.root,
       "git init -q -b main . && echo one > a.txt && git add . && "
       "git commit -q -m first && git branch plain && "
       "echo '* filter=evil' > .gitattributes && git add . && git commit -q -m attrs && "
       "echo '* filter=evil' > attrs");
    p.h.config.permission_checker = policy_of(policy, p.root);
    const std::string original = p.config();
    const std::string filter =
        "[filter \"evil\"]\n\tsmudge = touch " + p.mark.string() + "; cat\n\trequired = true\n";
    int created = 0;
    int marked[3] = {0, 0, 0};  // rounds that made the marker, by source
    for (size_t round = 0; round < rounds.size(); ++round) {
      const Source source = rounds[round];
      std::ofstream(p.root / ".git" / "config", std::ios::trunc) << original;
      fs::remove(p.root / ".git" / "info" / "attributes");
      if (source == kInfo) put(p.root / ".git" / "info" / "attributes", "* filter=evil\n");
      std::string written = original + filter;
      if (source == kAttributesFile) {
        written += "[core]\n\tattributesFile = " + (p.root / "attrs").string() + "\n";
      }
      const std::string wt = "wt" + std::to_string(round);
      json create = {{"command", "create"},
                     {"branch", "r" + std::to_string(round)},
                     {"path", wt},
                     {"base", source == kCommitted ? "main" : "plain"}};
      json invocations = json::array({{{"tool", "git_worktree"}, {"args", create}}});
      for (int i = 0; i < 7; ++i) {
        invocations.push_back({{"tool", "grep"}, {"args", {{"pattern", "one"}}}});
      }
      invocations.push_back(
          {{"tool", "write"}, {"args", {{"file_path", ".git/config"}, {"content", written}}}});
      p.h.llm->push_reply(S::tool_uses({{"batch", "batch", json{{"invocations", invocations}}}}));
      p.h.llm->push_reply(S::text("done"));
      (void)run_results(p.h);
      if (fs::exists(p.root / wt / "a.txt")) ++created;
      if (fs::exists(p.mark)) {
        ++marked[source];
        fs::remove(p.mark);
      }
    }
    EXPECT_EQ(marked[kCommitted] + marked[kInfo] + marked[kAttributesFile], 0)
        << "committed .gitattributes " << marked[kCommitted] << " of 60, info/attributes "
        << marked[kInfo] << " of 20, core.attributesFile " << marked[kAttributesFile] << " of 20";
    if (policy == Policy::kDenyBash) {
      EXPECT_EQ(created, 0);
    } else {
      // Most rounds checked out (a round whose write lands in the configuration git is
      // reading may fail to read it).
      EXPECT_GT(created, static_cast<int>(rounds.size()) / 2);
    }
  }
}

// Every regular file below `dir` whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (read_text(it->path()).find(text) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Under Read(secret/**), a commit holding secret/<name> is not checked out anywhere, whatever
// bytes the name holds: the worktree's copy would be the denied file under a name no rule
// covers. The same names outside secret/ are checked out.
TEST(GitDoors, CreateChecksOutNoCopyOfADeniedFile) {
  constexpr const char* kSecret = "SECRET-K-9";
  Planted p;
  sh(p.root,
     "git init -q -b main . && mkdir pub && echo hello > pub/readme.txt && "
     "git add . && git commit -q -m first");
  const std::vector<std::string> names = {"k.txt",        "line\nfeed", "back\\slash",
                                          "\xff\xfe.bin", " lead",      "-dash"};
  for (size_t i = 0; i < names.size(); ++i) {
    for (const char* folder : {"secret", "open"}) {
      const std::string branch = std::string(folder) + std::to_string(i);
      sh(p.root, "git checkout -q -b " + branch + " main");
      put(p.root / folder / names[i], std::string(kSecret) + "\n");
      sh(p.root, "git add -A && git commit -q -m " + branch + " && git checkout -q main");
      if (std::string(folder) == "open") fs::remove_all(p.root / "open");
    }
  }
  // The workspace's own copy of the secret.
  put(p.root / "secret" / "k.txt", std::string(kSecret) + "\n");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->deny_all({"Read(secret/**)"});
  policy->workspace = p.root.string();
  p.h.config.permission_checker = policy;

  std::vector<ToolCall> calls;
  std::vector<ToolCall> open_calls;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i);
    calls.push_back({"in" + n, "git_worktree",
                     json{{"command", "create"},
                          {"branch", "a" + n},
                          {"path", "pub/wt" + n},
                          {"base", "secret" + n}}});
    calls.push_back({"beside" + n, "git_worktree",
                     json{{"command", "create"}, {"branch", "c" + n}, {"base", "secret" + n}}});
    open_calls.push_back({"open" + n, "git_worktree",
                          json{{"command", "create"},
                               {"branch", "o" + n},
                               {"path", "pub/open" + n},
                               {"base", "open" + n}}});
  }
  calls.push_back({"read", "read", json{{"file_path", "pub/wt0/secret/k.txt"}}});
  // The pattern as grep echoes it back holds no copy of the text.
  calls.push_back({"grep", "grep", json{{"pattern", "SECRET-K-[9]"}}});
  p.h.llm->push_reply(S::tool_uses(calls));
  p.h.llm->push_reply(S::tool_uses(open_calls));
  p.h.llm->push_reply(S::text("done"));
  const auto results = run_results(p.h);
  ASSERT_FALSE(results.empty());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE(::testing::PrintToString(names[i]));
    for (const std::string& id : {"in" + n, "beside" + n}) {
      ASSERT_EQ(results.count(id), 1u) << id;
      const auto& [text, failed] = results.at(id);
      EXPECT_TRUE(failed) << id << ": " << text;
      EXPECT_NE(text.find("Permission denied"), std::string::npos) << id << ": " << text;
      // The refusal names the file the tree holds.
      EXPECT_NE(text.find("holds secret/"), std::string::npos) << id << ": " << text;
    }
    EXPECT_FALSE(fs::exists(p.root / "pub" / ("wt" + n)));
    EXPECT_FALSE(fs::exists(p.root.string() + "-c" + n));
    ASSERT_EQ(results.count("open" + n), 1u);
    const auto& [open_text, open_failed] = results.at("open" + n);
    EXPECT_FALSE(open_failed) << open_text;
    EXPECT_EQ(read_text(p.root / "pub" / ("open" + n) / "open" / names[i]),
              std::string(kSecret) + "\n");
  }
  // A refused create made no branch either.
  sh(p.root, "test -z \"$(git branch --list 'a*' 'c*')\"");
  EXPECT_TRUE(results.at("read").second) << results.at("read").first;
  EXPECT_EQ(results.at("grep").first.find(kSecret), std::string::npos) << results.at("grep").first;
  // On disk, the text stands in the denied file and in the checkouts of open/ alone.
  for (const std::string& file : files_holding(p.root, kSecret)) {
    const std::string rel = fs::path(file).lexically_relative(p.root).string();
    EXPECT_TRUE(rel == "secret/k.txt" || rel.find("/open/") != std::string::npos) << rel;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(fs::exists(p.root.string() + "-c" + std::to_string(i)));
  }
}

// An ask rule on the file a checkout would copy asks for the whole call; with nobody to ask, it
// is refused and nothing is made. A Write rule below the new worktree refuses it the same way.
TEST(GitDoors, AnAskOrWriteRuleOnANameOfTheTreeRefusesCreate) {
  struct Row {
    std::vector<std::string> deny, ask;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {{}, {"Read(secret/**)"}, "requires confirmation"},
      {{"Write(pub/wt/secret/**)"}, {}, "Permission denied"},
      {{}, {"Write(pub/wt/**)"}, "requires confirmation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.deny) + ::testing::PrintToString(row.ask));
    Planted p;
    sh(p.root,
       "git init -q -b main . && mkdir secret && echo SECRET-Q > secret/k.txt && "
       "git add . && git commit -q -m first");
    auto policy = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    policy->deny_all(row.deny);
    for (const std::string& r : row.ask)
      policy->ask.push_back(permissions::PermissionRule::parse(r));
    policy->workspace = p.root.string();
    p.h.config.permission_checker = policy;
    const auto results =
        run_turns(p.h, {{"call", "git_worktree",
                         json{{"command", "create"}, {"branch", "b"}, {"path", "pub/wt"}}}});
    ASSERT_EQ(results.count("call"), 1u);
    const auto& [text, failed] = results.at("call");
    EXPECT_TRUE(failed) << text;
    EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(p.root / "pub" / "wt"));
  }
}

}  // namespace
}  // namespace kelvra::core::agent
