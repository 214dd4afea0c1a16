// The provider-neutral settings of one model connection, and the factory that turns them into a
// ready LlmClient by provider name. The factory is the only place that knows the provider names:
//
//   "anthropic", "claude"           the Anthropic Messages client
//   "openai", "gpt"                 the OpenAI-compatible client
//   "zhipu", "glm", "bigmodel"      the Zhipu client (which always reports "zhipu")
//   anything else                   the OpenAI-compatible client, reporting that name
//
// Names are compared byte for byte: "OpenAI" is an unknown name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/llm/http/http.hpp"
#include "core/llm/types.hpp"
#include "core/retry/retry.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::factory {

// The policy used when a configuration names none: 3 retries, 1 s base delay, 30 s cap, on 429,
// 500, 502, 503 and 529.
retry::RetryConfig default_retry_config();

struct LlmConfig {
  std::string provider;
  std::string model;
  std::string api_key;
  std::optional<std::string> base_url;  // kept as given; the client normalises it
  std::optional<retry::RetryConfig> retry_config;
  std::optional<float> temperature;
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> thinking_budget;  // used by the Anthropic client only
  bool disable_temperature = false;         // no temperature is sent even when one is set
  http::ProviderTimeouts timeouts;          // the limits of every request of the client

  LlmConfig() = default;
  LlmConfig(std::string provider, std::string model, std::string api_key)
      : provider(std::move(provider)), model(std::move(model)), api_key(std::move(api_key)) {}

  // Builders; each replaces an earlier value.
  LlmConfig with_base_url(std::string url) && {
    base_url = std::move(url);
    return std::move(*this);
  }
  LlmConfig with_thinking_budget(uint64_t value) && {
    thinking_budget = value;
    return std::move(*this);
  }
};

// The largest image, in bytes, the provider takes in a message: 5 MiB for Anthropic and Zhipu,
// 20 MiB for OpenAI and any other OpenAI-compatible endpoint. A larger one is refused by the
// provider, after the whole request has been sent.
uint64_t max_image_bytes(const std::string& provider);

// A new client (with its own HTTP client) for the settings. Fails only when the HTTP client
// cannot be built or the client kind is not available in this build.
platform::Result<std::shared_ptr<LlmClient>> create_client_with_config(LlmConfig config);

}  // namespace kelvra::core::llm::factory
