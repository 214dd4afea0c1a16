/*
 * Checks which lane a tool name leads to and that a lane's JSON text and its name agree in both
 * directions.
 */
#include "core/events/session_lane.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace kelvra::core::queue {
namespace {

namespace json = platform::json;

// The later rows are near misses. Another case, a trailing space, a prefix, a suffix and an empty
// name all give Execute, so the lookup must not trim, fold case or match parts of a name.
TEST(SessionLane, ToolNamesPickTheirLane) {
  const std::pair<const char*, SessionLane> cases[] = {
      {"ls", SessionLane::Query},         {"read", SessionLane::Query},
      {"glob", SessionLane::Query},       {"grep", SessionLane::Query},
      {"search", SessionLane::Query},     {"web_fetch", SessionLane::Query},
      {"list_files", SessionLane::Query}, {"web_search", SessionLane::Query},
      {"bash", SessionLane::Execute},     {"write", SessionLane::Execute},
      {"edit", SessionLane::Execute},     {"Read", SessionLane::Execute},
      {"read ", SessionLane::Execute},    {"mcp__fs__read", SessionLane::Execute},
      {"", SessionLane::Execute},         {"grep2", SessionLane::Execute},
  };
  for (const auto& [name, lane] : cases) {
    EXPECT_EQ(lane_from_tool_name(name), lane) << '"' << name << '"';
  }
}

TEST(SessionLane, JsonIsTheName) {
  const std::pair<SessionLane, const char*> cases[] = {
      {SessionLane::Control, "Control"},
      {SessionLane::Query, "Query"},
      {SessionLane::Execute, "Execute"},
      {SessionLane::Generate, "Generate"},
  };
  for (const auto& [lane, name] : cases) {
    EXPECT_EQ(session_lane_name(lane), name);
    const std::string text = std::string("\"") + name + "\"";
    EXPECT_EQ(json::to_text(lane), text);
    EXPECT_EQ(json::from_text<SessionLane>(text).value(), lane);
  }
  // Lane names are case-sensitive on reading too. Column 9 is the closing quote, as the quoted
  // word is nine characters long.
  auto bad = json::from_text<SessionLane>(R"("execute")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "unknown variant `execute`, expected one of `Control`, `Query`, `Execute`, "
            "`Generate` at line 1 column 9");
}

}  // namespace
}  // namespace kelvra::core::queue
