// The engine's client for the Anthropic Messages API.
//
//   auto client = AnthropicClient::create(api_key, "claude-sonnet-4-5");
//   client->with_base_url("http://127.0.0.1:8080/v1").set_max_tokens(4096);
//   auto reply = client->complete(messages, system, tools, token);
//   auto events = client->complete_streaming(messages, system, tools, token);
//
// Requests ask for prompt caching (the system prompt and the last tool definition carry an
// ephemeral cache-control mark) and, with a thinking budget, extended thinking, which takes no
// temperature: a configured one is then left out, with one warning for the client's life.
//
// A request is written as the API accepts it, whatever the conversation holds: text blocks of
// nothing but white space are left out, neighbouring messages of one role (the results of one
// turn's tool calls, each stored as a message of its own) go as one message, tool results first.
// Each completion runs under the client's retry policy. A streamed completion returns once the
// provider has accepted the request; a detached task then reads the event stream into the
// channel until the body ends, also when nobody reads the receiver any more, and stops early only
// when the call's token is cancelled.
//
// With extended thinking, the thinking blocks of each reply that calls tools are kept for the life
// of the client (and its copies), keyed by the reply's tool-use ids, and written back at the start
// of that assistant turn in every later request, as the provider requires while a tool loop runs.
// The conversation itself never holds them.
//
// After configuration a client is only read, apart from that internally locked store, so one
// client may serve any number of calls at once.
// The API key is sent in a header and appears in no log, error or debug text.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/anthropic/thinking_store.hpp"
#include "core/llm/http/http.hpp"
#include "core/llm/types.hpp"
#include "core/llm/written_messages.hpp"
#include "core/retry/retry.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"

namespace kelvra::core::llm::anthropic {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultProviderName = "anthropic";
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::string_view kBetaFeatures = "prompt-caching-2024-07-31";
inline constexpr uint64_t kDefaultMaxTokens = 8192;

class AnthropicClient final : public LlmClient {
 public:
  // A client with its own default HTTP client under the given time-outs; fails only when that
  // cannot be built.
  static platform::Result<AnthropicClient> create(std::string api_key, std::string model,
                                                  http::ProviderTimeouts timeouts = {});

  // A client over the given transport, with every other setting at its default.
  AnthropicClient(std::string api_key, std::string model, std::shared_ptr<http::HttpClient> http);

  // The base URL, normalised (trailing "/" and "/v1" dropped); requests go to it + "/v1/messages".
  AnthropicClient& with_base_url(std::string_view url) &;
  AnthropicClient&& with_base_url(std::string_view url) &&;

  AnthropicClient& set_provider_name(std::string name);
  AnthropicClient& set_retry_config(retry::RetryConfig config);
  AnthropicClient& set_max_tokens(uint64_t max_tokens);
  AnthropicClient& set_temperature(std::optional<float> temperature);
  // Present: extended thinking on with this token budget.
  AnthropicClient& set_thinking_budget(std::optional<uint64_t> budget);
  AnthropicClient& set_http_client(std::shared_ptr<http::HttpClient> http);

  const std::string& provider_name() const { return provider_name_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  const retry::RetryConfig& retry_config() const { return retry_config_; }
  uint64_t max_tokens() const { return max_tokens_; }
  std::optional<float> temperature() const { return temperature_; }
  std::optional<uint64_t> thinking_budget() const { return thinking_budget_; }
  const std::shared_ptr<http::HttpClient>& http_client() const { return http_; }

  // base_url() + "/v1/messages"
  std::string messages_url() const;

  // The Messages request body for a conversation as JSON text (keys in ascending byte order), with
  // the kept thinking blocks in front of the assistant turns they belong to. Cannot fail; nothing
  // is checked against the provider's limits.
  std::string request_body(const std::vector<Message>& messages,
                           const std::optional<std::string>& system,
                           const std::vector<ToolDefinition>& tools, bool stream,
                           ToolChoice choice = ToolChoice::kAuto) const;
  // The same body as it is sent: the kept text of earlier messages taken as spans, not copied.
  platform::RequestBody outgoing_body(const std::vector<Message>& messages,
                                      const std::optional<std::string>& system,
                                      const std::vector<ToolDefinition>& tools, bool stream,
                                      ToolChoice choice = ToolChoice::kAuto) const;
  // The same body (not streamed) as a JSON value.
  nlohmann::json build_request(const std::vector<Message>& messages,
                               const std::optional<std::string>& system,
                               const std::vector<ToolDefinition>& tools) const;

  platform::Result<LlmResponse> complete(const std::vector<Message>& messages,
                                         const std::optional<std::string>& system,
                                         const std::vector<ToolDefinition>& tools,
                                         const platform::CancellationToken& token) override;

  platform::Result<platform::Receiver<StreamEvent>> complete_streaming(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) override;

  // With tools, the request says "tool_choice": {"type": "none"}.
  platform::Result<LlmResponse> complete_text_only(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) override;

  // The Messages API takes a conversation that opens with the user's turn only.
  bool wants_user_first() const override { return true; }

  // The settings without the API key, for debugging:
  // AnthropicClient { provider_name: "anthropic", model: "...", api_key: <redacted>, ... }
  std::string debug_string() const;

 private:
  http::Headers headers() const;
  // Writes the request body into `body`; with `owners`, the kept text of earlier messages goes in
  // as the splices returned, its blocks added to `owners`.
  std::vector<platform::json::Writer::Splice> write_body(
      std::string& body, std::vector<std::shared_ptr<const void>>* owners,
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, bool stream, ToolChoice choice) const;
  platform::Result<LlmResponse> complete_with(const std::vector<Message>& messages,
                                              const std::optional<std::string>& system,
                                              const std::vector<ToolDefinition>& tools,
                                              ToolChoice choice,
                                              const platform::CancellationToken& token);

  std::string provider_name_{kDefaultProviderName};
  std::string api_key_;
  std::string model_;
  std::string base_url_{kDefaultBaseUrl};
  std::shared_ptr<http::HttpClient> http_;
  retry::RetryConfig retry_config_;
  uint64_t max_tokens_ = kDefaultMaxTokens;
  std::optional<float> temperature_;
  std::optional<uint64_t> thinking_budget_;
  std::shared_ptr<ThinkingStore> thinking_ = std::make_shared<ThinkingStore>();
  // Whether the temperature left out for extended thinking has been warned about.
  std::shared_ptr<std::atomic<bool>> temperature_warned_ = std::make_shared<std::atomic<bool>>();
  // The text of the latest request's messages: a growing conversation writes only its new ones.
  std::shared_ptr<WrittenMessages> written_ = std::make_shared<WrittenMessages>();
};

std::ostream& operator<<(std::ostream& os, const AnthropicClient& client);

}  // namespace kelvra::core::llm::anthropic
