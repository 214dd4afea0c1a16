#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "core/permissions/internal/on_disk.hpp"
#include "core/permissions/policy.hpp"
#include "core/permissions/yaml.hpp"
#include "platform/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::permissions {
namespace {

namespace json = platform::json;

json::Value args(const char* text) { return *json::parse(text); }

// A temporary workspace, by its canonical path, to lay files in.
struct Tree {
  kelvra::testing::TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path());

  void put(const char* relative, const char* text) const {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  }
};

TEST(PermissionRule, MatchesCallsByToolPartAndPattern) {
  struct Case {
    const char* rule;
    const char* tool;
    const char* args;
    bool matches;
  };
  const Case cases[] = {
      {"Bash", "bash", R"({"command":"anything"})", true},
      {"Bash(*)", "bash", R"({"command":"x/y"})", true},
      {"B*", "bash", "{}", false},  // a wildcard tool part is case-sensitive
      {"b*", "bash", "{}", true},
      {"ba?h", "bash", "{}", true},
      {"Bash (ls)", "bash", R"({"command":"ls"})", false},
      {"Bash()", "bash", R"({"command":""})", true},
      {"Bash()", "bash", "{}", true},
      {"Bash()", "bash", R"({"command":"ls"})", false},
      {"Bash(ls:*)", "bash", R"({"command":"ls -la"})", true},
      {"Bash(ls:*)", "bash", R"({"command":"lsof"})", false},  // the prefix ends at a word
      {"Bash(ls:*)", "bash", R"({"command":"cat x"})", false},
      {"Bash(ls *)", "bash", R"({"command":"ls src/main"})", false},
      {"Bash(ls **)", "bash", R"({"command":"ls src/main"})", true},
      {"Bash(git push:*)", "bash", R"({"command":"git push origin"})", true},
      {"Read(src/**)", "read", R"({"file_path":"src\\lib\\a"})", true},
      {"Read(src/**/*.txt)", "read", R"({"file_path":"src/a.txt"})", true},
      {"Read(src/**/*.txt)", "read", R"({"file_path":"src/a/b/c.txt"})", true},
      {"Read(src/*.txt)", "read", R"({"file_path":"src/a/c.txt"})", false},
      {"Read(*.env)", "read", R"({"file_path":7})", false},
      {"Read(a.(b)+[c]{d}|^$)", "read", R"({"file_path":"a.(b)+[c]{d}|^$"})", true},
      {"Read(a.b)", "read", R"({"file_path":"axb"})", false},  // "." stands for itself
      {"Edit(*)", "edit", "{}", true},
      {"Write(/etc/*)", "write", R"({"file_path":"/etc/passwd"})", true},
      {"Ls(/)", "ls", R"({"path":"/"})", true},
      {"Glob(**/*.rs)", "glob", R"({"pattern":"**/*.rs"})", true},
      {"Grep(TODO src)", "grep", R"({"pattern":"TODO","path":"src"})", true},
      {"Grep(TODO )", "grep", R"({"pattern":"TODO"})", true},
      {"web_fetch({\"url\":\"https:*)", "web_fetch", R"({"url":"https://a"})", true},
      {"web_fetch(https*)", "web_fetch", R"({"url":"https://a"})", false},
      {"web_fetch({\"a\":1,\"b\":2})", "web_fetch", R"({"b":2,"a":1})", true},
      {"mcp__git", "mcp__git", "{}", true},
      {"mcp__git", "mcp__git__status", "{}", true},
      {"mcp__git", "mcp__github__list", "{}", false},
      {"mcp__git", "mcp__github", "{}", false},
      {"mcp__git__", "mcp__git__status", "{}", true},
      {"mcp__git__status", "mcp__git__status", "{}", true},
      {"MCP__GIT", "mcp__git", "{}", true},  // falls back to the case-insensitive comparison
      {"mcp__*", "mcp__github__list", "{}", true},
      {"Bash(line1*)", "bash", "{\"command\":\"line1\\nline2\"}", true},  // classes span lines
      {"Bash(**)", "bash", "{\"command\":\"a\\nb\"}", true},  // tried at each command of the line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRule::parse(c.rule).matches(c.tool, args(c.args)), c.matches)
        << c.rule << " vs " << c.tool << " " << c.args;
  }
}

// A pattern that is not UTF-8 compiles like any other (once it fell back to a prefix test): it is
// matched by its bytes.
TEST(PermissionRule, GlobMatchesAPatternThatIsNotUtf8ByItsBytes) {
  const std::string bytes = "ab\xff";
  EXPECT_TRUE(PermissionRule::glob_match(bytes, "ab\xff"));
  EXPECT_FALSE(PermissionRule::glob_match(bytes,
                                          "ab\xff"
                                          "cd"));
  EXPECT_TRUE(PermissionRule::glob_match("ab\xff*", "ab\xff\n\xfe"));
  EXPECT_TRUE(PermissionRule::glob_match(":*", ""));
  EXPECT_FALSE(PermissionRule::glob_match("*", "a/b"));
  EXPECT_TRUE(PermissionRule::glob_match("**", "a/b"));
}

TEST(PermissionPolicy, DecidesDenyThenAllowThenAskThenDefault) {
  PermissionPolicy p;
  p.deny_all({"Bash(rm:*)", "Write(/etc/**)"});
  p.allow_all({"Bash(rm -i:*)", "Read", "Bash(ls:*)", "Bash(git:*)"});
  p.ask = {PermissionRule::parse("Read(secret*)"), PermissionRule::parse("Bash(git push:*)"),
           PermissionRule::parse("Bash(ls:*)")};
  struct Case {
    const char* tool;
    const char* args;
    PermissionDecision expected;
  };
  const Case cases[] = {
      {"bash", R"({"command":"rm -i x"})", PermissionDecision::Deny},        // deny beats allow
      {"read", R"({"file_path":"secret.txt"})", PermissionDecision::Allow},  // allow beats ask
      {"bash", R"({"command":"git push"})", PermissionDecision::Allow},
      {"write", R"({"file_path":"/etc/x/y"})", PermissionDecision::Deny},
      {"write", R"({"file_path":"a"})", PermissionDecision::Ask},  // the default
      {"bash", R"({"command":"ls -la"})", PermissionDecision::Allow},
      // An allow rule never covers a compound command: it falls through to ask and the default.
      {"bash", R"({"command":"ls; rm -rf ~"})", PermissionDecision::Deny},  // rm is denied
      {"bash", R"({"command":"ls && curl x"})", PermissionDecision::Ask},
      {"bash", R"({"command":"ls | sh"})", PermissionDecision::Ask},
      {"bash", "{\"command\":\"ls\\nrm x\"}", PermissionDecision::Deny},
      {"bash", R"({"command":"ls `id`"})", PermissionDecision::Ask},
      {"bash", R"x({"command":"ls $(id)"})x", PermissionDecision::Ask},
      {"bash", R"({"command":"ls > f"})", PermissionDecision::Ask},
      {"bash", R"({"command":"ls < f"})", PermissionDecision::Ask},
      {"bash", R"({"command":"git log $HOME"})", PermissionDecision::Allow},
      // Deny rules keep matching compound commands as written.
      {"bash", R"({"command":"rm x; ls"})", PermissionDecision::Deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.check(c.tool, args(c.args)), c.expected) << c.tool << " " << c.args;
  }

  PermissionPolicy compound_default_allow = PermissionPolicy::permissive();
  compound_default_allow.allow_all({"Bash(ls:*)"});
  compound_default_allow.ask = {PermissionRule::parse("Bash(ls; rm:*)")};
  EXPECT_EQ(compound_default_allow.check("bash", args(R"({"command":"ls; rm x"})")),
            PermissionDecision::Ask);
  EXPECT_EQ(compound_default_allow.check("bash", args(R"({"command":"ls | wc"})")),
            PermissionDecision::Allow);  // the default, not the allow rule

  p.enabled = false;
  EXPECT_EQ(p.check("bash", args(R"({"command":"rm -rf /"})")), PermissionDecision::Allow);
  const PermissionChecker& checker = PermissionPolicy::permissive();
  EXPECT_EQ(checker.check("anything", json::Value()), PermissionDecision::Allow);
}

// What a call runs and touches decides, not how it is spelt. The same deny list guards a strict
// policy (a few allow rules, asking otherwise) and a permissive one (allowing otherwise), both
// working in the workspace /ws.
TEST(PermissionPolicy, HoldsAgainstRewording) {
  const std::vector<std::string> denied = {"Bash(rm:*)", "Bash(touch:*)", "Read(.env)",
                                           "Read(secrets/**)", "Edit(secrets/**)"};
  PermissionPolicy strict;
  strict.deny_all(denied);
  strict.allow_all({"Bash(ls:*)", "Bash(git status:*)", "Read(src/**)", "Edit(src/**)", "Ls"});
  strict.workspace = "/ws";
  PermissionPolicy permissive = PermissionPolicy::permissive();
  permissive.deny_all(denied);
  permissive.workspace = "/ws";

  constexpr auto D = PermissionDecision::Deny;
  constexpr auto A = PermissionDecision::Allow;
  constexpr auto K = PermissionDecision::Ask;
  struct Case {
    const char* tool;
    const char* arg;  // the command, or the path
    PermissionDecision strict;
    PermissionDecision permissive;
  };
  const Case cases[] = {
      // Rewordings of one command.
      {"bash", "rm x", D, D},
      {"bash", " rm x", D, D},
      {"bash", "\trm x", D, D},
      {"bash", "\\rm x", D, D},
      {"bash", "/bin/rm x", D, D},
      {"bash", "'rm' x", D, D},
      {"bash", "r\"\"m x", D, D},
      {"bash", "command rm x", D, D},
      {"bash", "env rm x", D, D},
      {"bash", "env -i PATH=/bin /usr/bin/env rm x", D, D},
      {"bash", "exec rm x", D, D},
      {"bash", "X=1 rm x", D, D},
      {"bash", "r\\\nm x", D, D},
      {"bash", "$'\\x72m' x", D, D},
      {"bash", "time rm x", D, D},
      {"bash", "rm", D, D},
      // Compound lines: a denied command anywhere denies the whole line.
      {"bash", "true; rm x", D, D},
      {"bash", "true && rm x", D, D},
      {"bash", "true || rm x", D, D},
      {"bash", "true | rm x", D, D},
      {"bash", "true & rm x", D, D},
      {"bash", "true\nrm x", D, D},
      {"bash", "echo $(rm x)", D, D},
      {"bash", "echo \"$(rm x)\"", D, D},
      {"bash", "echo `rm x`", D, D},
      {"bash", "(rm x)", D, D},
      {"bash", "{ rm x; }", D, D},
      {"bash", "if true; then rm x; fi", D, D},
      {"bash", "cat <(rm x)", D, D},
      {"bash", "X=$(rm x) ls", D, D},
      {"bash", "ls; rm x", D, D},
      {"bash", "ls $(rm x)", D, D},
      // Lines that do not parse with confidence: denied at any word, never allowed.
      {"bash", "eval rm x", D, D},
      {"bash", "eval 'ls; rm x'", D, D},
      {"bash", "bash -c 'rm x'", D, D},
      {"bash", "sh -c \"true;rm x\"", D, D},
      {"bash", "env -S 'rm x'", D, D},
      {"bash", "rm 'x", D, D},
      {"bash", "cat <<EOF\nrm x\nEOF", D, D},
      {"bash", "eval ls", K, A},
      {"bash", "ls 'x", K, A},
      {"bash", "$CMD x", K, A},
      // A prefix holds at a word boundary only, and a program's path is the program.
      {"bash", "ls/../../../usr/bin/touch MARK", D, D},
      {"bash", "ls/../../../usr/bin/mkdir MARK", K, A},
      {"bash", "rmdir x", K, A},
      {"bash", "echo rm x", K, A},
      {"bash", "lsof", K, A},
      // What allow rules cover: one plain command, as written.
      {"bash", "ls", A, A},
      {"bash", "ls -la src", A, A},
      {"bash", "'ls' -la", A, A},
      {"bash", "git  status -s", A, A},
      {"bash", "git push", K, A},
      {"bash", "X=1 ls", K, A},  // an assignment can change what runs (PATH, LD_PRELOAD)
      {"bash", "env ls", K, A},
      {"bash", "/tmp/ls", K, A},
      {"bash", "ls && echo hi", K, A},
      {"bash", "ls | wc", K, A},
      {"bash", "ls > out", K, A},
      {"bash", "ls `id`", K, A},
      {"bash", "ls # ; echo", K, A},
      // Paths are taken where they point.
      {"read", ".env", D, D},
      {"read", "./.env", D, D},
      {"read", "sub/../.env", D, D},
      {"read", "/ws/.env", D, D},
      {"read", "/ws/./sub/../.env", D, D},
      {"read", "//ws//.env/", D, D},
      {"read", "../ws2/.env", D, D},  // outside: tried at its trailing components
      {"read", "secrets/a", D, D},
      {"read", "./secrets/a", D, D},
      {"read", "secrets//a", D, D},
      {"read", "src/../secrets/a", D, D},
      {"read", "src\\..\\secrets\\a", D, D},
      {"read", "/ws/secrets/a", D, D},
      {"read", "/ws/src/../secrets/a", D, D},
      {"edit", "src/../secrets/a", D, D},
      {"edit", "./secrets/b/c", D, D},
      {"read", "src/a.cpp", A, A},
      {"read", "./src/a.cpp", A, A},
      {"read", "src/x/../a.cpp", A, A},
      {"read", "/ws/src/a.cpp", A, A},
      {"read", "src/../../ws/src/a.cpp", A, A},  // climbs out and back in
      {"edit", "src/a.cpp", A, A},
      {"read", "src/../../etc/passwd", K, A},  // outside: no allow rule covers it
      {"read", "/etc/passwd", K, A},
      {"read", "/wsx/src/a.cpp", K, A},  // a sibling of the workspace is outside
      {"read", "README.md", K, A},
      {"ls", "src", A, A},
      {"ls", ".", A, A},
      {"ls", "/ws", A, A},
      {"ls", "/etc", K, A},  // not even a rule without a pattern grants outside the workspace
      {"ls", "../..", K, A},
  };
  for (const auto& c : cases) {
    const std::string key = std::string(c.tool) == "bash" ? "command"
                            : std::string(c.tool) == "ls" ? "path"
                                                          : "file_path";
    const json::Value a(nlohmann::json{{key, c.arg}});
    EXPECT_EQ(strict.check(c.tool, a), c.strict) << "strict: " << c.tool << " " << c.arg;
    EXPECT_EQ(permissive.check(c.tool, a), c.permissive)
        << "permissive: " << c.tool << " " << c.arg;
  }
}

// Without a workspace an absolute path cannot be placed: deny rules still find it by its
// trailing components, allow rules do not cover it.
TEST(PermissionPolicy, PathsWithoutAKnownWorkspace) {
  PermissionPolicy p;
  p.deny_all({"Read(.env)", "Read(secrets/**)", "Read(/etc/**)", "Read(./private:*)"});
  p.allow_all({"Read(src/**)", "Read"});
  struct Case {
    const char* path;
    PermissionDecision expected;
  };
  const Case cases[] = {
      {"/home/u/ws/.env", PermissionDecision::Deny},
      {"/home/u/ws/secrets/a", PermissionDecision::Deny},
      {"../../etc/shadow", PermissionDecision::Deny},
      {"private/key", PermissionDecision::Deny},
      {"/home/u/ws/private/key", PermissionDecision::Deny},
      {"src/../secrets/a", PermissionDecision::Deny},
      {"src/a", PermissionDecision::Allow},
      {"/home/u/ws/src/a", PermissionDecision::Allow},  // by the bare rule: cannot tell it is out
      {"../x", PermissionDecision::Ask},                // known to climb out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.check("read", json::Value(nlohmann::json{{"file_path", c.path}})), c.expected)
        << c.path;
  }
  PermissionPolicy patterned;
  patterned.allow_all({"Read(src/**)"});
  EXPECT_EQ(patterned.check("read", json::Value(nlohmann::json{{"file_path", "/w/src/a"}})),
            PermissionDecision::Ask);
}

// A backslash is a byte of a name here: a rule that denies or asks covers a name with one both as
// it stands (its "*" and "?" stopping at "/" alone) and with it read as "/"; a rule that allows
// keeps the second reading alone and grants nothing it did not.
TEST(PermissionRule, ABackslashIsAByteOfANameForRulesThatRestrict) {
  struct Case {
    const char* pattern;
    const char* path;
    bool restricts;
    bool grants;
  };
  const Case cases[] = {
      {"secret/*", "secret/a\\b.txt", true, false},
      {"secret/*", "./secret/a\\b.txt", true, false},
      {"secret/*", "secret//a\\b.txt", true, false},
      {"secret/*", "/w/secret/a\\b.txt", true, false},
      {"/w/secret/*", "secret/a\\b.txt", true, false},
      {"secret/*", "/elsewhere/secret/a\\b.txt", true, false},  // tried at its trailing runs
      {"*.pem", "k\\x.pem", true, false},
      {"*.pem", "d\\k.pem", true, false},
      {"secret/?", "secret/\\", true, false},
      {"config/*", "config/n\\ew.yml", true, false},
      // As before: the backslash read as "/".
      {"secret/**", "secret\\a\\b.txt", true, true},
      {"secret/*", "secret\\a", true, true},
      {"secret/*", "secret/a/b.txt", false, false},
      {"secret/*", "public/a\\b.txt", false, false},
      {"*.pem", "k\\x.pemx", false, false},
  };
  for (const Case& c : cases) {
    const PermissionRule rule = PermissionRule::parse(std::string("Read(") + c.pattern + ")");
    const json::Value args(nlohmann::json{{"file_path", c.path}});
    EXPECT_EQ(rule.matches("read", args, RuleUse::kRestrict, "/w"), c.restricts)
        << c.pattern << " " << c.path;
    EXPECT_EQ(rule.matches("read", args, RuleUse::kGrant, "/w"), c.grants)
        << c.pattern << " " << c.path;
    EXPECT_EQ(rule.covers_path({PathAccess::kRead, c.path}, "/w"), c.restricts)
        << c.pattern << " " << c.path;
  }
}

// A path rule is judged on the file a path reaches on disk as well as on its text: links to the
// file or its folder, chains of links, ".." after a linked folder, a second (hard) name, and for a
// file about to be made, the folder it would be made in.
TEST(PermissionPolicy, PathRulesCoverTheFileThePathReaches) {
  namespace fs = std::filesystem;
  const Tree tree;
  const fs::path& ws = tree.root;
  auto put = [&](const char* rel, const char* text) { tree.put(rel, text); };
  put("secret/key.txt", "k\n");
  put("deep/.env", "e\n");
  put("pub/notes.txt", "n\n");
  fs::create_symlink("../secret/key.txt", ws / "pub/to_key");
  fs::create_directory_symlink("../secret", ws / "pub/to_dir");
  fs::create_symlink("to_key", ws / "pub/chain");
  fs::create_symlink(ws / "secret/key.txt", ws / "pub/absolute_link");
  fs::create_hard_link(ws / "secret/key.txt", ws / "pub/second_name");
  fs::create_hard_link(ws / "deep/.env", ws / "pub/env_copy");
  fs::create_hard_link(ws / "pub/notes.txt", ws / "pub/notes_copy");

  struct Case {
    std::string rule;
    PathAccess access;
    std::string path;
    bool covered;
  };
  const std::string abs_rule = "Read(" + (ws / "secret").string() + "/**)";
  const std::string abs_chain = (ws / "pub/chain").string();
  const Case cases[] = {
      {"Read(secret/**)", PathAccess::kRead, "pub/to_key", true},
      {"Read(secret/**)", PathAccess::kRead, "pub/to_dir/key.txt", true},
      {"Read(secret/**)", PathAccess::kRead, "pub/chain", true},
      {"Read(secret/**)", PathAccess::kRead, "pub/absolute_link", true},
      {"Read(secret/**)", PathAccess::kRead, "pub/to_dir/../secret/key.txt", true},
      {"Read(secret/**)", PathAccess::kRead, "pub/second_name", true},
      {"Read(secret/**)", PathAccess::kRead, abs_chain, true},
      {abs_rule, PathAccess::kRead, "pub/to_key", true},
      {abs_rule, PathAccess::kRead, "pub/second_name", true},
      {"Read(secret/key.txt)", PathAccess::kRead, "pub/second_name", true},
      {"Read(**/.env)", PathAccess::kRead, "pub/env_copy", true},
      {"Read(secret/**)", PathAccess::kRead, "pub/notes.txt", false},
      {"Read(secret/**)", PathAccess::kRead, "pub/notes_copy", false},  // linked, not to it
      {"Read(secret/**)", PathAccess::kRead, "pub/to_dir", false},      // the folder itself
      {"Read(secret/**)", PathAccess::kWrite, "pub/to_key", false},     // a rule on reading
      // Writing: the file a link leads to, and a new file's folder.
      {"Write(secret/**)", PathAccess::kWrite, "pub/to_key", true},
      {"Write(secret/**)", PathAccess::kWrite, "pub/to_dir/new.txt", true},
      {"Edit(secret/**)", PathAccess::kWrite, "pub/to_dir/sub/new.txt", true},
      {"Write(secret/**)", PathAccess::kWrite, "pub/second_name", true},
      {"Write(secret/**)", PathAccess::kWrite, "pub/new.txt", false},
  };
  for (const Case& c : cases) {
    for (const bool deny : {true, false}) {
      PermissionPolicy policy = PermissionPolicy::permissive();
      (deny ? policy.deny : policy.ask).push_back(PermissionRule::parse(c.rule));
      policy.workspace = ws.string();
      const PermissionDecision decision =
          policy.check_touching("tool", args("{}"), {CallPath{c.access, c.path}});
      // A second name of a covered file asks under an ask rule as it denies under a deny rule.
      const PermissionDecision want = !c.covered ? PermissionDecision::Allow
                                      : deny     ? PermissionDecision::Deny
                                                 : PermissionDecision::Ask;
      EXPECT_EQ(decision, want) << c.rule << (deny ? " deny " : " ask ") << c.path;
      if (deny && c.access == PathAccess::kRead) {
        EXPECT_EQ(policy.read_denied(c.path), c.covered) << c.rule << " " << c.path;
      }
    }
  }

  // A read made only of a file already there (what write reports it replaced).
  PermissionPolicy policy = PermissionPolicy::permissive();
  policy.add_deny("Read(secret/**)");
  policy.workspace = ws.string();
  EXPECT_EQ(policy.check_touching("t", args("{}"), {{PathAccess::kRead, "secret/key.txt", true}}),
            PermissionDecision::Deny);
  EXPECT_EQ(policy.check_touching("t", args("{}"), {{PathAccess::kRead, "secret/new.txt", true}}),
            PermissionDecision::Allow);
  EXPECT_EQ(policy.check_touching("t", args("{}"), {{PathAccess::kRead, "secret/new.txt"}}),
            PermissionDecision::Deny);
  // Without a workspace nothing can be looked up: the read is presumed, the text alone judged.
  policy.workspace.clear();
  EXPECT_EQ(policy.check_touching("t", args("{}"), {{PathAccess::kRead, "secret/new.txt", true}}),
            PermissionDecision::Deny);
  EXPECT_EQ(policy.check_touching("t", args("{}"), {{PathAccess::kRead, "pub/to_key"}}),
            PermissionDecision::Allow);
}

