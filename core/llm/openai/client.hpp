// The LLM client for servers that speak OpenAI-style chat completions: OpenAI itself, Zhipu
// (through ZhipuClient) and every provider the factory does not know by name.
//
//   auto client = OpenAiClient::create(api_key, "gpt-4o");          // Result<OpenAiClient>
//   client->with_base_url("http://localhost:8000/v1");               // normalised: "/v1" dropped
//   auto reply = client->complete(messages, system, tools, token);   // Result<LlmResponse>
//   auto rx = client->complete_streaming(messages, system, tools, token);   //
//   Result<Receiver<...>>
//
// Requests go to base_url + chat_completions_path with one header, "Authorization: Bearer {key}".
// Attempts run under the client's retry policy. A streamed reply is read by a detached task that
// feeds a channel of kStreamChannelCapacity events and ends with Done, unless the body failed or
// the call was cancelled, in which case the channel closes without it.
//
// The key is sent and nothing else: no log line, error or debug form of the client shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/http/http.hpp"
#include "core/llm/openai/records.hpp"
#include "core/llm/types.hpp"
#include "core/llm/written_messages.hpp"
#include "core/retry/retry.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {
template <typename T>
class Sender;
}  // namespace kelvra::platform

namespace kelvra::core::llm::openai {

inline constexpr const char* kDefaultBaseUrl = "https://api.openai.com";
inline constexpr const char* kDefaultChatCompletionsPath = "/v1/chat/completions";
inline constexpr const char* kLogTarget = "kelvra_code_core::llm::openai";

// What the stream reader task is handed about its call.
struct StreamCallInfo {
  std::string provider;
  std::string model;
  std::string url;
  platform::Clock::time_point start;
};

class OpenAiClient final : public LlmClient {
 public:
  // A client with its own HTTP client under the given time-outs, the public endpoint and the
  // default retry policy. Fails only when the HTTP client cannot be built.
  static platform::Result<OpenAiClient> create(std::string api_key, std::string model,
                                               http::ProviderTimeouts timeouts = {});
  // The same over a given HTTP client.
  OpenAiClient(std::string api_key, std::string model, std::shared_ptr<http::HttpClient> http);

  // Settings; each returns the client for chaining.
  OpenAiClient& with_base_url(std::string_view url);                // normalize_base_url() of it
  OpenAiClient& with_chat_completions_path(std::string_view path);  // "/" put in front if missing
  OpenAiClient& set_provider_name(std::string name);
  OpenAiClient& set_retry_config(retry::RetryConfig config);
  OpenAiClient& set_temperature(std::optional<float> temperature);
  OpenAiClient& set_max_tokens(std::optional<uint64_t> max_tokens);

  const std::string& provider_name() const { return provider_name_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& chat_completions_path() const { return chat_completions_path_; }
  std::string request_url() const { return base_url_ + chat_completions_path_; }
  const retry::RetryConfig& retry_config() const { return retry_config_; }
  std::optional<float> temperature() const { return temperature_; }
  std::optional<uint64_t> max_tokens() const { return max_tokens_; }

  platform::Result<LlmResponse> complete(const std::vector<Message>& messages,
                                         const std::optional<std::string>& system,
                                         const std::vector<ToolDefinition>& tools,
                                         const platform::CancellationToken& token) override;
  platform::Result<platform::Receiver<StreamEvent>> complete_streaming(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) override;
  // With tools, the request says "tool_choice": "none".
  platform::Result<LlmResponse> complete_text_only(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools, const platform::CancellationToken& token) override;

  // The request body this client sends for the conversation, as a JSON value.
  nlohmann::json build_request(const std::vector<Message>& messages,
                               const std::optional<std::string>& system,
                               const std::vector<ToolDefinition>& tools, bool stream) const;
  // The text of that body, as it is sent.
  std::string request_body(const std::vector<Message>& messages,
                           const std::optional<std::string>& system,
                           const std::vector<ToolDefinition>& tools, bool stream) const;

  // The JSON input of a tool call: {} for empty or blank text, the parsed value, or, for text
  // that does not parse, {"__parse_error": "Malformed tool arguments: {error}. Raw input: {text}"}
  // after a warning. Never fails.
  static platform::json::Value parse_tool_arguments(std::string_view tool_name,
                                                    std::string_view arguments);

  // Sends the request again, giving the new reply's body.
  using Resend =
      std::function<platform::Result<http::ByteStream>(const platform::CancellationToken&)>;

  // Reads a streamed body to its end and feeds `events`; ends early only when `token` is
  // cancelled. Runs on a detached task. A body that is the provider's error before anything else
  // came, of a kind whose HTTP refusal `policy` retries (a rate limit, an overloaded server), is
  // the same refusal: with `resend`, the request is sent again after the policy's back-off, up to
  // its retries, and only the last attempt's failure is told.
  static void stream_reader_task(StreamCallInfo call, http::ByteStream body,
                                 platform::Sender<StreamEvent> events,
                                 platform::CancellationToken token, const Resend& resend = nullptr,
                                 const retry::RetryConfig& policy = {});

 private:
  // One reply's body, as stream_reader_task reads it. Returns the status when the body was the
  // provider's error alone, of a kind `retrying` retries (nothing was sent then); none once the
  // body's events have gone out.
  static std::optional<uint16_t> read_stream_body(const StreamCallInfo& call, http::ByteStream body,
                                                  platform::Sender<StreamEvent>& events,
                                                  const platform::CancellationToken& token,
                                                  const retry::RetryConfig* retrying);
  http::Headers headers() const;
  platform::Result<LlmResponse> complete_with(const std::vector<Message>& messages,
                                              const std::optional<std::string>& system,
                                              const std::vector<ToolDefinition>& tools,
                                              ToolChoice choice,
                                              const platform::CancellationToken& token);

  std::string provider_name_ = "openai";
  std::string api_key_;
  std::string model_;
  std::string base_url_ = kDefaultBaseUrl;
  std::string chat_completions_path_ = kDefaultChatCompletionsPath;
  std::shared_ptr<http::HttpClient> http_;
  retry::RetryConfig retry_config_;
  std::optional<float> temperature_;
  std::optional<uint64_t> max_tokens_;
  // The text of the latest request's messages: a growing conversation writes only its new ones.
  std::shared_ptr<WrittenMessages> written_ = std::make_shared<WrittenMessages>();
};

// Maps a whole reply to the engine's response (the first choice only); fails with "No choices".
platform::Result<LlmResponse> map_response(OpenAiResponse reply, const StreamCallInfo& call,
                                           uint64_t duration_ms);

}  // namespace kelvra::core::llm::openai
