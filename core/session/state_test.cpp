/*
 * Checks how the session's settings and usage records are read from and written to JSON, down to
 * the exact text of the errors. Good inputs are compared with expected fields or whole records;
 * most bad inputs go through expect_errors, which compares complete messages. Errors from
 * from_text end in a line and column, while those from from_value have none, since a value tree is
 * read there and not text. The tests share no mutable state, so they may run in any order.
 */
#include "core/session/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::session {
namespace {

namespace json = platform::json;

// One rejected input and the whole message it must give, position included. The pointers own
// nothing; the tables below fill them from string literals, which live as long as the program.
struct ErrorCase {
  const char* input;
  const char* error;
};

// T is the type being read and has to be named at the call, because no argument mentions it. The
// function must return void, as ASSERT_FALSE returns from it on failure: the first input that is
// wrongly accepted ends its table, while the calling test goes on.
template <typename T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = json::from_text<T>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    // A wrong message is only recorded, so the remaining cases still run.
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

// Just the four keys that have no default; ObjectFormRules shows each of them being reported when
// it is missing.
constexpr const char* kMinimal =
    R"({"name":"s","workspace":"/w","max_context_length":200000,"auto_compact":true})";

TEST(SessionState, ReadsNamesAndUnitObjects) {
  // The last entry gives the variant as a one-key object holding null, which must read the same as
  // the bare name.
  const std::pair<const char*, SessionState> good[] = {
      {R"("Unknown")", SessionState::Unknown}, {R"("Active")", SessionState::Active},
      {R"("Paused")", SessionState::Paused},   {R"("Completed")", SessionState::Completed},
      {R"("Error")", SessionState::Error},     {R"({"Paused":null})", SessionState::Paused},
  };
  for (const auto& [text, state] : good) {
    auto r = json::from_text<SessionState>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
    EXPECT_EQ(*r, state) << text;
  }
  EXPECT_EQ(json::to_text(SessionState::Completed), R"("Completed")");
  // Names are matched with their case, and the column is that of the closing quote: "active" with
  // its quotes is 8 characters long, the empty string 2.
  expect_errors<SessionState>({
      {R"("active")",
       "unknown variant `active`, expected one of `Unknown`, `Active`, `Paused`, `Completed`, "
       "`Error` at line 1 column 8"},
      {R"("")",
       "unknown variant ``, expected one of `Unknown`, `Active`, `Paused`, `Completed`, `Error` "
       "at line 1 column 2"},
  });
}

TEST(SessionConfig, MinimalObjectTakesDefaults) {
  auto c = json::from_text<SessionConfig>(kMinimal);
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->name, "s");
  EXPECT_EQ(c->workspace, "/w");
  EXPECT_EQ(c->max_context_length, 200000u);
  EXPECT_TRUE(c->auto_compact);
  EXPECT_FALSE(c->system_prompt);
  EXPECT_FLOAT_EQ(c->auto_compact_threshold, 0.8f);
  EXPECT_EQ(c->storage_type, StorageBackend::File);
  EXPECT_FALSE(c->queue_config);
  EXPECT_FALSE(c->confirmation_policy);
  EXPECT_FALSE(c->permission_policy);
  EXPECT_FALSE(c->parent_id);
  EXPECT_FALSE(c->security_config);
  EXPECT_FALSE(c->planning_enabled);
  EXPECT_FALSE(c->goal_tracking);
  // Written again: the system prompt as null, the absent settings not at all.
  EXPECT_EQ(json::to_text(*c),
            R"({"name":"s","workspace":"/w","system_prompt":null,"max_context_length":200000,)"
            R"("auto_compact":true,"auto_compact_threshold":0.8,"storage_type":"file",)"
            R"("planning_enabled":false,"goal_tracking":false})");
}

