#include "core/llm/written_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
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

// What writing every message afresh gives, for comparison.
std::string fresh(const std::vector<Message>& messages, WriteOptions options) {
  std::string out;
  Writer w(out, options);
  w.begin_array();
  for (const auto& m : messages) json_write(w, m);
  w.end_array();
  return out;
}

// Writes `messages` as a request body does, inside an object whose members are sorted: through
// `store` (with the kept text taken as spans when `spliced`), or each afresh without one. The
// body as it would go out.
std::string body_of(WrittenMessages* store, const std::vector<Message>& messages,
                    WriteOptions options, bool spliced, bool* faithful = nullptr) {
  std::string out;
  std::vector<std::shared_ptr<const void>> owners;
  Writer w(out, options);
  w.begin_object();
  w.key("z");
  w.u64(1);
  w.key("messages");
  w.begin_array();
  const auto write_one = [](Writer& into, const Message& m) { json_write(into, m); };
  if (store != nullptr) {
    // No test of reuse: every message may be taken from the store, as the providers' bodies ask.
    store->write(w, messages, {}, write_one, spliced ? &owners : nullptr);
  } else {
    for (const auto& m : messages) write_one(w, m);
  }
  w.end_array();
  w.key("a");
  w.boolean(true);
  w.end_object();
  if (faithful != nullptr) *faithful = w.faithful();
  return spliced_body(std::move(out), w.splices(), std::move(owners)).str();
}

std::string through(WrittenMessages& store, const std::vector<Message>& messages,
                    WriteOptions options, bool spliced, bool* faithful = nullptr) {
  return body_of(&store, messages, options, spliced, faithful);
}

std::string fresh_body(const std::vector<Message>& messages, WriteOptions options) {
  return body_of(nullptr, messages, options, false);
}

TEST(WrittenMessages, TellsApartWhatIsWrittenApart) {
  // Values that compare equal but are written apart, and messages that differ in one field: the
  // second is never taken for the first.
  struct Case {
    const char* name;
    json a;
    json b;
  };
  const Case cases[] = {
      {"integer and float", {{"a", 1}}, {{"a", 1.0}}},
      {"signed and unsigned", json(-0), json(0u)},
      {"zero and negative zero", json(0.0), json(-0.0)},
      {"other key", {{"a", 1}}, {{"b", 1}}},
      {"longer array", json::array({1, 2}), json::array({1, 2, 3})},
      {"nested difference", {{"a", {{"b", true}}}}, {{"a", {{"b", false}}}}},
      {"string and number", json("1"), json(1)},
      {"a string's bytes moved between neighbours", json::array({"ab", "c"}),
       json::array({"a", "bc"})},
  };
  std::vector<std::pair<std::vector<Message>, std::vector<Message>>> pairs;
  for (const auto& c : cases) pairs.push_back({{call(c.a)}, {call(c.b)}});
  Message m = Message::user("hello");
  Message other_role = m;
  other_role.role = "assistant";
  Message reasoning = m;
  reasoning.reasoning_content = "why";
  Message more = m;
  more.content.push_back(ContentBlock::text(""));
  for (const Message& other : {Message::user("hellO"), other_role, reasoning, more}) {
    pairs.push_back({{m}, {other}});
  }
  // Plain text messages, told apart by their text and role rather than their fingerprint: a text
  // whose bytes also lie elsewhere in the message's JSON, one written escaped, one that changes
  // role alone.
  Message text_as_role = Message::user("user");
  text_as_role.role = "assistant";
  for (const auto& [a, b] :
       {std::pair{Message::user("user"), Message::user("uses")},
        std::pair{Message::user("text"), Message::user("type")},
        std::pair{Message::user("say \"hi\"\n"), Message::user("say \"ho\"\n")},
        std::pair{Message::user("user"), text_as_role}}) {
    pairs.push_back({{a}, {b}});
  }
  pairs.push_back(
      {{Message::tool_result("t", "x", true)}, {Message::tool_result("t", "x", false)}});
  pairs.push_back({{Message::tool_result("t", "x", true)},
                   {Message::tool_result_with_images("t", "x", {}, true)}});
  for (const auto& [first, second] : pairs) {
    for (bool spliced : {false, true}) {
      WrittenMessages store;
      const WriteOptions options{.widen_f32 = true, .sort_keys = true};
      EXPECT_EQ(through(store, first, options, spliced), fresh_body(first, options));
      EXPECT_EQ(through(store, second, options, spliced), fresh_body(second, options))
          << platform::json::dump(platform::json::to_value(second));
      EXPECT_EQ(through(store, first, options, spliced), fresh_body(first, options));
    }
  }
}

