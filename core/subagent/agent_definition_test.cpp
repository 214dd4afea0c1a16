/*
 * Exercises agent definitions from parsing to lookup. The registry tests check the built-in
 * agents, what their permission policies decide, and replacement by name. The parsing tests feed
 * markdown and YAML text straight to the definition readers, while the directory tests write real
 * files into a temporary folder, load them and compare the resulting definitions with the warnings
 * logged. That comparison needs the log capture to exist before the load it observes. Every test
 * builds its own registry or folder, so none depends on another having run.
 */
#include "core/subagent/agent_definition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::subagent {
namespace {

namespace fs = std::filesystem;
using permissions::PermissionDecision;

// The stream is a temporary, so it is flushed and closed when the statement ends, and a loader
// called next sees the whole file. A failure to open is not reported here; it would surface as a
// failed expectation later.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Keeps only records of exactly the warning level, in the order they were captured, so a test can
// count them without other levels interfering.
std::vector<std::string> warnings(const platform::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level == platform::Level::kWarn) out.push_back(r.message);
  }
  return out;
}

// True when at least one line contains the part; an empty list gives false. The order of warnings
// does not matter to callers, which suits a directory listing.
bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(AgentRegistry, HoldsTheBuiltInAgentsByExactName) {
  auto registry = AgentRegistry::create();
  for (const char* name : {"explore", "general", "plan", "title", "summary"}) {
    SCOPED_TRACE(name);
    auto def = registry->get(name);
    ASSERT_TRUE(def.has_value());
    EXPECT_TRUE(def->native);
    EXPECT_FALSE(def->can_spawn_subagents);
    // Lookup is case-sensitive, so "Explore" must miss even though "explore" is registered.
    std::string capital = name;
    capital[0] = static_cast<char>(std::toupper(capital[0]));
    EXPECT_FALSE(registry->get(capital).has_value());
  }
  // Dereferencing without a check is fine from here on: the assertion in the loop leaves the whole
  // test if a built-in name is absent.
  auto explore = registry->get("explore");
  EXPECT_EQ(explore->max_steps, 20u);
  // The prompts are pinned by byte length, so rewording a built-in prompt means updating its
  // number here.
  EXPECT_EQ(explore->prompt->size(), 552u);
  EXPECT_EQ(registry->get("plan")->prompt->size(), 533u);
  EXPECT_EQ(registry->get("title")->prompt->size(), 165u);
  EXPECT_EQ(registry->get("summary")->prompt->size(), 207u);
  EXPECT_FALSE(registry->get("general")->prompt.has_value());
  EXPECT_TRUE(registry->get("title")->hidden);
}

TEST(AgentRegistry, ReadOnlyAgentsRefuseEveryWayOfChangingFiles) {
  auto registry = AgentRegistry::create();
  // An empty argument object makes each decision below rest on the tool's name alone.
  const nlohmann::json no_args = nlohmann::json::object();
  for (const char* name : {"explore", "plan", "summary"}) {
    SCOPED_TRACE(name);
    // The policy is taken by value because get() returns a temporary copy; a reference into it
    // would dangle after this statement.
    const permissions::PermissionPolicy policy = registry->get(name)->permissions;
    for (const char* tool : {"write", "edit", "patch", "git_worktree", "task"}) {
      EXPECT_EQ(policy.check(tool, no_args), PermissionDecision::Deny) << tool;
    }
    EXPECT_EQ(policy.check("read", nlohmann::json{{"file_path", "a.txt"}}),
              PermissionDecision::Allow);
  }
  // explore refuses what its rules do not name; general asks.
  const permissions::PermissionPolicy explore = registry->get("explore")->permissions;
  // The same tool gets two answers here, so the decision has to come from the command text and not
  // from the name "bash".
  EXPECT_EQ(explore.check("bash", nlohmann::json{{"command", "ls -la"}}),
            PermissionDecision::Allow);
  EXPECT_EQ(explore.check("bash", nlohmann::json{{"command", "rm -rf x"}}),
            PermissionDecision::Deny);
  EXPECT_EQ(explore.check("web_fetch", no_args), PermissionDecision::Deny);
  EXPECT_EQ(registry->get("general")->permissions.check("web_fetch", no_args),
            PermissionDecision::Ask);
}

