// The document tools in a real session: the model calls them through the agent loop (with its
// gate, the executor and the run's cancellation), and agentic_parse asks its question through the
// session's own client, here the scripted provider server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/agent_api/agent.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

using core::agent_api::Agent;
using nlohmann::json;

// Gives each test a fresh server and workspace. The server starts in SetUp because open() writes
// its address into the configuration.
class AgenticTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start().ok());
    // The two files spell the number "forty-two" and "forty_two", so the query "forty two" finds
    // both only if punctuation does not matter.
    std::ofstream(ws.path() / "report.md") << "# Findings\n\nThe key finding is forty-two.\n";
    std::ofstream(ws.path() / "main.rs") << "fn forty_two() -> u32 { 42 }\n";
  }

  // Puts `extra` ahead of the base configuration, so a test can add whole blocks, such as one that
  // disables a tool. The base_url sends the session's client to the scripted server.
  std::shared_ptr<core::agent_api::AgentSession> open(const std::string& extra = "") {
    auto agent = Agent::create(extra +
                               "default_model = \"anthropic/m\"\n"
                               "providers {\n  name = \"anthropic\"\n  api_key = \"sk-test\"\n"
                               "  base_url = \"" +
                               server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
    EXPECT_TRUE(agent.ok()) << agent.error().display();
    auto session = (*agent)->session(ws.path().string(),
                                     core::agent_api::SessionOptions().with_permissive_policy());
    EXPECT_TRUE(session.ok());
    return *session;
  }

  // The text of the tool result the model got in request `i`.
  std::string tool_result(size_t i) {
    // Requests count from 0, and the first carries only the prompt, so results start at request 1.
    // A request that was not made throws here.
    const json body = json::parse(server.requests().at(i).body);
    const json& last = body.at("messages").back().at("content").at(0);
    EXPECT_EQ(last.at("type"), "tool_result");
    // The content may be a plain string or a list of blocks; of a list, the first block's text is
    // taken.
    const json& content = last.at("content");
    return content.is_string() ? content.get<std::string>()
                               : content.at(0).at("text").get<std::string>();
  }

  ScriptedProviderServer server;
  TempDir ws;
};

// Replies are used up in the order added, one per request: 0 the prompt, 1 the search result, 2
// the question agentic_parse asks, 3 the parse result. A reply out of place would reach the wrong
// asker.
TEST_F(AgenticTools, TheModelSearchesAndAsksAboutADocument) {
  auto session = open();
  ASSERT_TRUE(server.add_reply(tool_reply("t1", "agentic_search", {{"query", "forty two"}})).ok());
  ASSERT_TRUE(server
                  .add_reply(tool_reply("t2", "agentic_parse",
                                        {{"path", "report.md"}, {"query", "What was found?"}}))
                  .ok());
  ASSERT_TRUE(server.add_reply(text_reply("Forty-two.", 10, 5, 0, false)).ok());  // the question
  ASSERT_TRUE(server.add_reply(text_reply("Done.")).ok());

  auto result = session->send("find it");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "Done.");
  // The question inside agentic_parse is a request but not a tool call, hence two calls and four
  // requests.
  EXPECT_EQ(result->tool_calls_count, 2u);
  ASSERT_EQ(server.requests().size(), 4u);

  const std::string search = tool_result(1);
  // Searching backwards from position 0 makes this a test of the prefix.
  EXPECT_EQ(search.rfind("Found 2 file(s) matching \"forty two\"", 0), 0u) << search;
  EXPECT_NE(search.find("main.rs (code, relevance: "), std::string::npos);

  // The question went out as its own request: no tools, the document in the user message.
  const json question = json::parse(server.requests().at(2).body);
  EXPECT_FALSE(question.contains("tools"));
  EXPECT_EQ(question.at("messages").size(), 1u);
  // Dumped to text so that the search works whether the content is a string or a list of blocks.
  const std::string asked = question.at("messages").at(0).at("content").dump();
  EXPECT_NE(asked.find("The key finding is forty-two."), std::string::npos) << asked;
  EXPECT_NE(asked.find("Query: What was found?"), std::string::npos);

  // Request 3, not 2, which was the tool's own question.
  const std::string parsed = tool_result(3);
  EXPECT_NE(parsed.find("- **Strategy**: `narrative`"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("\n## Query Answer\n\nForty-two.\n"), std::string::npos) << parsed;
}

TEST_F(AgenticTools, DisabledToolsAreNotOffered) {
  auto session = open("agentic_search { enabled = false }\nagentic_parse { enabled = false }\n");
  ASSERT_TRUE(server.add_reply(text_reply("Hi.")).ok());
  ASSERT_TRUE(session->send("hello").ok());
  const std::string tools = json::parse(server.requests().at(0).body).at("tools").dump();
  // The common prefix covers both tools.
  EXPECT_EQ(tools.find("agentic_"), std::string::npos);
  // Shows that the list still offers other tools; an empty one would pass the check above.
  EXPECT_NE(tools.find("\"grep\""), std::string::npos);
}

}  // namespace
}  // namespace kelvra::testing
