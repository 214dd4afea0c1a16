// The whole road from a configuration document to a model reply: HCL text, the catalogue, the
// client settings, the factory and a real request to a local provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config/code_config.hpp"
#include "core/config/llm_settings.hpp"
#include "core/llm/factory/factory.hpp"
#include "platform/cancellation.hpp"
#include "testing/provider_server.hpp"

namespace kelvra::testing {
namespace {

using nlohmann::json;

// Runs the same round trip for two providers, each against a fresh scripted server. The server has
// to start first, because its address goes into the configuration text. That text is parsed,
// turned into settings for the default model and handed to the factory, and the client it builds
// sends one prompt. The checks then look at both ends: the reply text the caller receives, and the
// path and model name the server recorded.
TEST(ConfigToClient, DefaultModelCompletesAPrompt) {
  struct Case {
    std::string provider, reply_kind, path;
  } cases[] = {
      {"anthropic", "anthropic", "/v1/messages"},
      {"openai", "openai", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    ScriptedProviderServer server;
    ASSERT_TRUE(server.start().ok());
    // The script's key picks the wire format, and the two formats hold the same reply differently:
    // a list of typed blocks with input and output tokens, or a plain string with prompt and
    // completion tokens.
    json reply = c.reply_kind == "anthropic"
                     ? json{{"id", "msg_1"},
                            {"model", "m"},
                            {"stop_reason", "end_turn"},
                            {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}},
                            {"content", {{{"type", "text"}, {"text", "Hello from the model"}}}}}
                     : json{{"content", "Hello from the model"},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
    ASSERT_TRUE(server.add_reply({{c.reply_kind, reply}}).ok());

    // The part of default_model before the slash has to equal the provider's name, and the part
    // after it the id of one of its models. The base URL already ends in /v1, so the expected
    // paths also show that the version is not doubled.
    auto config = core::config::CodeConfig::from_hcl("default_model = \"" + c.provider +
                                                     "/m\"\n"
                                                     "providers {\n"
                                                     "  name = \"" +
                                                     c.provider +
                                                     "\"\n"
                                                     "  api_key = \"sk-config-key\"\n"
                                                     "  base_url = \"" +
                                                     server.url() +
                                                     "/v1\"\n"
                                                     "  models { id = \"m\" }\n"
                                                     "}\n");
    ASSERT_TRUE(config.ok()) << config.error().display();
    auto settings = core::config::default_llm_config(*config);
    ASSERT_TRUE(settings.has_value());
    auto client = core::llm::factory::create_client_with_config(*settings);
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto r = (*client)->complete({core::llm::Message::user("Hi")}, std::nullopt, {},
                                 platform::CancellationToken::none());
    ASSERT_TRUE(r.ok()) << c.provider << ": " << r.error().display();
    EXPECT_EQ(r->message.text(), "Hello from the model");
    // Stops the test here if nothing was recorded, since the next lines index request 0. A count
    // of exactly one also rules out a hidden retry.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, c.path);
    // The provider prefix is gone by now: "openai/m" in the configuration goes out as "m".
    EXPECT_EQ(json::parse(server.requests()[0].body).at("model"), "m");
  }
}

}  // namespace
}  // namespace kelvra::testing
