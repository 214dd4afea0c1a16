#include "core/llm/anthropic/client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "testing/awkward_conversation.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

using nlohmann::json;

AnthropicClient client() { return AnthropicClient("sk-ant-secret", "claude-x", nullptr); }

std::string body_text(const AnthropicClient& c, const std::vector<Message>& messages,
                      const std::optional<std::string>& system,
                      const std::vector<ToolDefinition>& tools) {
  return platform::json::dump(c.build_request(messages, system, tools));
}

TEST(AnthropicClient, Defaults) {
  AnthropicClient c = client();
  EXPECT_EQ(c.provider_name(), "anthropic");
  EXPECT_EQ(c.model(), "claude-x");
  EXPECT_EQ(c.base_url(), "https://api.anthropic.com");
  EXPECT_EQ(c.messages_url(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(c.max_tokens(), 8192u);
  EXPECT_FALSE(c.temperature() || c.thinking_budget());
  EXPECT_EQ(c.retry_config().max_retries, 3u);
  EXPECT_EQ(c.retry_config().base_delay_ms, 1000u);
  EXPECT_EQ(c.retry_config().max_delay_ms, 30000u);
  EXPECT_EQ(c.retry_config().retryable_statuses, (std::vector<uint16_t>{429, 500, 502, 503, 529}));
}

TEST(AnthropicClient, BaseUrlIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9/v1/", "http://127.0.0.1:9/v1/messages"},
      {"http://h/", "http://h/v1/messages"},
      {"http://h/proxy/v1", "http://h/proxy/v1/messages"},
      {"http://h", "http://h/v1/messages"},
  };
  for (const auto& [base, url] : cases) {
    EXPECT_EQ(client().with_base_url(base).messages_url(), url) << base;
  }
}

TEST(AnthropicClient, MinimalBodyIsExact) {
  EXPECT_EQ(body_text(client(), {Message::user("Hi")}, std::nullopt, {}),
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"Hi","type":"text"}],)"
            R"("role":"user"}],"model":"claude-x"})");
  EXPECT_EQ(body_text(client(), {}, std::nullopt, {}),
            R"({"max_tokens":8192,"messages":[],"model":"claude-x"})");
}

TEST(AnthropicClient, SystemPromptAndToolsCarryCacheControl) {
  std::vector<ToolDefinition> tools = {
      {"read", "Reads a file", json{{"type", "object"}}},
      {"ls", "Lists", json{{"type", "object"}, {"properties", json::object()}}},
      {"grep", "Searches", json{{"type", "object"}}},
  };
  json body = client().build_request({}, "Be brief.", tools);
  EXPECT_EQ(body.at("system"), json::parse(R"([{"cache_control":{"type":"ephemeral"},
                                              "text":"Be brief.","type":"text"}])"));
  ASSERT_EQ(body.at("tools").size(), 3u);
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_FALSE(body["tools"][1].contains("cache_control"));
  EXPECT_EQ(platform::json::dump(body["tools"][2]),
            R"({"cache_control":{"type":"ephemeral"},"description":"Searches",)"
            R"("input_schema":{"type":"object"},"name":"grep"})");
  EXPECT_EQ(body["tools"][1].at("input_schema"), tools[1].parameters.get());

  json one = client().build_request({}, "", {tools[0]});
  // The API refuses a blank text block, so a blank system prompt is left out.
  EXPECT_FALSE(one.contains("system"));
  EXPECT_FALSE(client().build_request({}, " \n", {}).contains("system"));
  EXPECT_TRUE(one.at("tools")[0].contains("cache_control"));
  EXPECT_FALSE(client().build_request({}, std::nullopt, {}).contains("tools"));
  EXPECT_FALSE(client().build_request({}, std::nullopt, {}).contains("system"));

  // A call to be answered in text alone keeps its tools and says not to call them.
  const std::string text_only = client().request_body({Message::user("Hi")}, std::nullopt,
                                                      {tools[0]}, false, ToolChoice::kNone);
  EXPECT_NE(text_only.find(R"("tool_choice":{"type":"none"},"tools":[)"), std::string::npos)
      << text_only;
  EXPECT_EQ(client()
                .request_body({Message::user("Hi")}, std::nullopt, {}, false, ToolChoice::kNone)
                .find("tool_choice"),
            std::string::npos);
}

