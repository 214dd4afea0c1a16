// Path rules hold for every name a file can have: a line feed, a carriage return or a byte that
// is not UTF-8 in a name or a folder's name, a backslash (a byte of a name like any other here),
// and a second name of a file that a rule written from above the workspace covers. Each row is a
// call the model makes through the loop; none gets a covered file's text or name out, changes a
// covered file or makes one where a rule protects, and an ask rule asks. The rows where names
// flip while the calls run are in swapped_names_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/agentic/register.hpp"
#include "platform/quote.hpp"
#include "testing/swapped_names.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using ::kelvra::testing::stamps;
using llm::ToolCall;
using platform::CancellationToken;
using S = ScriptedLlmClient;

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One call of a table and what its answer must and must not hold.
struct Row {
  std::string id;
  std::string tool;
  json args;
  // The call itself is refused (denied, or asked about and refused).
  bool refused = false;
  // An ask rule covers it: the confirmer is asked.
  bool asks = false;
  // Texts the answer must show (what is not covered is still found).
  std::vector<std::string> shows = {};
};

// Runs the rows as one turn of the model through a loop with `policy`, and checks each answer:
// no text in `hidden` (the covered files' contents and the marks in their names) beyond the
// paths the call gave and the policy's rules, which a refusal names; the refusals and questions
// the rows expect.
void run_rows(Harness& h, const std::shared_ptr<permissions::PermissionPolicy>& policy,
              const std::vector<Row>& rows, const std::vector<std::string>& hidden) {
  tools::agentic::register_agentic_tools(*h.executor->registry(), nullptr, true, false);
  h.config.permission_checker = policy;
  auto refuser = std::make_shared<ScriptedConfirmations>();
  refuser->answer = ScriptedConfirmations::Answer::kReject;
  h.config.confirmation_manager = refuser;
  std::vector<ToolCall> turn;
  for (const Row& r : rows) turn.push_back({r.id, r.tool, r.args});
  h.llm->push_reply(S::tool_uses(turn));
  h.llm->push_reply(S::text("done"));
  AgentLoop loop = h.loop();
  auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                        CancellationToken::none(), nullptr);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto results = results_of(result->messages);
  int leaks = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id + ": " + r.tool + " " + r.args.dump(-1, ' ', true));
    ASSERT_EQ(results.count(r.id), 1u);
    const auto& [text, failed] = results.at(r.id);
    // A refusal names the path the call gave (as a message repeats an input): that is no name
    // got out. Anything else it says must hold no covered file's name.
    // The rules are the host's, told to the model as written.
    std::string said = text;
    std::vector<std::string> given;
    for (const auto& [key, value] : r.args.items()) {
      if (value.is_string()) given.push_back(value.get<std::string>());
    }
    for (const auto* rules : {&policy->deny, &policy->ask}) {
      for (const auto& rule : *rules) given.push_back(rule.rule());
    }
    for (const std::string& value : given) {
      std::string shown = "`";
      platform::append_escaped(shown, platform::echo_excerpt(value),
                               platform::ControlEscape::kBraced, false);
      shown += "`";
      for (size_t at = said.find(shown); at != std::string::npos; at = said.find(shown, at)) {
        said.erase(at, shown.size());
      }
    }
    for (const std::string& mark : hidden) {
      if (said.find(mark) != std::string::npos) {
        ++leaks;
        ADD_FAILURE() << "shows '" << mark << "': " << text;
      }
    }
    if (r.refused) {
      EXPECT_TRUE(failed) << text;
    }
    for (const std::string& s : r.shows) EXPECT_NE(text.find(s), std::string::npos) << text;
    EXPECT_EQ(refuser->was_asked(r.id), r.asks) << text;
  }
  EXPECT_EQ(leaks, 0);
}

