/*
 * Pins down the exact text of the system prompt: the default template, each slot's effect,
 * placeholder filling, project hints and the augmented prompt. Slot tests compare the start and
 * end of the built text, since the role changes its beginning and the other slots its end. The
 * workspace tests create marker files in a temporary directory and read the hints that follow from
 * them. Several expectations repeat wording of the template or the hint table, so a change there
 * must be made here too.
 */
#include "core/prompts/prompts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/prompts/text.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::prompts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirstLines =
    "You are KELVRA Code, an expert AI coding agent. You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.\n"
    "\n## Core Behaviour\n";
constexpr std::string_view kLastLine = "- On genuine blockers: ask a single, specific question.";

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(SystemPromptSlots, DefaultTemplate) {
  std::string_view t = text::default_system_prompt();
  // The last of these newlines ends the template, and it is the one character that build() trims
  // in the next check.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 52);
  std::string prompt = SystemPromptSlots{}.build();
  EXPECT_EQ(prompt, std::string(t.substr(0, t.size() - 1))) << "the template without its newline";
  EXPECT_EQ(prompt.rfind(kFirstLines, 0), 0u);
  EXPECT_TRUE(prompt.ends_with(kLastLine));
  EXPECT_NE(prompt.find("| Delegate a sub-task | `task` |\n\n## Completion Criteria"),
            std::string::npos);
}

TEST(SystemPromptSlots, RoleReplacesTheIdentity) {
  struct Case {
    std::string role, first_line;
  } cases[] = {
      {"You are a careful reviewer...",
       "You are a careful reviewer. You operate in an agentic loop: you"},
      {"", ". You operate in an agentic loop: you"},
  };
  for (const auto& c : cases) {
    // All three dots of the first role are stripped and the tail supplies one. The empty role
    // still counts as set, so the default identity goes and the line starts with the tail's full
    // stop.
    std::string prompt = SystemPromptSlots{c.role, {}, {}, {}}.build();
    EXPECT_EQ(prompt.substr(0, prompt.find('\n')), c.first_line);
    EXPECT_NE(prompt.find("fully complete.\n## Core Behaviour"), std::string::npos)
        << "a single line break before the first heading";
    EXPECT_EQ(prompt.find("You are KELVRA Code"), std::string::npos);
  }
}

TEST(SystemPromptSlots, StyleGuidelinesAndExtra) {
  // The response format is the template's last section, so once it is cut the text ends with the
  // section before it, and the new style follows under the same heading.
  std::string styled = SystemPromptSlots{{}, {}, "Answer in haiku.", {}}.build();
  EXPECT_EQ(count(styled, "## Response Format"), 1u);
  EXPECT_TRUE(
      styled.ends_with("not what you plan to do.\n\n## Response Format\n\nAnswer in haiku."));
  EXPECT_EQ(styled.find("Before every tool call"), std::string::npos);

  std::string all = SystemPromptSlots{{}, "Be terse.", {}, "EXTRA"}.build();
  EXPECT_TRUE(all.ends_with(std::string(kLastLine) + "\n\n## Guidelines\n\nBe terse.\n\nEXTRA"));
  SystemPromptSlots empty_extra;
  empty_extra.extra = "";
  // An empty extra is set, not absent, so it is joined as an empty part and leaves its separator
  // at the end.
  EXPECT_TRUE(empty_extra.build().ends_with(std::string(kLastLine) + "\n\n"));
}

TEST(Render, FillsPairsInOrder) {
  // The first pair turns "{a}" into "x{b}", and the second pair then fills that "{b}" as well,
  // giving "xy". In the other order the inner placeholder would stay.
  EXPECT_EQ(render("{a} and {a}, {b}, {missing}", {{"a", "x{b}"}, {"b", "y"}}),
            "xy and xy, y, {missing}");
  EXPECT_EQ(render("no placeholders", {}), "no placeholders");
}

class Workspace : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, so the file exists and is
  // closed when touch returns.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << ""; }
  ::kelvra::testing::TempDir tmp_{"kelvra-prompts"};
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // one reads tmp_.
  fs::path dir_ = tmp_.path();
};

TEST_F(Workspace, ProjectHintsByMarker) {
  EXPECT_EQ(project_hint(dir_), "");
  // A workspace that does not exist gives no hint and no error.
  EXPECT_EQ(project_hint(dir_ / "missing"), "");
  touch("package.json");
  touch("Cargo.toml");
  // package.json was created first, yet the Rust hint wins: the order of the hint table decides,
  // not that of the files.
  EXPECT_EQ(project_hint(dir_),
            "## Project Context\n\nThis is a **Rust** project. Use `cargo build`, `cargo test`, "
            "`cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for error handling. "
            "Follow the Microsoft Rust Guidelines (no panics in library code, async-first with "
            "Tokio).");
  // A solution file beats the Cargo.toml that is still there, because C# is checked before the
  // table.
  touch("App.sln");
  EXPECT_EQ(project_hint(dir_),
            "## Project Context\n\nThis is a **C# / .NET** project. Use `dotnet build`, "
            "`dotnet test`, and `dotnet run`. Follow C# coding conventions and async/await "
            "patterns.");
}

TEST_F(Workspace, GradleMarkersInOrder) {
  touch("build.gradle.kts");
  fs::create_directory(dir_ / "build.gradle");  // a directory counts too
  EXPECT_NE(project_hint(dir_).find("**Java / Gradle**"), std::string::npos);
}

TEST_F(Workspace, AugmentedPrompt) {
  touch("Cargo.toml");
  SystemPromptSlots slots{{}, {}, {}, {}};
  std::string base = slots.build();
  std::vector<ToolSummary> tools = {{"read", "Read"}, {"mcp__fs__list", "List files"}};
  // Has no items and renders to empty text, but still takes a place between separators, shown by
  // the lone "" in the expected text below.
  context::ContextResult empty;
  context::ContextResult two;
  two.items.push_back({"", "alpha", "doc.md", context::ContextType::Memory, 0, {}});
  // Without a source the tag has no source attribute, and the quotes and angle brackets of the
  // content come out unescaped.
  two.items.push_back({"", "<b \"q\">", {}, context::ContextType::Skill, 0, {}});

  std::string with_tools = build_augmented_system_prompt(slots, tools, dir_, {});
  std::string mcp =
      "## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use them "
      "when the task requires external capabilities beyond the built-in tools:\n\n"
      "- `mcp__fs__list` \u2014 List files";
  EXPECT_EQ(with_tools, base + "\n\n" + mcp + "\n\n" + project_hint(dir_));

  std::string with_results =
      build_augmented_system_prompt(slots, {{"read", "Read"}}, dir_, {empty, two});
  EXPECT_EQ(with_results, base + "\n\n" + project_hint(dir_) + "\n\n" + "" + "\n\n" +
                              "<context source=\"doc.md\" type=\"Memory\">\nalpha\n</context>\n\n"
                              "<context type=\"Skill\">\n<b \"q\">\n</context>");

  // Cargo.toml is still in the workspace, so only the guidelines can explain the missing hint.
  SystemPromptSlots guided{{}, "G", {}, {}};
  EXPECT_EQ(build_augmented_system_prompt(guided, {}, dir_, {}), guided.build())
      << "guidelines switch the project hint off";
}

}  // namespace
}  // namespace kelvra::core::prompts