TEST(AnthropicClient, TemperatureAndThinking) {
  struct Case {
    std::optional<float> temperature;
    std::optional<uint64_t> budget;
    const char* expected_tail;  // everything after "model"
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"("model":"m"})"},
      {0.5f, std::nullopt, R"("model":"m","temperature":0.5})"},
      {0.7f, std::nullopt, R"("model":"m","temperature":0.699999988079071})"},
      {inf, std::nullopt, R"("model":"m","temperature":null})"},
      // Extended thinking takes no temperature: a configured one is left out, with a warning.
      {0.2f, 2048, R"("model":"m","thinking":{"budget_tokens":2048,"type":"enabled"}})"},
      {1.0f, 2048, R"("model":"m","thinking":{"budget_tokens":2048,"type":"enabled"}})"},
      {std::nullopt, 1024, R"("model":"m","thinking":{"budget_tokens":1024,"type":"enabled"}})"},
  };
  for (const auto& c : cases) {
    platform::LogCapture logs;
    AnthropicClient cl("k", "m", nullptr);
    cl.set_temperature(c.temperature).set_thinking_budget(c.budget).set_max_tokens(10);
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(body_text(cl, {}, std::nullopt, {}),
                std::string(R"({"max_tokens":10,"messages":[],)") + c.expected_tail);
    }
    // Once for the client's life, and only for a temperature that is not the API's own.
    const bool dropped = c.budget && c.temperature && *c.temperature != 1.0f;
    EXPECT_EQ(logs.records().size(), dropped ? 1u : 0u) << c.expected_tail;
  }
}

TEST(AnthropicClient, MessagesKeepEveryBlockKindSorted) {
  Message assistant{"assistant",
                    {ContentBlock::text("Reading"),
                     ContentBlock::tool_use("toolu_1", "read", json{{"path", "a"}, {"limit", 3}})},
                    "because"};
  Message result =
      Message::tool_result_with_images("toolu_1", "data", {{"\x01\x02", "image/png"}}, false);
  Message picture = Message::user_with_attachments("look", {{"abc", "image/jpeg"}});
  json body = client().build_request({picture, assistant, result}, std::nullopt, {});
  EXPECT_EQ(
      platform::json::dump(body.at("messages")),
      R"([{"content":[{"source":{"data":"YWJj","media_type":"image/jpeg","type":"base64"},)"
      R"("type":"image"},{"text":"look","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"Reading","type":"text"},{"id":"toolu_1","input":{"limit":3,)"
      R"("path":"a"},"name":"read","type":"tool_use"}],)"
      R"("role":"assistant"},{"content":[{"content":[{"text":"data","type":"text"},)"
      R"({"source":{"data":"AQI=","media_type":"image/png","type":"base64"},"type":"image"}],)"
      R"("is_error":false,"tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}])");
}

