#include "core/agent_api/agent.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/agent_api/internal/assembly.hpp"
#include "core/agent_api/internal/clients.hpp"
#include "core/config/llm_settings.hpp"
#include "core/llm/factory/factory.hpp"
#include "core/skills/registry.hpp"
#include "core/store/session_data.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::agent_api {
namespace {

namespace fs = std::filesystem;
using error::CodeError;
using error::CodeResult;

constexpr const char* kTarget = "kelvra_code_core::agent_api";

CodeError general(std::string message) { return CodeError::internal(platform::Error(message)); }

// "~/rest" becomes HOME (else USERPROFILE) joined with "rest"; anything else is left alone, and
// so is "~/rest" when neither variable is set.
fs::path expand_home(std::string_view source) {
  if (source.size() < 2 || source.substr(0, 2) != "~/") return fs::path(source);
  // Nothing in the engine sets the environment, so reading it races with nothing.
  const char* home = std::getenv("HOME");                  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr) home = std::getenv("USERPROFILE");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr) return fs::path(source);
  // Ordinary joining: a rest that is itself absolute replaces the home directory.
  return fs::path(home) / fs::path(source.substr(2));
}

CodeResult<config::CodeConfig> load_config_source(std::string_view source) {
  const fs::path path = expand_home(source);
  const fs::path extension = path.extension();
  if (extension == ".hcl" || extension == ".json") {
    std::error_code ec;
    (void)fs::status(path, ec);  // follows symbolic links
    if (ec) return CodeError::config("Config file not found: " + path.string());
    auto config = config::CodeConfig::from_file(path);
    if (!config.ok()) {
      return CodeError::internal(
          platform::Error(config.error().wrapped_kind(), config.error().display())
              .context("Failed to load config: " + path.string()));
    }
    return config;
  }
  // Not a file name: the text as the caller gave it (not the expanded path) is the configuration.
  auto config = config::CodeConfig::from_hcl(source);
  if (!config.ok()) {
    return CodeError::internal(
        platform::Error(config.error().wrapped_kind(), config.error().display())
            .context("Failed to parse config as HCL string"));
  }
  return config;
}

// Connects `names` in `manager` at once and logs each failure with `warning`, in list order.
void connect_logged(mcp::McpManager& manager, const std::vector<std::string>& names,
                    const char* warning) {
  const std::vector<platform::Status> outcomes = manager.connect_all(names);
  for (size_t i = 0; i < names.size(); ++i) {
    if (outcomes[i].ok()) continue;
    KLOG_WARN(kTarget).field("server", names[i]).field("error", outcomes[i].error().message())
        << warning;
  }
}

}  // namespace

CodeResult<std::shared_ptr<Agent>> Agent::create(std::string_view source,
                                                 std::string confirmation_hint) {
  KELVRA_ASSIGN_OR_RETURN(config::CodeConfig config, load_config_source(source));
  return from_config(std::move(config), std::move(confirmation_hint));
}

CodeResult<std::shared_ptr<Agent>> Agent::from_config(config::CodeConfig code_config,
                                                      std::string confirmation_hint) {
  // Default model. Every failure happens here, before anything is started.
  std::optional<llm::factory::LlmConfig> llm = config::default_llm_config(code_config);
  if (!llm) {
    return general("default_model must be set in 'provider/model' format with a valid API key: " +
                   config::explain_missing_model(code_config));
  }

  // Default client.
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<llm::LlmClient> client,
                          internal::make_client(std::move(*llm)));

  // Loop settings.
  agent::AgentConfig loop = agent::AgentConfig::make_default();
  if (code_config.max_tool_rounds) loop.max_tool_rounds = *code_config.max_tool_rounds;
  loop.confirmation_hint = std::move(confirmation_hint);

  // MCP servers: the enabled ones connect at once, each bounded by its own time-out, so a slow
  // or broken server costs at most its time-out; one that fails is logged and skipped.
  std::shared_ptr<mcp::McpManager> manager;
  std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools;
  if (!code_config.mcp_servers.empty()) {
    manager = std::make_shared<mcp::McpManager>();
    std::vector<std::string> names;
    for (const mcp::McpServerConfig& server : code_config.mcp_servers) {
      if (!server.enabled) continue;
      manager->register_server(server);
      names.push_back(server.name);
    }
    connect_logged(*manager, names, "Failed to connect to MCP server — skipping");
    mcp_tools = manager->get_all_tools();
  }

  // Skills: the built-in ones, then each configured directory in order (a later skill of a name
  // replaces an earlier one). A directory that cannot be read costs only its own skills.
  std::shared_ptr<skills::SkillRegistry> registry = skills::SkillRegistry::with_builtins();
  for (const auto& [dir, error] : registry->load_from_dirs(code_config.skill_dirs)) {
    KLOG_WARN(kTarget).field("dir", dir.string()).field("error", error.message())
        << "Failed to load skills from directory — skipping";
  }
  loop.skill_registry = std::move(registry);

  return std::shared_ptr<Agent>(new Agent(std::move(client), std::move(code_config),
                                          std::move(loop), std::move(manager),
                                          std::move(mcp_tools)));
}

