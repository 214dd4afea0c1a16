// AgentEvent and EventType: the events of a streaming run as Python sees them.
#pragma once

#include "core/events/agent_event.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

// A new Python AgentEvent made from `event`, whose texts are moved in. `ends` is set when the
// event is the last one a stream hands out (the run's end, or its error).
py::object event_object(core::agent::AgentEvent&& event, bool& ends);

}  // namespace kelvra::py
