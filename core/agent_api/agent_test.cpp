#include "core/agent_api/agent.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/agent_memory.hpp"
#include "core/permissions/policy.hpp"
#include "core/plugin/plugin.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_data.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "memory/file_store.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace kelvra::core::agent_api {
namespace {

namespace fs = std::filesystem;
using platform::LogCapture;

using ::kelvra::testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Sets an environment variable for one test and puts the old value back. The environment calls
// are safe: no other thread runs while a test sets it up or tears it down.
// NOLINTBEGIN(concurrency-mt-unsafe)
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    if (old) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};
// NOLINTEND(concurrency-mt-unsafe)

// A configuration with one usable default model; no request ever reaches its base URL.
std::string config_text(const std::string& extra = "") {
  return R"(
    default_model = "anthropic/claude-test"
    providers {
      name = "anthropic"
      api_key = "test-key"
      base_url = "http://127.0.0.1:9"
      models { id = "claude-test" }
      models { id = "org/second" }
    }
    providers {
      name = "openai"
      models { id = "no-key" }
    }
  )" + extra;
}

std::shared_ptr<Agent> make_agent(const std::string& extra = "") {
  auto agent = Agent::create(config_text(extra));
  EXPECT_TRUE(agent.ok()) << agent.error().display();
  return agent.ok() ? *agent : nullptr;
}

// ----- agent creation -----

TEST(AgentCreate, ReadsFilesByExtensionAndInlineTextOtherwise) {
  TempDir home;
  write(home.path() / "agent.hcl", config_text());
  write(home.path() / "agent.json", config_text());  // HCL text in a ".json" file
  ScopedEnv profile("USERPROFILE", nullptr);

  {
    ScopedEnv env("HOME", home.path().c_str());
    auto agent = Agent::create("~/agent.hcl");
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    EXPECT_EQ((*agent)->code_config().default_model, "anthropic/claude-test");
    EXPECT_TRUE(Agent::create((home.path() / "agent.json").string()).ok());
  }
  {
    // Without HOME the profile directory is the home.
    ScopedEnv env("HOME", nullptr);
    ScopedEnv windows("USERPROFILE", home.path().c_str());
    EXPECT_TRUE(Agent::create("~/agent.hcl").ok());
  }
  EXPECT_TRUE(Agent::create(config_text()).ok());
}

TEST(AgentCreate, BadSourcesGiveExactErrors) {
  TempDir dir;
  write(dir.path() / "broken.hcl", "providers {");
  write(dir.path() / "agent.HCL", config_text());
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string broken = (dir.path() / "broken.hcl").string();

  struct Case {
    std::string source;
    std::string display_prefix;
  };
  const std::vector<Case> cases = {
      {missing, "Config error: Config file not found: " + missing},
      {(dir.path() / "nodir" / "x.hcl").string(),
       "Config error: Config file not found: " + (dir.path() / "nodir" / "x.hcl").string()},
      {broken, "Failed to load config: " + broken + ": Config error: Failed to parse HCL config " +
                   broken + ": "},
      // Upper-case extensions and a lone "~" are configuration text, not files.
      {(dir.path() / "agent.HCL").string(), "Failed to parse config as HCL string: Config error: "},
      {"~", "Failed to parse config as HCL string: Config error: Failed to parse HCL: "},
  };
  for (const Case& c : cases) {
    auto agent = Agent::create(c.source);
    ASSERT_FALSE(agent.ok()) << c.source;
    EXPECT_EQ(agent.error().display().substr(0, c.display_prefix.size()), c.display_prefix)
        << agent.error().display();
  }
  auto missing_file = Agent::create(missing);
  EXPECT_EQ(missing_file.error().kind(), error::CodeErrorKind::Config);
  EXPECT_EQ(Agent::create(broken).error().kind(), error::CodeErrorKind::Internal);
}