// Every node of `v` below `at`, as the pointer that reaches it.
void node_paths(const json& v, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
  out.push_back(at);
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) node_paths(item, at / key, out);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) node_paths(v[i], at / i, out);
  }
}

// A value of the same kind as `v` that is not `v`.
json changed(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>() + "x";
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_unsigned:
      return v.get<uint64_t>() + 1;
    case json::value_t::number_integer:
      return v.get<int64_t>() - 1;
    case json::value_t::number_float:
      return v.get<double>() * 2 + 1;
    case json::value_t::array: {
      json more = v;
      more.push_back(0);
      return more;
    }
    case json::value_t::object: {
      json more = v;
      more["added"] = 0;
      return more;
    }
    default:
      return 0;
  }
}

TEST(WrittenMessages, EveryFieldOfTheMessageRecordDecidesWhetherTextIsReused) {
  // A conversation holding every kind of block and every field of each, and then, one at a time,
  // every difference the record can be read with: each value changed in kind-keeping ways, each
  // member left out. A message kept from before is never reused for one that differs in any field.
  const std::vector<Message> conversation = {
      Message{"user", {ContentBlock::text("hello")}, "thinking"},
      Message::user_with_attachments("look", {{"\x89PNG", "image/png"}}),
      Message{
          "assistant",
          {ContentBlock::text("calling"), ContentBlock::tool_use("toolu_1", "read",
                                                                 json{{"s", "a"},
                                                                      {"i", -3},
                                                                      {"u", 3u},
                                                                      {"f", 0.5},
                                                                      {"b", true},
                                                                      {"n", nullptr},
                                                                      {"a", json::array({1, "x"})},
                                                                      {"o", json::object()}})},
          std::nullopt},
      Message::tool_result("toolu_1", "done", true),
      Message::tool_result_with_images("toolu_1", "seen", {{"jpg", "image/jpeg"}}, false),
      Message{"user",
              {ContentBlock::tool_result("toolu_1", ToolResultContentField::text("plain"),
                                         std::nullopt)},
              std::nullopt},
  };
  const json base = platform::json::to_value(conversation).get();
  std::vector<json::json_pointer> paths;
  node_paths(base, json::json_pointer(), paths);

  // Each with the pointer to the node it differs in.
  std::vector<std::pair<json::json_pointer, json>> variants;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    json value_changed = base;
    value_changed[path] = changed(base[path]);
    variants.emplace_back(path, std::move(value_changed));
    if (base[path.parent_pointer()].is_object()) {
      json member_gone = base;
      member_gone[path.parent_pointer()].erase(path.back());
      variants.emplace_back(path, std::move(member_gone));
    }
  }

  const WriteOptions options{.widen_f32 = true, .sort_keys = true};
  std::set<std::string> keys_changed;
  size_t tried = 0;
  for (const auto& [path, variant] : variants) {
    auto other = platform::json::from_value<std::vector<Message>>(variant);
    if (!other.ok() || *other == conversation) continue;  // not a conversation the record reads
    ++tried;
    // The field that differs, and the fields holding it.
    for (json::json_pointer at = path; !at.empty(); at.pop_back()) keys_changed.insert(at.back());
    for (bool spliced : {false, true}) {
      WrittenMessages store;
      through(store, conversation, options, spliced);
      EXPECT_EQ(through(store, *other, options, spliced), fresh_body(*other, options))
          << variant.dump();
    }
  }
  EXPECT_GT(tried, paths.size() / 2);
  // Each field of every record the description holds was among the differences.
  for (const char* key : {"role", "content", "reasoning_content", "type", "text", "source",
                          "media_type", "data", "id", "name", "input", "tool_use_id", "is_error"}) {
    EXPECT_EQ(keys_changed.count(key), 1u) << key;
  }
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
  for (bool spliced : {false, true}) {
    for (WriteOptions options : {sorted, WriteOptions{}, sorted}) {
      for (size_t i = 0; i < steps.size(); ++i) {
        bool faithful = false;
        // Spliced or not, the store serves both; every other step is copied.
        const bool splice = spliced && i % 3 != 1;
        EXPECT_EQ(through(store, steps[i], options, splice, &faithful),
                  fresh_body(steps[i], options))
            << "step " << i;
        // The repaired text is noted as a loss whether it was written now or reused.
        const bool broken = std::any_of(steps[i].begin(), steps[i].end(),
                                        [&](const Message& m) { return m == base[3]; });
        EXPECT_EQ(faithful, !broken) << "step " << i;
      }
    }
  }
}

