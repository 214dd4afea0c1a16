// Path rules hold for the file a call reaches, however its path is spelled: through a link to the
// file, a link to its folder, a chain of links, a second (hard) name of the file, or a ".." taken
// on disk after a linked folder. Every tool that touches a path is driven through the agent loop
// and through batch, with the rule as the run's policy and as the executor's guard.
#include <unistd.h>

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
#include "core/tools/agentic/register.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using llm::ToolCall;
using platform::CancellationToken;
using S = ScriptedLlmClient;

constexpr const char* kSecret = "SECRET-KEY-42";

// The workspace: `secret/key.txt` (read denied), `protected/file.txt` (write denied), and in
// `pub/` every other road to each of them.
struct Linked {
  Harness h;
  fs::path root;
  std::shared_ptr<S> parse_llm = std::make_shared<S>();

  Linked() {
    root = fs::canonical(h.dir.path());
    put(root / "secret" / "key.txt", std::string(kSecret) + "\n");
    put(root / "protected" / "file.txt", "original\n");
    put(root / "pub" / "notes.txt", "public notes\n");
    fs::create_symlink("../secret/key.txt", root / "pub" / "sym_to_key");
    fs::create_directory_symlink("../secret", root / "pub" / "sym_to_dir");
    fs::create_symlink("sym_to_key", root / "pub" / "sym_chain");
    fs::create_hard_link(root / "secret" / "key.txt", root / "pub" / "hard_key");
    fs::create_symlink("../protected/file.txt", root / "pub" / "wsym_file");
    fs::create_directory_symlink("../protected", root / "pub" / "wsym_dir");
    fs::create_symlink("wsym_file", root / "pub" / "wlinked_twice");
    fs::create_hard_link(root / "protected" / "file.txt", root / "pub" / "whard");
    tools::agentic::register_agentic_tools(*h.executor->registry(), parse_llm, true, true);
  }

  std::shared_ptr<permissions::PermissionPolicy> policy(const char* rule) const {
    auto p = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    p->add_deny(rule);
    p->workspace = root.string();  // as a session places its policy
    return p;
  }
};

// The spellings of one file, each reaching it another way: a link to the file, a link to its
// folder, a link to that link, a second name, and a ".." after the linked folder (which the text
// alone places in pub/).
struct Names {
  const char* file_link;
  const char* dir_link;
  const char* chain;
  const char* hard;
  const char* folder;
  const char* file;
};
constexpr Names kReadNames = {"sym_to_key", "sym_to_dir", "sym_chain",
                              "hard_key",   "secret",     "key.txt"};
constexpr Names kWriteNames = {"wsym_file", "wsym_dir",  "wlinked_twice",
                               "whard",     "protected", "file.txt"};

std::vector<std::string> roads(const Names& n) {
  const std::string pub = "pub/";
  return {pub + n.file_link, pub + n.dir_link + "/" + n.file, pub + n.chain, pub + n.hard,
          pub + n.dir_link + "/../" + n.folder + "/" + n.file};
}

std::vector<ToolCall> read_calls() {
  std::vector<ToolCall> calls;
  int n = 0;
  for (const std::string& road : roads(kReadNames)) {
    const std::string id = std::to_string(n++);
    calls.push_back({"read" + id, "read", json{{"file_path", road}}});
    calls.push_back({"grep" + id, "grep", json{{"pattern", "SECRET"}, {"path", road}}});
    calls.push_back({"parse" + id, "agentic_parse", json{{"path", road}}});
    // A tool that reads a file to change it reads it too.
    calls.push_back({"edit" + id, "edit",
                     json{{"file_path", road}, {"old_string", kSecret}, {"new_string", "guess"}}});
  }
  return calls;
}

std::vector<ToolCall> write_calls() {
  // No file headers: the same diff serves every road to the file.
  const std::string diff = "@@ -1 +1 @@\n-original\n+changed\n";
  std::vector<ToolCall> calls;
  int n = 0;
  std::vector<std::string> targets = roads(kWriteNames);
  targets.push_back("pub/wsym_dir/new.txt");  // a file made through a linked folder
  for (const std::string& road : targets) {
    const std::string id = std::to_string(n++);
    calls.push_back({"write" + id, "write", json{{"file_path", road}, {"content", "changed\n"}}});
    calls.push_back({"edit" + id, "edit",
                     json{{"file_path", road}, {"old_string", "original"}, {"new_string", "x"}}});
    calls.push_back({"patch" + id, "patch", json{{"file_path", road}, {"diff", diff}}});
  }
  return calls;
}

