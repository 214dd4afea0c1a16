// The lanes of a session's command queue. Each queued command runs in one lane; tool calls are
// placed by their tool's name.
//
// The lanes live beside AgentEvent, below the queue: an event names a lane, and the queue carries
// events.
#pragma once

#include <string_view>

#include "platform/json/declare.hpp"

namespace kelvra::core::queue {

// Written in JSON as the names themselves: "Control", "Query", "Execute", "Generate".
enum class SessionLane { Control, Query, Execute, Generate };

std::string_view session_lane_name(SessionLane lane);

// The lane for a call of the named tool: Query for the read-only tools ("ls", "read", "glob",
// "grep", "search", "web_fetch", "list_files", "web_search"; exact names), Execute for any other.
SessionLane lane_from_tool_name(std::string_view tool_name);

KELVRA_JSON_DECLARE(SessionLane);

}  // namespace kelvra::core::queue