TEST(WrittenMessages, ABodyKeepsTheTextItTookAndTheStoreStaysSmall) {
  // Conversations that keep replacing one another: the kept blocks stay within twice what is in
  // use (and a few blocks), and a body written early still reads right after the store let go of
  // its text and is itself gone.
  auto store = std::make_unique<WrittenMessages>();
  const WriteOptions options;
  std::vector<Message> first;
  for (int i = 0; i < 200; ++i) first.push_back(Message::user("first " + std::to_string(i)));
  std::string out;
  std::vector<std::shared_ptr<const void>> owners;
  Writer w(out, options);
  w.begin_array();
  store->write(
      w, first, [](const Message&) { return true; },
      [](Writer& into, const Message& m) { json_write(into, m); }, &owners);
  w.end_array();
  const platform::RequestBody early = spliced_body(std::move(out), w.splices(), std::move(owners));
  for (int round = 0; round < 50; ++round) {
    std::vector<Message> other;
    for (int i = 0; i < 2000; ++i) {
      other.push_back(Message::user(std::to_string(round) + " " + std::string(100, 'x')));
    }
    through(*store, other, options, true);
    EXPECT_LE(store->kept_bytes(), 2 * store->kept_text_bytes() + 4 * 1024 * 1024);
  }
  store.reset();
  EXPECT_EQ(early.str(), fresh(first, options));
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

// Runs of neighbouring messages of one role, each written as an array of its messages: a run
// taken with the wrong end gives other text.
size_t same_role_run_end(const std::vector<Message>& messages, size_t begin) {
  size_t end = begin + 1;
  while (end < messages.size() && messages[end].role == messages[begin].role) ++end;
  return end;
}

std::string runs_body(WrittenMessages* store, const std::vector<Message>& messages) {
  std::string out;
  Writer w(out);
  w.begin_array();
  const auto write_run = [](Writer& into, std::span<const Message> run) {
    into.begin_array();
    for (const auto& m : run) json_write(into, m);
    into.end_array();
  };
  if (store != nullptr) {
    store->write_runs(w, messages, {}, same_role_run_end, write_run);
  } else {
    for (size_t i = 0; i < messages.size();) {
      const size_t end = same_role_run_end(messages, i);
      write_run(w, std::span<const Message>(messages).subspan(i, end - i));
      i = end;
    }
  }
  w.end_array();
  return out;
}

// Writes `messages` through `store` while their owner says `said` of them.
std::string said_body(WrittenMessages& store, const std::vector<Message>& messages,
                      UnchangedPrefix said) {
  const UnchangedScope saying(said);
  return runs_body(&store, messages);
}

std::vector<Message> conversation(int n) {
  std::vector<Message> messages;
  for (int i = 0; i < n; ++i) {
    messages.push_back(i % 2 == 0 ? Message::user("question " + std::to_string(i))
                                  : Message{"assistant",
                                            {ContentBlock::text("answer"),
                                             ContentBlock::tool_use("t", "read", json{{"n", i}})},
                                            {}});
  }
  return messages;
}

TEST(WrittenMessages, AnOwnersWordIsTakenForTheCallAfterItsLatest) {
  // The word is taken: text kept for a message said to be unchanged is reused unlooked at.
  WrittenMessages store;
  std::vector<Message> messages = conversation(6);
  const uint64_t id = new_conversation_id();
  EXPECT_EQ(said_body(store, messages, {&messages, id, 1, 0}), runs_body(nullptr, messages));
  messages.push_back(Message::user("more"));
  EXPECT_EQ(said_body(store, messages, {&messages, id, 2, 6}), runs_body(nullptr, messages));
  const std::string before = runs_body(nullptr, messages);
  messages[0] = Message::user("changed unsaid");
  EXPECT_EQ(said_body(store, messages, {&messages, id, 3, 7}), before);
}

TEST(WrittenMessages, AWordAboutAnotherWriteIsNotTaken) {
  // Each case writes a conversation, then changes its first message and writes it again with a
  // word that would be false of what the store holds: the body is what writing afresh gives.
  struct Case {
    const char* name;
    void (*between)(WrittenMessages& store, std::vector<Message>& messages, uint64_t id);
    uint64_t serial;  // of the last write
    bool same_vector;
  };
  const Case cases[] = {
      {"another conversation was written in between",
       [](WrittenMessages& store, std::vector<Message>& messages, uint64_t) {
         // With a word of its own, for its first call: only whose it is tells them apart.
         std::vector<Message> other = conversation(8);
         other[0] = Message::user("other");
         said_body(store, other, {&other, new_conversation_id(), 1, 0});
         messages[0] = Message::user("changed");
       },
       2, true},
      {"a call of the owner's went without the store",
       [](WrittenMessages&, std::vector<Message>& messages, uint64_t) {
         messages[0] = Message::user("changed in call 2");
       },
       3, true},
      {"the word is about another vector",
       [](WrittenMessages&, std::vector<Message>& messages, uint64_t) {
         messages[0] = Message::user("changed");
       },
       2, false},
      {"the previous write kept a message out of the store",
       [](WrittenMessages& store, std::vector<Message>& messages, uint64_t id) {
         messages[0] = Message::user("changed in call 2");
         const UnchangedScope saying({&messages, id, 2, 0});
         std::string out;
         Writer w(out);
         w.begin_array();
         store.write_runs(
             w, messages, [](const Message& m) { return m.text() != "changed in call 2"; },
             same_role_run_end,
             [](Writer& into, std::span<const Message> run) {
               into.begin_array();
               for (const auto& m : run) json_write(into, m);
               into.end_array();
             });
         w.end_array();
       },
       3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenMessages store;
    std::vector<Message> messages = conversation(6);
    const uint64_t id = new_conversation_id();
    said_body(store, messages, {&messages, id, 1, 0});
    c.between(store, messages, id);
    const std::vector<Message> copy = messages;
    const std::vector<Message>& said_of = c.same_vector ? messages : copy;
    const UnchangedScope saying({&said_of, id, c.serial, 6});
    EXPECT_EQ(runs_body(&store, messages), runs_body(nullptr, messages));
  }
}

TEST(WrittenMessages, ARunThatANewMessageJoinsIsLookedAtAgain) {
  // The last run said to be unchanged ended where the conversation did; a message of its role
  // added after it makes it longer.
  WrittenMessages store;
  std::vector<Message> messages = conversation(5);  // ends with a user message
  const uint64_t id = new_conversation_id();
  said_body(store, messages, {&messages, id, 1, 0});
  messages.push_back(Message::user("joins the last run"));
  EXPECT_EQ(said_body(store, messages, {&messages, id, 2, 5}), runs_body(nullptr, messages));
  messages.push_back(Message{"assistant", {ContentBlock::text("reply")}, {}});
  messages.push_back(Message::user("next"));
  EXPECT_EQ(said_body(store, messages, {&messages, id, 3, 6}), runs_body(nullptr, messages));
}

// The tools of a request written as a provider writes them, inside an object whose members are
// sorted: through `store`, or afresh without one. `writes` counts the writing of the tools.
std::string tools_body(WrittenMessages* store, const std::vector<ToolDefinition>& tools,
                       WriteOptions options, int* writes = nullptr) {
  std::string out;
  Writer w(out, options);
  w.begin_object();
  w.key("z");
  w.u64(1);
  w.key("tools");
  const auto write_tools = [&](Writer& into) {
    if (writes != nullptr) ++*writes;
    into.begin_array();
    for (const auto& t : tools) {
      into.begin_object();
      into.key("name");
      into.string(t.name);
      into.key("description");
      into.string(t.description);
      into.key("schema");
      into.value(t.parameters);
      into.end_object();
    }
    into.end_array();
  };
  if (store != nullptr) {
    store->write_tools(w, tools, write_tools);
  } else {
    write_tools(w);
  }
  w.key("a");
  w.boolean(true);
  w.end_object();
  return out;
}

TEST(WrittenMessages, ToolsAreWrittenAgainWhenAnyFieldDiffers) {
  // The text of the same definitions is taken again; definitions that differ in any field, or in
  // any node of a schema (also in ways that compare equal but are written apart), are written
  // afresh.
  const std::vector<ToolDefinition> tools = {
      {"read", "Reads a file",
       json{{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}}},
            {"limits", {{"i", -3}, {"u", 3u}, {"f", 0.5}, {"b", true}}},
            {"n", nullptr},
            {"a", json::array({1, "x"})}}},
      {"ls", "Lists \"files\"", json{{"type", "object"}}},
  };
  std::vector<std::vector<ToolDefinition>> variants;
  for (size_t t = 0; t < tools.size(); ++t) {
    auto renamed = tools;
    renamed[t].name += "x";
    variants.push_back(renamed);
    auto described = tools;
    described[t].description += "x";
    variants.push_back(described);
    const json schema = tools[t].parameters.get();
    std::vector<json::json_pointer> paths;
    node_paths(schema, json::json_pointer(), paths);
    for (const auto& path : paths) {
      auto changed_node = tools;
      json value = schema;
      value[path] = changed(schema[path]);
      changed_node[t].parameters = value;
      variants.push_back(changed_node);
      if (!path.empty() && schema[path.parent_pointer()].is_object()) {
        auto member_gone = tools;
        json fewer = schema;
        fewer[path.parent_pointer()].erase(path.back());
        member_gone[t].parameters = fewer;
        variants.push_back(member_gone);
      }
    }
  }
  auto as_float = tools;
  as_float[0].parameters.get()["limits"]["u"] = 3.0;
  variants.push_back(as_float);
  auto negative_zero = tools;
  negative_zero[0].parameters.get()["limits"]["f"] = -0.0;
  auto zero = negative_zero;
  zero[0].parameters.get()["limits"]["f"] = 0.0;
  variants.push_back(negative_zero);
  variants.push_back(zero);
  variants.push_back({tools[1], tools[0]});
  variants.push_back({tools[0]});
  variants.push_back({tools[0], tools[1], tools[1]});

  for (WriteOptions options :
       {WriteOptions{.widen_f32 = true, .sort_keys = true}, WriteOptions{}}) {
    for (const auto& other : variants) {
      WrittenMessages store;
      int writes = 0;
      EXPECT_EQ(tools_body(&store, tools, options, &writes), tools_body(nullptr, tools, options));
      EXPECT_EQ(tools_body(&store, tools, options, &writes), tools_body(nullptr, tools, options));
      EXPECT_EQ(writes, 1);  // the second took the text of the first
      EXPECT_EQ(tools_body(&store, other, options, &writes), tools_body(nullptr, other, options))
          << platform::json::dump(other[0].parameters);
      EXPECT_EQ(writes, 2);
      EXPECT_EQ(tools_body(&store, tools, options, &writes), tools_body(nullptr, tools, options));
    }
  }
  // Text written with other options is not taken.
  WrittenMessages store;
  int writes = 0;
  tools_body(&store, tools, {.sort_keys = true}, &writes);
  EXPECT_EQ(tools_body(&store, tools, {}, &writes), tools_body(nullptr, tools, {}));
  EXPECT_EQ(writes, 2);
}

