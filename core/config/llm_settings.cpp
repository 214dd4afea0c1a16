#include "core/config/llm_settings.hpp"

#include <limits>

namespace kelvra::core::config {

using llm::factory::LlmConfig;

std::optional<LlmConfig> llm_config_for(const ProviderConfig& provider, const ModelConfig& model,
                                        std::optional<uint64_t> thinking_budget) {
  // A present but empty key still counts: the provider will answer for it.
  const std::optional<std::string>& key = model.api_key ? model.api_key : provider.api_key;
  if (!key) return std::nullopt;
  LlmConfig settings;
  settings.provider = provider.name;
  settings.model = model.id;
  settings.api_key = *key;
  if (model.base_url) {
    settings.base_url = model.base_url;
  } else if (provider.base_url) {
    settings.base_url = provider.base_url;
  }
  if (model.reasoning && thinking_budget) {
    // The budget is a machine word in the document and 32 bits in the client settings.
    settings.thinking_budget = static_cast<uint32_t>(
        std::min<uint64_t>(*thinking_budget, std::numeric_limits<uint32_t>::max()));
  }
  if (model.limit.output != 0) settings.max_tokens = model.limit.output;
  if (!model.temperature) settings.disable_temperature = true;
  return settings;
}

std::optional<LlmConfig> llm_config(const CodeConfig& config, std::string_view provider,
                                    std::string_view model_id) {
  auto entry = config.find_model(provider, model_id);
  if (!entry) return std::nullopt;
  return llm_config_for(*entry->first, *entry->second, config.thinking_budget);
}

std::optional<LlmConfig> default_llm_config(const CodeConfig& config) {
  auto entry = config.default_model_config();
  if (!entry) return std::nullopt;
  return llm_config_for(*entry->first, *entry->second, config.thinking_budget);
}

}  // namespace kelvra::core::config
