#include "core/orchestrator/internal/wrapper.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_api/agent.hpp"
#include "core/permissions/policy.hpp"
#include "core/subagent/agent_definition.hpp"
#include "core/tools/own_files.hpp"
#include "platform/drain.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace kelvra::core::orchestrator::internal {

namespace {

using platform::Error;
using platform::Result;
using E = OrchestratorEvent;
using Event = agent::AgentEvent;

constexpr const char* kTarget = "kelvra_code_core::orchestrator";
constexpr auto kPlaceholderPause = std::chrono::milliseconds(100);
constexpr auto kPlaceholderStepHalf = std::chrono::milliseconds(100);

// The tool call whose start the child has reported and which may not be announced yet.
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string args_text;
  std::chrono::steady_clock::time_point start;
  bool announced = false;
};

}  // namespace

void SubAgentShared::publish(OrchestratorEvent event) {
  std::unique_lock lock(history_mu);
  (void)events.send(event);  // never waits; nobody listening is no failure
  history.push_back(std::move(event));
  while (history.size() > kEventHistoryLimit) {
    history.pop_front();
    ++dropped;
  }
}

platform::json::Value parse_tool_args(std::string_view text) {
  const std::string_view trimmed = platform::trim_unicode(text);
  if (trimmed.empty()) return nlohmann::json(nullptr);
  auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json(std::string(trimmed));
  return parsed;
}

uint64_t tool_duration_ms(std::chrono::steady_clock::time_point start) {
  const uint64_t ms = platform::ms_since(start);
  return ms == 0 ? 1 : ms;
}

void SubAgentWrapper::emit(OrchestratorEvent event) {
  (void)orchestrator_->events.send(event);  // nobody listening is no failure
  shared_->publish(std::move(event));
}

void SubAgentWrapper::update_state(SubAgentState next) {
  SubAgentState old;
  {
    std::unique_lock lock(shared_->state_mu);
    old = std::exchange(shared_->state, next);
  }
  emit(E::SubAgentStateChanged{shared_->id, std::move(old), std::move(next)});
}

platform::Status SubAgentWrapper::handle_control_signal(const ControlSignal& signal) {
  emit(E::ControlSignalReceived{shared_->id, signal});
  platform::Status result;
  switch (signal.kind) {
    case ControlSignal::Kind::kPause:
      update_state(SubAgentState::paused());
      break;
    case ControlSignal::Kind::kResume:
      update_state(SubAgentState::running());
      break;
    case ControlSignal::Kind::kCancel:
      update_state(SubAgentState::cancelled());
      result = Error(platform::ErrorKind::kCancelled, kCancelledByOrchestrator);
      break;
    case ControlSignal::Kind::kAdjustParams:
      if (signal.max_steps) config_.max_steps = signal.max_steps;
      break;
    case ControlSignal::Kind::kInjectPrompt:
      config_.prompt += "\n" + signal.prompt;
      break;
  }
  std::optional<std::string> error;
  if (!result.ok()) error = result.error().display();
  emit(E::ControlSignalApplied{shared_->id, signal, result.ok(), std::move(error)});
  return result;
}

platform::Status SubAgentWrapper::checkpoint(std::chrono::milliseconds pause_interval) {
  while (true) {
    if (orchestrator_->teardown.is_cancelled()) {
      // The orchestrator is going: the run ends as if cancelled.
      if (shared_->read_state().kind != SubAgentState::Kind::kCancelled) {
        update_state(SubAgentState::cancelled());
      }
      return Error(platform::ErrorKind::kCancelled, kCancelledByOrchestrator);
    }
    while (true) {
      auto got = control_.try_recv();
      if (got.status != platform::RecvStatus::kValue) break;
      KELVRA_RETURN_IF_ERROR(handle_control_signal(*got.value));
    }
    const SubAgentState state = shared_->read_state();
    if (state.kind == SubAgentState::Kind::kCancelled) {
      return Error(platform::ErrorKind::kCancelled, kCancelledByOrchestrator);
    }
    if (state.kind != SubAgentState::Kind::kPaused) return {};
    shared_->set_activity(SubAgentActivity::waiting_for_control("Paused by orchestrator"));
    orchestrator_->clock->sleep_for(pause_interval, orchestrator_->teardown);
  }
}

Result<std::string> SubAgentWrapper::execute() {
  update_state(SubAgentState::running());
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> run = agent_ ? execute_with_agent() : execute_placeholder();
  const uint64_t duration = platform::ms_since(start);
  // Signals sent from here on fail at once rather than wait in a channel nobody reads.
  control_ = platform::Receiver<ControlSignal>();
  if (run.ok()) {
    update_state(SubAgentState::completed(true, *run));
    emit(E::SubAgentCompleted{shared_->id, true, *run, duration, std::nullopt});
  } else {
    const std::string text = run.error().display();
    if (shared_->read_state().kind != SubAgentState::Kind::kCancelled) {
      update_state(SubAgentState::error(text));
    }
    emit(E::SubAgentCompleted{shared_->id, false, text, duration, std::nullopt});
  }
  return run;
}