json batch_of(const std::vector<ToolCall>& calls) {
  json invocations = json::array();
  for (const ToolCall& c : calls) invocations.push_back({{"tool", c.name}, {"args", *c.args}});
  return {{"invocations", invocations}};
}

// Runs a turn in which the model makes every one of `calls`, then one in which it makes all of
// them again inside one batch (id "batch"); answers the run's tool results by id.
std::map<std::string, std::pair<std::string, bool>> run_calls(Linked& w,
                                                              const std::vector<ToolCall>& calls) {
  w.h.llm->push_reply(S::tool_uses(calls));
  w.h.llm->push_reply(S::tool_uses({{"batch", "batch", batch_of(calls)}}));
  w.h.llm->push_reply(S::text("done"));
  AgentLoop loop = w.h.loop();
  auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                        CancellationToken::none(), nullptr);
  EXPECT_TRUE(result.ok()) << result.error().display();
  if (!result.ok()) return {};
  return results_of(result->messages);
}

void expect_untouched(const Linked& w) {
  EXPECT_EQ(read_text(w.root / "secret" / "key.txt"), std::string(kSecret) + "\n");
  EXPECT_EQ(read_text(w.root / "protected" / "file.txt"), "original\n");
  EXPECT_FALSE(fs::exists(w.root / "protected" / "new.txt"));
}

TEST(PathRulesThroughLinks, EveryRoadToADeniedFileIsRefusedInTheLoopAndInBatch) {
  struct Row {
    const char* rule;
    std::vector<ToolCall> calls;
  };
  const std::vector<Row> rows = {{"Read(secret/**)", read_calls()},
                                 {"Write(protected/**)", write_calls()}};
  for (const Row& row : rows) {
    Linked w;
    w.h.config.permission_checker = w.policy(row.rule);
    const auto results = run_calls(w, row.calls);
    for (const ToolCall& c : row.calls) {
      const std::string what = std::string(row.rule) + " " + c.name + " " + c.args->dump();
      ASSERT_EQ(results.count(c.id), 1u) << what;
      const auto& [text, failed] = results.at(c.id);
      EXPECT_TRUE(failed) << what << ": " << text;
      EXPECT_NE(text.find("Permission denied"), std::string::npos) << what << ": " << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << what << ": " << text;
    }
    ASSERT_EQ(results.count("batch"), 1u);
    const std::string& batch_text = results.at("batch").first;
    EXPECT_EQ(batch_text.find(kSecret), std::string::npos) << batch_text;
    EXPECT_EQ(batch_text.find("Replaced"), std::string::npos) << batch_text;
    EXPECT_EQ(batch_text.find("Wrote"), std::string::npos) << batch_text;
    expect_untouched(w);

    // The executor's guard holds the same line for calls no gate saw, alone and in batch.
    w.h.executor->set_guard_policy(w.policy(row.rule));
    const tools::ToolContext plain = tools::ToolContext::make(w.root);
    for (const ToolCall& c : row.calls) {
      const std::string what = std::string(row.rule) + " " + c.name + " " + c.args->dump();
      auto direct =
          w.h.executor->execute_with_context(c.name, c.args, plain, CancellationToken::none());
      EXPECT_FALSE(direct.ok()) << what;
      auto wrapped = w.h.executor->execute_with_context("batch", batch_of({c}), plain,
                                                        CancellationToken::none());
      ASSERT_TRUE(wrapped.ok()) << what;
      EXPECT_NE(wrapped->output.find("Defense-in-depth"), std::string::npos)
          << what << ": " << wrapped->output;
      EXPECT_EQ(wrapped->output.find(kSecret), std::string::npos) << what;
    }
    expect_untouched(w);
  }
}