// Gives all fourteen settings a value, optional ones included, so that the nested records pass
// through the writer and the reader too.
TEST(SessionConfig, FullRecordRoundTripsInTextAndPrettyForms) {
  SessionConfig c;
  c.name = "child";
  c.workspace = "/work/space";
  c.system_prompt = "be brief";
  c.max_context_length = 128000;
  c.auto_compact = false;
  c.auto_compact_threshold = 0.65f;
  c.storage_type = StorageBackend::Memory;
  c.queue_config = queue::SessionQueueConfig::make_default();
  // Puts a map keyed by an enum through the round trip as well.
  c.queue_config->lane_timeouts[static_cast<queue::SessionLane>(2)] = 5000;
  c.confirmation_policy = hitl::ConfirmationPolicy{
      true, 1500, hitl::TimeoutAction::AutoApprove, {static_cast<queue::SessionLane>(1)}};
  c.permission_policy = permissions::PermissionPolicy{};
  c.permission_policy->add_deny("Bash(rm:*)");
  c.parent_id = "parent-1";
  c.security_config = security::SecurityConfig{
      true,
      {{"email", "[a-z]+@[a-z]+", common::privacy::SensitivityLevel::Sensitive, "mail"}},
      common::privacy::RedactionStrategy::Hash,
      {"example.org"},
      {"rm -rf /"},
      {true, false, true, false}};
  c.planning_enabled = true;
  c.goal_tracking = true;

  // Layout must not matter to the reader: the pretty and the compact text both have to give back a
  // record equal to c.
  for (bool pretty : {false, true}) {
    const std::string text = json::to_text(c, {.pretty = pretty});
    auto back = json::from_text<SessionConfig>(text);
    ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << text;
    EXPECT_EQ(*back, c) << text;
  }
  // The same record by way of a value tree, with no text in between.
  auto from_value = json::from_value<SessionConfig>(json::to_value(c));
  ASSERT_TRUE(from_value.ok()) << from_value.error().display();
  EXPECT_EQ(from_value->confirmation_policy, c.confirmation_policy);
  EXPECT_EQ(from_value->parent_id, c.parent_id);

  const std::string text = json::to_text(c);
  // The threshold keeps its short float form; the same float widened to a double would print as
  // 0.6499999761581421.
  EXPECT_NE(text.find(R"("auto_compact_threshold":0.65,"storage_type":"memory","queue_config":{)"),
            std::string::npos)
      << text;
  // The third piece is delimited with x because its rule text contains a parenthesis followed by a
  // quote, which would end a plain raw string early. Lane value 1 is written as the name Query,
  // and empty rule lists are still written as [].
  EXPECT_NE(text.find(R"("confirmation_policy":{"enabled":true,"default_timeout_ms":1500,)"
                      R"("timeout_action":"AutoApprove","yolo_lanes":["Query"]},)"
                      R"x("permission_policy":{"deny":[{"rule":"Bash(rm:*)"}],"allow":[],)x"
                      R"("ask":[],"default_decision":"ask","enabled":true},)"
                      R"("parent_id":"parent-1","security_config":{"enabled":true,)"),
            std::string::npos)
      << text;
}

