/*
 * Checks the request body in two ways: against literal JSON text, and by holding its two builders
 * against each other. The first tests pin build_request and convert_messages to exact strings. The
 * last one takes build_request as the reference and requires the same bytes from request_body and
 * outgoing_body over several settings and conversation lengths. There a single store lives through
 * all the rows, so the order of the calls decides what kept text a row meets.
 */
#include "core/llm/openai/request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "testing/awkward_conversation.hpp"

namespace kelvra::core::llm::openai {
namespace {

using nlohmann::json;

// Comparing text rather than JSON values also catches a change in key order, number format or
// escaping.
std::string wire(const json& body) { return platform::json::dump(body); }

ContentBlock image_png() { return ContentBlock::image({"base64", "image/png", "iVBORw0"}); }

TEST(BuildRequest, KeysDependOnTheCall) {
  const std::vector<Message> conv = {Message::user("T")};
  // The braces fill RequestOptions in order: model, temperature, max_tokens, stream. Unset options
  // must leave no key behind, not a null.
  json blocking = build_request({"m", std::nullopt, std::nullopt, false}, conv, "S", {});
  EXPECT_EQ(wire(blocking),
            R"({"messages":[{"content":"S","role":"system"},{"content":"T","role":"user"}],)"
            R"("model":"m"})");

  // No system prompt means no system message at all. 0.7f has no exact binary form, so widening it
  // to double shows the digits expected below.
  json streamed = build_request({"m", 0.7f, 100, true}, conv, std::nullopt,
                                {{"read", "Reads a file", json{{"type", "object"}}}});
  EXPECT_EQ(wire(streamed),
            R"({"max_tokens":100,"messages":[{"content":"T","role":"user"}],"model":"m",)"
            R"("stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.699999988079071,"tools":[{"function":{"description":)"
            R"("Reads a file","name":"read","parameters":{"type":"object"}},"type":"function"}]})");

  // A call to be answered in text alone says so beside its tools; without tools it says nothing.
  const std::vector<ToolDefinition> tools = {{"read", "Reads a file", json{{"type", "object"}}}};
  // The two builders are also compared here because the table at the end leaves tool_choice at its
  // default.
  json text_only =
      build_request({"m", std::nullopt, std::nullopt, false, ToolChoice::kNone}, conv, "S", tools);
  EXPECT_EQ(text_only.at("tool_choice"), "none");
  EXPECT_EQ(
      wire(text_only),
      request_body({"m", std::nullopt, std::nullopt, false, ToolChoice::kNone}, conv, "S", tools));
  EXPECT_FALSE(
      build_request({"m", std::nullopt, std::nullopt, false, ToolChoice::kNone}, conv, "S", {})
          .contains("tool_choice"));
  EXPECT_FALSE(build_request({"m", std::nullopt, std::nullopt, false}, conv, "S", tools)
                   .contains("tool_choice"));

  // An empty prompt is still a prompt and gives a message with empty content.
  json empty_system = build_request({"m", 1.0f, std::nullopt, false}, conv, "", {});
  EXPECT_EQ(empty_system["messages"][0], (json{{"content", ""}, {"role", "system"}}));
  // A whole number keeps its fraction, so the temperature is still written as a floating-point
  // value.
  EXPECT_EQ(wire(empty_system["temperature"]), "1.0");

  // JSON has no NaN. The tree still holds the number and it turns into null only when dumped, so
  // the check searches the text.
  json nan = build_request({"m", std::numeric_limits<float>::quiet_NaN(), std::nullopt, false},
                           conv, std::nullopt, {});
  EXPECT_NE(wire(nan).find(R"("temperature":null)"), std::string::npos) << wire(nan);
}

TEST(ConvertMessages, Table) {
  // "path" is given first, yet the row that uses this input expects "limit" first, as keys are
  // sorted inside the arguments text too.
  const json input = {{"path", "a"}, {"limit", 2}};
  struct Case {
    const char* name;
    Message message;
    const char* expected;  // the chat messages, compact
  };
  // Each message is given as role, blocks and reasoning. Two pairs of rows are worth reading
  // together: assistant texts stay separate parts without tool calls but become one string beside
  // them, and a message of tool results alone ends with its "tool" messages while text beside a
  // result adds one under the message's own role.
  const Case cases[] = {
      {"image then text",
       {"user", {image_png(), ContentBlock::text("look")}, std::nullopt},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw0"},"type":"image_url"},)"
       R"({"text":"look","type":"text"}],"role":"user"}])"},
      {"only an image keeps its part",
       {"user", {image_png()}, std::nullopt},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw0"},"type":"image_url"}],)"
       R"("role":"user"}])"},
      {"no blocks", {"user", {}, std::nullopt}, R"([{"content":"","role":"user"}])"},
      {"blank texts are left out",
       {"user", {ContentBlock::text(" "), image_png(), ContentBlock::text("\n")}, std::nullopt},
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw0"},"type":"image_url"}],)"
       R"("role":"user"}])"},
      {"nothing but blank text",
       {"user", {ContentBlock::text(" \t")}, std::nullopt},
       R"([{"content":"","role":"user"}])"},
      {"tool calls alone have null content, and no empty reasoning",
       {"assistant",
        {ContentBlock::text("\n\n"), ContentBlock::tool_use("c1", "ls", json::object())},
        ""},
       R"([{"content":null,"role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"ls"},"id":"c1","type":"function"}]}])"},
      {"an empty answer",
       {"assistant", {}, std::nullopt},
       R"([{"content":"","role":"assistant"}])"},
      {"assistant text and tool calls",
       {"assistant",
        {ContentBlock::text("T"), ContentBlock::tool_use("c1", "read", input),
         ContentBlock::tool_use("c2", "ls", json::object())},
        std::nullopt},
       R"([{"content":"T","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"limit\":2,\"path\":\"a\"}","name":"read"},"id":"c1",)"
       R"("type":"function"},{"function":{"arguments":"{}","name":"ls"},"id":"c2",)"
       R"("type":"function"}]}])"},
      {"assistant two texts keep parts and reasoning",
       {"assistant", {ContentBlock::text("a"), ContentBlock::text("b")}, "why"},
       R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],)"
       R"("reasoning_content":"why","role":"assistant"}])"},
      {"tool result list",
       {"user",
        {ContentBlock::tool_result(
            "c1",
            ToolResultContentField::list({ToolResultContent::text("A"),
                                          ToolResultContent::image({"base64", "image/png", "x"}),
                                          ToolResultContent::text("B")}),
            true)},
        std::nullopt},
       R"([{"content":"A\nB","role":"tool","tool_call_id":"c1"}])"},
      {"several tool results become one message each",
       {"user",
        {ContentBlock::tool_result("c1", ToolResultContentField::text("one"), false),
         ContentBlock::tool_result("c2", ToolResultContentField::text("two"), true)},
        std::nullopt},
       R"([{"content":"one","role":"tool","tool_call_id":"c1"},)"
       R"({"content":"two","role":"tool","tool_call_id":"c2"}])"},
      {"tool result with text beside it",
       {"user",
        {ContentBlock::tool_result("c1", ToolResultContentField::text("out"), false),
         ContentBlock::text("and now?")},
        std::nullopt},
       R"([{"content":"out","role":"tool","tool_call_id":"c1"},)"
       R"({"content":"and now?","role":"user"}])"},
      {"role kept as stored",
       {"system", {ContentBlock::text("x")}, std::nullopt},
       R"([{"content":"x","role":"system"}])"},
  };
  for (const auto& c : cases) {
    // Each row is converted as a conversation of one message, so the expected text is an array
    // even where it holds a single chat message.
    EXPECT_EQ(wire(convert_messages({c.message})), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvra::core::llm::openai

namespace kelvra::core::llm::openai {
namespace {

// The directly written body against the text of the tree-built one, over a table of
// conversations and settings, each written once afresh and once more through a store of
// earlier calls' text (which by then holds the other conversations of the table).
TEST(RequestBody, EqualsTheTextOfTheBuiltValue) {
  const std::vector<Message> conversation = testing::awkward_conversation();
  const std::vector<ToolDefinition> tools = testing::awkward_tools();
  struct Case {
    const char* name;
    const char* model;
    std::optional<float> temperature;
    std::optional<uint64_t> max_tokens;
    bool stream;
    std::optional<std::string> system;
    std::vector<ToolDefinition> tools;
  };
  // The byte \xFF is not valid UTF-8, in the model name as well as in the prompt, so both builders
  // have to treat such input alike. The last row sets values that are easily mistaken for unset
  // ones: a limit of 0 and an empty prompt. It also passes one tool instead of the full list, so
  // the tools change between rows that share the store.
  const std::vector<Case> cases = {
      {"plain", "m", std::nullopt, std::nullopt, false, std::nullopt, {}},
      {"everything", "m\xFF", 0.7f, 100, true, "Be brief. \xFF «ok»", tools},
      {"NaN temperature, empty system",
       "m",
       std::numeric_limits<float>::quiet_NaN(),
       0,
       false,
       "",
       {tools[1]}},
  };
  // Declared outside both loops on purpose: in the second pass each row meets a store that has
  // already seen the whole table, and text kept for another row must not leak into its body.
  WrittenMessages store;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& k : cases) {
      const RequestOptions options{k.model, k.temperature, k.max_tokens, k.stream};
      // Growing prefixes of one conversation, like a chat that gets longer from call to call;
      // going back to 0 for the next row makes it shrink again. The conversation needs at least
      // four messages, or the prefix of 4 would run past its end.
      for (size_t n : {size_t{0}, size_t{1}, size_t{4}, conversation.size()}) {
        const std::vector<Message> part(conversation.begin(),
                                        conversation.begin() + static_cast<std::ptrdiff_t>(n));
        // Built afresh for each prefix and without the store, so the reference cannot be affected
        // by kept text.
        const std::string expected = wire(build_request(options, part, k.system, k.tools));
        EXPECT_EQ(request_body(options, part, k.system, k.tools), expected)
            << k.name << ", " << n << " messages";
        // Goes through the store first, so the outgoing_body call below asks for messages the
        // store has just been given.
        EXPECT_EQ(request_body(options, part, k.system, k.tools, &store), expected)
            << k.name << ", " << n << " messages, pass " << pass;
        // str() gives the spliced body as one string, which shows that the spans land in the right
        // places.
        EXPECT_EQ(outgoing_body(options, part, k.system, k.tools, store).str(), expected)
            << k.name << ", " << n << " messages, pass " << pass << ", as sent";
      }
    }
  }
}

}  // namespace
}  // namespace kelvra::core::llm::openai
