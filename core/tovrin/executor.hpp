// The hook executor that hands the engine's hook events to a supervising harness.
//
// Installed as a session's hook executor in place of its own hook engine. pre_tool_use,
// generate_start and pre_prompt wait for the harness's decision, which becomes the hook result:
// allow and modify continue (with the harness's payload), block and escalate block, defer asks to
// retry after a delay. The other events are reported from a detached task without waiting;
// generate_end and the skill events are not reported at all.
//
// Supervision fails open: when an exchange fails (the harness is gone, silent, or answers
// nonsense) the hook continues unmodified and a warning is logged. Only the harness's own
// verdicts block, modify or defer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/hooks/executor.hpp"
#include "tovrin/client.hpp"
#include "tovrin/transport/transport.hpp"

namespace kelvra::core::tovrin {

class TovrinHookExecutor final : public hooks::HookExecutor {
 public:
  // Connects and performs the handshake; a harness that cannot be reached or refuses the
  // handshake gives the error, and no executor.
  static kelvra::tovrin::TovrinResult<std::shared_ptr<TovrinHookExecutor>> make(
      kelvra::tovrin::Transport transport, kelvra::tovrin::TransportTimeouts timeouts = {});
  // Over a client already handshaken.
  explicit TovrinHookExecutor(std::shared_ptr<kelvra::tovrin::TovrinClient> client);

  // TovrinHookExecutor { agent_id: "…", depth: 0 }
  std::string debug_string() const override;
  hooks::HookResult fire(const hooks::HookEvent& event) override;

  // The protocol event a hook event becomes, with its payload; nullopt for the events that are
  // not reported.
  static std::optional<std::pair<kelvra::tovrin::EventType, platform::json::Value>> map_event(
      const hooks::HookEvent& event);
  // The hook result of a harness's decision.
  static hooks::HookResult map_decision(const kelvra::tovrin::Decision& decision);

  const std::string& agent_id() const { return agent_id_; }

 private:
  std::shared_ptr<kelvra::tovrin::TovrinClient> client_;
  std::string agent_id_;
  uint32_t depth_ = 0;
};

}  // namespace kelvra::core::tovrin