TEST(WrittenMessages, AWordAboutToolsIsTakenForTheirOwnersNextCallAlone) {
  // Their owner says the definitions are those its previous call gave: their text is taken
  // uncompared, unless another call gave tools in between, the word is about other definitions,
  // or the word skips a call.
  const std::vector<Message> messages = {Message::user("go")};
  const WriteOptions options;
  struct Case {
    const char* name;
    bool other_call_between;
    bool word_about_a_copy;
    bool first_gave_others;  // the owner's first call gave the store other definitions
    uint64_t serial;         // of the call with the word
    bool taken;
  };
  const Case cases[] = {
      {"the next call", false, false, false, 2, true},
      {"another call gave tools in between", true, false, false, 2, false},
      {"the word is about a copy", false, true, false, 2, false},
      {"the previous call gave the store other definitions", false, false, true, 2, false},
      {"a call of the owner's went without the store", false, false, false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenMessages store;
    std::vector<ToolDefinition> tools = {{"read", "Reads a file", json{{"type", "object"}}}};
    const uint64_t id = new_conversation_id();
    const std::string before = tools_body(nullptr, tools, options);
    {
      std::vector<ToolDefinition> others = tools;
      others[0].description = "Other definitions";
      const UnchangedScope saying({&messages, id, 1, 0, nullptr});
      tools_body(&store, c.first_gave_others ? others : tools, options);
    }
    if (c.other_call_between) {
      const std::vector<ToolDefinition> other = {{"ls", "Lists", json{{"type", "object"}}}};
      const UnchangedScope saying({&messages, new_conversation_id(), 1, 0, nullptr});
      tools_body(&store, other, options);
      tools_body(&store, tools, options);
    }
    tools[0].description = "Changed unsaid";
    const std::vector<ToolDefinition> copy = tools;
    const UnchangedScope saying({&messages, id, c.serial, 0, c.word_about_a_copy ? &copy : &tools});
    EXPECT_EQ(tools_body(&store, tools, options),
              c.taken ? before : tools_body(nullptr, tools, options));
  }
}

TEST(WrittenMessages, LastingDefinitionsStandForTheirTextWhileTheyLive) {
  // Lasting definitions offered by call after call of new conversations are written once; once
  // they are let go, other lasting definitions (wherever they lie, even where the first lay) are
  // written afresh, and so are definitions given with no word or with a word about others.
  const std::vector<Message> messages = {Message::user("go")};
  const WriteOptions options;
  WrittenMessages store;
  int writes = 0;
  auto lasting = [](std::string description) {
    return std::make_shared<const std::vector<ToolDefinition>>(
        std::vector<ToolDefinition>{{"read", std::move(description), json{{"type", "object"}}}});
  };
  auto call = [&](const std::shared_ptr<const std::vector<ToolDefinition>>& tools,
                  const std::vector<ToolDefinition>& given) {
    const UnchangedScope saying({&messages, new_conversation_id(), 1, 0, nullptr, tools});
    return tools_body(&store, given, options, &writes);
  };
  auto first = lasting("Reads a file");
  EXPECT_EQ(call(first, *first), tools_body(nullptr, *first, options));
  EXPECT_EQ(writes, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(first, *first), tools_body(nullptr, *first, options));
  EXPECT_EQ(writes, 1) << "lasting definitions alive are not compared or written again";
  // Lists made one after another at one address, as an allocator may well place them.
  std::optional<std::vector<ToolDefinition>> slot;
  auto at_slot = [&slot](std::string description) {
    slot.emplace(std::vector<ToolDefinition>{{"read", std::move(description), json::object()}});
    return std::shared_ptr<const std::vector<ToolDefinition>>(std::make_shared<int>(0), &*slot);
  };
  for (int round = 0; round < 20; ++round) {
    first.reset();
    first = round < 10 ? lasting("Reads a file, version " + std::to_string(round))
                       : at_slot("Reads a file, version " + std::to_string(round));
    const int before = writes;
    EXPECT_EQ(call(first, *first), tools_body(nullptr, *first, options)) << round;
    EXPECT_EQ(writes, before + 1) << round;
  }
  // A word about other lasting definitions than those given vouches for nothing.
  auto other = lasting("Another text");
  std::vector<ToolDefinition> copy = *first;
  copy[0].description = "Changed in the copy";
  EXPECT_EQ(call(first, copy), tools_body(nullptr, copy, options));
  EXPECT_EQ(call(other, *first), tools_body(nullptr, *first, options));
}

TEST(WrittenMessages, AStringIsWrittenAsWritingItAfreshWould) {
  // Inside an object whose members are sorted, as a provider's body is: the same text, another
  // text, text that is not UTF-8 (its loss told each time), and other options.
  const std::vector<std::pair<std::string, WriteOptions>> calls = {
      {"You are \"helpful\".\nBe brief.", {.sort_keys = true}},
      {"You are \"helpful\".\nBe brief.", {.sort_keys = true}},
      {"You are \"helpful\".\nBe brief!", {.sort_keys = true}},
      {"bad \xff byte", {.sort_keys = true}},
      {"bad \xff byte", {.sort_keys = true}},
      {"", {.sort_keys = true}},
      {"", {}},
      {"You are \"helpful\".\nBe brief.", {.widen_f32 = true, .sort_keys = true}},
      {"You are \"helpful\".\nBe brief.", {.pretty = true}},
  };
  auto body = [](WrittenMessages* store, const std::string& text, WriteOptions options,
                 std::string* loss) {
    std::string out;
    Writer w(out, options);
    w.begin_object();
    w.key("z");
    w.u64(1);
    w.key("system");
    if (store != nullptr) {
      store->write_string(w, text);
    } else {
      w.string(text);
    }
    w.key("a");
    w.boolean(true);
    w.end_object();
    *loss = std::string(w.first_loss());
    return out;
  };
  WrittenMessages store;
  for (const auto& [text, options] : calls) {
    std::string loss, fresh_loss;
    EXPECT_EQ(body(&store, text, options, &loss), body(nullptr, text, options, &fresh_loss))
        << text;
    EXPECT_EQ(loss, fresh_loss) << text;
  }
}

// How many messages `store` wrote afresh for `messages` (the rest it took as kept), checking the
// body against writing every message afresh.
size_t written_afresh(WrittenMessages& store, const std::vector<Message>& messages) {
  size_t count = 0;
  std::string out;
  Writer w(out, {.sort_keys = true});
  w.begin_array();
  store.write(w, messages, {}, [&count](Writer& into, const Message& m) {
    ++count;
    json_write(into, m);
  });
  w.end_array();
  EXPECT_EQ(out, fresh(messages, {.sort_keys = true}));
  return count;
}

std::vector<Message> named_conversation(const std::string& name, int n) {
  std::vector<Message> messages;
  for (int i = 0; i < n; ++i) {
    messages.push_back(Message{i % 2 == 0 ? "user" : "assistant",
                               {ContentBlock::text(name + " message " + std::to_string(i))},
                               {}});
  }
  return messages;
}

// Changes `messages` as a host's conversation changes between sends: grown by a message (kind
// 0), one message replaced by `edit` (1), cut by one or two (2); any other kind leaves it as it is.
void change_conversation(std::vector<Message>& messages, unsigned kind, const Message& edit,
                         std::mt19937& random, int step) {
  switch (kind) {
    case 0:
      messages.push_back(Message::user("grown at " + std::to_string(step)));
      break;
    case 1:
      if (!messages.empty()) messages[random() % messages.size()] = edit;
      break;
    case 2:
      if (messages.size() > 2) messages.resize(messages.size() - 1 - random() % 2);
      break;
    default:
      break;  // given again as it is
  }
}

TEST(WrittenMessages, ConversationsGivenInTurnEachFindTheirTextKept) {
  // Sessions of one agent share its client: conversations written in turn keep their text, a
  // shorter one that begins like a longer one (a branch, one cut short) does not cost the longer
  // one its text, and one more than the store keeps makes it let go of the one written longest
  // ago.
  WrittenMessages store;
  const auto a = named_conversation("a", 300);
  const auto b = named_conversation("b", 200);
  const auto a_start = std::vector<Message>(a.begin(), a.begin() + 10);
  const auto c = named_conversation("c", 50);
  EXPECT_EQ(written_afresh(store, a), a.size());
  EXPECT_EQ(written_afresh(store, b), b.size());
  EXPECT_EQ(written_afresh(store, a_start), a_start.size());
  EXPECT_EQ(written_afresh(store, c), c.size());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(written_afresh(store, a), 0u);
    EXPECT_EQ(written_afresh(store, b), 0u);
    EXPECT_EQ(written_afresh(store, a_start), 0u);
    EXPECT_EQ(written_afresh(store, c), 0u);
  }
  // A conversation that grows by a message writes that message alone.
  auto longer = a;
  longer.push_back(Message::user("and one more"));
  EXPECT_EQ(written_afresh(store, longer), 1u);
  // Four conversations are kept; new ones fill the store, and one past its count takes the
  // place of the one written longest ago (b's).
  for (size_t n = 4; n < WrittenMessages::kMaxConversations; ++n) {
    const auto d = named_conversation(std::string("conversation ") + std::to_string(n), 20);
    EXPECT_EQ(written_afresh(store, d), d.size());
    EXPECT_EQ(written_afresh(store, b), 0u) << n;
    EXPECT_EQ(written_afresh(store, longer), 0u) << n;
    EXPECT_EQ(written_afresh(store, a_start), 0u) << n;
  }
  EXPECT_EQ(store.kept_conversations(), WrittenMessages::kMaxConversations);
  const auto d = named_conversation("last", 20);
  EXPECT_EQ(written_afresh(store, d), d.size());
  EXPECT_EQ(written_afresh(store, longer), 0u);
  EXPECT_EQ(written_afresh(store, b), 0u);
  EXPECT_EQ(written_afresh(store, c), c.size());
  EXPECT_EQ(store.kept_conversations(), WrittenMessages::kMaxConversations);
}

