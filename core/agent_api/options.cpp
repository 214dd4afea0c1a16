/*
 * Implements the chainable setters of the session options. Each one changes the record it is
 * called on, then moves that whole record into the returned value. The object called on is left
 * moved-from, so a caller must keep the result: dropping it loses the new setting and the earlier
 * ones. Single settings are overwritten, while plugins and agent directories accumulate. Loading
 * skills and creating a file store can fail; both log a warning and still return the record, so a
 * chain is never interrupted.
 */
#include "core/agent_api/options.hpp"

#include <cmath>
#include <utility>

#include "core/permissions/policy.hpp"
#include "core/plugin/plugin.hpp"
#include "core/security/default_provider.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_store.hpp"
#include "platform/log.hpp"

namespace kelvra::core::agent_api {
namespace {
constexpr const char* kTarget = "kelvra_code_core::agent_api";
}  // namespace

SessionOptions SessionOptions::with_prompt_slots(prompts::SystemPromptSlots slots) && {
  prompt_slots = std::move(slots);
  return std::move(*this);
}

SessionOptions SessionOptions::with_queue_config(queue::SessionQueueConfig config) && {
  queue_config = std::move(config);
  return std::move(*this);
}

SessionOptions SessionOptions::with_hook_executor(
    std::shared_ptr<hooks::HookExecutor> executor) && {
  hook_executor = std::move(executor);
  return std::move(*this);
}

SessionOptions SessionOptions::with_session_store(std::shared_ptr<store::SessionStore> store) && {
  session_store = std::move(store);
  return std::move(*this);
}

SessionOptions SessionOptions::with_skill_registry(
    std::shared_ptr<skills::SkillRegistry> registry) && {
  skill_registry = std::move(registry);
  return std::move(*this);
}

SessionOptions SessionOptions::with_builtin_skills() && {
  skill_registry = skills::SkillRegistry::with_builtins();
  return std::move(*this);
}

SessionOptions SessionOptions::with_skills_from_dir(std::filesystem::path dir) && {
  // The cast moves nothing by itself, so the other overload works on this same record, here with a
  // default-constructed reader.
  return std::move(*this).with_skills_from_dir(std::move(dir), platform::FileReader());
}

SessionOptions SessionOptions::with_skills_from_dir(std::filesystem::path dir,
                                                    const platform::FileReader& read) && {
  // Added on top of the agent's skills, so a new registry needs no built-in skills of its own.
  std::shared_ptr<skills::SkillRegistry> registry =
      skill_registry ? skill_registry : skills::SkillRegistry::create();
  // Loads into the registry already set, not into a copy, so other holders of that handle share
  // the result. Call with_skill_registry or with_builtin_skills before this, since either one
  // replaces the handle and drops what was loaded here.
  auto loaded = registry->load_from_dir(dir, read);
  if (!loaded.ok()) {
    KLOG_WARN(kTarget).field("dir", dir.string()).field("error", loaded.error().message())
        << "Failed to load skills from directory — continuing without them";
  }
  skill_registry = std::move(registry);
  return std::move(*this);
}

SessionOptions SessionOptions::with_plugin(std::shared_ptr<plugin::Plugin> plugin) && {
  plugins.push_back(std::move(plugin));
  return std::move(*this);
}

SessionOptions SessionOptions::with_default_security() && {
  security_provider = std::make_shared<security::DefaultSecurityProvider>(
      security::DefaultSecurityConfig::enabled());
  return std::move(*this);
}

SessionOptions SessionOptions::with_permissive_policy() && {
  permission_checker =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  return std::move(*this);
}

SessionOptions SessionOptions::with_permission_checker(
    std::shared_ptr<permissions::PermissionChecker> checker) && {
  permission_checker = std::move(checker);
  return std::move(*this);
}

SessionOptions SessionOptions::with_auto_compact_threshold(float threshold) && {
  // Comparisons with NaN are false, so a value that is not a number passes through unchanged.
  if (threshold < 0.0f) threshold = 0.0f;
  // For example, 1.5 becomes 1.0, -0.2 becomes 0.0 and 0.7 stays as it is.
  if (threshold > 1.0f) threshold = 1.0f;
  auto_compact_threshold = threshold;
  return std::move(*this);
}

SessionOptions SessionOptions::with_agent_dir(std::filesystem::path dir) && {
  agent_dirs.push_back(std::move(dir));
  return std::move(*this);
}

SessionOptions SessionOptions::with_file_session_store(std::filesystem::path dir) && {
  auto store = store::FileSessionStore::create(std::move(dir));
  if (!store.ok()) {
    KLOG_WARN(kTarget) << "Failed to create file session store: " << store.error().message();
    return std::move(*this);
  }
  // Reached only after the ok check, because a failed result has no store to take. The assignment
  // gives up this record's share of any earlier store.
  session_store = std::move(store).value();
  return std::move(*this);
}

}  // namespace kelvra::core::agent_api