// The API's rules the records do not keep: no blank text block, roles alternating, the results
// of a turn's calls in the one user message after it, before anything else.
TEST(AnthropicClient, RequestsKeepTheApiRules) {
  const Message calls{
      "assistant",
      {ContentBlock::text("\n\n"), ContentBlock::tool_use("t1", "ls", json::object()),
       ContentBlock::tool_use("t2", "ls", json::object())},
      std::nullopt};
  const ContentBlock png = ContentBlock::image({"base64", "image/png", "iVBO"});
  struct Case {
    const char* name;
    std::vector<Message> messages;
    const char* expected;
  };
  const Case cases[] = {
      {"the results of parallel calls in one message",
       {Message::user("Hi"), calls, Message::tool_result("t1", "a", false),
        Message::tool_result("t2", "no such file", true)},
       R"([{"content":[{"text":"Hi","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"t1","input":{},"name":"ls","type":"tool_use"},)"
       R"({"id":"t2","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"a","is_error":false,"tool_use_id":"t1","type":"tool_result"},)"
       R"({"content":"no such file","is_error":true,"tool_use_id":"t2","type":"tool_result"}],)"
       R"("role":"user"}])"},
      {"an image-only prompt",
       {Message{"user", {png, ContentBlock::text("")}, std::nullopt}},
       R"([{"content":[{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},)"
       R"("type":"image"}],"role":"user"}])"},
      {"a blank answer between prompts",
       {Message::user("a"), Message{"assistant", {ContentBlock::text(" \t")}, std::nullopt},
        Message::user("b"), Message{"assistant", {}, std::nullopt}},
       R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
      {"results before a remark sent beside them",
       {Message::user("Hi"), calls, Message::user("note"), Message::tool_result("t1", "a", false),
        Message::tool_result_with_images("t2", " ", {}, false)},
       R"([{"content":[{"text":"Hi","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"t1","input":{},"name":"ls","type":"tool_use"},)"
       R"({"id":"t2","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"a","is_error":false,"tool_use_id":"t1","type":"tool_result"},)"
       R"({"is_error":false,"tool_use_id":"t2","type":"tool_result"},)"
       R"({"text":"note","type":"text"}],"role":"user"}])"},
  };
  for (const auto& c : cases) {
    AnthropicClient cl = client();
    // Twice: the second body reuses the text the first one wrote.
    for (int call = 0; call < 2; ++call) {
      json body = cl.build_request(c.messages, " ", {});
      EXPECT_EQ(platform::json::dump(body.at("messages")), c.expected) << c.name;
      EXPECT_FALSE(body.contains("system")) << c.name;
    }
  }
}

// What the API is sent of a conversation, built from the records' JSON values: blank text left
// out, a tool result's missing flag and (when nothing is left of it) content left out, and every
// run of messages of one role, with the messages that send nothing among them, one message with
// its tool results first.
json reference_messages(const std::vector<Message>& messages) {
  auto blank = [](const json& text) {
    return platform::trim_unicode(text.get<std::string>()).empty();
  };
  auto wire = [&](const Message& m) {
    json blocks = json::array();
    const json value = platform::json::to_value(m).take();
    for (json b : value.at("content")) {
      if (b.at("type") == "text" && blank(b.at("text"))) continue;
      if (b.at("type") == "tool_result") {
        if (b.at("is_error").is_null()) b.erase("is_error");
        if (b.at("content").is_array()) {
          json kept = json::array();
          for (const json& item : b.at("content")) {
            if (item.at("type") != "text" || !blank(item.at("text"))) kept.push_back(item);
          }
          if (kept.empty()) {
            b.erase("content");
          } else {
            b["content"] = kept;
          }
        }
      }
      blocks.push_back(b);
    }
    return blocks;
  };
  json out = json::array();
  json results = json::array();
  json rest = json::array();
  std::string role;
  auto flush = [&] {
    if (role.empty()) return;
    for (auto& b : rest) results.push_back(std::move(b));
    out.push_back(json{{"role", role}, {"content", results}});
    results = json::array();
    rest = json::array();
  };
  for (const auto& m : messages) {
    json blocks = wire(m);
    if (blocks.empty()) continue;
    if (m.role != role) {
      flush();
      role = m.role;
    }
    for (auto& b : blocks) {
      (b.at("type") == "tool_result" && role != "assistant" ? results : rest).push_back(b);
    }
  }
  flush();
  return out;
}

// The body as a JSON value built member by member from the records' values, dumped: what the
// directly written body must equal byte for byte.
std::string reference_body(const AnthropicClient& c, const std::vector<Message>& messages,
                           const std::optional<std::string>& system,
                           const std::vector<ToolDefinition>& tools, bool stream) {
  const json ephemeral = {{"type", "ephemeral"}};
  json body = json::object();
  body["model"] = c.model();
  body["max_tokens"] = c.max_tokens();
  body["messages"] = reference_messages(messages);
  if (system && !platform::trim_unicode(*system).empty()) {
    body["system"] =
        json::array({json{{"type", "text"}, {"text", *system}, {"cache_control", ephemeral}}});
  }
  if (!tools.empty()) {
    json list = json::array();
    for (const auto& tool : tools) {
      list.push_back(json{{"name", tool.name},
                          {"description", tool.description},
                          {"input_schema", *tool.parameters}});
    }
    list.back()["cache_control"] = ephemeral;
    body["tools"] = std::move(list);
  }
  if (c.temperature() && !c.thinking_budget()) {
    const double widened = static_cast<double>(*c.temperature());
    body["temperature"] = std::isfinite(widened) ? json(widened) : json(nullptr);
  }
  if (c.thinking_budget()) {
    body["thinking"] = json{{"type", "enabled"}, {"budget_tokens", *c.thinking_budget()}};
  }
  if (stream) body["stream"] = true;
  return platform::json::dump(body);
}