// Each mistake is named after the fixed start of the message, so the user knows what to change.
TEST(AgentCreate, ConfigurationMistakesAreNamed) {
  const std::string start =
      "default_model must be set in 'provider/model' format with a valid API key: ";
  const std::string providers = R"(
      providers {
        name = "openai"
        models { id = "no-key" }
      })";
  struct Case {
    std::string source;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", start + "`default_model` is not set"},
      {R"(model = "openai/no-key")" + providers,
       start + "`default_model` is not set; the configuration's unknown keys were ignored: "
               "`model`"},
      {R"(default_model = "openai/no-key")" + providers,
       start + "provider `openai` has no `api_key`, nor has its model `no-key`; set one, for "
               "example api_key = env(\"OPENAI_API_KEY\") (an env() variable that is not set "
               "counts as none)"},
      {R"(default_model = "anthropic")",
       start + "`anthropic` is not of the form 'provider/model' (for example "
               "\"anthropic/claude-sonnet-4\")"},
      // A key pasted in the model's place is not repeated.
      {R"(default_model = "sk-ant-api03-abcdefghijklmnop")",
       start + "`sk-a\u2026 (29 characters)` is not of the form 'provider/model' (for example "
               "\"anthropic/claude-sonnet-4\")"},
      {R"(default_model = "zhipu/glm")" + providers,
       start + "no `providers` block has name = \"zhipu\" (configured "
               "providers: `openai`)"},
      {R"(default_model = "openai/gpt-4o")" + providers,
       start + "provider `openai` has no `models` block with id = \"gpt-4o\" "
               "(its models: "
               "`no-key`)"},
      {R"(default_model = "openai/no-key"
          providers {
            name = "openai"
            api_ky = "sk-1"
            models {
              id = "no-key"
              kind = "chat"
            }
          })",
       start + "provider `openai` has no `api_key`, nor has its model `no-key`; set one, for "
               "example api_key = env(\"OPENAI_API_KEY\") (an env() variable that is not set "
               "counts as none); the configuration's unknown keys were ignored: "
               "`providers.api_ky`, `providers.models.kind`"},
      // The variable written is the one named, and no other is suggested.
      {R"(default_model = "anthropic/m"
          providers {
            name = "anthropic"
            api_key = env("KELVRA_AGENT_TEST_UNSET_VAR")
            models { id = "m" }
          })",
       start + "provider `anthropic` has no `api_key`, nor has its model `m`; "
               "api_key = env(\"KELVRA_AGENT_TEST_UNSET_VAR\"): the variable "
               "KELVRA_AGENT_TEST_UNSET_VAR is not set"},
      {R"(default_model = "openai/m"
          providers {
            name = "openai"
            models {
              id = "m"
              api_key = env("KELVRA_AGENT_TEST_UNSET_MODEL_VAR")
            }
          }
          providers {
            name = "other"
            api_key = env("KELVRA_AGENT_TEST_UNSET_VAR")
          })",
       start + "provider `openai` has no `api_key`, nor has its model `m`; "
               "api_key = env(\"KELVRA_AGENT_TEST_UNSET_MODEL_VAR\"): the variable "
               "KELVRA_AGENT_TEST_UNSET_MODEL_VAR is not set"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    auto agent = Agent::create(c.source);
    ASSERT_FALSE(agent.ok()) << c.source;
    EXPECT_EQ(agent.error().display(), c.message);
    EXPECT_EQ(agent.error().kind(), error::CodeErrorKind::Internal);
  }
}

TEST(AgentCreate, UnknownKeysAreWarnedAboutWithTheirBlock) {
  LogCapture logs;
  auto agent = make_agent(R"(
    max_tool_round = 3
    search { timeot = 5 })");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(logs.records_with_message("Unknown configuration key `max_tool_round` at the top "
                                      "level — ignored")
                .size(),
            1u);
  EXPECT_EQ(
      logs.records_with_message("Unknown configuration key `timeot` in block `search` — ignored")
          .size(),
      1u);
}

TEST(AgentCreate, AValueOfTheWrongKindIsNamedByItsKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(max_tool_rounds = "five")", "(at `max_tool_rounds`)"},
      {R"(providers {
            name = "openai"
            models {
              id = "m"
              limit { output = "lots" }
            }
          })",
       "(at `providers.models.limit.output`)"},
  };
  for (const auto& [source, suffix] : cases) {
    auto agent = Agent::create(source);
    ASSERT_FALSE(agent.ok()) << source;
    const std::string display = agent.error().display();
    EXPECT_TRUE(
        display.starts_with("Failed to parse config as HCL string: Config error: Failed "
                            "to deserialize HCL config: invalid type: "))
        << display;
    EXPECT_TRUE(display.ends_with(suffix)) << display;
  }
}

TEST(AgentCreate, ToolRoundLimitComesFromTheConfiguration) {
  EXPECT_EQ(make_agent()->config().max_tool_rounds, 50u);
  EXPECT_EQ(make_agent("max_tool_rounds = 5")->config().max_tool_rounds, 5u);
}

std::string skill_file(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description +
         "\nkind: instruction\n---\nDo the thing.\n";
}

TEST(AgentCreate, SkillsComeFromTheBuiltinsAndTheConfiguredDirectories) {
  TempDir dir;
  fs::create_directories(dir.path() / "skills" / "nested");
  write(dir.path() / "skills" / "nested" / "deploy.md", skill_file("deploy", "Ship it"));
  write(dir.path() / "plain-file", "x");
  const size_t builtins = skills::SkillRegistry::with_builtins()->size();

  LogCapture logs;
  auto agent = make_agent("skill_dirs = [\"" + (dir.path() / "plain-file").string() + "\", \"" +
                          (dir.path() / "skills").string() + "\"]");
  ASSERT_NE(agent, nullptr);
  const auto& registry = agent->config().skill_registry;
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->size(), builtins + 1);
  EXPECT_NE(registry->get("deploy"), nullptr);
  const auto warnings =
      logs.records_with_message("Failed to load skills from directory — skipping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("dir")->to_string(), (dir.path() / "plain-file").string());
  EXPECT_NE(warnings[0].field("error"), nullptr);
}

// ----- session options -----