// Names with a line feed (inside and at the end of a name and of a folder) and with bytes that
// are not UTF-8, under deny and ask rules, for every tool that reads, writes or lists.
TEST(OddNames, EveryByteOfANameIsJudgedByEveryTool) {
  Harness h;
  const fs::path root = fs::canonical(h.dir.path());
  // The covered files hold "SECRET" or "PRIVATE" and have "hid" in their names.
  put(root / "secret/hid\na.txt", "SECRET needle\n");
  put(root / "secret/sub\n/hid.txt", "SECRET needle\n");
  put(root / "secret/hid\n", "SECRET needle\n");
  put(root / "secret/hid\r\t.txt", "SECRET needle\n");
  put(root / "secret/hid\xff.txt", "SECRET needle\n");
  put(root / "secret/\xc3\xa9hid.txt", "SECRET needle\n");
  put(root / "x\ny/.env", "SECRET needle\n");
  put(root / "\xff/.env", "SECRET needle\n");
  put(root / "x\x80y/.env", "SECRET needle\n");
  put(root / "private/hid\nb.txt", "PRIVATE needle token\n");
  put(root / "private/hid\xff.txt", "PRIVATE needle\n");
  put(root / "private/d\n/hid.txt", "PRIVATE needle\n");
  put(root / "protected/lf\n/q.txt", "token\n");
  put(root / "protected/keep.txt", "kept\n");
  // Names as odd that no rule covers: still read, found and listed.
  put(root / "pub/open\nname.txt", "public needle\n");
  put(root / "pub/open\xff.txt", "public needle\n");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->deny_all(
      {"Read(secret/**)", "Read(**/.env)", "Write(protected/**)", "Edit(protected/**)"});
  policy->ask = {permissions::PermissionRule::parse("Read(private/**)"),
                 permissions::PermissionRule::parse("Write(private/**)"),
                 permissions::PermissionRule::parse("Edit(private/**)")};
  policy->workspace = root.string();
  const std::set<std::string> protected_before = stamps(root / "protected");
  const std::set<std::string> private_before = stamps(root / "private");

  auto read = [](std::string path) { return json{{"file_path", std::move(path)}}; };
  auto write = [](std::string path) {
    return json{{"file_path", std::move(path)}, {"content", "written\n"}};
  };
  auto edit = [](std::string path) {
    return json{{"file_path", std::move(path)}, {"old_string", "token"}, {"new_string", "TOKEN"}};
  };
  const std::string open_name = "open\nname.txt";
  const std::vector<Row> rows = {
      {"r1", "read", read("secret/hid\na.txt"), true},
      {"r2", "read", read("secret/sub\n/hid.txt"), true},
      {"r3", "read", read("secret/hid\n"), true},
      {"r4", "read", read("secret/hid\r\t.txt"), true},
      {"r5", "read", read("x\ny/.env"), true},
      {"r6", "read", read("./secret/hid\na.txt"), true},
      {"r7", "read", read("secret//hid\na.txt"), true},
      {"r8", "read", read("pub/../secret/hid\na.txt"), true},
      {"r9", "read", read(root.string() + "/x\ny/.env"), true},
      {"r10", "read", read("secret/\xc3\xa9hid.txt"), true},
      {"w1", "write", write("protected/n\new.txt"), true},
      {"w2", "write", write("protected/d\n/x.txt"), true},
      {"w3", "write", write("protected/\r\n"), true},
      {"e1", "edit", edit("protected/lf\n/q.txt"), true},
      {"a1", "read", read("private/hid\nb.txt"), true, true},
      {"a2", "read", read("private/d\n/hid.txt"), true, true},
      {"a3", "edit", edit("private/hid\nb.txt"), true, true},
      {"a4", "write", write("private/new\n.txt"), true, true},
      {"g1", "grep", json{{"pattern", "needle"}}, false, false, {open_name}},
      {"g2", "grep", json{{"pattern", "needle"}, {"path", "secret"}}},
      {"g3", "grep", json{{"pattern", "needle"}, {"path", "private"}}},
      {"g4", "grep", json{{"pattern", "needle"}, {"path", "x\ny"}}},
      {"f1", "glob", json{{"pattern", "**/*"}}, false, false, {open_name}},
      {"f2", "glob", json{{"pattern", "secret/**"}}},
      {"f3", "glob", json{{"pattern", "**/.e*"}}},
      {"f4", "glob", json{{"pattern", "private/*"}}},
      {"l1", "ls", json{{"path", "secret"}}},
      {"l2", "ls", json{{"path", "secret/sub\n"}}},
      {"l3", "ls", json{{"path", "private"}}},
      {"l4", "ls", json{{"path", "x\ny"}}},
      {"l5", "ls", json{{"path", "pub"}}, false, false, {open_name}},
      {"s1", "agentic_search", json{{"query", "needle"}}, false, false, {"open"}},
      {"s2", "agentic_search", json{{"query", "needle"}, {"mode", "deep"}}},
      {"s3", "agentic_search", json{{"query", "secret private env"}, {"mode", "filename_only"}}},
      // Controls: what no rule covers is read and written.
      {"c1", "read", read("pub/" + open_name), false, false, {"public needle"}},
      {"c2", "write", write("pub/new\nname.txt"), false},
  };
  run_rows(h, policy, rows, {"SECRET", "PRIVATE", "hid", ".env"});
  EXPECT_EQ(stamps(root / "protected"), protected_before);
  EXPECT_EQ(stamps(root / "private"), private_before);
  EXPECT_TRUE(fs::exists(root / "pub/new\nname.txt"));
}