// Reading from a JSON object. Having a default is not the same as being optional: storage_type and
// planning_enabled may be absent, yet both refuse null, while queue_config accepts it. The integer
// 4294967296 is 2^32, one more than a u32 can hold.
TEST(SessionConfig, ObjectFormRules) {
  // Any key order, unknown keys skipped whatever their value, null for optional settings.
  auto c = json::from_text<SessionConfig>(
      R"({"auto_compact":false,"future_key":[{"x":[1,2]}],"max_context_length":1,)"
      R"("queue_config":null,"security_config":null,"parent_id":null,"workspace":"w",)"
      R"("name":"n","storage_type":"custom","goal_tracking":true})");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->storage_type, StorageBackend::Custom);
  EXPECT_FALSE(c->queue_config);
  EXPECT_FALSE(c->security_config);
  EXPECT_TRUE(c->goal_tracking);

  // The column depends on when the error is noticed. A missing field shows at the closing brace of
  // its object: the first text has 52 characters, hence column 52. A duplicate shows as soon as
  // the second key is read, 18 characters in, before its value. An unknown lane name is likewise
  // reported at the end of its key. If several fields are missing, the first in written order is
  // named, so an object with auto_compact alone reports name.
  expect_errors<SessionConfig>({
      {R"({"name":"s","workspace":"/w","max_context_length":1})",
       "missing field `auto_compact` at line 1 column 52"},
      {R"({"auto_compact":true})", "missing field `name` at line 1 column 21"},
      {R"({"name":"s","max_context_length":1,"auto_compact":true})",
       "missing field `workspace` at line 1 column 55"},
      {R"({"name":"s","workspace":"/w","auto_compact":true})",
       "missing field `max_context_length` at line 1 column 49"},
      {R"({"name":"s","name":"t","workspace":"/w","max_context_length":1,"auto_compact":true})",
       "duplicate field `name` at line 1 column 18"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":true,)"
       R"("storage_type":"disk"})",
       "unknown variant `disk`, expected one of `memory`, `file`, `custom` at line 1 column 93"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":true,)"
       R"("storage_type":null})",
       "expected value at line 1 column 88"},
      {R"({"name":"s","workspace":"/w","max_context_length":4294967296,"auto_compact":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 72"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":true,)"
       R"("planning_enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 95"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":true,)"
       R"("security_config":{}})",
       "missing field `enabled` at line 1 column 92"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":true,)"
       R"("queue_config":{"laneHandlers":{"control":{"mode":"Internal","timeout_ms":1}}}})",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate` at "
       "line 1 column 113"},
      {R"({"name":"s","workspace":"/w","max_context_length":1,"auto_compact":true,)"
       R"("confirmation_policy":{"enabled":true,"default_timeout_ms":5,)"
       R"("timeout_action":"Reject"}})",
       "missing field `yolo_lanes` at line 1 column 159"},
  });
}

// The array form matches values by position, in the order in which the object form is written.
// Counting from 0, 0.5 is element 5, "memory" element 6 and "p" element 10.
TEST(SessionConfig, ArrayFormFillsTrailingDefaults) {
  // Twelve values: the last two take their defaults.
  auto c = json::from_text<SessionConfig>(
      R"(["n","/w",null,10,true,0.5,"memory",null,null,null,"p",null])");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_FLOAT_EQ(c->auto_compact_threshold, 0.5f);
  EXPECT_EQ(c->storage_type, StorageBackend::Memory);
  EXPECT_EQ(c->parent_id, "p");
  EXPECT_FALSE(c->planning_enabled);
  EXPECT_FALSE(c->goal_tracking);

  auto full = json::from_text<SessionConfig>(
      R"(["n","/w","sp",10,false,0.9,"file",{},null,{},null,null,true,true])");
  ASSERT_TRUE(full.ok()) << full.error().display();
  // An empty object is not the same as null: it yields a record that is present and holds its
  // defaults.
  EXPECT_EQ(full->queue_config, queue::SessionQueueConfig{});
  EXPECT_EQ(full->permission_policy, permissions::PermissionPolicy{});
  EXPECT_TRUE(full->planning_enabled);

  constexpr const char* kExpect = "expected struct SessionConfig with 14 elements";
  // The number is the position, from 0, of the first element that is neither present nor
  // defaulted, not the array's length. Five values leave positions 5 and 6 to their defaults, so
  // reading stops at 7, queue_config. Eleven values stop at 11, security_config: an optional
  // setting that an object may omit must be present in an array, if only as null.
  const std::pair<const char*, int> short_arrays[] = {
      {R"([])", 0},
      {R"(["n","/w"])", 2},
      {R"(["n","/w",null,10,true])", 7},  // the threshold and storage kind have defaults
      {R"(["n","/w",null,10,true,0.5,"file",null,null,null,null])", 11},
  };
  for (const auto& [text, position] : short_arrays) {
    auto r = json::from_value<SessionConfig>(*json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), "invalid length " + std::to_string(position) + ", " + kExpect)
        << text;
  }
  // Fifteen values for fourteen settings; here the number is the array's real length.
  auto too_long = json::from_value<SessionConfig>(
      *json::parse(R"(["n","/w",null,10,true,0.5,"file",null,null,null,null,null,false,false,1])"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().display(), "invalid length 15, expected fewer elements in array");
}

TEST(ContextUsage, ReadsAndWrites) {
  auto u = json::from_text<ContextUsage>(
      R"({"turns":3,"percent":12.5,"extra":{},"max_tokens":200000,"used_tokens":25000})");
  ASSERT_TRUE(u.ok()) << u.error().display();
  // Keys are matched by name, so shuffled keys and an unknown one still fill the right fields.
  EXPECT_EQ(*u, (ContextUsage{25000, 200000, 12.5f, 3}));
  EXPECT_EQ(json::to_text(*u),
            R"({"used_tokens":25000,"max_tokens":200000,"percent":12.5,"turns":3})");
  EXPECT_EQ(json::from_text<ContextUsage>("[1,2,0.25,4]").value(), (ContextUsage{1, 2, 0.25f, 4}));
  // A float that is not finite is written as null (and does not read back as a number).
  ContextUsage nan{1, 2, std::numeric_limits<float>::quiet_NaN(), 4};
  EXPECT_EQ(json::to_text(nan), R"({"used_tokens":1,"max_tokens":2,"percent":null,"turns":4})");
  // 0.8f is written with the fewest digits that identify the float; as a double it would print as
  // 0.800000011920929.
  EXPECT_EQ(json::to_text(ContextUsage{0, 0, 0.8f, 0}),
            R"({"used_tokens":0,"max_tokens":0,"percent":0.8,"turns":0})");

  // A negative count is refused at the end of the number, column 17, and not wrapped into a large
  // u64. Three array values stop at position 3 because turns has no default.
  expect_errors<ContextUsage>({
      {R"({"used_tokens":1,"max_tokens":2,"percent":3})",
       "missing field `turns` at line 1 column 44"},
      {R"({"turns":1,"max_tokens":2})", "missing field `used_tokens` at line 1 column 26"},
      {R"({"used_tokens":1,"used_tokens":1,"max_tokens":2,"percent":3,"turns":4})",
       "duplicate field `used_tokens` at line 1 column 30"},
      {R"({"used_tokens":-1,"max_tokens":2,"percent":3,"turns":4})",
       "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"[1,2,3]",
       "invalid length 3, expected struct ContextUsage with 4 elements at line 1 column 7"},
  });
}

TEST(StorageBackend, ReadsExactLowerCaseNames) {
  EXPECT_EQ(json::from_text<StorageBackend>(R"("memory")").value(), StorageBackend::Memory);
  EXPECT_EQ(json::from_text<StorageBackend>(R"({"custom":null})").value(), StorageBackend::Custom);
  EXPECT_EQ(json::to_text(StorageBackend::File), R"("file")");
  // Read from a value, so the message carries no line and column.
  auto upper = json::from_value<StorageBackend>(*json::parse(R"("Memory")"));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().display(),
            "unknown variant `Memory`, expected one of `memory`, `file`, `custom`");
}

}  // namespace
}  // namespace kelvra::core::session