TEST(SessionOptionsTest, CompactThresholdIsClampedToTheUnitRange) {
  const std::vector<std::pair<float, float>> cases = {
      {1.5f, 1.0f}, {-0.2f, 0.0f}, {0.5f, 0.5f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  for (auto [given, kept] : cases) {
    EXPECT_EQ(SessionOptions().with_auto_compact_threshold(given).auto_compact_threshold, kept);
  }
}

TEST(SessionOptionsTest, LaterCheckerReplacesEarlierOne) {
  auto custom = std::make_shared<permissions::PermissionPolicy>();
  auto a = SessionOptions().with_permissive_policy().with_permission_checker(custom);
  EXPECT_EQ(a.permission_checker, custom);
  auto b = SessionOptions().with_permission_checker(custom).with_permissive_policy();
  ASSERT_NE(b.permission_checker, custom);
  auto* policy = dynamic_cast<permissions::PermissionPolicy*>(b.permission_checker.get());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(*policy, permissions::PermissionPolicy::permissive());
  EXPECT_NE(SessionOptions().with_default_security().security_provider, nullptr);
}

TEST(SessionOptionsTest, SkillBuildersLoadAtOnce) {
  TempDir dir;
  write(dir.path() / "a.md", skill_file("alpha", "First"));
  const size_t builtins = skills::SkillRegistry::with_builtins()->size();

  auto loaded = SessionOptions().with_skills_from_dir(dir.path());
  ASSERT_NE(loaded.skill_registry, nullptr);
  EXPECT_EQ(loaded.skill_registry->size(), 1u);  // no built-in skills of its own
  auto before = SessionOptions().with_builtin_skills().with_skills_from_dir(dir.path());
  EXPECT_EQ(before.skill_registry->size(), builtins + 1);
  auto after = SessionOptions().with_skills_from_dir(dir.path()).with_builtin_skills();
  EXPECT_EQ(after.skill_registry->size(), builtins);
  EXPECT_EQ(after.skill_registry->get("alpha"), nullptr);

  LogCapture logs;
  write(dir.path() / "file", "x");
  auto failed = SessionOptions().with_skills_from_dir(dir.path() / "file");
  ASSERT_NE(failed.skill_registry, nullptr);
  EXPECT_EQ(failed.skill_registry->size(), 0u);
  EXPECT_EQ(
      logs.records_with_message("Failed to load skills from directory — continuing without them")
          .size(),
      1u);
}

TEST(SessionOptionsTest, FileSessionStoreFailureKeepsTheEarlierStore) {
  TempDir dir;
  write(dir.path() / "file", "x");
  auto earlier = std::make_shared<store::MemorySessionStore>();
  LogCapture logs;
  auto options = SessionOptions().with_session_store(earlier).with_file_session_store(
      dir.path() / "file" / "sessions");
  EXPECT_EQ(options.session_store, earlier);
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("Failed to create file session store: Failed to create session "
                        "directory: ",
                        0) == 0) {
      found = true;
      EXPECT_EQ(r.level, platform::Level::kWarn);
      EXPECT_EQ(r.target, "kelvra_code_core::agent_api");
    }
  }
  EXPECT_TRUE(found);

  auto created = SessionOptions().with_file_session_store(dir.path() / "a" / "b");
  ASSERT_NE(created.session_store, nullptr);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
}

// ----- opening sessions -----

TEST(AgentSessionOpen, FreshSessionHasTheAgentsDefaults) {
  TempDir ws;
  auto agent = make_agent();
  auto session = agent->session(ws.path().string());
  ASSERT_TRUE(session.ok()) << session.error().display();
  const AgentSession& s = **session;
  EXPECT_EQ(s.workspace(), fs::canonical(ws.path()));
  EXPECT_TRUE(platform::is_uuid(s.session_id())) << s.session_id();
  EXPECT_EQ(s.model_name(), "anthropic/claude-test");
  EXPECT_EQ(s.llm_client(), agent->llm_client());
  EXPECT_EQ(s.hook_count(), 0u);
  EXPECT_TRUE(s.history().empty());
  EXPECT_EQ(s.session_store(), nullptr);
  EXPECT_EQ(s.memory(), nullptr);
  EXPECT_FALSE(s.init_warning());
  EXPECT_FALSE(s.auto_save());
  EXPECT_EQ(s.config().auto_compact_threshold, 0.8f);
  EXPECT_FALSE(s.config().planning_enabled);
  EXPECT_FALSE(s.config().auto_compact);
  EXPECT_EQ(s.config().max_tool_rounds, 50u);
  EXPECT_EQ(s.tool_context().workspace, s.workspace());
  EXPECT_NE(s.tool_context().agent_event_tx, nullptr);
  EXPECT_EQ(s.tool_executor()->workspace(), s.workspace());
  // The built-in tools are there; the Skill tool is offered to runs but not recorded.
  const std::vector<std::string> names = s.tool_names();
  for (const char* name : {"read", "write", "edit", "patch", "bash", "grep", "glob", "ls",
                           "git_worktree", "batch", "Skill"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  const auto recorded = store::SessionData::tool_names_from_definitions(s.config().tools);
  EXPECT_EQ(recorded.size() + 1, names.size());
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "Skill"), 0);
  EXPECT_EQ(s.build_agent_loop().config().tools.size(), names.size());
  // Only the skill listing is in the extra slot of a workspace without project instructions.
  EXPECT_EQ(s.config().prompt_slots.extra, s.skill_registry()->to_system_prompt());
  EXPECT_NE(s.skill_registry(), agent->config().skill_registry);

  // Two sessions never share their parts.
  auto other = agent->session(ws.path().string());
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->session_id(), s.session_id());
  EXPECT_NE((*other)->tool_executor(), s.tool_executor());
  EXPECT_NE((*other)->hook_engine(), s.hook_engine());
}