TEST(WrittenMessages, AStoreOverItsBytesLetsGoOfTheConversationsWrittenLongestAgo) {
  // Bounded by bytes: conversations that fit are each kept, one that takes the store past its
  // bound lets go of those written longest ago, and the one written last is kept even alone
  // over it.
  const auto a = named_conversation("a", 2000);
  const auto b = named_conversation("b", 2000);
  const auto c = named_conversation("c", 2000);
  size_t one = 0;
  {
    WrittenMessages measure;
    written_afresh(measure, a);
    one = measure.kept_bytes();
  }
  WrittenMessages roomy(16 * one);
  WrittenMessages tight(1);
  for (int round = 0; round < 3; ++round) {
    for (const auto* messages : {&a, &b, &c}) {
      EXPECT_EQ(written_afresh(roomy, *messages), round == 0 ? messages->size() : 0u);
      EXPECT_EQ(written_afresh(tight, *messages), messages->size());
      EXPECT_EQ(tight.kept_conversations(), 1u);
      EXPECT_EQ(written_afresh(tight, *messages), 0u);
    }
  }
  EXPECT_EQ(roomy.kept_conversations(), 3u);
}

TEST(WrittenMessages, ManyConversationsInAnyOrderWriteWhatWritingAfreshWould) {
  // More conversations than a few, of their own texts, given in turn in a random order, grown,
  // edited and cut as they go, through a store that keeps them all and through one too small to
  // keep more than the last: every body is what writing afresh gives, and through the one that
  // keeps them, a conversation given again as it was writes nothing afresh.
  std::mt19937 random(20261218);
  for (int trial = 0; trial < 20; ++trial) {
    const size_t n = 5 + random() % 12;
    std::vector<std::vector<Message>> pool;
    for (size_t c = 0; c < n; ++c) {
      pool.push_back(named_conversation("c" + std::to_string(c), 1 + random() % 60));
    }
    WrittenMessages kept;
    WrittenMessages tight(1);
    std::vector<bool> written(n, false);
    for (int step = 0; step < 300; ++step) {
      const size_t c = random() % n;
      std::vector<Message>& messages = pool[c];
      const unsigned change = random() % 5;
      change_conversation(messages, change, Message::user("edited " + std::to_string(step)), random,
                          step);
      // Those written_afresh writes with: a store starts over when they change.
      const WriteOptions options{.sort_keys = true};
      const bool spliced = step % 2 == 0;
      if (change >= 3 && written[c]) {
        ASSERT_EQ(written_afresh(kept, messages), 0u) << "trial " << trial << " step " << step;
      }
      ASSERT_EQ(through(kept, messages, options, spliced), fresh_body(messages, options))
          << "trial " << trial << " step " << step;
      ASSERT_EQ(through(tight, messages, options, spliced), fresh_body(messages, options))
          << "trial " << trial << " step " << step;
      written[c] = true;
    }
  }
}

