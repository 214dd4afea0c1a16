/*
 * Exercises pruning and compaction on small built conversations, with a scripted client standing
 * in for the model. Helpers lay out messages at predictable positions, so the assertions can
 * address results, calls and cut points by index. A reply must be queued on the client before the
 * compaction that consumes it, and the recorded requests are read afterwards. The expected numbers
 * follow from the constants in the header, so changing a budget or a keep count means reworking
 * them.
 */
#include "core/session/compaction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/prompts/text.hpp"
#include "testing/scripted_llm_client.hpp"

namespace kelvra::core::session {
namespace {

using llm::ContentBlock;
using llm::Message;
using testing::ScriptedLlmClient;

Message assistant(std::string text) { return ScriptedLlmClient::text(std::move(text)).message; }

// The id doubles as the path argument, which makes each call distinguishable when messages are
// compared.
Message tool_call_message(const std::string& id) {
  return ScriptedLlmClient::tool_use(id, "read", nlohmann::json{{"path", id}}).message;
}

// Tool results whose text estimates (bytes / 4) are the given numbers of tokens, oldest first.
std::vector<Message> outputs_of(const std::vector<size_t>& estimates) {
  // Message 0 is the user's; each estimate then adds a call and its result, so result i sits at 2
  // + 2 * i and its call just before it.
  std::vector<Message> out = {Message::user("go")};
  for (size_t i = 0; i < estimates.size(); ++i) {
    const std::string id = std::string("c").append(std::to_string(i));
    out.push_back(tool_call_message(id));
    out.push_back(Message::tool_result(id, std::string(estimates[i] * 4, 'x'), false));
  }
  return out;
}

// Throws if the message's first block is not a tool result, so a wrong index fails the test rather
// than comparing something else.
const ContentBlock::ToolResult& result_at(const std::vector<Message>& m, size_t i) {
  return std::get<ContentBlock::ToolResult>(m[i].content[0].value);
}

TEST(PruneToolOutputs, KeepsTheNewestBudgetAndPrunesOnlyWhenItSavesEnough) {
  // The cases sit on both sides of each limit. In the third the newest three sum to 35000, still
  // under 40000, so the oldest is kept as well. In the fifth the newest output alone reaches the
  // budget and the older two would save 19999, one short of the minimum.
  struct Case {
    std::vector<size_t> estimates;
    std::vector<bool> pruned;  // empty: nothing is due
  } cases[] = {
      {{20000, 20000}, {}},                // exactly the budget
      {{40001}, {}},                       // nothing older to prune
      {{30000, 15000, 10000, 10000}, {}},  // newest three stay below the budget
      {{30000, 25000, 20000, 10000}, {true, false, false, false}},
      {{15000, 4999, 40000}, {}},                    // would save less than 20000
      {{10000, 15000, 40000}, {true, true, false}},  // saves 25000
  };
  for (const auto& c : cases) {
    const std::vector<Message> before = outputs_of(c.estimates);
    auto pruned = prune_tool_outputs(before);
    ASSERT_EQ(pruned.has_value(), !c.pruned.empty()) << ::testing::PrintToString(c.estimates);
    if (!pruned) continue;
    ASSERT_EQ(pruned->size(), before.size());
    for (size_t i = 0; i < c.pruned.size(); ++i) {
      const auto& r = result_at(*pruned, 2 + 2 * i);
      EXPECT_EQ(r.tool_use_id, std::string("c").append(std::to_string(i)));
      // as_text is tested first because list content has no text to dereference.
      EXPECT_EQ(r.content.as_text() && *r.content.as_text() == kPrunedPlaceholder, c.pruned[i]);
      EXPECT_EQ(r.is_error, std::optional<bool>(false));
      EXPECT_EQ((*pruned)[1 + 2 * i], before[1 + 2 * i]);  // the calls are untouched
    }
  }
  // Counted in bytes: the dash in the text takes three of them in UTF-8.
  EXPECT_EQ(kPrunedPlaceholder.size(), 60u);
  EXPECT_FALSE(prune_tool_outputs({}).has_value());
}

TEST(PruneToolOutputs, ListContentBecomesThePlaceholderAndTinyOutputsNeverCount) {
  std::vector<Message> m = outputs_of({30000, 25000, 20000, 10000});
  // Replaces the oldest result by one of the same estimate (120000 / 4 = 30000) that holds an
  // image and is flagged as an error, so the same output is due for pruning and the flag can be
  // checked afterwards.
  m[2] = Message::tool_result_with_images("c0", std::string(120000, 'y'),
                                          {{"png-bytes", "image/png"}}, true);
  m.push_back(Message::tool_result("c9", "abc", false));  // 3 bytes: never counted
  auto pruned = prune_tool_outputs(m);
  ASSERT_TRUE(pruned.has_value());
  const auto& r = result_at(*pruned, 2);
  EXPECT_EQ(r.content, llm::ToolResultContentField::text(std::string(kPrunedPlaceholder)));
  EXPECT_EQ(r.is_error, std::optional<bool>(true));
  EXPECT_EQ(result_at(*pruned, pruned->size() - 1).content.as_text()->size(), 3u);
}

// Even positions are the user's and odd ones the assistant's, and each text carries its position,
// so "a9" can only be message 9.
std::vector<Message> plain_conversation(size_t n) {
  std::vector<Message> m;
  for (size_t i = 0; i < n; ++i) {
    m.push_back(i % 2 == 0 ? Message::user(std::string("u").append(std::to_string(i)))
                           : assistant(std::string("a").append(std::to_string(i))));
  }
  return m;
}

TEST(CompactMessages, ShortConversationsStayAndLongOnesBecomeHeadSummaryTail) {
  ScriptedLlmClient llm;
  auto thirty = compact_messages("s", plain_conversation(30), llm);
  ASSERT_TRUE(thirty.ok());
  EXPECT_FALSE(thirty->has_value());
  // A conversation at the threshold must return before the model is asked; no reply is queued at
  // this point.
  EXPECT_EQ(llm.call_count(), 0u);

  llm.push_reply(ScriptedLlmClient::text("the summary"));
  const auto m = plain_conversation(31);
  auto compacted = compact_messages("s", m, llm);
  ASSERT_TRUE(compacted.ok());
  ASSERT_TRUE(compacted->has_value());
  const auto& out = **compacted;
  // 2 kept at the head, 1 summary and 20 kept at the tail; positions 2 to 10 are gone, so m[11]
  // follows the summary.
  ASSERT_EQ(out.size(), 23u);
  EXPECT_EQ(out[0], m[0]);
  EXPECT_EQ(out[1], m[1]);
  EXPECT_EQ(out[2], Message::user(std::string(kSummaryHeader) + "the summary"));
  EXPECT_EQ(out[3], m[11]);
  EXPECT_EQ(out[22], m[30]);

  // The request: the prompt with positions 2 to 10 as "role: text" blocks.
  auto seen = llm.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].system.has_value());
  EXPECT_TRUE(seen[0].tools.empty());
  const std::string request = seen[0].messages.at(0).text();
  // Pins the prompt's length in bytes, so an edit to its text has to be matched here.
  EXPECT_EQ(prompts::text::compaction_prompt().size(), 1079u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(request.rfind("Summarise the conversation below into a compact context block. The "
                          "summary will\n",
                          0),
            0u);
  const std::string tail = "Conversation:\nuser: u2\n\nassistant: a3\n\n";
  EXPECT_NE(request.find(tail), std::string::npos);
  // The last summarised message is 10: message 11 already belongs to the tail and must not appear
  // in the request.
  const std::string end = "assistant: a9\n\nuser: u10\n";
  EXPECT_EQ(request.substr(request.size() - end.size()), end);
}

TEST(CompactMessages, NeverSplitsACallFromItsResult) {
  // Calls whose results fall right after the kept head and right at the start of the tail.
  std::vector<Message> m = {Message::user("go"), tool_call_message("h1"),
                            Message::tool_result("h1", "r", false)};
  while (m.size() < 40) m.push_back(m.size() % 2 ? assistant("a") : Message::user("u"));
  // The tail (last 20) starts at 20: put a call at 19 with two results at 20 and 21.
  m[19] = ScriptedLlmClient::tool_uses(
              {{"t1", "read", nlohmann::json::object()}, {"t2", "read", nlohmann::json::object()}})
              .message;
  // Both results answer the call at 19, so the cut has to step back over 21's neighbour at 20 and
  // stop at 19, the first message without results.
  m[20] = Message::tool_result("t1", "r1", false);
  m[21] = Message::tool_result("t2", "r2", false);
  ScriptedLlmClient llm;
  llm.push_reply(ScriptedLlmClient::text("sum"));
  auto compacted = compact_messages("s", m, llm);
  ASSERT_TRUE(compacted.ok());
  ASSERT_TRUE(compacted->has_value());
  const auto& out = **compacted;
  // Head 0 to 2, the summary, then 19 to 39: each side grew by one message over its usual 2 and
  // 20.
  ASSERT_EQ(out.size(), 3u + 1u + 21u);
  EXPECT_EQ(out[2], m[2]);   // the head kept h1's result
  EXPECT_EQ(out[4], m[19]);  // the tail begins with the call
  EXPECT_EQ(out.back(), m.back());
}

TEST(CompactMessages, AFailedSummaryIsAnErrorWithContext) {
  ScriptedLlmClient llm;
  llm.push(ScriptedLlmClient::fail("model down"));
  auto r = compact_messages("s", plain_conversation(31), llm);
  ASSERT_FALSE(r.ok());
  // The context goes in front of the client's own message, which stays readable.
  EXPECT_EQ(r.error().display(), "Failed to generate conversation summary: model down");
}

// A summary that would lose the messages it stands for is no summary: empty, refused, or cut off
// at the output limit (in either provider's words), it fails the compaction.
TEST(CompactMessages, AnUnusableSummaryIsAnError) {
  // Builds an otherwise ordinary reply with text, so that only the stop reason can make it
  // unusable.
  auto with_stop = [](std::string text, std::string stop) {
    llm::LlmResponse reply = ScriptedLlmClient::text(std::move(text));
    reply.stop_reason = std::move(stop);
    return reply;
  };
  struct Case {
    llm::LlmResponse reply;
    std::string error;
  } cases[] = {
      {ScriptedLlmClient::text(""),
       "The conversation summary is unusable: The model's reply has no text"},
      {ScriptedLlmClient::text(" \n "),
       "The conversation summary is unusable: The model's reply has no text"},
      {with_stop("No.", "refusal"),
       "The conversation summary is unusable: The model refused to answer: No."},
      {with_stop("They talked ab", "max_tokens"),
       "The conversation summary is unusable: The model's reply was cut off at the output limit"},
      {with_stop("They talked ab", "length"),
       "The conversation summary is unusable: The model's reply was cut off at the output limit"},
  };
  for (auto& c : cases) {
    // A fresh client for each case keeps one case's queued reply from reaching the next.
    ScriptedLlmClient llm;
    llm.push_reply(c.reply);
    auto r = compact_messages("s", plain_conversation(31), llm);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

}  // namespace
}  // namespace kelvra::core::session