TEST(AgentSessionOpen, OptionsShapeTheSession) {
  TempDir ws;
  auto agent = make_agent("max_tool_rounds = 7");
  auto store = std::make_shared<store::MemorySessionStore>();
  SessionOptions options = SessionOptions().with_session_store(store).with_permissive_policy();
  options.session_id = "";  // verbatim, even empty
  options.model = "anthropic/org/second";
  options.temperature = 0.3f;
  options.max_parse_retries = 9;
  options.planning = true;
  options.auto_save = true;
  options.auto_compact_threshold = 0.4f;
  auto session = agent->session(ws.path().string(), std::move(options));
  ASSERT_TRUE(session.ok()) << session.error().display();
  const AgentSession& s = **session;
  EXPECT_EQ(s.session_id(), "");
  EXPECT_EQ(s.model_name(), "anthropic/org/second");
  EXPECT_NE(s.llm_client(), agent->llm_client());
  EXPECT_EQ(s.session_store(), store);
  EXPECT_TRUE(s.auto_save());
  EXPECT_EQ(s.config().max_tool_rounds, 7u);
  EXPECT_EQ(s.config().max_parse_retries, 9u);
  EXPECT_TRUE(s.config().planning_enabled);
  EXPECT_EQ(s.config().auto_compact_threshold, 0.4f);
  EXPECT_NE(s.config().permission_checker, nullptr);
}

TEST(AgentSessionOpen, AgentTypesFillWhatTheOptionsLeaveOpen) {
  TempDir ws;
  auto agent = make_agent();
  subagent::AgentDefinition def = subagent::AgentDefinition::make("rev", "Reviews");
  def.permissions.add_deny("bash");
  def.max_steps = 4;
  def.model = subagent::AgentModelOverride{"org/second", std::nullopt};
  def.prompt = "Review carefully.";

  auto filled = agent->session_for_agent(ws.path().string(), def);
  ASSERT_TRUE(filled.ok()) << filled.error().display();
  const AgentSession& s = **filled;
  EXPECT_EQ(s.model_name(), "anthropic/org/second");
  EXPECT_EQ(s.config().max_tool_rounds, 4u);
  auto policy =
      std::dynamic_pointer_cast<permissions::PermissionPolicy>(s.config().permission_checker);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(*policy, def.permissions);
  ASSERT_TRUE(s.config().prompt_slots.extra.has_value());
  EXPECT_EQ(s.config().prompt_slots.extra->rfind("Review carefully.", 0), 0u);

  // What the options set wins.
  SessionOptions options = SessionOptions().with_permissive_policy();
  options.max_tool_rounds = 9;
  options.model = "anthropic/claude-test";
  prompts::SystemPromptSlots slots;
  slots.extra = "Mine.";
  options.prompt_slots = slots;
  auto kept = agent->session_for_agent(ws.path().string(), def, std::move(options));
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  EXPECT_EQ((*kept)->model_name(), "anthropic/claude-test");
  EXPECT_EQ((*kept)->config().max_tool_rounds, 9u);
  EXPECT_EQ((*kept)->config().permission_checker->check("bash", nlohmann::json::object()),
            permissions::PermissionDecision::Allow);
  EXPECT_EQ((*kept)->config().prompt_slots.extra->rfind("Mine.", 0), 0u);

  // A policy of ask rules alone is no checker; a model the configuration lacks fails.
  subagent::AgentDefinition asks = subagent::AgentDefinition::make("asks", "Asks");
  asks.permissions.ask.push_back(permissions::PermissionRule::parse("bash"));
  auto plain = agent->session_for_agent(ws.path().string(), asks);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->config().permission_checker, nullptr);
  asks.model = subagent::AgentModelOverride{"x", std::string("nobody")};
  auto bad = agent->session_for_agent(ws.path().string(), asks);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "provider 'nobody' or model 'x' not found in config: no `providers` block has name = "
            "\"nobody\" (configured providers: `anthropic`, `openai`)");
}