TEST(WrittenMessages, AnyOrderOfConversationsWritesWhatWritingAfreshWould) {
  // Conversations that begin alike, cut, grown, edited anywhere and given back in a random
  // order through one store: each body is what writing every message afresh gives, whichever
  // conversation's kept text the store took it for.
  std::mt19937 random(20261218);
  std::vector<std::vector<Message>> pool;
  for (const char* name : {"x", "y"}) {
    auto base = named_conversation(name, 40);
    pool.push_back(base);
    pool.emplace_back(base.begin(), base.begin() + 5);
    pool.emplace_back(base.begin(), base.begin() + 39);
  }
  WrittenMessages store;
  for (int step = 0; step < 400; ++step) {
    std::vector<Message>& messages = pool[random() % pool.size()];
    change_conversation(messages, random() % 4, Message::user("edited"), random, step);
    const auto& options = WriteOptions{.widen_f32 = true, .sort_keys = true};
    ASSERT_EQ(through(store, messages, options, step % 2 == 0), fresh_body(messages, options))
        << "step " << step;
  }
}

TEST(WrittenMessages, SessionsWritingAtOnceEachGetTheirOwnBody) {
  // Sessions of one agent write through its one store from their own threads: whichever finds
  // it busy writes without it, and a body taken as spans stays right while others write on.
  WrittenMessages store;
  std::vector<std::thread> sessions;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&store, &wrong, t] {
      auto messages = named_conversation("session " + std::to_string(t), 30);
      const WriteOptions options{.widen_f32 = true, .sort_keys = true};
      for (int step = 0; step < 150; ++step) {
        messages.push_back(Message::user("step " + std::to_string(step)));
        if (step % 7 == 0) messages.erase(messages.begin() + 1);
        if (through(store, messages, options, step % 2 == 0) != fresh_body(messages, options)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& s : sessions) s.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelvra::core::llm
