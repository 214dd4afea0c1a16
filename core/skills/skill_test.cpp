/*
 * Checks how skill text becomes a Skill and how its allowed-tools string decides which tools may
 * run. The parse tests feed whole documents to Skill::parse, which gives no value for text it
 * refuses; from_file puts a file name and an error message around that result. The permission
 * tests climb from one item, through ToolPermission::parse, to the whole list and then to the yes
 * or no of is_tool_allowed. The cases are mostly tables, so a new rule is usually one more row.
 */
#include "core/skills/skill.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelvra::core::skills {
namespace {

TEST(SkillParse, ReadsEveryKnownKey) {
  auto skill = Skill::parse(R"md(
---
name: code-search
description: Search codebase for patterns
allowed-tools: "read(*), grep(*)"
disable-model-invocation: true
kind: tool
tags: [search, code]
version: 1.0.0
---

# Body

text --- with a separator
---
more
)md");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "code-search");
  EXPECT_EQ(skill->description, "Search codebase for patterns");
  EXPECT_EQ(skill->allowed_tools, "read(*), grep(*)");
  EXPECT_TRUE(skill->disable_model_invocation);
  EXPECT_EQ(skill->kind, SkillKind::kTool);
  EXPECT_EQ(skill->tags, (std::vector<std::string>{"search", "code"}));
  EXPECT_EQ(skill->version, "1.0.0");
  // Only the first two separators delimit the front matter, so both later "---" stay in the body.
  // The blank line before the heading and the final newline are trimmed.
  EXPECT_EQ(skill->content, "# Body\n\ntext --- with a separator\n---\nmore");
}

TEST(SkillParse, UnknownKeysOnlyGiveDefaults) {
  // An unknown key may repeat with values of different types, as foo does here, whereas a known
  // key given twice is refused. Text before the first separator is dropped.
  auto skill = Skill::parse("preamble ignored\n---\nfoo: 1\nfoo: [2]\nbar: {x: y}\n---\nBody\n");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "");
  EXPECT_EQ(skill->description, "");
  EXPECT_EQ(skill->kind, SkillKind::kInstruction);
  EXPECT_FALSE(skill->allowed_tools);
  EXPECT_FALSE(skill->version);
  EXPECT_TRUE(skill->tags.empty());
  EXPECT_FALSE(skill->disable_model_invocation);
  EXPECT_EQ(skill->content, "Body");
}

TEST(SkillParse, RejectsMalformedFrontMatter) {
  // Known keys are strict about type: a quoted "yes" or a 1 is no boolean, and tags must be a flat
  // list of scalars. Kinds are case-sensitive. The last row fails because quotes do not shield a
  // "---" inside a value.
  const char* cases[] = {
      "no separators at all",
      "---\nname: only one separator\n",
      "---\nname: [unclosed\n---\nbody",
      "---\nname: a\nname: b\n---\nbody",
      "---\nname: {x: y}\n---\nbody",
      "---\ndisable-model-invocation: \"yes\"\n---\nbody",
      "---\ndisable-model-invocation: 1\n---\nbody",
      "---\ntags: search\n---\nbody",
      "---\ntags: [a, [b]]\n---\nbody",
      "---\nkind: Persona\n---\nbody",
      "---\nkind: other\n---\nbody",
      "---\n- a list\n---\nbody",
      "---\ndescription: \"a --- b\"\nname: x\n---\nbody",
  };
  for (const char* text : cases) EXPECT_FALSE(Skill::parse(text)) << text;
}

TEST(SkillParse, DeepNestingIsRefusedNotFollowed) {
  // Each opener is repeated 100000 times. A parser that recursed once per level could exhaust the
  // stack and end the whole test program instead of returning no value.
  for (const char* open : {"[", "{", "- "}) {
    std::string text = "---\nname: x\ntags: ";
    for (int i = 0; i < 100000; ++i) text += open;
    text += "\n---\nbody";
    EXPECT_FALSE(Skill::parse(text)) << open;
  }
}

TEST(SkillParse, AcceptsEachKind) {
  EXPECT_EQ(Skill::parse("---\nkind: persona\n---\n")->kind, SkillKind::kPersona);
  EXPECT_EQ(Skill::parse("---\nkind: tool\n---\n")->kind, SkillKind::kTool);
  EXPECT_EQ(Skill::parse("---\nkind: instruction\n---\n")->kind, SkillKind::kInstruction);
}

