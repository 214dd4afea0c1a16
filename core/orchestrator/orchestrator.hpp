// The orchestrator: a host's supervisor of sub-agents. It spawns them under a limit of active
// ones, keeps a handle for each, forwards control signals, answers questions about their states
// and activities, and runs agent teams from slots.
//
//   auto orch = AgentOrchestrator::from_agent(agent);          // or new_memory(): placeholder runs
//   auto handle = orch->spawn_subagent(SubAgentConfig::make("explore", "Map the repo"));
//   SubAgentEventStream events = handle->events();              // backlog first, then live
//   handle->pause(); handle->resume();
//   auto output = handle->wait();
//
// Each sub-agent runs in a task of its own, and its child session's run on that task's thread: a
// sub-agent waiting on its model holds that one thread (its events and control signals are handled
// by pool work that runs only when there is some). Dropping the orchestrator cancels the
// sub-agents still running and waits for their tasks, so none outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_teams/runner.hpp"
#include "core/error/error.hpp"
#include "core/orchestrator/records.hpp"
#include "core/queue/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::agent_api {
class Agent;
class AgentSession;
}  // namespace kelvra::core::agent_api

namespace kelvra::core::orchestrator {

// The newest events a sub-agent keeps for subscribers that come late.
inline constexpr size_t kEventHistoryLimit = 1024;

namespace internal {
struct SubAgentShared;
}  // namespace internal

// The events of one sub-agent: what its history held when the stream was made, then what comes.
class SubAgentEventStream {
 public:
  SubAgentEventStream(std::string id, std::deque<OrchestratorEvent> backlog,
                      platform::BroadcastReceiver<OrchestratorEvent> live)
      : id_(std::move(id)), backlog_(std::move(backlog)), live_(std::move(live)) {}

  const std::string& id() const { return id_; }
  // The next event; none once the channel is closed, `cancel` is cancelled or `deadline` passes.
  // Events a slow reader missed are skipped.
  std::optional<OrchestratorEvent> recv(
      const platform::CancellationToken& cancel = platform::CancellationToken::none(),
      platform::Deadline deadline = platform::kNoDeadline);

 private:
  std::string id_;
  std::deque<OrchestratorEvent> backlog_;
  platform::BroadcastReceiver<OrchestratorEvent> live_;
};

// The host's view of one sub-agent; copies share everything.
class SubAgentHandle {
 public:
  explicit SubAgentHandle(std::shared_ptr<internal::SubAgentShared> shared);

  const std::string& id() const;
  // The configuration it was spawned with (signals applied later do not change it).
  const SubAgentConfig& config() const;
  uint64_t created_at() const;  // Unix milliseconds
  SubAgentState state() const;
  SubAgentActivity activity() const;
  SubAgentEventStream events() const;

  // Queues `signal`, waiting while the control channel is full. Fails with "Failed to send
  // control signal: channel closed" once the sub-agent's run has ended.
  error::CodeResult<void> send_control(
      ControlSignal signal,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) const;
  error::CodeResult<void> pause() const { return send_control(ControlSignal::pause()); }
  error::CodeResult<void> resume() const { return send_control(ControlSignal::resume()); }
  error::CodeResult<void> cancel() const { return send_control(ControlSignal::cancel()); }

  // The output of a completed sub-agent, whatever its success; fails with "SubAgent was
  // cancelled" or "SubAgent error: <message>". Polls the state every 100 ms.
  error::CodeResult<std::string> wait(
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) const;

  // The sub-agent's task has ended.
  bool finished() const;
  // Waits for the sub-agent's task to end.
  void join() const;

 private:
  std::shared_ptr<internal::SubAgentShared> shared_;
};

class AgentOrchestrator {
 public:
  // Without an agent every sub-agent runs the placeholder job and teams cannot run.
  explicit AgentOrchestrator(OrchestratorConfig config = {},
                             std::shared_ptr<agent_api::Agent> agent = nullptr);
  static std::unique_ptr<AgentOrchestrator> new_memory();
  static std::unique_ptr<AgentOrchestrator> from_agent(std::shared_ptr<agent_api::Agent> agent);
  static std::unique_ptr<AgentOrchestrator> from_agent_with_config(
      std::shared_ptr<agent_api::Agent> agent, OrchestratorConfig config);
  ~AgentOrchestrator();
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;

  const OrchestratorConfig& config() const { return config_; }

  // Starts a sub-agent ("subagent-<n>") and returns its handle. Fails with "Maximum concurrent
  // subagents (<n>) reached" when that many are active; the limit holds under concurrent spawns.
  error::CodeResult<SubAgentHandle> spawn_subagent(SubAgentConfig config);
  error::CodeResult<SubAgentHandle> spawn(const AgentSlot& slot) {
    return spawn_subagent(slot.config());
  }

  // Fails with "SubAgent '<id>' not found" or the handle's error.
  error::CodeResult<void> send_control(
      std::string_view id, ControlSignal signal,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());
  size_t active_count() const;
  std::vector<SubAgentInfo> list_subagents() const;
  std::optional<SubAgentInfo> get_subagent_info(std::string_view id) const;
  std::map<std::string, SubAgentActivity> get_active_activities() const;
  std::map<std::string, SubAgentState> get_all_states() const;
  // Returns once no sub-agent is active (polling every 100 ms), or fails when `cancel` is.
  error::CodeResult<void> wait_all(
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) const;

  // The external tasks waiting in a running sub-agent's child session; empty for any other id.
  std::vector<queue::ExternalTask> pending_external_tasks_for(std::string_view id) const;
  bool complete_external_task(std::string_view id, std::string_view task_id,
                              queue::ExternalTaskResult result) const;

  // Runs a team of sessions of the orchestrator's agent, one member per slot ("<role>-<i>").
  // Fails with "run_team requires a real Agent (use from_agent())", a binding error or the run's.
  error::CodeResult<agent_teams::TeamRunResult> run_team(
      std::string_view goal, std::string_view workspace, const std::vector<AgentSlot>& slots,
      const platform::CancellationToken& cancel = platform::CancellationToken::none());

  // What the sub-agent runs share with the orchestrator.
  struct Shared {
    platform::BroadcastSender<OrchestratorEvent> events;
    mutable std::shared_mutex sessions_mu;
    std::map<std::string, std::shared_ptr<agent_api::AgentSession>, std::less<>> sessions;
    // Cancelled when the orchestrator goes: every run ends then.
    platform::CancellationToken teardown;
    std::shared_ptr<const platform::Clock> clock = platform::Clock::steady();
  };

 private:
  SubAgentInfo info_of(const std::string& id, const SubAgentHandle& handle) const;

  OrchestratorConfig config_;
  std::shared_ptr<agent_api::Agent> agent_;
  std::shared_ptr<Shared> shared_;
  // Spawning holds the write lock from the count of active sub-agents to the insertion, so the
  // limit can never be passed.
  mutable std::shared_mutex handles_mu_;
  std::map<std::string, SubAgentHandle, std::less<>> handles_;
  uint64_t next_id_ = 1;  // under handles_mu_
};

}  // namespace kelvra::core::orchestrator