TEST(AgentSessionOpen, BadModelNamesFailTheOpening) {
  TempDir ws;
  auto agent = make_agent();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gpt-4o", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"},
      {"nobody/x",
       "provider 'nobody' or model 'x' not found in config: no `providers` block has name = "
       "\"nobody\" (configured providers: `anthropic`, `openai`)"},
      {"openai/no-key",
       "provider 'openai' or model 'no-key' not found in config: provider `openai` has no "
       "`api_key`, nor has its model `no-key`; set one, for example "
       "api_key = env(\"OPENAI_API_KEY\") (an env() variable that is not set counts as none)"},
      {"anthropic/nothing",
       "provider 'anthropic' or model 'nothing' not found in config: provider `anthropic` has no "
       "`models` block with id = \"nothing\" (its models: `claude-test`, `org/second`)"},
  };
  for (const auto& [model, message] : cases) {
    SessionOptions options;
    options.model = model;
    auto session = agent->session(ws.path().string(), std::move(options));
    ASSERT_FALSE(session.ok()) << model;
    EXPECT_EQ(session.error().display(), message);
    EXPECT_EQ(session.error().kind(), error::CodeErrorKind::Internal);
  }
}

TEST(AgentSessionOpen, SamplingWithoutModelIsIgnoredWithOneWarning) {
  TempDir ws;
  auto agent = make_agent();
  LogCapture logs;
  SessionOptions options;
  options.temperature = 0.1f;
  auto session = agent->session(ws.path().string(), std::move(options));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->llm_client(), agent->llm_client());
  EXPECT_EQ(logs.records_with_message("temperature/thinking_budget set without model override — "
                                      "these will be ignored. Set the session's model to apply "
                                      "LLM parameter overrides.")
                .size(),
            1u);
}

// The project instructions in the workspace root, in every shape the file can take.
TEST(AgentSessionOpen, ProjectInstructionsGoIntoTheExtraSlot) {
  const std::string heading = "# Project Instructions (AGENTS.md)\n\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::optional<std::string> existing_extra;
    std::optional<std::string> expected_extra;
    std::string expected_log;  // empty: none of the three messages
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, std::nullopt, std::nullopt, ""},
      {"directory", [](const fs::path& ws) { fs::create_directory(ws / "AGENTS.md"); },
       std::nullopt, std::nullopt, ""},
      {"blank", [](const fs::path& ws) { write(ws / "AGENTS.md", " \n\n\t\n"); }, std::nullopt,
       std::nullopt, "AGENTS.md exists but is empty — skipping"},
      {"text", [](const fs::path& ws) { write(ws / "AGENTS.md", "Use tabs.\n"); }, std::nullopt,
       heading + "Use tabs.\n", "Auto-loaded AGENTS.md from workspace root"},
      {"text after extra", [](const fs::path& ws) { write(ws / "AGENTS.md", "Use tabs."); },
       std::string("Be brief."), "Be brief.\n\n" + heading + "Use tabs.",
       "Auto-loaded AGENTS.md from workspace root"},
      {"not utf-8", [](const fs::path& ws) { write(ws / "AGENTS.md", "bad \xff\xfe bytes"); },
       std::string("kept"), std::string("kept"), "Failed to read AGENTS.md — skipping"},
  };
  const std::vector<std::string> messages = {"AGENTS.md exists but is empty — skipping",
                                             "Auto-loaded AGENTS.md from workspace root",
                                             "Failed to read AGENTS.md — skipping"};
  auto agent = make_agent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    c.prepare(ws.path());
    SessionOptions options;
    if (c.existing_extra) {
      prompts::SystemPromptSlots slots;
      slots.extra = c.existing_extra;
      options.prompt_slots = slots;
    }
    LogCapture logs;
    auto session = agent->session(ws.path().string(), std::move(options));
    ASSERT_TRUE(session.ok());
    // The skill listing always follows, after a blank line when the slot held text.
    const std::string listing = (*session)->skill_registry()->to_system_prompt();
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ((*session)->config().prompt_slots.extra,
              c.expected_extra ? *c.expected_extra + "\n\n" + listing : listing);
    for (const std::string& m : messages) {
      const auto found = logs.records_with_message(m);
      EXPECT_EQ(found.size(), m == c.expected_log ? 1u : 0u) << m;
      for (const auto& r : found) {
        EXPECT_EQ(r.target, "kelvra_code_core::agent_api");
        ASSERT_NE(r.field("path"), nullptr);
        EXPECT_EQ(r.field("path")->to_string(), (fs::canonical(ws.path()) / "AGENTS.md").string());
      }
    }
    if (c.expected_extra && c.expected_extra != c.existing_extra) {
      EXPECT_NE((*session)->config().prompt_slots.build().find(*c.expected_extra),
                std::string::npos);
    }
  }
}

