/*
 * Checks permission rules and policies from rule text to answer. Rule texts go through
 * PermissionRule::parse, and the resulting rules are asked through matches, directly or by way of
 * PermissionPolicy::restriction. The JSON tests read the same types from text, write them back and
 * compare error messages word for word. Most expectations sit in tables of cases, with the failing
 * input added to the message.
 */
#include "core/permissions/policy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace kelvra::core::permissions {
namespace {

namespace json = platform::json;

// The cases fix a split at the first "(" that takes place only when the text ends in ")". So
// "Bash(echo (a))" keeps the inner parentheses in its pattern, "Bash(ls" is a tool name as a
// whole, and the space in "Bash (ls)" stays in the tool part.
TEST(PermissionRule, SplitsToolPartAndPattern) {
  struct Case {
    const char* text;
    const char* tool;
    std::optional<std::string> pattern;
  };
  const Case cases[] = {
      {"Bash(ls:*)", "Bash", "ls:*"},
      {"Read", "Read", std::nullopt},
      {"Bash()", "Bash", ""},
      {"Bash (ls)", "Bash ", "ls"},
      {"Bash(echo (a))", "Bash", "echo (a)"},
      {"Bash(ls", "Bash(ls", std::nullopt},
      {"mcp__github", "mcp__github", std::nullopt},
      {"", "", std::nullopt},
      {"()", "", ""},
      {"a)b(c)", "a)b", "c"},
  };
  for (const auto& c : cases) {
    const auto r = PermissionRule::parse(c.text);
    EXPECT_EQ(r.rule(), c.text);
    EXPECT_EQ(r.tool_name(), c.tool) << c.text;
    // A missing pattern and an empty one must stay apart: matches takes nullopt, like "*", as any
    // arguments, while the "" of "Bash()" is matched as a pattern.
    EXPECT_EQ(r.arg_pattern(), c.pattern) << c.text;
  }
}

// A rule's parts are read, never written: a rule changes only by being replaced whole, and what
// it is matched with comes along. Every rule of a table, put over every other (by copy, by move,
// from a default-made one) answers every call as the same rule made afresh.
static_assert(!std::is_assignable_v<decltype(std::declval<PermissionRule&>().rule()), std::string>);
// The constructor builds the matcher from the tool part and the pattern, so writing to a part
// would leave a matcher made for the old one. A std::string returned by value fails this check
// too, since such a temporary can be assigned to.
static_assert(
    !std::is_assignable_v<decltype(std::declval<PermissionRule&>().tool_name()), std::string>);
static_assert(!std::is_assignable_v<decltype(std::declval<PermissionRule&>().arg_pattern()),
                                    std::optional<std::string>>);

TEST(PermissionRule, AReplacedRuleIsMatchedAsItsNewParts) {
  const std::vector<std::string> texts = {
      "Bash(ls:*)",  "Bash(rm:*)", "Read(secret/**)", "Read(*.pem)",    "Read", "Write(src/**)",
      "mcp__github", "mcp__*",     "Grep(* src/**)",  "web_fetch(*x*)", "",     "()"};
  struct Call {
    const char* tool;
    const char* args;
  };
  const std::vector<Call> calls = {{"bash", R"({"command":"ls -la"})"},
                                   {"bash", R"({"command":"rm -rf x"})"},
                                   {"read", R"({"file_path":"secret/a.txt"})"},
                                   {"read", R"({"file_path":"k.pem"})"},
                                   {"write", R"({"file_path":"src/a.c"})"},
                                   {"grep", R"({"pattern":"x","path":"src/a"})"},
                                   {"mcp__github__issue", "{}"},
                                   {"web_fetch", R"({"url":"http://x"})"},
                                   {"", "{}"}};
  // Gives 18 answers for a rule: nine calls, each asked as a restriction and as a grant, which
  // read commands and paths differently.
  auto answers = [&](const PermissionRule& rule) {
    std::vector<bool> out;
    for (const Call& c : calls) {
      for (const RuleUse use : {RuleUse::kRestrict, RuleUse::kGrant}) {
        out.push_back(rule.matches(c.tool, *json::parse(c.args), use, "/ws"));
      }
    }
    return out;
  };
  for (const std::string& before : texts) {
    for (const std::string& after : texts) {
      SCOPED_TRACE(before + " replaced by " + after);
      const PermissionRule fresh = PermissionRule::parse(after);
      PermissionRule copied = PermissionRule::parse(before);
      (void)answers(copied);  // its matcher made and used first
      copied = fresh;
      PermissionRule moved = PermissionRule::parse(before);
      (void)answers(moved);
      // Moves from a fresh temporary, so that `fresh` stays whole for the comparisons below.
      moved = PermissionRule::parse(after);
      // A default-made rule delegates to the full constructor and so has a matcher of its own; it
      // can be asked before it is replaced.
      PermissionRule from_default;
      EXPECT_EQ(from_default, PermissionRule("", "", std::nullopt));
      (void)answers(from_default);
      from_default = fresh;
      for (const PermissionRule* r : {&copied, &moved, &from_default}) {
        EXPECT_EQ(*r, fresh);
        // Equality compares the rule text, tool part and pattern but not the matcher, so only the
        // answers can show a matcher left over from `before`.
        EXPECT_EQ(answers(*r), answers(fresh));
      }
    }
  }
}

// What the rules alone say of a program a tool starts: the default answer never speaks, an allow
// rule waves an ask through as it does for the call itself, a deny rule holds over both.
TEST(PermissionPolicy, RestrictionIsTheRulesAloneWithoutTheDefault) {
  using D = PermissionDecision;
  // `fallback` becomes the policy's default decision, and a `want` of nullopt means that the rules
  // put no restriction on the command.
  struct Case {
    std::vector<std::string> deny, allow, ask;
    D fallback;
    const char* command;
    std::optional<D> want;
  };
  // Prefix rules compare whole words: "git worktree:*" wants "git" then "worktree", so "git status
  // --short" fails at the second word. Deny rules are asked first, then allow, then ask, which is
  // why the allowed "git status" is still denied under "Bash(git:*)" but escapes the ask rule
  // "Bash".
  const Case cases[] = {
      {{}, {}, {}, D::Deny, "git status", std::nullopt},
      {{}, {}, {}, D::Ask, "git status", std::nullopt},
      {{"Bash"}, {}, {}, D::Allow, "git status", D::Deny},
      {{"Bash(git:*)"}, {}, {}, D::Allow, "git worktree list --porcelain", D::Deny},
      {{"Bash(git worktree:*)"}, {}, {}, D::Allow, "git worktree list", D::Deny},
      {{"Bash(git worktree:*)"}, {}, {}, D::Allow, "git status --short", std::nullopt},
      {{}, {}, {"Bash"}, D::Allow, "git status", D::Ask},
      {{}, {"Bash(git status:*)"}, {"Bash"}, D::Ask, "git status --short", std::nullopt},
      {{"Bash(git:*)"}, {"Bash(git status:*)"}, {}, D::Allow, "git status", D::Deny},
      {{}, {}, {"Bash(rm:*)"}, D::Allow, "git status", std::nullopt},
  };
  for (const Case& c : cases) {
    PermissionPolicy p;
    p.deny_all(c.deny).allow_all(c.allow);
    for (const std::string& r : c.ask) p.ask.push_back(PermissionRule::parse(r));
    p.default_decision = c.fallback;
    const json::Value args(nlohmann::json{{"command", c.command}});
    EXPECT_EQ(p.restriction("bash", args), c.want) << c.command;
    // Switching the policy off silences even a deny rule that has just answered for the same call.
    p.enabled = false;
    EXPECT_EQ(p.restriction("bash", args), std::nullopt) << c.command;
  }
}

TEST(PermissionRule, ReadsPlainTextOrObjectAndWritesObject) {
  // The delimiter x is needed because the rule text holds a parenthesis followed by a quote, which
  // would end a plain raw string early. The unknown key "note" is ignored.
  auto from_object = json::from_text<PermissionRule>(R"x({"rule":"Bash(rm:*)","note":1})x");
  auto from_string = json::from_text<PermissionRule>(R"x("Bash(rm:*)")x");
  ASSERT_TRUE(from_object.ok()) << from_object.error().display();
  ASSERT_TRUE(from_string.ok()) << from_string.error().display();
  EXPECT_EQ(*from_object, *from_string);
  EXPECT_EQ(from_string->tool_name(), "Bash");
  EXPECT_EQ(json::to_text(*from_string), R"x({"rule":"Bash(rm:*)"})x");
  for (const char* bad : {"5", R"({"other":"x"})", "null", R"({"rule":3})"}) {
    auto r = json::from_text<PermissionRule>(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the column number after it is left open.
    EXPECT_EQ(r.error().display().rfind(
                  "data did not match any variant of untagged enum RuleRepr at line 1 column", 0),
              0u)
        << r.error().display();
  }
}

TEST(PermissionPolicy, ConstructorsAndBuilders) {
  PermissionPolicy p;
  EXPECT_TRUE(p.deny.empty() && p.allow.empty() && p.ask.empty());
  EXPECT_EQ(p.default_decision, PermissionDecision::Ask);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(PermissionPolicy::permissive().default_decision, PermissionDecision::Allow);

  p.add_deny("Bash(rm:*)").deny_all({"Write", "Edit(src/**)"}).allow_all({"Read", "Glob"});
  ASSERT_EQ(p.deny.size(), 3u);
  EXPECT_EQ(p.deny[2].arg_pattern(), "src/**");
  ASSERT_EQ(p.allow.size(), 2u);
  EXPECT_EQ(p.allow[1].rule(), "Glob");
}

TEST(PermissionPolicy, JsonForms) {
  auto empty = json::from_text<PermissionPolicy>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, PermissionPolicy{});
  EXPECT_EQ(json::to_text(*empty),
            R"({"deny":[],"allow":[],"ask":[],"default_decision":"ask","enabled":true})");

  // Keys may come in any order, rules may be strings or objects, and the absent "allow" stays
  // empty.
  auto p = json::from_text<PermissionPolicy>(
      R"x({"enabled":false,"ask":[{"rule":"Bash(git push:*)"}],"deny":["Bash(rm:*)"],)x"
      R"("default_decision":"deny","extra":[1]})");
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->default_decision, PermissionDecision::Deny);
  EXPECT_EQ(p->ask.at(0).arg_pattern(), "git push:*");
  EXPECT_EQ(json::to_text(*p), R"x({"deny":[{"rule":"Bash(rm:*)"}],"allow":[],)x"
                               R"x("ask":[{"rule":"Bash(git push:*)"}],"default_decision":"deny",)x"
                               R"("enabled":false})");
  // The deny rule was read from a string and is written as an object, yet the policy read back is
  // equal.
  EXPECT_EQ(json::from_text<PermissionPolicy>(json::to_text(*p)).value(), *p);

  // An array gives the fields by position, in the order they are written: deny, allow, ask,
  // default_decision, enabled. With four items, `enabled` keeps its default of true.
  auto array = json::from_text<PermissionPolicy>(R"([[],["Read"],[],"allow"])");
  ASSERT_TRUE(array.ok()) << array.error().display();
  EXPECT_EQ(array->allow.at(0).tool_name(), "Read");
  EXPECT_EQ(array->default_decision, PermissionDecision::Allow);
  EXPECT_TRUE(array->enabled);

  struct Case {
    const char* input;
    const char* error;
  };
  // The column is that of the last character of the offending token: in the duplicate case the
  // second "enabled" fills columns 17 to 25. Decision names are case-sensitive, and null does not
  // stand for a default.
  const Case cases[] = {
      {R"({"default_decision":"Allow"})",
       "unknown variant `Allow`, expected one of `allow`, `deny`, `ask` at line 1 column 27"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"deny":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<PermissionPolicy>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
  // Five fields leave no place for a sixth item, so it is an error, unlike an unknown key in an
  // object. The value is parsed beforehand, and the message carries no line or column.
  auto too_long = json::from_value<PermissionPolicy>(*json::parse(R"([[],[],[],"ask",true,1])"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().display(), "invalid length 6, expected fewer elements in array");
}

}  // namespace
}  // namespace kelvra::core::permissions
