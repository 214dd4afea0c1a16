// The LLM client for Zhipu's chat completions (GLM models): an OpenAI-compatible client preset
// with Zhipu's provider name, host and path. Both calls go to that inner client unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/http/http.hpp"
#include "core/llm/openai/client.hpp"
#include "core/llm/types.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::zhipu {

inline constexpr const char* kProviderName = "zhipu";
inline constexpr const char* kDefaultBaseUrl = "https://open.bigmodel.cn";
inline constexpr const char* kChatCompletionsPath = "/api/paas/v4/chat/completions";

class ZhipuClient final : public LlmClient {
 public:
  // Fails only when the HTTP client cannot be built.
  static platform::Result<ZhipuClient> create(std::string api_key, std::string model,
                                              http::ProviderTimeouts timeouts = {});
  ZhipuClient(std::string api_key, std::string model, std::shared_ptr<http::HttpClient> http);

  // The OpenAI-compatible client inside, for the factory's settings (base URL, retry policy,
  // temperature, output limit). Its provider name stays "zhipu".
  openai::OpenAiClient& inner() { return inner_; }
  const openai::OpenAiClient& inner() const { return inner_; }

  platform::Result<LlmResponse> complete(const std::vector<Message>& messages,
                                         const std::optional<std::string>& system,
                                         const std::vector<ToolDefinition>& tools,
                                         const platform::CancellationToken& token) override;
  platform::Result<platform::Receiver<StreamEvent>> complete_streaming(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) override;

 private:
  explicit ZhipuClient(openai::OpenAiClient inner);

  openai::OpenAiClient inner_;
};

}  // namespace kelvra::core::llm::zhipu