TEST(AgentSessionOpen, MemoryFromOptions) {
  TempDir dir;
  auto agent = make_agent();
  {
    SessionOptions options;
    options.file_memory_dir = dir.path() / "memory";
    auto session = agent->session(dir.path().string(), std::move(options));
    ASSERT_TRUE(session.ok());
    ASSERT_NE((*session)->memory(), nullptr);
    EXPECT_EQ((*session)->config().memory, (*session)->memory());
    EXPECT_EQ((*session)->memory()->max_short_term(), 100u);
    EXPECT_EQ((*session)->memory()->max_working(), 10u);
    EXPECT_TRUE(fs::is_directory(dir.path() / "memory" / "items"));
  }
  {
    // A directory below a regular file cannot be made: no memory, and the reason is kept.
    write(dir.path() / "plain", "x");
    SessionOptions options;
    options.file_memory_dir = dir.path() / "plain" / "memory";
    LogCapture logs;
    auto session = agent->session(dir.path().string(), std::move(options));
    ASSERT_TRUE(session.ok());
    EXPECT_EQ((*session)->memory(), nullptr);
    ASSERT_TRUE((*session)->init_warning());
    const std::string& warning = *(*session)->init_warning();
    EXPECT_EQ(warning.rfind("Failed to create file memory store: Failed to create memory "
                            "directory: ",
                            0),
              0u)
        << warning;
    EXPECT_EQ(logs.records_with_message(warning).size(), 1u);
  }
  {
    // A store given directly wins over a directory.
    auto store = kelvra::memory::FileMemoryStore::create(dir.path() / "direct");
    ASSERT_TRUE(store.ok());
    SessionOptions options;
    options.memory_store = *store;
    options.file_memory_dir = dir.path() / "unused";
    auto session = agent->session(dir.path().string(), std::move(options));
    ASSERT_NE((*session)->memory(), nullptr);
    EXPECT_EQ((*session)->memory()->store(), *store);
    EXPECT_FALSE(fs::exists(dir.path() / "unused"));
  }
}

TEST(AgentSessionOpen, SessionsDirGivesAFileStore) {
  TempDir dir;
  const fs::path sessions = dir.path() / "sessions";
  auto agent = make_agent("sessions_dir = \"" + sessions.string() + "\"");
  auto session = agent->session(dir.path().string());
  ASSERT_TRUE(session.ok());
  auto* file_store = dynamic_cast<store::FileSessionStore*>((*session)->session_store().get());
  ASSERT_NE(file_store, nullptr);
  EXPECT_EQ(file_store->dir(), sessions);
  EXPECT_TRUE(fs::is_directory(sessions));
}

TEST(AgentSessionOpen, SandboxConfigWithoutHandleWarns) {
  TempDir ws;
  SessionOptions options;
  options.sandbox_config = SandboxConfig{};
  LogCapture logs;
  auto session = make_agent()->session(ws.path().string(), std::move(options));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->tool_context().sandbox, nullptr);
  EXPECT_EQ(logs.records_with_message("sandbox_config is set but no sandbox_handle was provided "
                                      "— bash commands will run locally")
                .size(),
            1u);
}

TEST(AgentSessionOpen, SessionSkillsAreItsOwnCopy) {
  TempDir dir;
  write(dir.path() / "extra.md", skill_file("extra", "From the options"));
  fs::create_directory(dir.path() / "session-skills");
  write(dir.path() / "session-skills" / "local.md", skill_file("local", "From a session dir"));
  auto plugin = std::make_shared<plugin::SkillPlugin>(
      "pack", "1.2", std::vector<std::string>{skill_file("plugged", "From a plugin")});

  auto agent = make_agent();
  SessionOptions options = SessionOptions().with_skills_from_dir(dir.path()).with_plugin(plugin);
  options.skill_dirs.push_back(dir.path() / "session-skills");
  options.skill_dirs.push_back(dir.path() / "missing" / "ok-to-miss");
  write(dir.path() / "not-a-dir", "x");
  options.skill_dirs.push_back(dir.path() / "not-a-dir");
  LogCapture logs;
  auto session = *agent->session(dir.path().string(), std::move(options));
  const auto& registry = session->skill_registry();
  for (const char* name : {"extra", "local", "plugged", "find-bugs"}) {
    EXPECT_NE(registry->get(name), nullptr) << name;
  }
  EXPECT_EQ(agent->config().skill_registry->get("extra"), nullptr);  // the agent's is untouched
  EXPECT_EQ(session->config().skill_registry, registry);
  EXPECT_EQ(logs.records_with_message("Failed to load session skill dir — skipping").size(), 1u);
  EXPECT_EQ(logs.records_with_message("Loading plugin 'pack' v1.2").size(), 1u);
  const std::string& extra = *session->config().prompt_slots.extra;
  EXPECT_NE(extra.find("**plugged**"), std::string::npos);
  EXPECT_NE(extra.find("**local**"), std::string::npos);
}

