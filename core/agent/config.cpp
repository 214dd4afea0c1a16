/*
 * Sets the limits and switches by hand, while the lists, prompt slots and service handles keep
 * their own initialisers: empty or null, except the steady clock.
 */
#include "core/agent/config.hpp"

namespace kelvra::core::agent {

AgentConfig AgentConfig::make_default() {
  AgentConfig c;
  c.tool_timeout_ms = std::nullopt;
  c.max_tool_rounds = 50;
  c.max_context_tokens = 200000;
  c.max_parse_retries = 2;
  c.circuit_breaker_threshold = 3;
  c.auto_compact_threshold = 0.8f;
  c.max_continuation_turns = 3;
  c.planning_enabled = false;
  c.goal_tracking = false;
  c.auto_compact = false;
  c.continuation_enabled = true;
  c.tool_output_events = true;
  return c;
}

}  // namespace kelvra::core::agent
