/*
 * Runs session commands on four lanes of the lane library and lets the host answer a lane's
 * commands in place of the engine. Submitting wraps the command in an adapter that fixes its
 * number and handler setting, and the manager queues the adapter. Each attempt calls the adapter,
 * which runs the command or puts a task in the pending map and waits on a oneshot channel.
 * complete_external_task takes the entry out of that map and sends the answer that wakes the
 * attempt. Queue and adapters hold the Shared record by shared_ptr, so it lasts as long as either
 * needs it.
 */
#include "core/session_lane_queue/session_lane_queue.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "lane/alerts.hpp"
#include "lane/config.hpp"
#include "lane/event.hpp"
#include "lane/storage.hpp"
#include "platform/log.hpp"

namespace kelvra::core::session_lane_queue {

using platform::json::Value;
using Reply = queue::SessionLaneQueue::Reply;

namespace {

constexpr const char* kTarget = "kelvra_code_core::session_lane_queue";

// Ties a session lane to its library lane. max_concurrency is a pointer to member, which lets
// create read each lane's own limit from the configuration inside one loop.
struct LaneSpec {
  SessionLane lane;
  std::string_view id;
  std::uint8_t priority;
  uint64_t queue::SessionQueueConfig::*max_concurrency;
};

// Both lookups below and both loops in create walk this table, so a lane without a row would get
// no library lane. The ids are not simply the lane names: Execute is served by "skill" and
// Generate by "prompt".
constexpr std::array<LaneSpec, 4> kLanes = {{
    {SessionLane::Control, "control", 1, &queue::SessionQueueConfig::control_max_concurrency},
    {SessionLane::Query, "query", 2, &queue::SessionQueueConfig::query_max_concurrency},
    {SessionLane::Execute, "skill", 4, &queue::SessionQueueConfig::execute_max_concurrency},
    {SessionLane::Generate, "prompt", 5, &queue::SessionQueueConfig::generate_max_concurrency},
}};

// The timeout counts only once a task is shown to a host; a purely internal run does not read it.
const LaneHandlerConfig kDefaultHandler{queue::TaskHandlerMode::Internal, 60000};

// Gives a receiver that already holds the error, so a refused submission looks to the caller like
// any other outcome.
platform::OneshotReceiver<Reply> answered(lane::LaneError error) {
  auto [tx, rx] = platform::oneshot<Reply>();
  (void)tx.send(Reply(std::move(error)));
  // rx is a structured binding, which a return statement does not move by itself, so the move has
  // to be written out.
  return std::move(rx);
}

}  // namespace

std::string_view lane_id_of(SessionLane lane) {
  for (const LaneSpec& spec : kLanes) {
    if (spec.lane == lane) return spec.id;
  }
  // Reached only for a value outside the table. The reverse lookup has no such fallback: an
  // unknown id gives nullopt, which stats relies on to leave out foreign lanes.
  return "skill";
}

std::optional<SessionLane> session_lane_of(std::string_view lane_id) {
  for (const LaneSpec& spec : kLanes) {
    if (spec.id == lane_id) return spec.lane;
  }
  return std::nullopt;
}

struct SessionLaneQueue::Shared {
  std::string session_id;
  EventSender events;
  // Advances for each submitted command whatever its lane or mode, so the ids a host sees may have
  // gaps.
  std::atomic<uint64_t> task_counter{1};
  // Numbers each handing-out. The task id cannot do this, because a retry uses the same id again.
  std::atomic<uint64_t> registrations{1};

  // Lock order: the pending map before the handler map.
  mutable std::shared_mutex pending_mu;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, PendingExternalTask, std::less<>> pending;
  mutable std::shared_mutex handlers_mu;
  std::map<SessionLane, LaneHandlerConfig> handlers;

  // Does nothing without a sender. The result of the send is dropped, so publishing cannot fail a
  // command.
  void publish(agent::AgentEvent event) const {
    if (events) (void)events->send(std::move(event));
  }
  // Returns a copy, so the caller keeps a consistent setting after the lock is released.
  LaneHandlerConfig handler(SessionLane lane) const {
    std::shared_lock lock(handlers_mu);
    auto it = handlers.find(lane);
    return it == handlers.end() ? kDefaultHandler : it->second;
  }
};

namespace {

// One submitted session command as a command of the lane library. The lane runs it once per
// attempt; its handler setting was fixed when it was submitted.
class SessionCommandAdapter final : public lane::Command {
 public:
  SessionCommandAdapter(uint64_t task_number, std::shared_ptr<SessionLaneQueue::Shared> shared,
                        std::shared_ptr<queue::SessionCommand> command, LaneHandlerConfig handler,
                        SessionLane lane, platform::CancellationToken cancel)
      : task_number_(task_number),
        shared_(std::move(shared)),
        command_(std::move(command)),
        type_(command_->command_type()),
        handler_(handler),
        lane_(lane),
        cancel_(std::move(cancel)) {}

