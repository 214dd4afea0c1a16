/*
 * Starts sub-agents as background tasks, hands out handles to them, and lets callers watch, steer
 * and wait for them. Spawning builds one SubAgentShared record that the handles and the wrapper
 * running the task both hold: the wrapper writes state, activity and history there, and the
 * handles read them under the record's locks. Control signals travel the other way, through a
 * bounded channel from handle to wrapper. The orchestrator's own Shared record carries the clock,
 * the teardown token, the event broadcast and the open sessions into the tasks. Destruction
 * cancels that token first and then joins the tasks.
 */
#include "core/orchestrator/orchestrator.hpp"

#include <chrono>
#include <utility>

#include "core/agent_api/agent.hpp"
#include "core/agent_api/team_member.hpp"
#include "core/orchestrator/internal/wrapper.hpp"
#include "core/subagent/agent_definition.hpp"
#include "core/tools/own_files.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace kelvra::core::orchestrator {

namespace {

using error::CodeError;
using error::CodeResult;
using internal::SubAgentShared;

// wait and wait_all poll the state instead of being notified, so they may notice an end up to
// about this much late.
constexpr auto kWaitPoll = std::chrono::milliseconds(100);

CodeError generic(std::string message) {
  return CodeError::internal(platform::Error(std::move(message)));
}

// Wall-clock time, used for timestamps and the team's name. It can jump when the system clock is
// set, so durations are measured elsewhere with the steady clock.
uint64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return platform::whole_ms(since);
}

}  // namespace

// ----- event streams -----

std::optional<OrchestratorEvent> SubAgentEventStream::recv(
    const platform::CancellationToken& cancel, platform::Deadline deadline) {
  // The backlog holds what was published before the subscription, so it must be emptied before
  // live events to keep the order. This path looks at neither `cancel` nor `deadline`: a cancelled
  // call still returns a waiting backlog event.
  if (!backlog_.empty()) {
    OrchestratorEvent next = std::move(backlog_.front());
    backlog_.pop_front();
    return next;
  }
  while (true) {
    auto got = live_.recv(cancel, deadline);
    if (got.status == platform::RecvStatus::kLagged) continue;  // missed events are skipped
    // A cancel or any other end without a value gives the same nullopt, so the caller has to check
    // its own token to tell them apart.
    if (got.status != platform::RecvStatus::kValue) return std::nullopt;
    // An event with another id is dropped and the loop receives again under the same deadline.
    if (got.value->id() == id_) return std::move(got.value);
  }
}

// ----- handles -----

SubAgentHandle::SubAgentHandle(std::shared_ptr<SubAgentShared> shared)
    : shared_(std::move(shared)) {}

const std::string& SubAgentHandle::id() const { return shared_->id; }
// The configuration as given at the spawn. Signals that change the step limit or the prompt alter
// the wrapper's own copy and do not show here. The record's id, config and creation time are
// filled in before the task starts, so they are read without a lock.
const SubAgentConfig& SubAgentHandle::config() const { return shared_->config; }
uint64_t SubAgentHandle::created_at() const { return shared_->created_at; }
SubAgentState SubAgentHandle::state() const { return shared_->read_state(); }

SubAgentActivity SubAgentHandle::activity() const {
  std::shared_lock lock(shared_->activity_mu);
  return shared_->activity;
}

SubAgentEventStream SubAgentHandle::events() const {
  // Events are published under the history lock, so under it the history and the subscription
  // meet exactly: no event is missed or comes twice.
  std::shared_lock lock(shared_->history_mu);
  auto live = shared_->events.subscribe();
  // The history is capped at kEventHistoryLimit, so for a long run the stream begins with the
  // oldest event still kept, not with the start event.
  return SubAgentEventStream(shared_->id, shared_->history, std::move(live));
}

// Success means the signal was queued, not that it took effect; the wrapper reports that later
// with a ControlSignalApplied event. Once the run has ended the wrapper gives up its receiver, and
// sending fails with the closed-channel error.
CodeResult<void> SubAgentHandle::send_control(ControlSignal signal,
                                              const platform::CancellationToken& cancel) const {
  auto sent = shared_->control.send(std::move(signal), cancel);
  if (sent.status == platform::SendStatus::kSent) return {};
  if (sent.status == platform::SendStatus::kCancelled) {
    return CodeError::internal(platform::Error(platform::ErrorKind::kCancelled,
                                               "Failed to send control signal: cancelled"));
  }
  return generic("Failed to send control signal: channel closed");
}