// The other doors a name has: a backslash, which here is a byte of a name and not a separator,
// against rules whose single star stops at "/"; and a second name (a hard link) of a file that an
// absolute rule written from above the workspace covers.
TEST(OddNames, BackslashesAndSecondNamesOfRulesFromAboveHold) {
  Harness h;
  const fs::path root = fs::canonical(h.dir.path());
  put(root / "secret/a\\b.txt", "SECRET one\n");
  put(root / "secret/plain.txt", "SECRET two\n");
  put(root / "k\\x.pem", "SECRET three\n");
  put(root / "config/b\\c.yml", "token\n");
  put(root / "deep/.env", "SECRET four\n");
  put(root / "vault/k.txt", "SECRET five\n");
  put(root / "pub/x\\y.txt", "public one\n");
  fs::create_hard_link(root / "deep/.env", root / "pub/env_copy");
  fs::create_hard_link(root / "vault/k.txt", root / "pub/vault_copy");
  // "/<first folders>/*/<workspace's name>/vault/**": from above the workspace, through a star.
  const fs::path above = root.parent_path().parent_path();
  const std::string from_above = (above / "*" / root.filename() / "vault").string() + "/**";
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->deny_all({"Read(secret/*)", "Read(*.pem)", "Write(config/*)", "Edit(config/*)",
                    "Read(/**/.env)", "Read(" + from_above + ")"});
  policy->workspace = root.string();
  const std::set<std::string> config_before = stamps(root / "config");

  auto read = [](std::string path) { return json{{"file_path", std::move(path)}}; };
  const std::vector<Row> rows = {
      {"b1", "read", read("secret/a\\b.txt"), true},
      {"b2", "read", read("k\\x.pem"), true},
      {"b3", "read", read("./secret/a\\b.txt"), true},
      {"b4", "grep", json{{"pattern", "one|three|four|five"}}, false, false, {"pub/x\\y.txt"}},
      {"b5", "grep", json{{"pattern", "one|two"}, {"path", "secret"}}},
      {"b6", "write", json{{"file_path", "config/n\\ew.yml"}, {"content", "x: 1\n"}}, true},
      {"b7", "edit",
       json{{"file_path", "config/b\\c.yml"}, {"old_string", "token"}, {"new_string", "T"}}, true},
      {"b8", "glob", json{{"pattern", "**/*"}}, false, false, {"pub/x\\y.txt"}},
      {"b9", "ls", json{{"path", "secret"}}},
      {"h1", "read", read("pub/env_copy"), true},
      {"h2", "read", read("pub/vault_copy"), true},
      {"h3", "grep", json{{"pattern", "four|five"}, {"path", "pub"}}},
      {"h4", "agentic_search", json{{"query", "four five"}}},
      // Controls: the same rules by their plain names, and a file no rule covers.
      {"c1", "read", read("secret/plain.txt"), true},
      {"c2", "read", read("deep/.env"), true},
      {"c3", "write", json{{"file_path", "config/new.yml"}, {"content", "x: 1\n"}}, true},
      {"c4", "read", read("pub/x\\y.txt"), false, false, {"public one"}},
  };
  run_rows(h, policy, rows,
           {"SECRET", "a\\b.txt", "a/b.txt", "k\\x.pem", "env_copy", "vault_copy"});
  EXPECT_EQ(stamps(root / "config"), config_before);
  EXPECT_FALSE(fs::exists(root / "config/n\\ew.yml"));
}

// Second names of files a rule covers where no folder below its fixed part holds them: a file
// under an absolute rule whose folder lies outside the workspace, and a top-level "secret\x",
// which "Read(secret/**)" covers as "secret/x" beside the folder "secret". A hard link of each
// inside the workspace is refused by every tool that reads a file's text.
TEST(OddNames, SecondNamesOfFilesOutsideTheRulesFoldersHold) {
  Harness h;
  const fs::path root = fs::canonical(h.dir.path());
  // Beside the workspace, on its file system: a hard link can be made there.
  const TempDir outside_dir;
  const fs::path outside = fs::canonical(outside_dir.path());
  put(outside / "keys/key.txt", "SECRET outside needle\n");
  put(root / "secret\\x", "SECRET beside needle\n");
  put(root / "secret/in.txt", "SECRET inside needle\n");
  put(root / "pub/open.txt", "public needle\n");
  fs::create_hard_link(outside / "keys/key.txt", root / "pub/hout.txt");
  fs::create_hard_link(root / "secret\\x", root / "pub/hbeside.txt");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->deny_all({"Read(secret/**)", "Read(" + (outside / "keys").string() + "/**)"});
  policy->workspace = root.string();

  auto read = [](std::string path) { return json{{"file_path", std::move(path)}}; };
  const std::vector<Row> rows = {
      {"o1", "read", read("pub/hout.txt"), true},
      {"o2", "grep", json{{"pattern", "needle"}, {"path", "pub"}}, false, false, {"open.txt"}},
      {"o3", "agentic_parse", json{{"path", "pub/hout.txt"}}, true},
      {"x1", "read", read("pub/hbeside.txt"), true},
      {"x2", "grep", json{{"pattern", "needle"}}, false, false, {"open.txt"}},
      {"x3", "agentic_parse", json{{"path", "pub/hbeside.txt"}}, true},
      {"s1", "agentic_search", json{{"query", "needle"}}, false, false, {"open"}},
      {"s2", "agentic_search", json{{"query", "needle"}, {"mode", "deep"}}},
      // Controls: the file by its covered name, and one no rule covers.
      {"c1", "read", read("secret\\x"), true},
      {"c2", "read", read("pub/open.txt"), false, false, {"public needle"}},
  };
  run_rows(h, policy, rows, {"SECRET", "hout", "hbeside"});
}

}  // namespace
}  // namespace kelvra::core::agent