TEST(AgentSessionOpen, CommandContextListsTheRecordedTools) {
  TempDir dir;
  auto session = *make_agent()->session(dir.path().string());
  session->set_history(std::vector<llm::Message>(3, llm::Message::user("x")));
  commands::CommandContext ctx = session->build_command_context();
  EXPECT_EQ(ctx.session_id, session->session_id());
  EXPECT_EQ(ctx.workspace, session->workspace().string());
  EXPECT_EQ(ctx.model, "anthropic/claude-test");
  EXPECT_EQ(ctx.history_len, 3u);
  EXPECT_EQ(ctx.total_tokens, 0u);
  EXPECT_EQ(ctx.total_cost, 0.0);
  EXPECT_EQ(ctx.tool_names,
            store::SessionData::tool_names_from_definitions(session->config().tools));
  EXPECT_EQ(std::count(ctx.tool_names.begin(), ctx.tool_names.end(), "Skill"), 0);
  EXPECT_TRUE(ctx.mcp_servers.empty());

  // The scheduler commands are there beside the built-in ones.
  std::vector<std::string> names;
  for (const auto& info : session->command_registry()->list_full()) names.push_back(info.name);
  for (const char* name : {"help", "clear", "loop", "cron-list", "cron-cancel"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
  session->ensure_cron_started();
  session->ensure_cron_started();  // a second call starts nothing more
}

// Counts nothing; stands for a supervising harness.
class OutsideHooks final : public hooks::HookExecutor {
 public:
  std::string debug_string() const override { return "outside"; }
  hooks::HookResult fire(const hooks::HookEvent&) override { return {}; }
};

TEST(AgentSessionOpen, RunsUseTheOutsideHookExecutorWhenGiven) {
  TempDir ws;
  auto agent = make_agent();
  auto own = *agent->session(ws.path().string());
  EXPECT_EQ(own->build_agent_loop().config().hook_executor, own->hook_engine());
  // A run whose events only the session's tracking reads carries no tool output in them.
  EXPECT_TRUE(own->build_agent_loop().config().tool_output_events);
  EXPECT_FALSE(own->build_agent_loop(false).config().tool_output_events);
  auto outside = std::make_shared<OutsideHooks>();
  auto session = *agent->session(ws.path().string(), SessionOptions().with_hook_executor(outside));
  EXPECT_EQ(session->build_agent_loop().config().hook_executor, outside);
  // A slash command through the team interface gives the command's text.
  auto text = session->execute("/nonsense");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Unknown command: /nonsense\nType /help for available commands.");
}

TEST(AgentSessionOpen, HooksWithTheSameIdReplaceEachOther) {
  TempDir ws;
  auto session = *make_agent()->session(ws.path().string());
  session->register_hook(hooks::Hook::make("audit", hooks::HookEventType::PreToolUse));
  session->register_hook(hooks::Hook::make("audit", hooks::HookEventType::PostToolUse));
  EXPECT_EQ(session->hook_count(), 1u);
  auto removed = session->unregister_hook("audit");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->event_type, hooks::HookEventType::PostToolUse);
  EXPECT_EQ(session->hook_count(), 0u);
}

// ----- saving and resuming -----

std::vector<llm::Message> sample_history() {
  llm::Message answer;
  answer.role = "assistant";
  answer.content.push_back(llm::ContentBlock::text("Hi — how can I help? ✓"));
  return {llm::Message::user("hello"), answer, llm::Message::user("list the files")};
}

TEST(SessionPersistence, SaveThenResumeInAnotherAgentRestoresTheSession) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  fs::create_directory(ws);
  write(ws / "AGENTS.md", "Project rules.");
  const fs::path sessions = dir.path() / "sessions";

  std::string id;
  int64_t created_at = 0;
  {
    auto agent = make_agent();
    auto options = SessionOptions().with_file_session_store(sessions);
    options.planning = true;
    auto session = *agent->session(ws.string(), std::move(options));
    id = session->session_id();
    session->set_history(sample_history());
    session->add_usage({10, 5, 15, std::nullopt, 2});
    ASSERT_TRUE(session->save().ok());

    auto stored = store::FileSessionStore::create(sessions).value()->load(id);
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored.value());
    const store::SessionData& data = *stored.value();
    EXPECT_EQ(data.id, id);
    EXPECT_EQ(data.state, session::SessionState::Active);
    EXPECT_EQ(data.messages, sample_history());
    EXPECT_EQ(data.config.workspace, fs::canonical(ws).string());
    EXPECT_EQ(data.config.max_context_length, 200000u);
    EXPECT_EQ(data.config.storage_type, session::StorageBackend::File);
    EXPECT_TRUE(data.config.planning_enabled);
    ASSERT_TRUE(data.config.system_prompt);
    EXPECT_NE(data.config.system_prompt->find("Project rules."), std::string::npos);
    EXPECT_EQ(data.context_usage.max_tokens, 200000u);
    EXPECT_EQ(data.model_name, "anthropic/claude-test");
    EXPECT_EQ(data.total_usage.total_tokens, 15u);
    EXPECT_EQ(data.total_usage.cache_write_tokens, 2u);
    EXPECT_EQ(data.created_at, data.updated_at);
    EXPECT_EQ(data.tool_names,
              store::SessionData::tool_names_from_definitions(session->config().tools));
    EXPECT_EQ(std::count(data.tool_names.begin(), data.tool_names.end(), "Skill"), 0);
    created_at = data.created_at;
  }

  // A new agent, as a new process would make it.
  auto agent = make_agent();
  auto options = SessionOptions().with_file_session_store(sessions);
  options.session_id = "ignored";
  auto resumed = agent->resume_session(id, std::move(options));
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_EQ((*resumed)->session_id(), id);
  EXPECT_EQ((*resumed)->workspace(), fs::canonical(ws));
  EXPECT_EQ((*resumed)->history(), sample_history());
  EXPECT_EQ((*resumed)->total_usage().total_tokens, 15u);
  EXPECT_EQ((*resumed)->model_name(), "anthropic/claude-test");

  // A later save keeps the first creation time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE((*resumed)->save().ok());
  auto again = store::FileSessionStore::create(sessions).value()->load(id);
  ASSERT_TRUE(again.ok() && again.value());
  EXPECT_EQ(again.value()->created_at, created_at);
  EXPECT_GT(again.value()->updated_at, created_at);
  EXPECT_EQ(again.value()->messages, sample_history());
}