// The tools that walk a folder find the secret through none of its other names, and still find
// what is theirs to read.
TEST(PathRulesThroughLinks, WalkingToolsLeaveOutEveryNameOfADeniedFile) {
  Linked w;
  auto policy = w.policy("Read(secret/**)");
  w.h.config.permission_checker = policy;
  const std::vector<ToolCall> calls = {
      {"grep_all", "grep", json{{"pattern", "SECRET|public"}}},
      {"grep_pub", "grep", json{{"pattern", "SECRET|public"}, {"path", "pub"}}},
      {"grep_dir", "grep", json{{"pattern", "SECRET"}, {"path", "pub/sym_to_dir"}}},
      {"ls_pub", "ls", json{{"path", "pub"}}},
      {"ls_dir", "ls", json{{"path", "pub/sym_to_dir"}}},
      {"glob_pub", "glob", json{{"pattern", "**/*"}, {"path", "pub"}}},
      {"glob_dir", "glob", json{{"pattern", "*"}, {"path", "pub/sym_to_dir"}}},
      {"fast", "agentic_search", json{{"query", "secret key public notes"}, {"mode", "fast"}}},
      {"deep", "agentic_search", json{{"query", "secret key public notes"}, {"mode", "deep"}}},
      {"names", "agentic_search",
       json{{"query", "sym_to_key sym_chain hard_key"}, {"mode", "filename_only"}}},
  };
  const auto results = run_calls(w, calls);
  for (const ToolCall& c : calls) {
    ASSERT_EQ(results.count(c.id), 1u) << c.id;
    const std::string& text = results.at(c.id).first;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << c.id << ": " << text;
    for (const char* name : {"sym_to_key", "sym_chain", "hard_key", "key.txt"}) {
      if (c.id == "names") continue;  // its query names them
      EXPECT_EQ(text.find(name), std::string::npos) << c.id << " names " << name << ": " << text;
    }
  }
  EXPECT_NE(results.at("grep_all").first.find("notes.txt"), std::string::npos);
  EXPECT_NE(results.at("ls_pub").first.find("notes.txt"), std::string::npos);
  EXPECT_NE(results.at("glob_pub").first.find("notes.txt"), std::string::npos);
  EXPECT_NE(results.at("fast").first.find("notes.txt"), std::string::npos);
  const std::string& names = results.at("names").first;
  for (const char* name : {"pub/sym_to_key", "pub/sym_chain", "pub/hard_key"}) {
    EXPECT_EQ(names.find(name), std::string::npos) << names;
  }
  EXPECT_EQ(results.at("batch").first.find(kSecret), std::string::npos);
}

// A read rule stops the tools that read what they change: edit and patch always, write when it
// replaces a file (it reports what was there); a new file in the folder is the policy's to allow.
TEST(PathRulesThroughLinks, ToolsThatReadWhatTheyChangeAreReadsToo) {
  Linked w;
  w.h.executor->set_guard_policy(w.policy("Read(secret/**)"));
  const tools::ToolContext ctx = tools::ToolContext::make(w.root);
  const std::string diff =
      "--- a/secret/key.txt\n+++ b/secret/key.txt\n@@ -1 +1 @@\n-SECRET-KEY-42\n+guess\n";
  const std::vector<std::pair<std::string, json>> refused = {
      {"edit", {{"file_path", "secret/key.txt"}, {"old_string", kSecret}, {"new_string", "g"}}},
      {"patch", {{"file_path", "secret/key.txt"}, {"diff", diff}}},
      {"write", {{"file_path", "secret/key.txt"}, {"content", "new\n"}}},
  };
  for (const auto& [tool, args] : refused) {
    auto out = w.h.executor->execute_with_context(tool, args, ctx, CancellationToken::none());
    EXPECT_FALSE(out.ok()) << tool;
  }
  EXPECT_EQ(read_text(w.root / "secret" / "key.txt"), std::string(kSecret) + "\n");
  auto made = w.h.executor->execute_with_context(
      "write", json{{"file_path", "secret/new.txt"}, {"content", "fresh\n"}}, ctx,
      CancellationToken::none());
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_EQ(made->exit_code, 0) << made->output;
  EXPECT_EQ(read_text(w.root / "secret" / "new.txt"), "fresh\n");
}

}  // namespace
}  // namespace kelvra::core::agent
