#include "core/llm/written_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace kelvra::core::llm {
namespace {

using nlohmann::json;
using platform::json::WriteOptions;
using platform::json::Writer;

Message call(json input) {
  return Message{"assistant", {ContentBlock::tool_use("toolu_1", "read", std::move(input))}, {}};
}

TEST(WrittenAlike, NeedsTheSameKindsAndBitsOfValues) {
  struct Case {
    const char* name;
    json a;
    json b;
    bool alike;
  };
  const Case cases[] = {
      {"equal objects",
       {{"a", 1}, {"b", {1.5, "x", nullptr}}},
       {{"a", 1}, {"b", {1.5, "x", nullptr}}},
       true},
      {"integer and float", {{"a", 1}}, {{"a", 1.0}}, false},
      {"signed and unsigned", json(-0), json(0u), false},
      {"zero and negative zero", json(0.0), json(-0.0), false},
      {"other key", {{"a", 1}}, {{"b", 1}}, false},
      {"longer array", json::array({1, 2}), json::array({1, 2, 3}), false},
      {"nested difference", {{"a", {{"b", true}}}}, {{"a", {{"b", false}}}}, false},
      {"string and number", json("1"), json(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written_alike(c.a, c.b), c.alike) << c.name;
    EXPECT_EQ(written_alike(call(c.a), call(c.b)), c.alike) << c.name;
  }
  Message m = Message::user("hello");
  Message other_role = m;
  other_role.role = "assistant";
  Message reasoning = m;
  reasoning.reasoning_content = "why";
  Message more = m;
  more.content.push_back(ContentBlock::text(""));
  EXPECT_TRUE(written_alike(m, Message::user("hello")));
  EXPECT_FALSE(written_alike(m, Message::user("hellO")));
  EXPECT_FALSE(written_alike(m, other_role));
  EXPECT_FALSE(written_alike(m, reasoning));
  EXPECT_FALSE(written_alike(m, more));
  EXPECT_FALSE(
      written_alike(Message::tool_result("t", "x", true), Message::tool_result("t", "x", false)));
}

// What writing every message afresh gives, for comparison.
std::string fresh(const std::vector<Message>& messages, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.begin_array();
  for (const auto& m : messages) json_write(w, m);
  w.end_array();
  return out;
}

TEST(WrittenMessages, EveryCallWritesWhatWritingAfreshWould) {
  // One store through a run of conversations: growing, edited in the middle (also in ways that
  // compare equal but are written apart), shrunk, and written with other options.
  const std::vector<Message> base = {
      Message::user("first \"quoted\" \xC3\xA9"),
      call({{"n", 1}}),
      Message::tool_result("toolu_1", "ok", false),
      Message::user("broken \xFF text"),
  };
  std::vector<std::vector<Message>> steps;
  steps.push_back({});
  steps.push_back({base[0]});
  steps.push_back(base);
  auto grown = base;
  grown.push_back(Message::user("more"));
  steps.push_back(grown);
  auto as_float = grown;
  as_float[1] = call({{"n", 1.0}});
  steps.push_back(as_float);
  auto negative_zero = grown;
  negative_zero[1] = call({{"n", -0.0}});
  steps.push_back(negative_zero);
  auto edited = grown;
  edited[0] = Message::user("first, edited");
  steps.push_back(edited);
  steps.push_back({base[2], base[3]});
  steps.push_back(grown);
  // A result too large to keep, written afresh each time, and then edited in place.
  auto large = grown;
  large.push_back(Message::tool_result(
      "toolu_1", std::string(WrittenMessages::kMaxKeptRun, 'x') + "\t\"", false));
  large.push_back(Message::user("after"));
  steps.push_back(large);
  steps.push_back(large);
  large[large.size() - 2] = Message::tool_result("toolu_1", "small now", false);
  steps.push_back(large);
  steps.push_back(grown);
  steps.push_back({Message{"", {}, {}}});

  const WriteOptions sorted{.widen_f32 = true, .sort_keys = true};
  WrittenMessages store;
  for (WriteOptions options : {sorted, WriteOptions{}, sorted}) {
    for (size_t i = 0; i < steps.size(); ++i) {
      std::string out;
      Writer w(out, options);
      w.begin_array();
      store.write(
          w, steps[i], [](const Message&) { return true; },
          [](Writer& into, const Message& m) { json_write(into, m); });
      w.end_array();
      EXPECT_EQ(out, fresh(steps[i], options)) << "step " << i;
      // The repaired text is noted as a loss whether it was written now or reused.
      const bool broken = std::any_of(steps[i].begin(), steps[i].end(),
                                      [&](const Message& m) { return m == base[3]; });
      EXPECT_EQ(w.faithful(), !broken) << "step " << i;
    }
  }
}

TEST(WrittenMessages, WritesMessagesThatAreNotReusableAfreshEachTime) {
  // The caller's writing of some messages changes between calls; those are never taken from the
  // store, and any number of elements (none included) may stand for one message.
  WrittenMessages store;
  const std::vector<Message> messages = {Message::user("a"), Message::user("b"),
                                         Message::user("c")};
  for (int round = 0; round < 3; ++round) {
    std::string out;
    Writer w(out);
    w.begin_array();
    store.write(
        w, messages, [](const Message& m) { return m.text() != "b"; },
        [round](Writer& into, const Message& m) {
          if (m.text() == "b") {
            for (int i = 0; i < round; ++i) into.u64(static_cast<uint64_t>(i));
          } else {
            into.string(m.text());
            into.string(m.text());
          }
        });
    w.end_array();
    const std::string middle = round == 0 ? "" : round == 1 ? "0," : "0,1,";
    EXPECT_EQ(out, "[\"a\",\"a\"," + middle + "\"c\",\"c\"]") << "round " << round;
  }
}

}  // namespace
}  // namespace kelvra::core::llm