  lane::Outcome execute(const platform::CancellationToken& attempt) override {
    // The attempt ends when the lane gives up on it or when the submitter gives the command up.
    // Its token is this attempt's own, so the submitter's cancel may end it directly.
    const platform::CancelRegistration linked = cancel_.on_cancel([attempt] { attempt.cancel(); });
    // The mode is the one fixed at submission, so all attempts of a command take the same path
    // even if the lane's setting changes in between.
    switch (handler_.mode) {
      case queue::TaskHandlerMode::External:
        return register_and_wait(attempt);
      case queue::TaskHandlerMode::Hybrid:
        return execute_with_notification(attempt);
      case queue::TaskHandlerMode::Internal:
        break;
    }
    return run(attempt);
  }

  std::string command_type() const override { return type_; }
  bool cancelled() const override { return cancel_.is_cancelled(); }
  // A host that refused the task has answered it: handing it out again would ask the host once
  // more under an id it has already answered. The command itself may rule out another run.
  bool retryable(const lane::LaneError& failure) const override {
    // The refusal is tested first, so the command is not asked once a host has refused it.
    // Otherwise it learns whether the failure was a timeout and decides for itself.
    return !refused_.load() &&
           command_->may_run_again(failure.kind() == lane::LaneError::Kind::kTimeout);
  }
  // A task handed to a host waits for the host: only the lane's own runs may take the
  // submitter's thread.
  bool runs_in_place() const override {
    // Hybrid counts as a run of the lane's own, because the command still executes here and the
    // host is only told about it.
    return handler_.mode != queue::TaskHandlerMode::External && command_->runs_in_place();
  }

 private:
  // Only the message of a failed command is carried over; to the lane it becomes a command error,
  // which retryable does not count as a timeout.
  lane::Outcome run(const platform::CancellationToken& token) {
    auto result = command_->execute(token);
    if (result.ok()) return std::move(result).value();
    return lane::LaneError::command_error(result.error().message());
  }

  // Built anew for each attempt with a fresh start time but an unchanged id: command 3 of session
  // "s" is "s-3" on its first run and on its retries.
  ExternalTask make_task() const {
    // The id is written out only for a task a host sees.
    return ExternalTask{shared_->session_id + "-" + std::to_string(task_number_),
                        shared_->session_id,
                        lane_,
                        type_,
                        command_->payload(),
                        handler_.timeout_ms,
                        std::chrono::steady_clock::now()};
  }

  // Copies the fields instead of moving them, since both callers still need the task's id
  // afterwards.
  void announce(const ExternalTask& task) const {
    shared_->publish(agent::AgentEvent::ExternalTaskPending{task.task_id, task.session_id,
                                                            task.lane, task.command_type,
                                                            task.payload, task.timeout_ms});
  }