namespace {

// The session's client: the agent's default one, or a new one for `options.model`.
CodeResult<std::shared_ptr<llm::LlmClient>> choose_client(
    const config::CodeConfig& code_config, const std::shared_ptr<llm::LlmClient>& default_client,
    const SessionOptions& options, bool resuming) {
  if (!options.model) {
    if (!resuming && (options.temperature || options.thinking_budget)) {
      KLOG_WARN(kTarget) << "temperature/thinking_budget set without model override — these will "
                            "be ignored. Set the session's model to apply LLM parameter overrides.";
    }
    return default_client;
  }
  // The texts of the two callers differ: opening a session explains the format, resuming does
  // not; and only opening applies the sampling settings.
  KELVRA_ASSIGN_OR_RETURN(llm::factory::LlmConfig settings,
                          internal::settings_for_model(code_config, *options.model, resuming));
  if (!resuming) {
    if (options.temperature) settings.temperature = options.temperature;
    if (options.thinking_budget) settings.thinking_budget = options.thinking_budget;
  }
  return internal::make_client(std::move(settings));
}

// A session's tools all work inside its workspace: one that is missing, or not a directory,
// would open a session whose every tool fails, and only the model would see why.
CodeResult<void> check_workspace(std::string_view workspace) {
  std::error_code ec;
  const fs::path path{std::string(workspace)};
  const fs::file_status status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return CodeError::session("Cannot open workspace " + std::string(workspace) + ": " +
                              ec.message());
  }
  if (!fs::exists(status)) {
    return CodeError::session("Workspace does not exist: " + std::string(workspace));
  }
  if (!fs::is_directory(status)) {
    return CodeError::session("Workspace is not a directory: " + std::string(workspace));
  }
  return {};
}

}  // namespace

CodeResult<std::shared_ptr<AgentSession>> Agent::session(std::string_view workspace,
                                                         std::optional<SessionOptions> options) {
  KELVRA_RETURN_IF_ERROR(check_workspace(workspace));
  SessionOptions opts = options ? std::move(*options) : SessionOptions();
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<llm::LlmClient> client,
                          choose_client(*code_config_, llm_client_, opts, false));
  std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools = prepare_mcp(opts);
  return std::make_shared<AgentSession>(
      assemble(std::string(workspace), std::move(client), opts, std::move(mcp_tools)));
}

CodeResult<std::shared_ptr<AgentSession>> Agent::session_for_agent(
    std::string_view workspace, const subagent::AgentDefinition& definition,
    std::optional<SessionOptions> options) {
  SessionOptions opts = options ? std::move(*options) : SessionOptions();
  const permissions::PermissionPolicy& policy = definition.permissions;
  if (!opts.permission_checker && (!policy.deny.empty() || !policy.allow.empty())) {
    opts.permission_checker = std::make_shared<permissions::PermissionPolicy>(policy);
  }
  if (!opts.max_tool_rounds && definition.max_steps) opts.max_tool_rounds = definition.max_steps;
  if (!opts.model && definition.model) opts.model = definition.model->model_text();
  if (definition.prompt) {
    if (!opts.prompt_slots) opts.prompt_slots = prompts::SystemPromptSlots{};
    if (!opts.prompt_slots->extra) opts.prompt_slots->extra = definition.prompt;
  }
  return session(workspace, std::move(opts));
}

CodeResult<std::shared_ptr<AgentSession>> Agent::resume_session(std::string_view session_id,
                                                                SessionOptions options) {
  if (!options.session_store) {
    return CodeError::session("resume_session requires a session_store in SessionOptions");
  }
  auto loaded = options.session_store->load(session_id);
  if (!loaded.ok()) {
    // The whole chain: a file past its bound is named with the bound in the innermost cause.
    return CodeError::session("Failed to load session " + std::string(session_id) + ": " +
                              loaded.error().display());
  }
  if (!loaded.value()) {
    return CodeError::session("Session not found: " + std::string(session_id));
  }
  const store::SessionData& data = *loaded.value();
  KELVRA_RETURN_IF_ERROR(check_workspace(data.config.workspace));
  options.session_id = data.id;
  // A resumed session takes its model from the options, not from the record, and applies no
  // sampling overrides.
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<llm::LlmClient> client,
                          choose_client(*code_config_, llm_client_, options, true));
  // A resumed session gets the MCP tools a fresh one does.
  std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools = prepare_mcp(options);
  SessionParts parts =
      assemble(data.config.workspace, std::move(client), options, std::move(mcp_tools));
  // What the record knows beyond its id and workspace: the conversation, the usage totals and
  // the creation time.
  parts.history = data.messages;
  parts.total_usage = data.total_usage;
  parts.created_at = data.created_at;
  return std::make_shared<AgentSession>(std::move(parts));
}