// Polls until the state is completed, cancelled or error; a paused sub-agent keeps the caller
// waiting. The wrapper sets the final state before it emits SubAgentCompleted and before its task
// ends, so a return from here does not mean that finished() is true. Use join() to wait for the
// task itself.
CodeResult<std::string> SubAgentHandle::wait(const platform::CancellationToken& cancel) const {
  while (true) {
    const SubAgentState state = this->state();
    switch (state.kind) {
      case SubAgentState::Kind::kCompleted:
        return state.output;
      case SubAgentState::Kind::kCancelled:
        // A cancel, not a failure: callers tell the two apart by the kind.
        return CodeError::internal(
            platform::Error(platform::ErrorKind::kCancelled, "SubAgent was cancelled"));
      case SubAgentState::Kind::kError:
        return generic("SubAgent error: " + state.message);
      default:
        break;
    }
    if (!platform::sleep_for(kWaitPoll, cancel)) {
      return CodeError::internal(
          platform::Error(platform::ErrorKind::kCancelled, "wait cancelled"));
    }
  }
}

// Set as the last step of the task, after the wrapper is released, so it turns true later than the
// final state appears.
bool SubAgentHandle::finished() const { return shared_->finished.load(); }

// The mutex stays held during the join, so concurrent callers go through one after another.
void SubAgentHandle::join() const {
  std::lock_guard lock(shared_->task_mu);
  if (shared_->task.valid()) (void)shared_->task.join();
}

// ----- the orchestrator -----

AgentOrchestrator::AgentOrchestrator(OrchestratorConfig config,
                                     std::shared_ptr<agent_api::Agent> agent)
    : config_(std::move(config)), agent_(std::move(agent)), shared_(std::make_shared<Shared>()) {
  // Channels need room for one value at least.
  if (config_.event_buffer_size == 0) config_.event_buffer_size = 1;
  if (config_.control_buffer_size == 0) config_.control_buffer_size = 1;
  if (!config_.clock) config_.clock = platform::Clock::steady();
  // The wrappers see only this shared record, not config_, so the clock must be placed here before
  // the first spawn.
  shared_->clock = config_.clock;
  auto [tx, rx] = platform::broadcast<OrchestratorEvent>(config_.event_buffer_size);
  shared_->events = std::move(tx);
}

// Without an agent, sub-agents run the wrapper's placeholder steps and run_team returns an error.
std::unique_ptr<AgentOrchestrator> AgentOrchestrator::new_memory() {
  return std::make_unique<AgentOrchestrator>();
}

std::unique_ptr<AgentOrchestrator> AgentOrchestrator::from_agent(
    std::shared_ptr<agent_api::Agent> agent) {
  return from_agent_with_config(std::move(agent), OrchestratorConfig{});
}

std::unique_ptr<AgentOrchestrator> AgentOrchestrator::from_agent_with_config(
    std::shared_ptr<agent_api::Agent> agent, OrchestratorConfig config) {
  return std::make_unique<AgentOrchestrator>(std::move(config), std::move(agent));
}

AgentOrchestrator::~AgentOrchestrator() {
  // Must come before the joins: a paused run ends only on a signal or on this token, so joining
  // first could wait forever.
  shared_->teardown.cancel();
  std::vector<SubAgentHandle> handles;
  {
    // The handles are copied so that the lock is released before the joins, which can take a
    // while.
    std::unique_lock lock(handles_mu_);
    for (auto& [id, handle] : handles_) handles.push_back(handle);
  }
  for (const SubAgentHandle& handle : handles) handle.join();
}