  // Hands the task to the host and blocks this attempt until an answer, the timeout or a cancel.
  // The command's execute is not called on this path; on_handed_out tells it that the work has
  // gone elsewhere.
  lane::Outcome register_and_wait(const platform::CancellationToken& token) {
    command_->on_handed_out();
    ExternalTask task = make_task();
    auto [tx, rx] = platform::oneshot<platform::Result<Value>>();
    const uint64_t registration = shared_->registrations.fetch_add(1);
    {
      std::unique_lock lock(shared_->pending_mu);
      // A retry hands the task out again under its id; the earlier entry (and its waiter) goes.
      shared_->pending.insert_or_assign(task.task_id,
                                        PendingExternalTask{task, std::move(tx), registration});
    }
    // After the entry is in, so that a host reacting at once finds the task.
    announce(task);
    // Waits without holding pending_mu, which complete_external_task needs to deliver the answer.
    // The deadline starts now, so each attempt has the full timeout.
    auto got = rx.recv(token, platform::deadline_after_ms(handler_.timeout_ms));
    if (got.ok()) {
      // Two layers: got.ok() says that an answer came, answer.ok() whether the host reported
      // success.
      platform::Result<Value>& answer = *got.value;
      if (answer.ok()) return std::move(answer).value();
      // Set before the error is returned, so that retryable already sees it when the lane asks
      // about this failure.
      refused_.store(true);
      return lane::LaneError::command_error(answer.error().message());
    }
    // The wait ended without an answer: the task leaves the pending map now, whatever ended it,
    // unless a later handing-out has taken its place.
    {
      std::unique_lock lock(shared_->pending_mu);
      auto it = shared_->pending.find(task.task_id);
      // Say this attempt registered as 7 and a retry has since put 8 under the same id: erasing by
      // id alone would drop the retry's entry and leave its waiter without an answer. If the host
      // has just taken the entry, nothing is found and nothing is erased.
      if (it != shared_->pending.end() && it->second.registration == registration) {
        shared_->pending.erase(it);
      }
    }
    // Only a real timeout becomes a timeout error, the kind that retryable reports to the command.
    // The default branch covers a channel that closed without an answer, as when a retry replaces
    // the entry and its sender is destroyed.
    switch (got.status) {
      case platform::RecvStatus::kTimeout:
        return lane::LaneError::timeout(std::chrono::milliseconds(handler_.timeout_ms));
      case platform::RecvStatus::kCancelled:
        return lane::LaneError::command_error("External task cancelled");
      default:
        return lane::LaneError::command_error("Channel closed");
    }
  }

  // Announces the task, runs it here and announces the end under the same id. The task does not
  // enter the pending map, so complete_external_task returns false for it. Each retry publishes
  // both events again.
  lane::Outcome execute_with_notification(const platform::CancellationToken& token) {
    ExternalTask task = make_task();
    announce(task);
    lane::Outcome outcome = run(token);
    shared_->publish(agent::AgentEvent::ExternalTaskCompleted{std::move(task.task_id),
                                                              shared_->session_id, outcome.ok()});
    return outcome;
  }