// A store whose every operation fails, as a broken disk or database would.
class FailingStore final : public store::SessionStore {
 public:
  platform::Status save(const store::SessionData&) override { return platform::Error("disk full"); }
  platform::Result<std::optional<store::SessionData>> load(std::string_view) override {
    return platform::Error("unreadable");
  }
  platform::Status remove(std::string_view) override { return {}; }
  platform::Result<std::vector<std::string>> list() override { return std::vector<std::string>{}; }
  bool exists(std::string_view) override { return false; }
  std::string_view backend_name() const override { return "failing"; }
};

TEST(SessionPersistence, ResumeAndSaveFailuresAreReported) {
  TempDir ws;
  auto agent = make_agent();
  struct Case {
    std::shared_ptr<store::SessionStore> store;
    std::optional<std::string> model;
    std::string display;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt,
       "Session error: resume_session requires a session_store in SessionOptions"},
      {std::make_shared<store::MemorySessionStore>(), std::nullopt,
       "Session error: Session not found: s-1"},
      {std::make_shared<FailingStore>(), std::nullopt,
       "Session error: Failed to load session s-1: unreadable"},
  };
  for (const Case& c : cases) {
    SessionOptions options;
    options.session_store = c.store;
    auto resumed = agent->resume_session("s-1", std::move(options));
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().display(), c.display);
  }

  // The shorter model texts of resuming.
  auto memory = std::make_shared<store::MemorySessionStore>();
  store::SessionData data;
  data.id = "s-1";
  data.config.workspace = ws.path().string();
  ASSERT_TRUE(memory->save(data).ok());
  const std::vector<std::pair<std::string, std::string>> models = {
      {"gpt-4o", "model format must be 'provider/model'"},
      {"nobody/x", "provider 'nobody' or model 'x' not found"}};
  for (const auto& [model, message] : models) {
    SessionOptions options;
    options.session_store = memory;
    options.model = model;
    auto resumed = agent->resume_session("s-1", std::move(options));
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().display(), message);
  }

  // A failed save leaves the session as it was; without a store, saving writes nothing.
  SessionOptions failing;
  failing.session_store = std::make_shared<FailingStore>();
  auto session = *agent->session(ws.path().string(), std::move(failing));
  session->set_history(sample_history());
  auto saved = session->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "disk full");
  EXPECT_EQ(session->history(), sample_history());
  EXPECT_TRUE((*agent->session(ws.path().string()))->save().ok());
}

TEST(SessionPersistence, AWorkspaceThatIsMissingOrNoDirectoryIsRefusedByName) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const std::string missing = (dir.path() / "removed").string();
  const std::string file = (dir.path() / "file").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "Session error: Workspace does not exist: " + missing},
      {file, "Session error: Workspace is not a directory: " + file},
  };
  auto agent = make_agent();
  for (const auto& [workspace, display] : cases) {
    auto opened = agent->session(workspace);
    ASSERT_FALSE(opened.ok()) << workspace;
    EXPECT_EQ(opened.error().display(), display);

    // A resumed session whose workspace has gone is refused the same way.
    auto memory = std::make_shared<store::MemorySessionStore>();
    store::SessionData data;
    data.id = "gone";
    data.config.workspace = workspace;
    data.messages = sample_history();
    ASSERT_TRUE(memory->save(data).ok());
    SessionOptions options;
    options.session_store = memory;
    auto resumed = agent->resume_session("gone", std::move(options));
    ASSERT_FALSE(resumed.ok()) << workspace;
    EXPECT_EQ(resumed.error().display(), display);
  }
}

TEST(SessionPersistence, ConcurrentSavesAndHistoryWritesStayConsistent) {
  TempDir dir;
  auto options = SessionOptions().with_file_session_store(dir.path() / "s");
  auto session = *make_agent()->session(dir.path().string(), std::move(options));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          auto h = sample_history();
          h.resize(1 + (i % 3));
          session->set_history(h);
        } else {
          EXPECT_TRUE(session->save().ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored =
      store::FileSessionStore::create(dir.path() / "s").value()->load(session->session_id());
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_GE(stored.value()->messages.size(), 1u);
  EXPECT_LE(stored.value()->messages.size(), 3u);
}

}  // namespace
}  // namespace kelvra::core::agent_api