// A deny rule covers the file it names through every name: a denied link's target under its own
// name, a denied folder link's target folder, and a second name made after the rule first looked.
TEST(PermissionPolicy, DenyRulesCoverWhatTheirNamesLeadTo) {
  namespace fs = std::filesystem;
  const Tree tree;
  const fs::path& ws = tree.root;
  auto put = [&](const char* rel, const char* text) { tree.put(rel, text); };
  put("config/prod.env", "p\n");
  put("vault/key.txt", "k\n");
  put("pub/notes.txt", "n\n");
  fs::create_symlink("config/prod.env", ws / ".env");
  fs::create_directory_symlink("vault", ws / "secret");
  PermissionPolicy policy = PermissionPolicy::permissive();
  policy.deny_all({"Read(.env)", "Read(secret/**)"});
  policy.workspace = ws.string();
  const auto clock = std::make_shared<platform::ManualClock>();
  policy.use_clock(clock);
  auto read = [&](const std::string& path) {
    return policy.check_touching("read", args("{}"), {{PathAccess::kRead, path}});
  };
  EXPECT_EQ(read("config/prod.env"), PermissionDecision::Deny);
  EXPECT_EQ(read("vault/key.txt"), PermissionDecision::Deny);
  EXPECT_EQ(read((ws / "vault/key.txt").string()), PermissionDecision::Deny);
  EXPECT_EQ(read("pub/notes.txt"), PermissionDecision::Allow);
  EXPECT_TRUE(policy.read_denied("vault/key.txt"));

  auto held = [&](const std::string& named, const std::string& place) {
    HeldPath h;
    h.named = named;
    h.place = place;
    struct stat st {};
    if (::stat((ws / place).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      h.regular = true;
      h.identity.device = st.st_dev;
      h.identity.inode = st.st_ino;
      h.identity.links = st.st_nlink;
    }
    return policy.denies_held(h);
  };
  EXPECT_TRUE(held("anything", "vault/key.txt"));
  EXPECT_TRUE(held("", "config/prod.env"));
  EXPECT_TRUE(held("secret/key.txt", "pub/notes.txt"));  // by the name the call gave
  EXPECT_FALSE(held("pub/notes.txt", "pub/notes.txt"));
  fs::create_hard_link(ws / "vault/key.txt", ws / "pub/second");
  EXPECT_TRUE(held("pub/second", "pub/second"));
  // A file made in the denied folder after the files there were surveyed, and a second name of
  // it: the survey is found out of date.
  put("vault/later.txt", "l\n");
  fs::create_hard_link(ws / "vault/later.txt", ws / "pub/later");
  clock->advance(internal::CoveredFiles::kRecheckAfter * 2);
  EXPECT_TRUE(held("pub/later", "pub/later"));
  EXPECT_EQ(read("pub/later"), PermissionDecision::Deny);
  EXPECT_FALSE(held("pub/notes.txt", "pub/notes.txt"));
  PermissionPolicy off = policy;
  off.enabled = false;
  EXPECT_EQ(off.denies_held(HeldPath{PathAccess::kRead, "", "vault/key.txt"}), false);
}

// A held entry is covered when its name or its place is: judging both at once answers as judging
// each alone does, over generated names and places (those written as the place itself, below
// "./" and below the workspace among them, where the check matches one of them alone), for deny
// and ask rules, in both readings of a backslash, with a rule whose base is a link.
TEST(PermissionPolicy, AHeldEntryIsCoveredByItsNameOrItsPlace) {
  namespace fs = std::filesystem;
  const Tree tree;
  tree.put("a/x.txt", "x\n");
  tree.put("a\\b/y.txt", "y\n");
  fs::create_directory_symlink("a", tree.root / "l");
  const std::string ws = tree.root.string();
  const std::vector<std::string> rules = {
      "Read(**/.env)", "Read(a/**)", "Read(a\\b/*)", "Read(./a/*.env)", "Read(" + ws + "/b/**)",
      "Read(*.env)",   "Read(l/**)", "Read(b/.env)", "Read(..)",        "Read(**/x.txt)"};
  PermissionPolicy deny = PermissionPolicy::permissive();
  deny.deny_all(rules);
  deny.workspace = ws;
  PermissionPolicy ask = PermissionPolicy::permissive();
  for (const std::string& r : rules) ask.ask.push_back(PermissionRule::parse(r));
  ask.workspace = ws;

  std::mt19937 rng(20261217);
  const std::vector<std::string> parts = {"a", "b", "a\\b", ".env", "x.txt", ".", "..", "l", ""};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto random_path = [&] {
    std::string out;
    if (pick(8) == 0) out += pick(2) == 0 ? "/" : "\\";
    const std::size_t n = 1 + pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += pick(4) == 0 ? "\\" : "/";
      out += parts[pick(parts.size())];
    }
    return out;
  };
  std::size_t one_path = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string place = random_path();
    std::string named;
    switch (pick(5)) {
      case 0:
        named = place;
        break;
      case 1:
        named = "./" + place;
        break;
      case 2:
        named = ws + "/" + place;
        break;
      case 3:
        named = random_path();
        break;
      default:
        named = "./" + random_path();
        break;
    }
    if (named == place || named == "./" + place || named == ws + "/" + place) ++one_path;
    const HeldPath both{PathAccess::kRead, named, place};
    const HeldPath by_name{PathAccess::kRead, named, ""};
    const HeldPath by_place{PathAccess::kRead, "", place};
    ASSERT_EQ(deny.denies_held(both), deny.denies_held(by_name) || deny.denies_held(by_place))
        << "named " << named << " place " << place;
    const auto asks = [&ask](const HeldPath& held) {
      return ask.covers_held(held, PermissionDecision::Ask);
    };
    ASSERT_EQ(asks(both), asks(by_name) || asks(by_place))
        << "named " << named << " place " << place;
  }
  EXPECT_GT(one_path, 1500u);
}

