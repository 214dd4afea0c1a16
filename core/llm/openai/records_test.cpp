/*
 * Feeds small JSON texts to read_response and read_stream_chunk and checks which are accepted and
 * what the accepted records hold. Two tables pair a text with its expected outcome, which lets the
 * two readers be compared: a whole response needs both "choices" and "usage", a stream chunk only
 * "choices". The other tests look inside accepted records, where a member that is absent must stay
 * apart from one that is present but empty, and a reported total from a computed one.
 */
#include "core/llm/openai/records.hpp"

#include <gtest/gtest.h>

namespace kelvra::core::llm::openai {
namespace {

TEST(OpenAiResponseRecord, ReadsAndRejects) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A token count has to be a non-negative integer: -1, 1.5, "1" and null each refuse the whole
  // body. A repeated key and text after the closing brace are refused too, while white space
  // around the body is fine.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"hi"}}],"usage":{}})", true},
      {R"({"choices":[{"message":{"content":"hi"}}]})", false},              // no usage
      {R"({"choices":[],"usage":null})", false},                             // null usage
      {R"({"usage":{}})", false},                                            // no choices
      {R"({"choices":[{}],"usage":{}})", false},                             // no message
      {R"({"choices":[{"message":{"content":["x"]}}],"usage":{}})", false},  // content list
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f",)"
       R"("arguments":{}}}]}}],"usage":{}})",
       false},  // arguments as an object
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":"function","index":0,)"
       R"("function":{"name":"f","arguments":"{}"}}]}}],"usage":{}})",
       true},  // extra keys skipped
      {R"({"choices":[],"usage":{"prompt_tokens":-1}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1.5}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":"1"}})", false},
      {R"({"choices":[],"usage":{"total_tokens":null}})", false},
      {R"({"id":"a","id":"b","choices":[],"usage":{}})", false},
      {R"({"choices":[],"usage":{}} x)", false},
      {R"(  {"choices":[],"usage":{}}  )", true},
      {R"([null,null,null,[],{}])", true},  // the array form
  };
  for (const auto& c : cases) {
    auto r = read_response(c.body);
    // error() is read only when the result failed. The body is printed because the rows have no
    // names.
    EXPECT_EQ(r.ok(), c.ok) << c.body << (r.ok() ? "" : " -> " + r.error().display());
  }
}

TEST(OpenAiUsageRecord, TotalFallsBackToTheSumAndCachedTokensNeedBoth) {
  // Without "total_tokens" the total is 10 + 5 = 15.
  auto r = read_response(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->usage.total(), 15u);
  EXPECT_EQ(r->usage.cached_tokens(), std::nullopt);

  // The reported total of 3 wins over the sum of 15, and 12 cached tokens are handed on although
  // the prompt had only 10: the counts are not checked against each other.
  r = read_response(
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":3,)"
      R"("prompt_tokens_details":{"cached_tokens":12}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->usage.total(), 3u);
  EXPECT_EQ(r->usage.cached_tokens(), 12u);

  // Empty or null details are accepted and mean "not reported", which differs from a count of
  // zero.
  for (const char* details : {"{}", "null"}) {
    r = read_response(std::string(R"({"choices":[],"usage":{"prompt_tokens_details":)") + details +
                      "}}");
    ASSERT_TRUE(r.ok()) << details;
    EXPECT_EQ(r->usage.cached_tokens(), std::nullopt);
  }
}

TEST(OpenAiStreamChunkRecord, ReadsAndRejects) {
  struct Case {
    const char* payload;
    bool ok;
  };
  // A streamed tool call needs its "index", unlike one in a whole response, but may lack "id" and
  // have a null "function". Null also passes for the delta, its tool calls and the usage, yet not
  // for "choices".
  const Case cases[] = {
      {R"({"choices":[]})", true},
      {R"({"usage":{}})", false},
      {R"({"choices":null})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})", false},
      {R"({"id":"a","id":"a","choices":[]})", false},
      {R"({"choices":[{"delta":null,"message":null,"finish_reason":null}],"usage":null})", true},
      {R"({"choices":[{"delta":{"tool_calls":null}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":null}]}}]})", true},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":[]}  )", true},
      {R"({"choices":[]}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_stream_chunk(c.payload).ok(), c.ok) << c.payload;
  }
}

TEST(OpenAiStreamChunkRecord, EmptyContentIsPresentAndUnknownKeysAreSkipped) {
  auto c = read_stream_chunk(
      R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":""},)"
      R"("finish_reason":null}]})");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->choices.size(), 1u);
  const auto& choice = c->choices[0];
  ASSERT_TRUE(choice.delta.has_value());
  // Compared with an optional holding "", since an unset one would mean that the delta had no
  // content member.
  EXPECT_EQ(choice.delta->content, std::optional<std::string>(""));
  EXPECT_FALSE(choice.delta->reasoning_content.has_value());
  EXPECT_FALSE(choice.delta->tool_calls.has_value());
  EXPECT_FALSE(choice.finish_reason.has_value());
  EXPECT_EQ(c->id, std::optional<std::string>("x"));
  EXPECT_FALSE(c->usage.has_value());
}

}  // namespace
}  // namespace kelvra::core::llm::openai