TEST(AgentRegistry, ALaterDefinitionReplacesTheBuiltInOne) {
  auto registry = AgentRegistry::create();
  AgentDefinition mine = AgentDefinition::make("general", "mine");
  // The definition is passed as a copy, so `mine` stays intact and can be compared in full with
  // what the registry returns.
  registry->register_agent(mine);
  EXPECT_EQ(registry->get("general"), mine);
  EXPECT_EQ(mine.mode, AgentMode::kSubagent);
}

TEST(AgentDefinitionFiles, MarkdownFrontMatterAndBody) {
  struct Case {
    std::string text;
    std::optional<std::string> prompt;
  };
  // A prompt key beats the body, but a null one counts as absent and lets the body through. A body
  // of only whitespace trims to nothing and gives no prompt at all. Only the first two "---"
  // delimit, so a third one stays in the prompt as text.
  const std::vector<Case> cases = {
      {"---\nname: a\ndescription: d\n---\nDo the thing.\n", "Do the thing."},
      {"---\nname: a\ndescription: d\nprompt: From the key\n---\nbody\n", "From the key"},
      {"---\nname: a\ndescription: d\nprompt: null\n---\nbody\n", "body"},
      {"---\nname: a\ndescription: d\n---\n   \n\t\n", std::nullopt},
      {"---\nname: a\ndescription: d\n---\nfirst\n---\nsecond\n", "first\n---\nsecond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto def = AgentDefinition::from_markdown(c.text);
    ASSERT_TRUE(def.ok()) << def.error().display();
    EXPECT_EQ(def->name, "a");
    // None of the cases sets a mode, so this checks the parser's default of primary, which differs
    // from the subagent default of AgentDefinition::make.
    EXPECT_EQ(def->mode, AgentMode::kPrimary);
    EXPECT_EQ(def->prompt, c.prompt);
  }
}

TEST(AgentDefinitionFiles, YamlReadsEveryKey) {
  // The unknown keys, at the top level and inside the model, must not fail the parse. The allow
  // list mixes both forms of a rule, a bare text and a mapping with "rule".
  auto def = AgentDefinition::from_yaml(
      "name: rev\ndescription: Reviews\nmode: subagent\nhidden: true\nnative: false\n"
      "can_spawn_subagents: true\nmax_steps: 7\nunknown: 3\n"
      "model:\n  model: m-1\n  extra: x\n"
      "permissions:\n  allow: [read, {rule: 'Bash(git diff:*)'}]\n  deny: [write]\n"
      "  default_decision: deny\n");
  ASSERT_TRUE(def.ok()) << def.error().display();
  EXPECT_EQ(def->mode, AgentMode::kSubagent);
  EXPECT_TRUE(def->hidden);
  EXPECT_TRUE(def->can_spawn_subagents);
  EXPECT_EQ(def->max_steps, 7u);
  ASSERT_TRUE(def->model.has_value());
  // The mapping names no provider, so the text falls back to "anthropic".
  EXPECT_EQ(def->model->model_text(), "anthropic/m-1");
  ASSERT_EQ(def->permissions.allow.size(), 2u);
  EXPECT_EQ(def->permissions.allow[1].rule(), "Bash(git diff:*)");
  EXPECT_EQ(def->permissions.default_decision, PermissionDecision::Deny);

  // A key with nothing after it is null in YAML, so "permissions:" must give the default policy,
  // just as the explicit null gives no step limit.
  auto empty_permissions =
      AgentDefinition::from_yaml("name: a\ndescription: d\npermissions:\nmax_steps: null\n");
  ASSERT_TRUE(empty_permissions.ok()) << empty_permissions.error().display();
  EXPECT_EQ(empty_permissions->permissions, permissions::PermissionPolicy{});
  EXPECT_FALSE(empty_permissions->max_steps.has_value());
}

TEST(AgentDefinitionFiles, BadDefinitionsFailWithTheirReason) {
  struct Case {
    bool markdown;
    std::string text;
    std::string expected;  // part of the message
  };
  // The prefix of the message depends on the entry point: "agent frontmatter" for markdown, "agent
  // YAML" for plain YAML. The first case has a single "---", so it fails before any YAML is
  // parsed.
  const std::vector<Case> cases = {
      {true, "---\nname: a\ndescription: d\n", "Invalid markdown format: missing YAML frontmatter"},
      {true, "---\nname: ''\ndescription: d\n---\nbody", "Agent name is required"},
      {false, "name: \"\"\ndescription: d\n", "Agent name is required"},
      {true, "---\nname: a\n---\nbody", "Failed to parse agent frontmatter: missing field"},
      {false, "name: a\n", "Failed to parse agent YAML: missing field `description`"},
      {false, "name: a\ndescription: d\nmode: lead\n", "unknown variant `lead`"},
      {false, "name: a\nname: b\ndescription: d\n", "duplicate field `name`"},
      {false, "name: a\ndescription: d\nmax_steps: -2\n", "max_steps"},
      {false, "name: a\ndescription: d\nmodel:\n  provider: p\n", "missing field `model`"},
      {false, "name: a\ndescription: d\npermissions: [1]\n", "permissions"},
      {false, "name: [a\n", "Failed to parse agent YAML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto def =
        c.markdown ? AgentDefinition::from_markdown(c.text) : AgentDefinition::from_yaml(c.text);
    // Has to hold before error() is read below. Being an assertion, it also ends the test at the
    // first case that parses, and the trace shows that case's text.
    ASSERT_FALSE(def.ok());
    EXPECT_NE(def.error().display().find(c.expected), std::string::npos) << def.error().display();
  }
}

TEST(AgentDefinitionFiles, ADirectoryGivesItsGoodFilesAndLogsTheRest) {
  testing::TempDir dir;
  write(dir.path() / "a.md", "---\nname: a\ndescription: d\n---\nbody\n");
  write(dir.path() / "b.yaml", "name: b\ndescription: d\n");
  write(dir.path() / "c.yml", "name: c\ndescription: d\nmode: subagent\n");
  write(dir.path() / "bad.md", "no front matter here\n");
  write(dir.path() / "bad.yaml", "name: x\n");
  write(dir.path() / "upper.MD", "---\nname: upper\ndescription: d\n---\n");
  write(dir.path() / "other.txt", "name: other\ndescription: d\n");
  // std::filesystem treats a name that starts with its only dot as having no extension, so ".md"
  // is passed over without a warning.
  write(dir.path() / ".md", "---\nname: dot\ndescription: d\n---\n");
  // The byte 0xE9 followed by "t" is not valid UTF-8, so this file fails at reading, with a
  // different message from a parse failure.
  write(dir.path() / "latin1.yaml", "name: l\ndescription: \xe9t\xe9\n");
  // A directory with a matching extension is not a regular file, and the listing does not descend,
  // so inner.md must not appear.
  fs::create_directory(dir.path() / "sub.md");
  write(dir.path() / "sub.md" / "inner.md", "---\nname: inner\ndescription: d\n---\n");
  // The link is followed to a regular file, so b.yaml is loaded twice, which is why "b" is
  // expected twice below.
  fs::create_symlink(dir.path() / "b.yaml", dir.path() / "link.yml");

  platform::LogCapture log;
  std::vector<AgentDefinition> defs = load_agents_from_dir(dir.path());
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  // The order of a directory listing is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b", "c"}));
  const auto warned = warnings(log);
  // One each for bad.md, bad.yaml and latin1.yaml; the entries passed over stay silent.
  EXPECT_EQ(warned.size(), 3u);
  EXPECT_TRUE(any_contains(warned, "Invalid markdown format: missing YAML frontmatter"));
  EXPECT_TRUE(
      any_contains(warned, "Failed to parse agent file " + (dir.path() / "bad.yaml").string()));
  EXPECT_TRUE(
      any_contains(warned, "Failed to read agent file: " + (dir.path() / "latin1.yaml").string()));
}

// A file whose YAML does not parse is told to whoever names its agent, with the file's own line
// (wherever the front matter starts) and the parser's fault; the directory's other files load.
TEST(AgentDefinitionFiles, AFileLeftOutIsToldWithItsLineToWhoeverNamesItsAgent) {
  for (const bool markdown : {true, false}) {
    for (int before = 0; before < 4; ++before) {    // blank lines before the YAML
      for (int inside = 0; inside < 3; ++inside) {  // good lines before the bad one
        testing::TempDir dir;
        std::string text = markdown ? std::string(before, '\n') + "---\n" : "";
        if (!markdown) text += std::string(before, '\n');
        text += "name: webuser\n";
        const char* const good_lines[] = {"hidden: false\n", "native: false\n"};
        for (int i = 0; i < inside; ++i) text += good_lines[i];
        // The second ": " on the line is what breaks the YAML. Its colon is the 20th character,
        // hence column 20 in every combination.
        text += "description: Use it: for the web\n";
        if (markdown) text += "---\nThe prompt.\n";
        // Blank lines, the opening "---" if markdown, the name line, the good lines, then the bad
        // line itself. With before = 2, markdown and inside = 1 that is 2 + 1 + 1 + 1 + 1 = 6.
        const int line = before + (markdown ? 1 : 0) + 1 + inside + 1;
        const fs::path file = dir.path() / (markdown ? "webuser.md" : "webuser.yaml");
        write(file, text);
        write(dir.path() / "good.md", "---\nname: good\ndescription: d\n---\n");

        platform::LogCapture log;
        std::shared_ptr<AgentRegistry> registry = AgentRegistry::create();
        EXPECT_EQ(registry->load_dir(dir.path()), 1u);
        const std::string where = file.string() + " line " + std::to_string(line) + ", column 20";
        SCOPED_TRACE(where);
        EXPECT_TRUE(registry->get("good").has_value());
        EXPECT_FALSE(registry->get("webuser").has_value());
        EXPECT_EQ(registry->load_failure("webuser"),
                  "agent 'webuser' could not be loaded: " + where + ": illegal map value");
        // No failure is told for a name that has a definition, nor for one that no file carried.
        EXPECT_EQ(registry->load_failure("good"), std::nullopt);
        EXPECT_EQ(registry->load_failure("nobody"), std::nullopt);
        // The log tells the same place as the failure, the file's own line and column.
        EXPECT_TRUE(any_contains(warnings(log),
                                 "Failed to parse agent file " + where + ": illegal map value"));
      }
    }
  }
}

// A file that parses but is not a definition is told too, with its reason; a later good file of
// the agent's name makes the failure moot.
TEST(AgentDefinitionFiles, AFileThatIsNoDefinitionIsToldWithItsReason) {
  testing::TempDir dir;
  write(dir.path() / "half.yaml", "name: half\n");
  std::shared_ptr<AgentRegistry> registry = AgentRegistry::create();
  EXPECT_EQ(registry->load_dir(dir.path()), 0u);
  const std::optional<std::string> failure = registry->load_failure("half");
  ASSERT_TRUE(failure.has_value());
  // Finding the text at position 0 with rfind(..., 0) is a starts-with check. The path is followed
  // directly by ": ", with no line or column, because this YAML parses and only lacks a key.
  EXPECT_EQ(
      failure->rfind(
          "agent 'half' could not be loaded: " + (dir.path() / "half.yaml").string() + ": ", 0),
      0u)
      << *failure;
  EXPECT_NE(failure->find("description"), std::string::npos) << *failure;
  // Once the name has a definition, the earlier failure is no longer told, even though the bad
  // file is still on disk.
  registry->register_agent(AgentDefinition::make("half", "now whole"));
  EXPECT_EQ(registry->load_failure("half"), std::nullopt);
}

TEST(AgentDefinitionFiles, AMissingDirectoryGivesNothingAndOneWarning) {
  testing::TempDir dir;
  platform::LogCapture log;
  EXPECT_TRUE(load_agents_from_dir(dir.path() / "absent").empty());
  const auto warned = warnings(log);
  // Asserted rather than expected, since the next line indexes the first warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "Failed to read agent directory: " + (dir.path() / "absent").string());
}

}  // namespace
}  // namespace kelvra::core::subagent