TEST(SkillFromFile, NamesANamelessSkillAfterItsFile) {
  const ::kelvra::testing::TempDir tmp("skill_from_file");
  const std::filesystem::path& dir = tmp.path();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before from_file reads it.
  std::ofstream(dir / "SKILL.md") << "---\ndescription: d\n---\nbody\n";
  std::ofstream(dir / "bad.md") << "no front matter\n";
  auto skill = Skill::from_file(dir / "SKILL.md");
  ASSERT_TRUE(skill.ok()) << skill.error().display();
  // The front matter gives no name, so the file name without its extension is used: "SKILL.md"
  // becomes "SKILL".
  EXPECT_EQ(skill.value().name, "SKILL");

  auto bad = Skill::from_file(dir / "bad.md");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Failed to parse skill file");
  EXPECT_FALSE(Skill::from_file(dir / "missing.md").ok());
  std::filesystem::remove_all(dir);
}

TEST(ToolPermissionParse, Table) {
  struct Case {
    const char* item;
    std::optional<ToolPermission> want;
  };
  // Spaces around the name and the pattern are trimmed, nested parentheses stay in the pattern,
  // and text after the closing one is dropped. Names keep their case here; ignoring case is left
  // to is_tool_allowed.
  const Case cases[] = {
      {"read(*)", ToolPermission{"read", "*"}},
      {"  bash ( git status:* )  ", ToolPermission{"bash", "git status:*"}},
      {"f(a(b)c) trailing", ToolPermission{"f", "a(b)c"}},
      // A bare name, as skill authors commonly write it, is the whole tool.
      {"read", ToolPermission{"read", "*"}},
      {"  Grep ", ToolPermission{"Grep", "*"}},
      {"   ", std::nullopt},
      {"read(", std::nullopt},
      {"read)", std::nullopt},
      {")read(", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolPermission::parse(c.item), c.want) << c.item;
}

// An absent list (nullopt) and an empty one ("") are different inputs: the first allows every tool
// in the table below, the second none.
Skill with_allowed(std::optional<std::string> allowed) {
  Skill s;
  s.allowed_tools = std::move(allowed);
  return s;
}

TEST(SkillAllowedTools, SetAndGate) {
  // An absent list parses to the same empty set as an unreadable one, so the gate cannot decide
  // from the set alone.
  EXPECT_TRUE(with_allowed(std::nullopt).parse_allowed_tools().empty());
  EXPECT_EQ(with_allowed("read(*), read(*),grep(*)").parse_allowed_tools().size(), 2u);
  // A comma inside a pattern cuts the item; neither half parses, and the list allows nothing.
  EXPECT_TRUE(with_allowed("bash(a, b)").parse_allowed_tools().empty());
  EXPECT_EQ(with_allowed("bash(a, b)").unreadable_allowed_tools(),
            (std::vector<std::string>{"bash(a", "b)"}));
  // Bare names, as skill authors write them, are whole tools.
  EXPECT_EQ(with_allowed(" Read, Grep ,").parse_allowed_tools(),
            (std::set<ToolPermission>{{"Grep", "*"}, {"Read", "*"}}));
  // The empty item after the last comma is skipped without being reported as unreadable, although
  // ToolPermission::parse refuses a blank item.
  EXPECT_TRUE(with_allowed(" Read, Grep ,").unreadable_allowed_tools().empty());

  struct Case {
    std::optional<std::string> allowed;
    const char* tool;
    bool want;
  };
  // Tool names match without regard to case. A narrower pattern such as "git status:*" does not
  // open the tool here, since the question carries only a tool name and no arguments to match.
  const Case cases[] = {
      {std::nullopt, "bash", true},
      {"read", "bash", false},
      {"read", "read", true},
      {"Read, Grep", "grep", true},
      {"Read, Grep", "read", true},
      {"Read, Grep", "bash", false},
      {"READ(*)", "read", true},
      {"read(*), grep(*)", "Grep", true},
      {"read(*), grep(*)", "bash", false},
      {"bash(git status:*)", "bash", false},
      // A list from which nothing can be read, or that names no tool, allows nothing.
      {"bash(a, b)", "bash", false},
      {"", "read", false},
      {"Nope", "read", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_allowed(c.allowed).is_tool_allowed(c.tool), c.want)
        << c.allowed.value_or("<none>") << " " << c.tool;
  }
}

}  // namespace
}  // namespace kelvra::core::skills
