// Client settings from the configuration's provider and model catalogue.
//
//   std::optional<LlmConfig> llm = default_llm_config(config);   // for "defaultModel"
//   std::optional<LlmConfig> other = llm_config(config, "openai", "gpt-4o");
//
// The key and base URL of a model win over its provider's; a thinking budget goes only to a
// reasoning model; a non-zero output limit becomes max_tokens; a model that takes no temperature
// gets disable_temperature. No temperature and no retry policy come from the catalogue. Nothing
// (rather than an error) when the provider, the model or an API key is missing. Never logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/code_config.hpp"
#include "core/llm/factory/factory.hpp"
#include "core/llm/http/http.hpp"

namespace kelvra::core::config {

// The settings for one catalogue entry.
std::optional<llm::factory::LlmConfig> llm_config_for(const ProviderConfig& provider,
                                                      const ModelConfig& model,
                                                      std::optional<uint64_t> thinking_budget);

// The settings for the first provider named `provider` and its first model `model_id`, under the
// document's request limits (as are those for `defaultModel`).
std::optional<llm::factory::LlmConfig> llm_config(const CodeConfig& config,
                                                  std::string_view provider,
                                                  std::string_view model_id);

// The request limits of the document's "llmTimeouts" (its defaults when absent).
llm::http::ProviderTimeouts provider_timeouts(const CodeConfig& config);

// The settings for `defaultModel`.
std::optional<llm::factory::LlmConfig> default_llm_config(const CodeConfig& config);

// Why llm_config() gives nothing for "provider/model" `model` (or default_llm_config() for
// `defaultModel` when `model` is none), in words naming what to fix: the key that is missing,
// the text that is not of the form "provider/model", the provider or model the catalogue lacks
// (with what it has), the entry without an API key, and any keys the document had that no record
// knows. Empty when the settings are there.
std::string explain_missing_model(const CodeConfig& config,
                                  std::optional<std::string_view> model = std::nullopt);

}  // namespace kelvra::core::config
