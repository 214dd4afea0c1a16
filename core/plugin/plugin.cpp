/*
 * Parses a plugin's markdown texts into skills and brings a list of plugins into a session.
 * load_plugins asks a plugin for its skills only after its load succeeded, so it registers none
 * for a failed plugin and leaves that plugin's name out of the result. Tools take another path: a
 * plugin puts them into the tool registry inside its own load.
 */
#include "core/plugin/plugin.hpp"

#include "core/skills/registry.hpp"
#include "platform/log.hpp"

namespace kelvra::core::plugin {

namespace {
constexpr const char* kLogTarget = "kelvra_code_core::plugin";
}  // namespace

std::vector<std::shared_ptr<const skills::Skill>> SkillPlugin::skills() const {
  std::vector<std::shared_ptr<const skills::Skill>> out;
  for (const auto& text : texts_) {
    if (auto skill = skills::Skill::parse(text)) {
      out.push_back(std::make_shared<const skills::Skill>(std::move(*skill)));
    }
  }
  return out;
}

std::vector<std::string> load_plugins(const std::vector<std::shared_ptr<Plugin>>& plugins,
                                      const std::shared_ptr<tools::ToolRegistry>& tool_registry,
                                      const PluginContext& context,
                                      skills::SkillRegistry& skill_registry) {
  std::vector<std::string> loaded;
  for (const auto& plugin : plugins) {
    // A null entry is passed over without a log line.
    if (!plugin) continue;
    const std::string name = plugin->name();
    KLOG_INFO(kLogTarget) << "Loading plugin '" << name << "' v" << plugin->version();
    platform::Status status = plugin->load(tool_registry, context);
    if (!status.ok()) {
      KLOG_ERROR(kLogTarget) << "Plugin '" << name
                             << "' failed to load: " << status.error().display();
      continue;
    }
    for (auto& skill : plugin->skills()) {
      if (!skill) continue;
      // The name is logged before the move below, which leaves the pointer null.
      KLOG_DEBUG(kLogTarget) << "Plugin '" << name << "' registered skill '" << skill->name << "'";
      skill_registry.register_unchecked(std::move(skill));
    }
    loaded.push_back(name);
  }
  return loaded;
}

}  // namespace kelvra::core::plugin
