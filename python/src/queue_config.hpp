// SessionQueueConfig, and the only readers of lane and handler-mode names from Python.
#pragma once

#include <string_view>

#include "core/events/session_lane.hpp"
#include "core/queue/config.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

struct PySessionQueueConfig : Borrowable {
  core::queue::SessionQueueConfig config = core::queue::SessionQueueConfig::make_default();
};

// "control", "query", "execute", "generate" (exact); ValueError for any other text.
core::queue::SessionLane parse_lane(std::string_view name);
// "internal", "external", "hybrid" (exact); ValueError for any other text.
core::queue::TaskHandlerMode parse_handler_mode(std::string_view name);

}  // namespace kelvra::py