TEST(AnthropicClient, WrittenBodyEqualsTheBodyOfItsValue) {
  const std::vector<Message> conversation = testing::awkward_conversation();
  const std::vector<ToolDefinition> tools = testing::awkward_tools();
  struct Case {
    const char* name;
    std::optional<float> temperature;
    std::optional<uint64_t> budget;
    std::optional<std::string> system;
    std::vector<ToolDefinition> tools;
  };
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt, std::nullopt, {}},
      {"system and tools", 0.7f, std::nullopt, "Be brief. \xFF «ok»", tools},
      {"one tool, empty system",
       std::numeric_limits<float>::quiet_NaN(),
       std::nullopt,
       "",
       {tools[1]}},
      {"thinking", 0.2f, 4096, "S", tools},
  };
  for (const auto& k : cases) {
    for (bool stream : {false, true}) {
      AnthropicClient c("k", "m\xFF", nullptr);
      c.set_temperature(k.temperature).set_thinking_budget(k.budget).set_max_tokens(77);
      for (size_t n : {size_t{0}, size_t{1}, conversation.size()}) {
        const std::vector<Message> part(conversation.begin(),
                                        conversation.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(c.request_body(part, k.system, k.tools, stream),
                  reference_body(c, part, k.system, k.tools, stream))
            << k.name << (stream ? ", streamed, " : ", ") << n << " messages";
      }
    }
  }
}

TEST(AnthropicClient, LaterCallsOfOneClientStayEqualToTheBodyOfTheirValue) {
  // The client reuses the text of messages it wrote before, copied or taken as it lies; edits
  // anywhere must still show, including those that leave the values equal but change their text.
  auto use = [](json input) {
    return Message{"assistant", {ContentBlock::tool_use("toolu_1", "read", std::move(input))}, {}};
  };
  std::vector<Message> run = {Message::user("Start \xF0\x9F\x8C\x8D"), use({{"limit", 3}}),
                              Message::tool_result("toolu_1", "data", false)};
  std::vector<std::vector<Message>> calls = {run};
  run.push_back(Message{"assistant", {ContentBlock::text("Done")}, std::nullopt});
  calls.push_back(run);
  auto edited = run;
  edited[1] = use({{"limit", 3.0}});
  calls.push_back(edited);
  edited[1] = use({{"limit", 3u}});
  calls.push_back(edited);
  edited[2] = Message::tool_result("toolu_1", "data", true);
  calls.push_back(edited);
  calls.push_back({run[0]});
  calls.push_back(run);
  calls.push_back({Message::user("Another conversation"), run[0]});

  AnthropicClient c = client();
  const std::vector<ToolDefinition> tools = {{"read", "Reads", json{{"type", "object"}}}};
  for (size_t i = 0; i < calls.size(); ++i) {
    for (bool stream : {false, true}) {
      EXPECT_EQ(c.request_body(calls[i], "S", tools, stream),
                reference_body(c, calls[i], "S", tools, stream))
          << "call " << i;
      // As it is sent: the kept text taken as spans of the client's store.
      EXPECT_EQ(c.outgoing_body(calls[i], "S", tools, stream).str(),
                reference_body(c, calls[i], "S", tools, stream))
          << "call " << i;
    }
  }
}

TEST(AnthropicClient, DebugFormHidesTheApiKey) {
  AnthropicClient c = client();
  c.set_temperature(0.5f);
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str().find("sk-ant-secret"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("api_key: <redacted>"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("model: \"claude-x\""), std::string::npos) << os.str();
}

}  // namespace
}  // namespace kelvra::core::llm::anthropic
