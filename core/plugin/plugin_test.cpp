/*
 * Checks how skill texts become skills and how a mixed list of plugins is loaded into a session.
 * The load test puts a failing plugin between two good ones, which shows that the loop goes on
 * after an error. Its outcome is read from three places: the returned names, the two skill
 * registries and the captured log.
 */
#include "core/plugin/plugin.hpp"

#include <gtest/gtest.h>

#include "core/skills/registry.hpp"
#include "core/tools/registry.hpp"
#include "platform/log.hpp"

namespace kelvra::core::plugin {
namespace {

// For "a" and "first" this gives a front matter block with name a and description first, followed
// by the line "Body of a".
std::string skill_text(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody of " + name;
}

class FailingPlugin : public Plugin {
 public:
  std::string name() const override { return "broken"; }
  std::string version() const override { return "0.1"; }
  std::vector<std::string> tool_names() const override { return {}; }
  platform::Status load(const std::shared_ptr<tools::ToolRegistry>&,
                        const PluginContext&) override {
    return platform::Error("no backend");
  }
  // Offers a skill that parses although load fails, so its absence from the registry shows that
  // load_plugins took no skills from a failed plugin.
  std::vector<std::shared_ptr<const skills::Skill>> skills() const override {
    return SkillPlugin("x", "1", {skill_text("from-broken", "never")}).skills();
  }
};

TEST(SkillPlugin, ParsesItsTextsAndDropsMalformedOnes) {
  // The first text has no front matter; the second has one, but with neither a name nor a
  // description.
  SkillPlugin all_bad("bad", "1.0", {"no front matter", "---\nkind: Nope\n---\n"});
  EXPECT_TRUE(all_bad.load(nullptr, {}).ok());
  EXPECT_TRUE(all_bad.skills().empty());
  EXPECT_TRUE(all_bad.tool_names().empty());
  EXPECT_EQ(all_bad.description(), "");

  SkillPlugin good("good", "2.0", {skill_text("a", "first"), "junk", skill_text("b", "second")});
  auto skills = good.skills();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0]->name, "a");
  EXPECT_EQ(skills[1]->name, "b");
  EXPECT_NE(good.skills()[0], skills[0]);  // parsed afresh each time
}

TEST(LoadPlugins, RegistersSkillsOfLoadedPluginsIntoTheSessionOnly) {
  auto agent_registry = skills::SkillRegistry::with_builtins();
  // Skills are registered into this fork, while agent_registry is kept to check that they do not
  // reach the registry it was forked from.
  auto session_registry = agent_registry->fork();
  auto tools = std::make_shared<tools::ToolRegistry>(std::filesystem::temp_directory_path());
  std::vector<std::shared_ptr<Plugin>> plugins = {
      std::make_shared<SkillPlugin>("first", "1.0",
                                    std::vector<std::string>{skill_text("shared", "from first"),
                                                             skill_text("code-review", "mine")}),
      std::make_shared<FailingPlugin>(),
      std::make_shared<SkillPlugin>("second", "1.1",
                                    std::vector<std::string>{skill_text("shared", "from second")}),
  };
  platform::LogCapture capture;
  auto loaded = load_plugins(plugins, tools, PluginContext{nullptr, nullptr, session_registry},
                             *session_registry);
  EXPECT_EQ(loaded, (std::vector<std::string>{"first", "second"}));
  // Both good plugins define "shared", and the one later in the list wins.
  EXPECT_EQ(session_registry->get("shared")->description, "from second");
  EXPECT_EQ(session_registry->get("code-review")->description, "mine");
  EXPECT_EQ(session_registry->get("from-broken"), nullptr);
  // The lookup is dereferenced, so this relies on the built-in skills including a "code-review".
  EXPECT_NE(agent_registry->get("code-review")->description, "mine");
  EXPECT_EQ(agent_registry->get("shared"), nullptr);
  EXPECT_EQ(capture.records_with_message("Loading plugin 'first' v1.0").size(), 1u);
  EXPECT_EQ(capture.records_with_message("Plugin 'broken' failed to load: no backend").size(), 1u);
  EXPECT_EQ(capture.records_with_message("Plugin 'second' registered skill 'shared'").size(), 1u);
  EXPECT_NE(session_registry->to_system_prompt().find("- **shared**: from second\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvra::core::plugin