std::shared_ptr<AgentSession> Agent::build_session(std::string workspace,
                                                   std::shared_ptr<llm::LlmClient> client,
                                                   const SessionOptions& options) const {
  return std::make_shared<AgentSession>(
      assemble(std::move(workspace), std::move(client), options, mcp_tools()));
}

SessionParts Agent::assemble(std::string workspace, std::shared_ptr<llm::LlmClient> client,
                             const SessionOptions& options,
                             std::vector<std::pair<std::string, mcp::McpTool>> mcp_tools) const {
  return internal::assemble_session_parts(
      {code_config_, config_, llm_client_, mcp_manager_, std::move(mcp_tools)},
      std::move(workspace), std::move(client), options);
}

std::vector<std::pair<std::string, mcp::McpTool>> Agent::mcp_tools() const {
  std::lock_guard lock(mcp_tools_mu_);
  return mcp_tools_;
}

void Agent::refresh_mcp_tools() {
  if (!mcp_manager_) return;
  auto tools = mcp_manager_->get_all_tools();
  std::lock_guard lock(mcp_tools_mu_);
  mcp_tools_ = std::move(tools);
}

std::vector<std::pair<std::string, mcp::McpTool>> Agent::prepare_mcp(
    SessionOptions& options) const {
  std::vector<std::pair<std::string, mcp::McpTool>> tools = mcp_tools();
  if (!options.mcp_manager) {
    // The agent's servers serve every session of it, a resumed one too.
    options.mcp_manager = mcp_manager_;
    return tools;
  }
  if (options.mcp_manager == mcp_manager_) return tools;
  // The session's own servers: connected (where not connected yet) in the agent's manager when
  // the agent has one, else in the options' own.
  std::shared_ptr<mcp::McpManager> own = options.mcp_manager;
  const std::shared_ptr<mcp::McpManager>& home = mcp_manager_ ? mcp_manager_ : own;
  const std::map<std::string, mcp::McpServerStatus> connected = home->get_status();
  std::vector<std::string> names;
  for (mcp::McpServerConfig& config : own->all_configs()) {
    const std::string name = config.name;
    if (home == own) {
      auto it = connected.find(name);
      if (it != connected.end() && it->second.connected) continue;
    } else {
      home->register_server(std::move(config));
    }
    names.push_back(name);
  }
  connect_logged(*home, names, "Failed to connect session-level MCP server — skipping");
  if (home == own) return own->get_all_tools();  // the assembly reads them from the manager
  options.mcp_manager = mcp_manager_;
  for (const std::string& name : names) {
    for (mcp::McpTool& tool : home->get_server_tools(name))
      tools.emplace_back(name, std::move(tool));
  }
  return tools;
}

namespace internal {

CodeResult<llm::factory::LlmConfig> settings_for_model(const config::CodeConfig& config,
                                                       std::string_view model, bool short_errors) {
  const size_t slash = model.find('/');
  if (slash == std::string_view::npos) {
    return general(short_errors ? "model format must be 'provider/model'"
                                : "model format must be 'provider/model' (e.g., 'openai/gpt-4o')");
  }
  const std::string provider(model.substr(0, slash));
  const std::string model_id(model.substr(slash + 1));  // keeps any further "/"
  std::optional<llm::factory::LlmConfig> settings = config::llm_config(config, provider, model_id);
  if (!settings) {
    // The names come from the host: repeated only as far as messages repeat an input.
    const std::string named = "provider '" + platform::echo_excerpt(provider) + "' or model '" +
                              platform::echo_excerpt(model_id) + "' not found";
    if (short_errors) return general(named);
    return general(named + " in config: " + config::explain_missing_model(config, model));
  }
  return std::move(*settings);
}

CodeResult<std::shared_ptr<llm::LlmClient>> make_client(llm::factory::LlmConfig settings) {
  auto client = llm::factory::create_client_with_config(std::move(settings));
  if (!client.ok()) return CodeError::internal(std::move(client).error());
  return std::move(client).value();
}

}  // namespace internal
}  // namespace kelvra::core::agent_api