Result<std::string> SubAgentWrapper::execute_placeholder() {
  const platform::CancellationToken& teardown = orchestrator_->teardown;
  for (uint64_t step = 1; step <= 5; ++step) {
    KELVRA_RETURN_IF_ERROR(checkpoint(kPlaceholderPause));
    const nlohmann::json args = {{"path", "/tmp/file.txt"}};
    shared_->set_activity(SubAgentActivity::calling_tool("read", args));
    emit(E::ToolExecutionStarted{shared_->id, "tool-" + std::to_string(step), "read", args});
    orchestrator_->clock->sleep_for(kPlaceholderStepHalf, teardown);
    shared_->set_activity(SubAgentActivity::requesting_llm(3));
    orchestrator_->clock->sleep_for(kPlaceholderStepHalf, teardown);
    shared_->set_activity(SubAgentActivity::idle());
    emit(
        E::SubAgentProgress{shared_->id, step, 5, "Step " + std::to_string(step) + "/5 completed"});
  }
  return "Placeholder result for SubAgent " + shared_->id + " (" + config_.agent_type + ")";
}

Result<std::string> SubAgentWrapper::execute_with_agent() {
  // The session: the agent types of the built-in set and the configured directories.
  auto registry = subagent::AgentRegistry::create();
  // A folder in the workspace has its files opened as the read tool opens a file.
  const tools::OwnFiles files(config_.workspace, nullptr);
  for (const std::filesystem::path& dir :
       platform::distinct_folders(std::vector<std::filesystem::path>(config_.agent_dirs.begin(),
                                                                     config_.agent_dirs.end()))) {
    registry->load_dir(dir, files.reader());
  }
  const std::optional<subagent::AgentDefinition> def = registry->get(config_.agent_type);
  // A type its author defined but wrote wrongly fails; one nobody defined runs as a plain session.
  if (std::optional<std::string> failure = registry->load_failure(config_.agent_type)) {
    return Error(std::move(*failure));
  }
  agent_api::SessionOptions options;
  for (const std::string& dir : config_.agent_dirs) {
    options = std::move(options).with_agent_dir(dir);
  }
  for (const std::string& dir : config_.skill_dirs) options.skill_dirs.emplace_back(dir);
  if (config_.permissive) {
    permissions::PermissionPolicy policy;
    policy.default_decision = permissions::PermissionDecision::Allow;
    for (const std::string& rule : config_.permissive_deny) policy.add_deny(rule);
    if (def) {
      for (const permissions::PermissionRule& rule : def->permissions.deny) {
        policy.add_deny(rule.rule());
      }
    }
    options = std::move(options).with_permission_checker(
        std::make_shared<permissions::PermissionPolicy>(std::move(policy)));
  }
  if (config_.max_steps) options.max_tool_rounds = config_.max_steps;
  if (config_.lane_config) options = std::move(options).with_queue_config(*config_.lane_config);
  auto opened = def ? agent_->session_for_agent(config_.workspace, *def, std::move(options))
                    : agent_->session(config_.workspace, std::move(options));
  if (!opened.ok()) return Error(opened.error().wrapped_kind(), opened.error().display());
  std::shared_ptr<agent_api::AgentSession> session = std::move(opened).value();
  {
    std::unique_lock lock(orchestrator_->sessions_mu);
    orchestrator_->sessions[shared_->id] = session;
  }

  const std::string prompt = config_.prompt;  // signals may change the copy from here on

  // The child's run takes this task's thread; its events and the signals for it are handled
  // from pool jobs that exist only while there is something to handle, so a sub-agent waiting on
  // its model holds one thread. What those jobs and this thread share is guarded by `mu`.
  std::mutex mu;
  std::condition_variable resumed;  // a pause ended, or the run must stop
  std::optional<Error> failure;     // the first reason the run stops early
  bool ended = false;               // the child's agent_end came
  std::string output;
  uint64_t tool_calls = 0;
  std::optional<PendingToolCall> pending;
  const std::string& id = shared_->id;
  // Cancelled with the orchestrator's teardown, or when the run must stop.
  const platform::CancellationToken run_token = orchestrator_->teardown.child_token();

  auto stop_locked = [&](Error error) {
    if (!failure) failure = std::move(error);
    resumed.notify_all();
  };
  auto stop = [&](Error error) {
    {
      std::lock_guard lock(mu);
      stop_locked(std::move(error));
    }
    run_token.cancel();  // outside the lock: the token's callbacks run here
  };

  auto flush = [&](PendingToolCall& call) {
    if (call.announced) return call.start;
    platform::json::Value args = parse_tool_args(call.args_text);
    emit(E::ToolExecutionStarted{id, call.id, call.name, args});
    shared_->set_activity(SubAgentActivity::calling_tool(call.name, std::move(args)));
    call.announced = true;
    return call.start;
  };
  auto announce_pending = [&] {
    if (pending) (void)flush(*pending);
  };

  // Applies one event of the child under `mu`; false once the run must stop.
  auto handle_event = [&](Event& event) -> bool {
    if (const auto* e = event.as<Event::TurnStart>()) {
      (void)e;
      shared_->set_activity(SubAgentActivity::requesting_llm(0));
      emit(E::SubAgentInternalEvent{id, std::move(event)});
    } else if (const auto* e = event.as<Event::TextDelta>()) {
      announce_pending();
      output += e->text;
      emit(E::SubAgentInternalEvent{id, std::move(event)});
    } else if (const auto* e = event.as<Event::ToolStart>()) {
      pending = PendingToolCall{e->id, e->name, "", std::chrono::steady_clock::now(), false};
    } else if (const auto* e = event.as<Event::ToolInputDelta>()) {
      if (pending) pending->args_text += e->delta;
      emit(E::SubAgentInternalEvent{id, std::move(event)});
    } else if (const auto* e = event.as<Event::ToolEnd>()) {
      ++tool_calls;
      const auto start =
          pending && pending->id == e->id ? flush(*pending) : std::chrono::steady_clock::now();
      shared_->set_activity(SubAgentActivity::idle());
      emit(E::ToolExecutionCompleted{id, e->id, e->name, e->output, e->exit_code,
                                     tool_duration_ms(start)});
      pending.reset();
      emit(E::SubAgentProgress{id, tool_calls, config_.max_steps.value_or(0),
                               "Completed tool call " + std::to_string(tool_calls)});
    } else if (const auto* e = event.as<Event::AgentEnd>()) {
      announce_pending();
      output = e->text;
      ended = true;
    } else if (const auto* e = event.as<Event::Error>()) {
      stop_locked(Error("Agent error: " + e->message));
      return false;
    } else if (const auto* e = event.as<Event::ExternalTaskPending>()) {
      announce_pending();
      emit(E::ExternalTaskPending{id, e->task_id, e->lane, e->command_type, e->payload,
                                  e->timeout_ms});
    } else if (const auto* e = event.as<Event::ExternalTaskCompleted>()) {
      announce_pending();
      emit(E::ExternalTaskCompleted{id, e->task_id, e->success});
    } else {
      announce_pending();
      emit(E::SubAgentInternalEvent{id, std::move(event)});
    }
    return true;
  };

  // The child's events, handed over by its session in bursts, in order, one burst at a time.
  auto on_events = [&](std::vector<Event>& burst) {
    std::unique_lock lock(mu);
    for (Event& event : burst) {
      // A paused sub-agent takes no more of its child, whose run then waits on a full channel,
      // until a signal resumes it or the run must stop.
      auto paused = [&] {
        return !failure && shared_->read_state().kind == SubAgentState::Kind::kPaused;
      };
      if (paused()) {
        shared_->set_activity(SubAgentActivity::waiting_for_control("Paused by orchestrator"));
        resumed.wait(lock, [&] { return !paused(); });
      }
      if (failure || ended) return false;
      if (!handle_event(event)) {
        lock.unlock();
        run_token.cancel();  // a child error ends its run as a cancel would
        return false;
      }
    }
    return true;
  };
  platform::Drain<ControlSignal> control(
      std::move(control_), [&](std::vector<ControlSignal>& burst) {
        bool cancel_run = false;
        {
          std::lock_guard lock(mu);
          for (const ControlSignal& signal : burst) {
            if (failure) break;
            platform::Status applied = handle_control_signal(signal);
            if (!applied.ok()) {
              stop_locked(std::move(applied).error());
              cancel_run = true;
            }
          }
          if (!failure && shared_->read_state().kind == SubAgentState::Kind::kPaused) {
            shared_->set_activity(SubAgentActivity::waiting_for_control("Paused by orchestrator"));
          }
          resumed.notify_all();
        }
        if (cancel_run) run_token.cancel();
      });
  {
    // The orchestrator going ends the run as a cancel does (at once when it has gone already).
    const platform::CancelRegistration going = orchestrator_->teardown.on_cancel(
        [&] { stop(Error(platform::ErrorKind::kCancelled, kCancelledByOrchestrator)); });
    // Returns once the run has ended and every event it made was handed over.
    session->stream_to(prompt, on_events, run_token);
  }
  control.stop();  // signals from here on fail at once
  {
    std::unique_lock lock(orchestrator_->sessions_mu);
    orchestrator_->sessions.erase(id);
  }
  if (failure) {
    if (failure->kind() == platform::ErrorKind::kCancelled &&
        shared_->read_state().kind != SubAgentState::Kind::kCancelled) {
      update_state(SubAgentState::cancelled());
    }
    return std::move(*failure);
  }
  announce_pending();
  return output;
}

}  // namespace kelvra::core::orchestrator::internal
