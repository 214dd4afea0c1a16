/*
 * Pins the JSON form of a session record from both sides. A minimal record is compared with its
 * literal text, and a full one goes out, back and out again. The reader and error tables then
 * derive their inputs from that same literal, mostly by replacing pieces of it through edit and
 * edited. A change to the written format therefore starts at kMinimal, and the replaced pieces
 * must still occur in it.
 */
#include "core/store/session_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/store/internal/sample_sessions.hpp"

namespace kelvra::core::store {
namespace {

// The smallest record that reads, as a save builds it.
constexpr const char* kMinimal = R"({
  "id": "s1",
  "config": {
    "name": "n",
    "workspace": "/w",
    "system_prompt": null,
    "max_context_length": 100,
    "auto_compact": false,
    "auto_compact_threshold": 0.8,
    "storage_type": "file",
    "planning_enabled": false,
    "goal_tracking": false
  },
  "state": "Active",
  "messages": [],
  "context_usage": {
    "used_tokens": 0,
    "max_tokens": 0,
    "percent": 0.0,
    "turns": 0
  },
  "total_usage": {
    "prompt_tokens": 0,
    "completion_tokens": 0,
    "total_tokens": 0,
    "cache_read_tokens": null,
    "cache_write_tokens": null
  },
  "total_cost": 0.0,
  "cost_records": [],
  "tool_names": [],
  "thinking_enabled": false,
  "thinking_budget": null,
  "created_at": 1718000000,
  "updated_at": 1718000000,
  "tasks": []
})";

// Sets only what differs from the defaults. The rest of kMinimal, such as the 0.8 threshold and
// the "file" storage, comes from the types' own initial values, so changing one of those breaks
// the exact comparison.
SessionData minimal() {
  SessionData d;
  d.id = "s1";
  d.config.name = "n";
  d.config.workspace = "/w";
  d.config.max_context_length = 100;
  d.state = session::SessionState::Active;
  d.created_at = d.updated_at = 1718000000;
  return d;
}

TEST(SessionData, SavedRecordIsWrittenExactly) {
  auto text = session_to_text(minimal());
  ASSERT_TRUE(text.ok()) << text.error().display();
  // Comparing whole strings fixes the key order, the indent and the form of empty lists, and shows
  // that the absent model_name, llm_config and parent_id leave no key behind.
  EXPECT_EQ(*text, kMinimal);
  auto back = session_from_text(*text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, minimal());
}

