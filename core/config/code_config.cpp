#include "core/config/code_config.hpp"

#include <nlohmann/json.hpp>

#include "core/config/hcl_json.hpp"
#include "platform/files.hpp"
#include "platform/hcl/hcl.hpp"
#include "platform/json/containers.hpp"
#include "platform/json/json.hpp"
#include "platform/json/record.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::config {

namespace json = platform::json;
using error::CodeError;
using error::CodeResult;

KELVRA_JSON_DEFINE(
    CodeConfig,
    json::record<CodeConfig>(
        "CodeConfig",
        json::defaulted("defaultModel", &CodeConfig::default_model).also_read_as("default_model"),
        json::defaulted("providers", &CodeConfig::providers),
        json::defaulted("storageBackend", &CodeConfig::storage_backend, StorageBackend::File),
        json::optional("sessionsDir", &CodeConfig::sessions_dir),
        json::defaulted("storageUrl", &CodeConfig::storage_url),
        json::defaulted("skillDirs", &CodeConfig::skill_dirs).also_read_as("skill_dirs"),
        json::defaulted("agentDirs", &CodeConfig::agent_dirs).also_read_as("agent_dirs"),
        json::defaulted("maxToolRounds", &CodeConfig::max_tool_rounds)
            .also_read_as("max_tool_rounds"),
        json::defaulted("thinkingBudget", &CodeConfig::thinking_budget)
            .also_read_as("thinking_budget"),
        json::defaulted("memory", &CodeConfig::memory),
        json::defaulted("queue", &CodeConfig::queue),
        json::defaulted("search", &CodeConfig::search),
        json::defaulted("agenticSearch", &CodeConfig::agentic_search)
            .also_read_as("agentic_search"),
        json::defaulted("agenticParse", &CodeConfig::agentic_parse).also_read_as("agentic_parse"),
        json::defaulted("defaultParser", &CodeConfig::default_parser)
            .also_read_as("default_parser"),
        json::defaulted("mcpServers", &CodeConfig::mcp_servers).also_read_as("mcp_servers"),
        // Last, so that the positions of the array form written before it came stay as they were.
        json::defaulted("webFetch", &CodeConfig::web_fetch).also_read_as("web_fetch")))

CodeResult<CodeConfig> CodeConfig::from_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text.ok()) {
    return CodeError::config("Failed to read config file " + path.string() + ": " +
                             text.error().root_cause());
  }
  if (!platform::is_valid_utf8(*text)) {
    return CodeError::config("Failed to read config file " + path.string() +
                             ": stream did not contain valid UTF-8");
  }
  auto config = from_hcl(*text);
  if (!config.ok()) {
    return CodeError::config("Failed to parse HCL config " + path.string() + ": " +
                             config.error().display());
  }
  return config;
}

CodeResult<CodeConfig> CodeConfig::from_hcl(std::string_view text) {
  auto body = platform::hcl::parse(text);
  if (!body.ok()) return CodeError::config("Failed to parse HCL: " + body.error().display());
  const json::Value document = hcl_body_to_json_inner(*body, false);
  auto config = json::from_value<CodeConfig>(document);
  if (!config.ok()) {
    return CodeError::config("Failed to deserialize HCL config: " + config.error().display());
  }
  return std::move(config).value();
}

CodeResult<CodeConfig> CodeConfig::from_source(std::string_view source) {
  const std::filesystem::path path(source);
  const std::filesystem::path extension = path.extension();
  if (extension == ".hcl" || extension == ".json") return from_file(path);
  return from_hcl(source);
}

std::optional<std::pair<const ProviderConfig*, const ModelConfig*>> CodeConfig::find_model(
    std::string_view provider, std::string_view model_id) const {
  for (const ProviderConfig& p : providers) {
    if (p.name != provider) continue;
    // Only the first provider of a name is searched.
    for (const ModelConfig& m : p.models) {
      if (m.id == model_id) return std::make_pair(&p, &m);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<const ProviderConfig*, const ModelConfig*>>
CodeConfig::default_model_config() const {
  if (!default_model) return std::nullopt;
  const std::string_view text = *default_model;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return find_model(text.substr(0, slash), text.substr(slash + 1));
}

}  // namespace kelvra::core::config
