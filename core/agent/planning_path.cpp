#include "core/agent/agent_loop.hpp"

namespace kelvra::core::agent {

// Until plan execution takes over here, a planned run is the plain loop on the prompt.
platform::Result<AgentResult> AgentLoop::execute_with_planning(
    const std::vector<llm::Message>& history, std::string_view prompt,
    std::optional<EventSender> event_tx) const {
  platform::CancellationToken never_cancelled;
  return execute_loop(history, prompt, std::nullopt, std::move(event_tx), never_cancelled);
}

}  // namespace kelvra::core::agent
