// What a sub-agent's task and its handles share, and the task's own record.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/orchestrator/orchestrator.hpp"
#include "core/orchestrator/records.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::orchestrator::internal {

inline constexpr const char* kCancelledByOrchestrator = "Cancelled by orchestrator";

struct SubAgentShared {
  std::string id;
  SubAgentConfig config;
  uint64_t created_at = 0;
  platform::Sender<ControlSignal> control;
  platform::BroadcastSender<OrchestratorEvent> events;

  mutable std::shared_mutex state_mu;
  SubAgentState state;
  mutable std::shared_mutex activity_mu;
  SubAgentActivity activity;
  // The newest kEventHistoryLimit events, oldest first, and how many have left.
  mutable std::shared_mutex history_mu;
  std::deque<OrchestratorEvent> history;
  uint64_t dropped = 0;

  std::mutex task_mu;
  platform::Task<void> task;
  std::atomic<bool> finished{false};

  SubAgentState read_state() const {
    std::shared_lock lock(state_mu);
    return state;
  }
  void set_activity(SubAgentActivity next) {
    std::unique_lock lock(activity_mu);
    activity = std::move(next);
  }
  // Sends `event` to the sub-agent's subscribers and keeps it in the history as one step under
  // the history lock, so a subscriber that copies the history under that lock sees each event
  // exactly once.
  void publish(OrchestratorEvent event);
};

// The sub-agent inside its task: runs it and reports on it.
class SubAgentWrapper {
 public:
  SubAgentWrapper(std::shared_ptr<SubAgentShared> shared, SubAgentConfig config,
                  std::shared_ptr<agent_api::Agent> agent,
                  std::shared_ptr<AgentOrchestrator::Shared> orchestrator,
                  platform::Receiver<ControlSignal> control)
      : shared_(std::move(shared)),
        config_(std::move(config)),
        agent_(std::move(agent)),
        orchestrator_(std::move(orchestrator)),
        control_(std::move(control)) {}

  // The task's body: drives the state from Running to its end and reports the completion.
  platform::Result<std::string> execute();

  void emit(OrchestratorEvent event);
  void update_state(SubAgentState next);
  // Applies one signal; an error means the run must stop.
  platform::Status handle_control_signal(const ControlSignal& signal);
  // Applies the queued signals and waits out a pause, every `pause_interval`.
  platform::Status checkpoint(std::chrono::milliseconds pause_interval);

 private:
  platform::Result<std::string> execute_placeholder();
  platform::Result<std::string> execute_with_agent();

  std::shared_ptr<SubAgentShared> shared_;
  SubAgentConfig config_;  // signals change this copy
  std::shared_ptr<agent_api::Agent> agent_;
  std::shared_ptr<AgentOrchestrator::Shared> orchestrator_;
  platform::Receiver<ControlSignal> control_;
};

// A tool call's argument text as JSON: null when blank, the value when it parses, else the
// trimmed text as a string.
platform::json::Value parse_tool_args(std::string_view text);
// Whole milliseconds since `start`, at least 1.
uint64_t tool_duration_ms(std::chrono::steady_clock::time_point start);

}  // namespace kelvra::core::orchestrator::internal