  const uint64_t task_number_;
  const std::shared_ptr<SessionLaneQueue::Shared> shared_;
  const std::shared_ptr<queue::SessionCommand> command_;
  // Must stay declared after command_: members are initialized in declaration order, and this one
  // is read through command_ because the constructor's parameter has been moved from by then.
  const std::string type_;
  const LaneHandlerConfig handler_;
  const SessionLane lane_;
  const platform::CancellationToken cancel_;
  // Not reset once set, so one refusal by the host rules out all further attempts.
  std::atomic<bool> refused_{false};
};

}  // namespace

// Builds the library's manager first and the shared record only once that has worked; the first
// step that fails ends the creation with its error.
platform::Result<std::shared_ptr<SessionLaneQueue>> SessionLaneQueue::create(
    std::string session_id, queue::SessionQueueConfig config, EventSender events,
    std::shared_ptr<const lane::Clock> clock) {
  auto emitter = lane::EventEmitter::create(100);
  if (!emitter.ok()) return emitter.error().to_error();
  lane::QueueManagerBuilder builder(*emitter);
  if (clock) builder.with_clock(std::move(clock));

  // Without default_timeout_ms this stays empty and the lanes are given no timeout.
  std::optional<lane::Duration> timeout;
  if (config.default_timeout_ms) timeout = std::chrono::milliseconds(*config.default_timeout_ms);
  // Doubling from 100 ms, three waits come to 100, 200 and 400 ms, well below the 30 second cap.
  lane::RetryPolicy retry;
  retry.max_retries = 3;
  retry.initial_delay = std::chrono::milliseconds(100);
  retry.multiplier = 2.0;
  retry.max_delay = std::chrono::seconds(30);
  // The settings the queue carries but does not apply (retryPolicy, rateLimit, priorityBoost,
  // pressureThreshold, laneTimeouts) stay in the record: every lane gets the fixed values here.
  for (const LaneSpec& spec : kLanes) {
    lane::LaneConfig lane_config;
    lane_config.min_concurrency = 1;
    lane_config.max_concurrency = static_cast<std::size_t>(config.*spec.max_concurrency);
    lane_config.timeout = timeout;
    lane_config.retry_policy = retry;
    // Generate alone gets a rate limit, 60 per 60 seconds, and a priority boost based on 300
    // seconds.
    if (spec.lane == SessionLane::Generate) {
      lane_config.rate_limit = lane::LaneRateLimit{60, std::chrono::seconds(60)};
      lane_config.with_priority_boost(
          lane::PriorityBoostConfig::standard(std::chrono::seconds(300)));
    }
    builder.with_lane(std::string(spec.id), std::move(lane_config), spec.priority);
  }
  if (config.enable_dlq) builder.with_dlq(config.dlq_max_size.value_or(1000));
  // The queue keeps this beside what the builder receives; left empty, it makes metrics_snapshot
  // report none.
  std::optional<lane::QueueMetrics> metrics;
  if (config.enable_metrics) {
    metrics = lane::QueueMetrics::local();
    builder.with_metrics(*metrics);
  }
  if (config.enable_alerts)
    builder.with_alerts(lane::AlertManager::with_queue_depth_alerts(50, 100));
  if (config.storage_path) {
    auto storage = lane::LocalStorage::create(*config.storage_path);
    if (!storage.ok()) return storage.error().to_error();
    builder.with_storage(*storage);
  }
  auto manager = builder.build();
  if (!manager.ok()) return manager.error().to_error();

  auto shared = std::make_shared<Shared>();
  shared->session_id = std::move(session_id);
  shared->events = std::move(events);
  // Every lane gets an entry, configured or not, so the fallback in Shared::handler matters only
  // for a lane outside the table.
  for (const LaneSpec& spec : kLanes) {
    auto it = config.lane_handlers.find(spec.lane);
    shared->handlers[spec.lane] = it == config.lane_handlers.end() ? kDefaultHandler : it->second;
  }
  // The constructor is private, so make_shared cannot reach it and plain new is used.
  return std::shared_ptr<SessionLaneQueue>(
      new SessionLaneQueue(std::move(*manager), std::move(metrics), std::move(shared)));
}

SessionLaneQueue::SessionLaneQueue(std::unique_ptr<lane::QueueManager> manager,
                                   std::optional<lane::QueueMetrics> metrics,
                                   std::shared_ptr<Shared> shared)
    : manager_(std::move(manager)), metrics_(std::move(metrics)), shared_(std::move(shared)) {}

SessionLaneQueue::~SessionLaneQueue() {
  // Running commands have their tokens cancelled; a tool that ignores its token is waited for a
  // while only, so that dropping a session cannot hang its host.
  auto done = shutdown(platform::deadline_after_ms(10000));
  // A destructor has no way to return the failure, so it is logged.
  if (!done.ok()) {
    KLOG_WARN(kTarget) << "Session queue shut down with work still running: "
                       << done.error().message();
  }
}

lane::LaneResult<void> SessionLaneQueue::shutdown(platform::Deadline deadline) {
  return manager_->shutdown(deadline);
}

void SessionLaneQueue::start() {
  KLOG_INFO(kTarget) << "Starting queue scheduler";
  (void)manager_->start();
}

const std::string& SessionLaneQueue::session_id() const { return shared_->session_id; }

LaneHandlerConfig SessionLaneQueue::get_lane_handler(SessionLane lane) const {
  return shared_->handler(lane);
}

void SessionLaneQueue::set_lane_handler(SessionLane lane, LaneHandlerConfig config) {
  std::unique_lock lock(shared_->handlers_mu);
  shared_->handlers[lane] = config;
}

std::vector<ExternalTask> SessionLaneQueue::pending_external_tasks() const {
  std::shared_lock lock(shared_->pending_mu);
  std::vector<ExternalTask> out;
  out.reserve(shared_->pending.size());
  // Copies only the task, as the sender must stay with the entry. The map sorts ids as text, so
  // "s-10" comes before "s-2".
  for (const auto& [id, entry] : shared_->pending) out.push_back(entry.task);
  return out;
}

queue::SessionQueueStats SessionLaneQueue::stats() const {
  // Taken before the lock, so the manager is not called while pending_mu is held. The lane figures
  // and the external count may therefore come from slightly different moments.
  const lane::QueueStats lanes = manager_->stats();
  queue::SessionQueueStats out;
  std::shared_lock lock(shared_->pending_mu);
  out.external_pending = shared_->pending.size();
  for (const auto& [id, status] : lanes.lanes) {
    // The totals include lanes that the table does not know; the per-lane entries below leave
    // those out.
    out.total_pending += status.pending;
    out.total_active += status.active;
    const std::optional<SessionLane> lane = session_lane_of(id);
    if (!lane) continue;
    // handler() locks handlers_mu while pending_mu is held, which is the order Shared prescribes.
    // The key is the session lane's name, not the library id.
    out.lanes.insert_or_assign(
        std::string(queue::session_lane_name(*lane)),
        queue::SessionLaneStats{*lane, status.pending, status.active, status.max_concurrency,
                                shared_->handler(*lane).mode});
  }
  return out;
}

std::vector<lane::DeadLetter> SessionLaneQueue::dead_letters() const {
  return manager_->dead_letters();
}

std::optional<lane::MetricsSnapshot> SessionLaneQueue::metrics_snapshot() const {
  if (!metrics_) return std::nullopt;
  return metrics_->snapshot();
}

platform::BroadcastReceiver<agent::AgentEvent> SessionLaneQueue::subscribe() {
  return shared_->events ? shared_->events->subscribe()
                         : platform::BroadcastReceiver<agent::AgentEvent>{};
}

platform::OneshotReceiver<Reply> SessionLaneQueue::submit(
    SessionLane lane, std::shared_ptr<queue::SessionCommand> command,
    const platform::CancellationToken& cancel) {
  return submit_with(lane, shared_->handler(lane), std::move(command), cancel);
}

std::vector<platform::OneshotReceiver<Reply>> SessionLaneQueue::submit_batch(
    SessionLane lane, std::vector<std::shared_ptr<queue::SessionCommand>> commands,
    const platform::CancellationToken& cancel) {
  std::vector<platform::OneshotReceiver<Reply>> out;
  if (commands.empty()) return out;
  const LaneHandlerConfig handler = shared_->handler(lane);
  out.reserve(commands.size());
  // A null command still yields a receiver, already holding an error, so results stay aligned with
  // the input.
  for (auto& command : commands)
    out.push_back(submit_with(lane, handler, std::move(command), cancel));
  return out;
}

platform::OneshotReceiver<Reply> SessionLaneQueue::submit_by_tool(
    std::string_view tool_name, std::shared_ptr<queue::SessionCommand> command,
    const platform::CancellationToken& cancel) {
  return submit(queue::lane_from_tool_name(tool_name), std::move(command), cancel);
}

platform::OneshotReceiver<Reply> SessionLaneQueue::submit_with(
    SessionLane lane, const LaneHandlerConfig& handler,
    std::shared_ptr<queue::SessionCommand> command, const platform::CancellationToken& cancel) {
  // Checked before the adapter is made, because its constructor calls the command for its type.
  if (!command) return answered(lane::LaneError::other("No command to submit"));
  // The number is used up even if the manager then refuses the command.
  auto adapter = std::make_shared<SessionCommandAdapter>(
      shared_->task_counter.fetch_add(1), shared_, std::move(command), handler, lane, cancel);
  auto accepted = manager_->submit(std::string(lane_id_of(lane)), std::move(adapter));
  if (!accepted.ok()) return answered(std::move(accepted).error());
  return std::move(accepted).value();
}

bool SessionLaneQueue::complete_external_task(std::string_view task_id, ExternalTaskResult result) {
  std::optional<PendingExternalTask> entry;
  {
    // Finding, moving out and erasing happen under one lock, so of two calls for the same id only
    // one gets the entry. Publishing and sending come after the lock is released, so neither holds
    // up other users of the map.
    std::unique_lock lock(shared_->pending_mu);
    auto it = shared_->pending.find(task_id);
    if (it == shared_->pending.end()) return false;
    entry.emplace(std::move(it->second));
    shared_->pending.erase(it);
  }
  shared_->publish(agent::AgentEvent::ExternalTaskCompleted{std::string(task_id),
                                                            shared_->session_id, result.success});
  if (entry->sender) {
    // On success the error field is ignored, on failure the result field. A failure sent here is
    // what makes the waiting attempt set refused_ and rule out a retry.
    platform::Result<Value> answer =
        result.success ? platform::Result<Value>(std::move(result.result))
                       : platform::Result<Value>(
                             platform::Error(result.error.value_or("External task failed")));
    (void)entry->sender->send(std::move(answer));
  }
  return true;
}

}  // namespace kelvra::core::session_lane_queue