CodeResult<SubAgentHandle> AgentOrchestrator::spawn_subagent(SubAgentConfig config) {
  // One write lock from the count to the insertion: concurrent spawns cannot pass the limit.
  std::unique_lock lock(handles_mu_);
  size_t active = 0;
  for (const auto& [id, handle] : handles_) {
    if (handle.state().is_active()) ++active;
  }
  // Ended sub-agents stay in the map but do not count. With a limit of 2, two active and five
  // completed ones refuse the spawn; once one of the two ends, the next spawn passes. A limit of 0
  // refuses every spawn.
  if (active >= config_.max_concurrent_subagents) {
    return generic("Maximum concurrent subagents (" +
                   std::to_string(config_.max_concurrent_subagents) + ") reached");
  }
  // Numbered under the write lock and after the limit check, so ids do not repeat and a refused
  // spawn uses up no number.
  const std::string id = "subagent-" + std::to_string(next_id_++);

  auto shared = std::make_shared<SubAgentShared>();
  shared->id = id;
  shared->config = config;
  shared->created_at = unix_ms();
  auto [control_tx, control_rx] =
      platform::bounded<ControlSignal>(static_cast<size_t>(config_.control_buffer_size));
  shared->control = std::move(control_tx);
  auto [events_tx, events_rx] = platform::broadcast<OrchestratorEvent>(config_.event_buffer_size);
  shared->events = std::move(events_tx);

  // Built before `config` is moved into the wrapper, and published before the task starts, so that
  // it is the first entry in the sub-agent's history.
  OrchestratorEvent started = OrchestratorEvent::SubAgentStarted{
      id, config.agent_type, config.description, config.parent_id, config};
  (void)shared_->events.send(started);
  shared->publish(std::move(started));

  auto wrapper = std::make_shared<internal::SubAgentWrapper>(shared, std::move(config), agent_,
                                                             shared_, std::move(control_rx));
  {
    std::lock_guard task_lock(shared->task_mu);
    // The task is stored inside the record, so the closure refers to the record weakly for its
    // last step; until then the wrapper's own reference keeps it alive.
    shared->task =
        platform::spawn([wrapper, weak = std::weak_ptr<SubAgentShared>(shared)]() mutable {
          (void)wrapper->execute();
          wrapper.reset();  // closes the control channel before the task counts as finished
          if (auto s = weak.lock()) s->finished.store(true);
        });
  }
  SubAgentHandle handle(std::move(shared));
  handles_.insert_or_assign(id, handle);
  return handle;
}

