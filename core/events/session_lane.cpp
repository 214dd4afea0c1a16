/*
 * Keeps one table of lane names that serves both the JSON form and session_lane_name, so the two
 * can't drift apart, and places tool calls by looking the name up in a fixed list.
 */
#include "core/events/session_lane.hpp"

#include <algorithm>
#include <array>

#include "platform/json/json.hpp"

namespace kelvra::core::queue {

namespace json = platform::json;

KELVRA_JSON_DEFINE(SessionLane,
                   json::string_enum<SessionLane>("SessionLane",
                                                  {{"Control", SessionLane::Control},
                                                   {"Query", SessionLane::Query},
                                                   {"Execute", SessionLane::Execute},
                                                   {"Generate", SessionLane::Generate}}))

std::string_view session_lane_name(SessionLane lane) {
  // The null pointer carries just the type, which selects the description defined above.
  return kelvra_json_description(static_cast<const SessionLane*>(nullptr)).name_of(lane);
}

SessionLane lane_from_tool_name(std::string_view tool_name) {
  // Tools that only look: they may run beside each other without waiting for commands that
  // change the workspace.
  static constexpr std::array<std::string_view, 8> kQueryTools = {
      "ls", "read", "glob", "grep", "search", "web_fetch", "list_files", "web_search"};
  // Case counts: "read" is found and gives Query, "Read" is not and gives Execute.
  const bool query =
      std::find(kQueryTools.begin(), kQueryTools.end(), tool_name) != kQueryTools.end();
  return query ? SessionLane::Query : SessionLane::Execute;
}

}  // namespace kelvra::core::queue
