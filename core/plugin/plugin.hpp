// Plugins: units a host hands to a session to extend it with tools and skills.
//
// When a session is assembled it loads each plugin against its tool registry (load_plugins) and
// adds the skills of every plugin that loaded to its own skill registry. The engine's one plugin
// kind, SkillPlugin, contributes skills given as markdown texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/skills/skill.hpp"
#include "platform/result.hpp"

namespace kelvra::core {
namespace docs {
class DocumentParserRegistry;
}  // namespace docs
namespace llm {
class LlmClient;
}  // namespace llm
namespace skills {
class SkillRegistry;
}  // namespace skills
namespace tools {
class ToolRegistry;
}  // namespace tools
}  // namespace kelvra::core

namespace kelvra::core::plugin {

// The shared services a plugin may use while it loads; every part may be null.
struct PluginContext {
  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<docs::DocumentParserRegistry> document_parsers;
  std::shared_ptr<skills::SkillRegistry> skill_registry;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  // The tools the plugin registers when it loads.
  virtual std::vector<std::string> tool_names() const = 0;
  // Registers the plugin's tools. A failure leaves the plugin out of the session.
  virtual platform::Status load(const std::shared_ptr<tools::ToolRegistry>& registry,
                                const PluginContext& context) = 0;
  virtual void unload() {}
  virtual std::string description() const { return {}; }
  virtual std::vector<std::shared_ptr<const skills::Skill>> skills() const = 0;
};

// A plugin that only contributes skills, each given as a complete skill document.
class SkillPlugin : public Plugin {
 public:
  SkillPlugin(std::string name, std::string version, std::vector<std::string> skill_texts)
      : name_(std::move(name)), version_(std::move(version)), texts_(std::move(skill_texts)) {}

  std::string name() const override { return name_; }
  std::string version() const override { return version_; }
  std::vector<std::string> tool_names() const override { return {}; }
  platform::Status load(const std::shared_ptr<tools::ToolRegistry>&,
                        const PluginContext&) override {
    return {};
  }
  // The texts that parse, in order, parsed afresh on every call; the others are dropped.
  std::vector<std::shared_ptr<const skills::Skill>> skills() const override;

 private:
  std::string name_;
  std::string version_;
  std::vector<std::string> texts_;
};

// What a session does with its plugins, in the order given: load each, and register the skills
// of every plugin that loaded into `skill_registry` without validation (a later skill of the
// same name replaces an earlier one). A plugin that fails to load is logged and skipped; it never
// fails the caller. Gives the names of the plugins that loaded.
std::vector<std::string> load_plugins(const std::vector<std::shared_ptr<Plugin>>& plugins,
                                      const std::shared_ptr<tools::ToolRegistry>& tool_registry,
                                      const PluginContext& context,
                                      skills::SkillRegistry& skill_registry);

}  // namespace kelvra::core::plugin