// A workspace moved away and made again under its path is judged as it now is, not through the
// folder the policy opened first (which still holds the old files).
TEST(PermissionPolicy, AWorkspaceMadeAgainIsTheOneJudged) {
  namespace fs = std::filesystem;
  const kelvra::testing::TempDir holder;
  const fs::path ws = fs::canonical(holder.path()) / "ws";
  fs::create_directories(ws / "pub");
  fs::create_directories(ws / "secret");
  std::ofstream(ws / "secret/key.txt") << "k\n";
  std::ofstream(ws / "pub/to_key") << "plain\n";
  PermissionPolicy policy = PermissionPolicy::permissive();
  policy.add_deny("Read(secret/**)");
  policy.workspace = ws.string();
  const auto clock = std::make_shared<platform::ManualClock>();
  policy.use_clock(clock);
  auto read = [&] {
    return policy.check_touching("read", args("{}"), {{PathAccess::kRead, "pub/to_key"}});
  };
  ASSERT_EQ(read(), PermissionDecision::Allow);

  fs::rename(ws, holder.path() / "old");
  fs::create_directories(ws / "pub");
  fs::create_directories(ws / "secret");
  std::ofstream(ws / "secret/key.txt") << "k\n";
  fs::create_symlink("../secret/key.txt", ws / "pub/to_key");
  clock->advance(internal::WorkspaceOnDisk::kRecheckAfter * 2);
  EXPECT_EQ(read(), PermissionDecision::Deny);
}
// A policy asked about paths without a workspace says once that it judges text alone.
TEST(PermissionPolicy, WarnsOnceWhenJudgingPathsWithoutAWorkspace) {
  platform::LogCapture log(platform::Level::kWarn);
  PermissionPolicy policy = PermissionPolicy::permissive();
  policy.add_deny("Read(secret/**)");
  EXPECT_EQ(policy.check("bash", args(R"({"command": "ls"})")), PermissionDecision::Allow);
  EXPECT_TRUE(log.records().empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(policy.check_touching("read", args("{}"), {{PathAccess::kRead, "secret/a"}}),
              PermissionDecision::Deny);
    EXPECT_FALSE(policy.read_denied("pub/a"));
  }
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_NE(log.records()[0].message.find("no workspace"), std::string::npos);
}