TEST(SessionData, FullRecordRoundTripsByteExactly) {
  const SessionData d = internal::full_session("full/1");
  auto text = session_to_text(d);
  ASSERT_TRUE(text.ok()) << text.error().display();
  auto back = session_from_text(*text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, d);
  // Writing the record a second time catches differences that comparing the records alone could
  // miss, such as a number that prints differently after being read.
  auto again = session_to_text(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
  // Field order of the optional members and the nested settings.
  const std::string& t = *text;
  // The two parent_id entries include their values because the key occurs both in the config and
  // at the top level. The percentage must print as 0.617, the short form of the float; widened to
  // a double it would show extra digits.
  const char* order[] = {"\"id\"",
                         "\"config\"",
                         "\"queue_config\"",
                         "\"confirmation_policy\"",
                         "\"permission_policy\"",
                         "\"parent_id\": \"parent-config\"",
                         "\"security_config\"",
                         "\"planning_enabled\"",
                         "\"state\": \"Paused\"",
                         "\"messages\"",
                         "\"reasoning_content\"",
                         "\"context_usage\"",
                         "\"percent\": 0.617",
                         "\"total_usage\"",
                         "\"total_cost\": 0.0123",
                         "\"model_name\"",
                         "\"cost_records\"",
                         "\"tool_names\"",
                         "\"thinking_enabled\"",
                         "\"thinking_budget\": 4096",
                         "\"created_at\"",
                         "\"updated_at\"",
                         "\"llm_config\"",
                         "\"tasks\"",
                         "\"parent_id\": \"parent-1\""};
  size_t at = 0;
  for (const char* key : order) {
    // Each search starts where the previous key was found, so a key that is present but too early
    // counts as missing.
    size_t found = t.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after offset " << at;
    at = found;
  }
  EXPECT_NE(t.back(), '\n');
}

TEST(SessionData, ApiKeyIsReadButNeverWritten) {
  SessionData d = minimal();
  d.llm_config = LlmConfigData{"openai", "gpt", "sk-secret", std::nullopt};
  auto text = session_to_text(d);
  ASSERT_TRUE(text.ok());
  // The key was set in the record, so its absence from the text shows that the writer leaves it
  // out even when there is one.
  EXPECT_EQ(text->find("sk-secret"), std::string::npos);
  EXPECT_NE(text->find("\"llm_config\": {\n    \"provider\": \"openai\",\n    \"model\": \"gpt\",\n"
                       "    \"base_url\": null\n  }"),
            std::string::npos)
      << *text;

  // The last closing brace is the record's own, so the new member lands at the top level. The
  // unknown "x" inside llm_config must be skipped without an error.
  std::string with_key = kMinimal;
  with_key.insert(with_key.rfind('}'),
                  ",\"llm_config\":{\"provider\":\"p\",\"model\":\"m\",\"api_key\":\"k\",\"x\":1}");
  auto read = session_from_text(with_key);
  ASSERT_TRUE(read.ok()) << read.error().display();
  ASSERT_TRUE(read->llm_config.has_value());
  EXPECT_EQ(read->llm_config->api_key, "k");
  EXPECT_EQ(read->llm_config->base_url, std::nullopt);
  // The quotes are part of the search because a bare k also occurs in keys such as "tasks".
  EXPECT_EQ(session_to_text(*read)->find("\"k\""), std::string::npos);
}

// `s` with the first `from` replaced by `to`.
std::string edit(std::string s, const std::string& from, const std::string& to) {
  // A piece that is not found fails the test. Without that check the case would run on unedited
  // text and could pass without testing anything.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}
std::string edited(const std::string& from, const std::string& to) {
  return edit(kMinimal, from, to);
}

// A conversation whose one tool call carries arguments nested `depth` arrays deep.
std::string nested_input(int depth) {
  // A depth of 2 gives the input [[]]. The arrays sit in a tool call's arguments, which may hold
  // arbitrary JSON, so the nesting meets no type error first.
  return edited("\"messages\": []",
                "\"messages\": [{\"role\": \"assistant\", \"content\": [{\"type\": \"tool_use\", "
                "\"id\": \"a\", \"name\": \"b\", \"input\": " +
                    std::string(depth, '[') + std::string(depth, ']') + "}]}]");
}

TEST(SessionData, ReaderAcceptsAliasesDefaultsAndUnknownKeys) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The tests after the loop pick rows 0 and 5 by position, so new rows belong at the end. Where
  // the last member of an object is cut, the comma before it goes too, which keeps the text valid
  // JSON.
  const Case cases[] = {
      {"todos for tasks", edited("\"tasks\": []",
                                 "\"todos\": [{\"id\":\"t\",\"content\":\"c\","
                                 "\"status\":\"pending\",\"priority\":\"low\"}]")},
      {"optional fields absent",
       edit(edited("  \"total_cost\": 0.0,\n  \"cost_records\": [],\n", ""), ",\n  \"tasks\": []",
            "")},
      {"unknown keys",
       edited("\"state\": \"Active\",", "\"state\": \"Active\", \"extra\": {\"a\":[1]},")},
      {"config defaults",
       edited("    \"auto_compact\": false,\n    \"auto_compact_threshold\": 0.8,\n"
              "    \"storage_type\": \"file\",\n    \"planning_enabled\": false,\n"
              "    \"goal_tracking\": false\n",
              "    \"auto_compact\": false,\n    \"zzz\": 1\n")},
      {"nulls for optionals", edited("\"tasks\": []",
                                     "\"tasks\": [], \"model_name\": null, "
                                     "\"llm_config\": null, \"parent_id\": null")},
      {"negative time", edited("\"created_at\": 1718000000", "\"created_at\": -5")},
  };
  for (const auto& c : cases) {
    auto r = session_from_text(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display() << "\n" << c.text;
    // These three values hold in every row, whether they were read from the text or filled in as
    // defaults; the "config defaults" row drops the threshold and the storage type to show the
    // latter.
    EXPECT_FLOAT_EQ(r->config.auto_compact_threshold, 0.8f) << c.name;
    EXPECT_EQ(r->config.storage_type, session::StorageBackend::File) << c.name;
    EXPECT_EQ(r->total_cost, 0.0) << c.name;
  }
  auto todos = session_from_text(cases[0].text);
  ASSERT_EQ(todos->tasks.size(), 1u);
  EXPECT_NE(session_to_text(*todos)->find("\"tasks\": ["), std::string::npos);
  EXPECT_EQ(session_from_text(cases[5].text)->created_at, -5);
}

TEST(SessionData, ReaderErrors) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_starts;
  };
  const Case cases[] = {
      {"not json", "{\"id\": ", "EOF while parsing a value"},
      {"not an object", "42", "invalid type: integer `42`, expected struct SessionData"},
      {"trailing", std::string(kMinimal) + " x", "trailing characters"},
      {"missing id and updated_at",
       edit(edited("\"id\": \"s1\",", ""), ",\n  \"updated_at\": 1718000000", ""),
       "missing field `id`"},
      {"missing updated_at", edited(",\n  \"updated_at\": 1718000000", ""),
       "missing field `updated_at`"},
      {"missing config name", edited("\"name\": \"n\",", ""), "missing field `name`"},
      {"tasks and todos", edited("\"tasks\": []", "\"tasks\": [], \"todos\": []"),
       "duplicate field `tasks`"},
      {"todos and tasks", edited("\"tasks\": []", "\"todos\": [], \"tasks\": []"),
       "duplicate field `tasks`"},
      {"id twice", edited("\"id\": \"s1\",", "\"id\": \"s1\", \"id\": \"s2\","),
       "duplicate field `id`"},
      {"fractional time", edited("\"created_at\": 1718000000", "\"created_at\": 1.5"),
       "invalid type: floating point `1.5`, expected i64"},
      {"negative budget", edited("\"thinking_budget\": null", "\"thinking_budget\": -1"),
       "invalid value: integer `-1`, expected u64"},
      {"state case", edited("\"Active\"", "\"active\""), "unknown variant `active`"},
      {"null list", edited("\"tool_names\": []", "\"tool_names\": null"), "invalid type: null"},
      {"short array", "[\"s1\"]", "invalid length 1, expected struct SessionData with 17 elements"},
      // The record, the list, the message, its content and the block are five levels.
      {"deep nesting", nested_input(123), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = session_from_text(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The end of the message holds the position in the text, which the next check looks for
    // without fixing its numbers.
    EXPECT_EQ(r.error().display().rfind(c.error_starts, 0), 0u)
        << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(" at line "), std::string::npos) << c.name;
  }
  // The limit lies between the two depths: 5 levels around the input plus 122 arrays make 127,
  // which reads, while 123 arrays make 128, which is refused.
  auto ok = session_from_text(nested_input(122));
  EXPECT_TRUE(ok.ok()) << ok.error().display();
}

TEST(SessionData, UnfaithfulRecordsFailToWrite) {
  struct Case {
    const char* name;
    void (*spoil)(SessionData&);
    const char* error;
  };
  // JSON has no form for NaN or infinity, and the byte 0xff occurs in no valid UTF-8 text, so none
  // of these records could read back the same.
  const Case cases[] = {
      {"NaN cost", [](SessionData& d) { d.total_cost = std::nan(""); },
       "cannot write a float that is not finite"},
      {"infinite percent",
       [](SessionData& d) { d.context_usage.percent = std::numeric_limits<float>::infinity(); },
       "cannot write a float that is not finite"},
      {"broken UTF-8", [](SessionData& d) { d.tool_names.push_back("bad\xff"); },
       "cannot write text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one row's damage out of the next, so the reported loss is
    // the row's own.
    SessionData d = minimal();
    c.spoil(d);
    auto r = session_to_text(d);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST(SessionData, ToolNamesFromDefinitions) {
  EXPECT_TRUE(SessionData::tool_names_from_definitions({}).empty());
  std::vector<llm::ToolDefinition> defs(3);
  defs[0].name = "read";
  defs[1].name = "bash";
  defs[2].name = "read";
  // The order is kept and the second "read" is not merged with the first.
  EXPECT_EQ(SessionData::tool_names_from_definitions(defs),
            (std::vector<std::string>{"read", "bash", "read"}));
}

}  // namespace
}  // namespace kelvra::core::store
