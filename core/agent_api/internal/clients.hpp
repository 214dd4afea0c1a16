// The model client for a "provider/model" text of an agent's configuration.
#pragma once

#include <memory>
#include <string_view>

#include "core/config/code_config.hpp"
#include "core/error/error.hpp"
#include "core/llm/factory/factory.hpp"
#include "core/llm/types.hpp"

namespace kelvra::core::agent_api::internal {

// The settings for `model` ("provider/model", split at the first "/"). Internal errors "model
// format must be 'provider/model' (e.g., 'openai/gpt-4o')" and "provider '{}' or model '{}' not
// found in config"; with `short_errors` the texts end after "'provider/model'" and "not found".
error::CodeResult<llm::factory::LlmConfig> settings_for_model(const config::CodeConfig& config,
                                                              std::string_view model,
                                                              bool short_errors = false);

error::CodeResult<std::shared_ptr<llm::LlmClient>> make_client(llm::factory::LlmConfig settings);

}  // namespace kelvra::core::agent_api::internal
