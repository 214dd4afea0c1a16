/*
 * Wraps an OpenAI-compatible client and fixes its provider name, base URL and completions path
 * while the object is being built. Both ways of making a client meet in the private constructor,
 * which runs the preset, so the two request methods can simply forward to the inner client.
 */
#include "core/llm/zhipu/client.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/channel.hpp"

namespace kelvra::core::llm::zhipu {

using platform::CancellationToken;
using platform::Result;

namespace {
// Takes the client by value, changes that copy and returns it, so the constructor can use it in
// its initializer list. Settings made earlier for these three values are overwritten; later
// changes through inner() still take effect.
openai::OpenAiClient preset(openai::OpenAiClient client) {
  client.set_provider_name(kProviderName);
  client.with_base_url(kDefaultBaseUrl).with_chat_completions_path(kChatCompletionsPath);
  return client;
}
}  // namespace

ZhipuClient::ZhipuClient(openai::OpenAiClient inner) : inner_(preset(std::move(inner))) {}

ZhipuClient::ZhipuClient(std::string api_key, std::string model,
                         std::shared_ptr<http::HttpClient> http)
    : ZhipuClient(openai::OpenAiClient(std::move(api_key), std::move(model), std::move(http))) {}

Result<ZhipuClient> ZhipuClient::create(std::string api_key, std::string model,
                                        http::ProviderTimeouts timeouts) {
  // On failure this returns the error to the caller at once, so the constructor below runs only
  // with a built client.
  KELVRA_ASSIGN_OR_RETURN(
      auto inner, openai::OpenAiClient::create(std::move(api_key), std::move(model), timeouts));
  return ZhipuClient(std::move(inner));
}

Result<LlmResponse> ZhipuClient::complete(const std::vector<Message>& messages,
                                          const std::optional<std::string>& system,
                                          const std::vector<ToolDefinition>& tools,
                                          const CancellationToken& token) {
  return inner_.complete(messages, system, tools, token);
}

Result<platform::Receiver<StreamEvent>> ZhipuClient::complete_streaming(
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools, const CancellationToken& token) {
  return inner_.complete_streaming(messages, system, tools, token);
}

}  // namespace kelvra::core::llm::zhipu