CodeResult<void> AgentOrchestrator::send_control(std::string_view id, ControlSignal signal,
                                                 const platform::CancellationToken& cancel) {
  std::shared_lock lock(handles_mu_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return generic("SubAgent '" + std::string(id) + "' not found");
  // The signal is passed on as a copy because the event below still needs it. A failed send
  // returns here, so no event is sent for a signal that was never queued.
  KELVRA_RETURN_IF_ERROR(it->second.send_control(signal, cancel));
  (void)shared_->events.send(
      OrchestratorEvent::ControlSignalReceived{std::string(id), std::move(signal)});
  return {};
}

size_t AgentOrchestrator::active_count() const {
  std::shared_lock lock(handles_mu_);
  size_t active = 0;
  for (const auto& [id, handle] : handles_) {
    if (handle.state().is_active()) ++active;
  }
  return active;
}

// State and activity are read under separate locks, one after the other, so in a running sub-agent
// they may belong to slightly different moments.
SubAgentInfo AgentOrchestrator::info_of(const std::string& id, const SubAgentHandle& handle) const {
  SubAgentInfo info;
  info.id = id;
  info.agent_type = handle.config().agent_type;
  info.description = handle.config().description;
  info.state = handle.state().debug_text();
  info.parent_id = handle.config().parent_id;
  info.created_at = handle.created_at();
  // The time of this snapshot, not of the sub-agent's last change.
  info.updated_at = unix_ms();
  info.current_activity = handle.activity();
  return info;
}

// Ended sub-agents are listed too; the state text tells them apart.
std::vector<SubAgentInfo> AgentOrchestrator::list_subagents() const {
  std::shared_lock lock(handles_mu_);
  std::vector<SubAgentInfo> out;
  for (const auto& [id, handle] : handles_) out.push_back(info_of(id, handle));
  return out;
}

std::optional<SubAgentInfo> AgentOrchestrator::get_subagent_info(std::string_view id) const {
  std::shared_lock lock(handles_mu_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return std::nullopt;
  return info_of(it->first, it->second);
}

std::map<std::string, SubAgentActivity> AgentOrchestrator::get_active_activities() const {
  std::shared_lock lock(handles_mu_);
  std::map<std::string, SubAgentActivity> out;
  for (const auto& [id, handle] : handles_) {
    if (handle.state().is_active()) out.emplace(id, handle.activity());
  }
  return out;
}

std::map<std::string, SubAgentState> AgentOrchestrator::get_all_states() const {
  std::shared_lock lock(handles_mu_);
  std::map<std::string, SubAgentState> out;
  for (const auto& [id, handle] : handles_) out.emplace(id, handle.state());
  return out;
}

// Succeeds once no sub-agent is active, whether they completed, failed or were cancelled; read the
// states for the outcome. Sub-agents spawned during the wait prolong it.
CodeResult<void> AgentOrchestrator::wait_all(const platform::CancellationToken& cancel) const {
  while (active_count() > 0) {
    if (!platform::sleep_for(kWaitPoll, cancel)) {
      return CodeError::internal(
          platform::Error(platform::ErrorKind::kCancelled, "wait cancelled"));
    }
  }
  return {};
}

// A session is registered only while an agent-backed run is streaming, so an unknown id, a
// placeholder run and an ended run all give an empty list. The shared lock keeps the wrapper from
// removing the session during the call.
std::vector<queue::ExternalTask> AgentOrchestrator::pending_external_tasks_for(
    std::string_view id) const {
  std::shared_lock lock(shared_->sessions_mu);
  auto it = shared_->sessions.find(id);
  if (it == shared_->sessions.end()) return {};
  return it->second->pending_external_tasks();
}

// False when the sub-agent has no open session; otherwise the session's own answer.
bool AgentOrchestrator::complete_external_task(std::string_view id, std::string_view task_id,
                                               queue::ExternalTaskResult result) const {
  std::shared_lock lock(shared_->sessions_mu);
  auto it = shared_->sessions.find(id);
  if (it == shared_->sessions.end()) return false;
  return it->second->complete_external_task(task_id, std::move(result));
}

// Runs a team directly on the caller's thread of control, without spawning sub-agents, so the
// concurrency limit and the event streams play no part. Agent definitions from all slots go into
// one registry, which each member is then bound against.
CodeResult<agent_teams::TeamRunResult> AgentOrchestrator::run_team(
    std::string_view goal, std::string_view workspace, const std::vector<AgentSlot>& slots,
    const platform::CancellationToken& cancel) {
  if (!agent_) return generic("run_team requires an orchestrator made with an agent");
  auto registry = subagent::AgentRegistry::create();
  // A folder in the workspace has its files opened as the read tool opens a file.
  const tools::OwnFiles files(std::string(workspace), nullptr);
  std::vector<std::filesystem::path> dirs;
  for (const AgentSlot& slot : slots)
    dirs.insert(dirs.end(), slot.agent_dirs.begin(), slot.agent_dirs.end());
  for (const std::filesystem::path& dir : platform::distinct_folders(dirs)) {
    registry->load_dir(dir, files.reader());
  }
  auto team = agent_teams::AgentTeam::create("team-" + std::to_string(unix_ms()),
                                             agent_teams::TeamConfig{});
  if (!team.ok()) return CodeError::internal(std::move(team).error());
  agent_teams::TeamRunner runner(std::move(*team));
  const std::shared_ptr<agent_teams::MemberSessionOpener> opener =
      agent_api::member_session_opener(agent_);
  for (size_t i = 0; i < slots.size(); ++i) {
    // A slot without a role becomes a worker. The slot's index ends the member name, so two slots
    // with the same role, at 1 and 2, get names ending in "-1" and "-2" and stay distinct.
    const agent_teams::TeamRole role = slots[i].role.value_or(agent_teams::TeamRole::kWorker);
    const std::string member =
        std::string(agent_teams::team_role_name(role)) + "-" + std::to_string(i);
    runner.team().add_member(member, role);
    // The first member that cannot be bound ends the call here, before the goal is run.
    KELVRA_RETURN_IF_ERROR(
        runner.bind_agent(member, *opener, workspace, slots[i].agent_type, *registry));
  }
  return runner.run_until_done(goal, cancel);
}

}  // namespace kelvra::core::orchestrator
