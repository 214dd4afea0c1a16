// The orchestrator as Python sees it: the sub-agent configurations and slots handed to it, the
// orchestrator itself, the handles and event streams of its sub-agents, and their snapshots.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/orchestrator/orchestrator.hpp"
#include "core/orchestrator/records.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

struct PySubAgentConfig : Borrowable {
  core::orchestrator::SubAgentConfig config;
};

struct PyAgentSlot : Borrowable {
  core::orchestrator::AgentSlot config;
};

// The engine orchestrator behind the orchestrator's own lock, which serialises the engine steps
// of one Python orchestrator. The engine ends its sub-agents when it goes, so every handle and
// stream keeps this alive: they keep working after the Python orchestrator is dropped.
struct OrchestratorCore {
  std::mutex mu;
  std::unique_ptr<core::orchestrator::AgentOrchestrator> engine;

  explicit OrchestratorCore(std::unique_ptr<core::orchestrator::AgentOrchestrator> e)
      : engine(std::move(e)) {}
  // Dropping the engine waits for its sub-agents' tasks, which may need the interpreter lock.
  ~OrchestratorCore();
};

struct PyOrchestrator : Borrowable {
  std::shared_ptr<OrchestratorCore> core;
  bool with_agent = false;  // made by create(agent); without one it cannot run teams
};

}  // namespace kelvra::py