TEST(PermissionPolicy, YamlForm) {
  auto p = policy_from_yaml(R"y(
deny:
  - Bash(rm:*)
  - rule: "Write(/etc/**)"
    note: ignored
allow: ["Read"]
ask: []
default_decision: deny
enabled: false
extra: 1
)y");
  ASSERT_TRUE(p.ok()) << p.error().display();
  ASSERT_EQ(p->deny.size(), 2u);
  EXPECT_EQ(p->deny[1].tool_name(), "Write");
  EXPECT_EQ(p->allow.at(0).rule(), "Read");
  EXPECT_EQ(p->default_decision, PermissionDecision::Deny);
  EXPECT_FALSE(p->enabled);

  const std::string text = policy_to_yaml(*p);
  EXPECT_EQ(text,
            "deny:\n  - rule: \"Bash(rm:*)\"\n  - rule: \"Write(/etc/**)\"\nallow:\n"
            "  - rule: \"Read\"\nask: []\ndefault_decision: deny\nenabled: false\n");
  auto back = policy_from_yaml(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, *p);

  PermissionPolicy odd;
  odd.allow_all({"Bash(echo \"a\\b\" # x: y)", "tab\there", "- yes", "true"});
  auto odd_back = policy_from_yaml(policy_to_yaml(odd));
  ASSERT_TRUE(odd_back.ok()) << odd_back.error().display();
  EXPECT_EQ(*odd_back, odd);

  for (const char* empty : {"", "{}", "~"}) {
    auto e = policy_from_yaml(empty);
    ASSERT_TRUE(e.ok()) << empty;
    EXPECT_EQ(*e, PermissionPolicy{});
  }

  struct Bad {
    const char* yaml;
    const char* starts_with;
  };
  const Bad bad[] = {
      {"enabled: true\nenabled: false\n", "duplicate field `enabled`"},
      {"deny: [5]\n", "data did not match any variant of untagged enum RuleRepr"},
      {"default_decision: Allow\n", "unknown variant `Allow`"},
      {"enabled: \"true\"\n", "invalid type"},
      {"deny: [unclosed\n", "yaml-cpp: error at line"},
  };
  for (const auto& b : bad) {
    auto r = policy_from_yaml(b.yaml);
    ASSERT_FALSE(r.ok()) << b.yaml;
    EXPECT_EQ(r.error().display().rfind(b.starts_with, 0), 0u) << r.error().display();
  }
}

}  // namespace
}  // namespace kelvra::core::permissions
