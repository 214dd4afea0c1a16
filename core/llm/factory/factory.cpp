/*
 * Turns provider-neutral settings into a ready client. The provider name is first mapped to a
 * kind, and that one mapping drives both the image size limit and the choice of client, so the two
 * cannot disagree about a name. Creation then runs in a fixed order: build the concrete client,
 * return early if that fails, apply the optional settings, and only then move the client into
 * shared ownership behind the common interface.
 */
#include "core/llm/factory/factory.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/llm/anthropic/client.hpp"
#include "core/llm/openai/client.hpp"
#include "core/llm/zhipu/client.hpp"
#include "platform/log.hpp"

namespace kelvra::core::llm::factory {

using platform::Error;
using platform::Result;

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::llm::factory";

enum class Kind { kAnthropic, kOpenAi, kZhipu, kUnknown };

// A new alias belongs here alone. A new kind also needs a case in both switches below.
Kind kind_of(const std::string& provider) {
  if (provider == "anthropic" || provider == "claude") return Kind::kAnthropic;
  if (provider == "openai" || provider == "gpt") return Kind::kOpenAi;
  if (provider == "zhipu" || provider == "glm" || provider == "bigmodel") return Kind::kZhipu;
  return Kind::kUnknown;
}

// The settings every OpenAI-compatible client takes the same way, the Zhipu one included.
void configure(openai::OpenAiClient& client, const LlmConfig& config,
               retry::RetryConfig retry_config) {
  client.set_retry_config(std::move(retry_config));
  if (config.base_url) client.with_base_url(*config.base_url);
  if (config.temperature && !config.disable_temperature) client.set_temperature(config.temperature);
  if (config.max_tokens) client.set_max_tokens(config.max_tokens);
  // thinking_budget has no OpenAI-compatible form and is not sent.
}

}  // namespace

retry::RetryConfig default_retry_config() { return retry::RetryConfig{}; }

uint64_t max_image_bytes(const std::string& provider) {
  // The uint64_t operand makes the product 64-bit: 5 * kMiB is 5242880 and 20 * kMiB is 20971520.
  constexpr uint64_t kMiB = uint64_t{1024} * 1024;
  switch (kind_of(provider)) {
    case Kind::kAnthropic:
    case Kind::kZhipu:
      return 5 * kMiB;
    case Kind::kOpenAi:
    case Kind::kUnknown:
      break;
  }
  return 20 * kMiB;
}

Result<std::shared_ptr<LlmClient>> create_client_with_config(LlmConfig config) {
  // Taken by value so that a given policy can be moved out. After this line config.retry_config
  // holds a moved-from value and must not be read again.
  retry::RetryConfig retry_config =
      config.retry_config ? std::move(*config.retry_config) : default_retry_config();
  const Kind kind = kind_of(config.provider);
  switch (kind) {
    case Kind::kAnthropic: {
      auto client =
          anthropic::AnthropicClient::create(config.api_key, config.model, config.timeouts);
      if (!client.ok()) return std::move(client).error().context("Failed to create LLM client");
      client->set_provider_name(config.provider);
      client->set_retry_config(std::move(retry_config));
      if (config.base_url) client->with_base_url(*config.base_url);
      if (config.temperature && !config.disable_temperature) {
        client->set_temperature(config.temperature);
      }
      if (config.max_tokens) client->set_max_tokens(*config.max_tokens);
      if (config.thinking_budget) client->set_thinking_budget(config.thinking_budget);
      return std::shared_ptr<LlmClient>(
          std::make_shared<anthropic::AnthropicClient>(std::move(client).value()));
    }
    case Kind::kZhipu: {
      auto client = zhipu::ZhipuClient::create(config.api_key, config.model, config.timeouts);
      if (!client.ok()) return std::move(client).error().context("Failed to create LLM client");
      // The Zhipu client wraps an OpenAI-compatible one, so the shared settings go to the inner
      // client. The configured name is not passed on, unlike in the other branches.
      configure(client->inner(), config, std::move(retry_config));
      return std::shared_ptr<LlmClient>(
          std::make_shared<zhipu::ZhipuClient>(std::move(client).value()));
    }
    case Kind::kUnknown:
      // This line is what shows that a name such as "OpenAI" matched no alias.
      KLOG_INFO(kLogTarget) << "Using OpenAI-compatible client for provider '" << config.provider
                            << "'";
      [[fallthrough]];
    case Kind::kOpenAi: {
      auto client = openai::OpenAiClient::create(config.api_key, config.model, config.timeouts);
      if (!client.ok()) return std::move(client).error().context("Failed to create LLM client");
      client->set_provider_name(config.provider);
      configure(*client, config, std::move(retry_config));
      return std::shared_ptr<LlmClient>(
          std::make_shared<openai::OpenAiClient>(std::move(client).value()));
    }
  }
  // Each enumerator returns above, so this only gives the function a result on its formal last
  // path.
  return Error("unreachable");
}

}  // namespace kelvra::core::llm::factory
