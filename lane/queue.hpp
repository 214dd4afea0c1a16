// Commands, lanes and the command queue with its scheduler.
//
// A command is submitted to a named lane, waits in the lane's pending queue, is started by the
// scheduler when its lane wins (lanes are served by effective priority, lower first, each up to
// its concurrency limit and rate limit), runs on the shared runtime under the lane's time-out, and
// on failure goes back to the end of its lane after the retry delay until its attempts are used
// up; then it is dead-lettered and its error goes to the submitter.
//
// The scheduler holds no thread of its own. Whatever can change what it would do (a submission,
// a freed slot, a retry or rate-limit permit falling due, a time-out, a shutdown) queues one pass
// on the shared runtime, which starts everything it can; a time it must look again at is armed on
// the process's shared timer. So an idle queue uses neither CPU nor a thread, and a busy one
// starts commands as fast as they come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lane/alerts.hpp"
#include "lane/boost.hpp"
#include "lane/clock.hpp"
#include "lane/config.hpp"
#include "lane/dlq.hpp"
#include "lane/error.hpp"
#include "lane/event.hpp"
#include "lane/metrics.hpp"
#include "lane/ratelimit.hpp"
#include "lane/retry.hpp"
#include "lane/storage.hpp"
#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace kelvra::lane {

// What a command finally yields to its submitter.
using Outcome = LaneResult<platform::json::Value>;

// One unit of queued work. The queue may run it again for a retry, so it must tolerate repeated
// calls; after a time-out or a shutdown `cancel` is cancelled and the run should end promptly.
class Command {
 public:
  virtual ~Command() = default;
  virtual Outcome execute(const platform::CancellationToken& cancel) = 0;
  // A short name for the kind of work (a tool name, say).
  virtual std::string command_type() const = 0;
  // True once whoever submitted the command has given up on it. The queue then neither starts it
  // again nor retries or dead-letters its failure: it answers it with its last error at once.
  virtual bool cancelled() const { return false; }
  // False when the failure the command just gave (`failure`, a time-out of the lane's included) is
  // final, an answer another attempt would only repeat (a refusal, say), or when another attempt
  // could repeat effects the failed one had: the queue then fails it at once, as when its retries
  // are used up.
  virtual bool retryable(const LaneError& /*failure*/) const { return true; }
  // True when the command may run on the thread that submits it, should its lane start it at
  // once: every run ends within milliseconds and stops soon after `cancel` is cancelled. The
  // submitter, which would only wait for the outcome, then has it without a hand-off to a worker
  // and back. Retries run on workers as usual.
  virtual bool runs_in_place() const { return false; }
};

// One submitted command while it is pending, running or waiting for a retry.
struct CommandWrapper {
  // A random UUID v4, made when first asked for: most commands are never named to anyone (no
  // event subscriber, no storage, no dead letter), and making one is a good part of a quick
  // command's cost.
  const std::string& id();
  std::shared_ptr<Command> command;
  platform::OneshotSender<Outcome> result_sender;  // taken when the outcome is sent
  std::string lane_id;
  std::string command_type;
  RetryPolicy retry_policy;  // the lane's, at submission
  std::optional<Duration> timeout;
  UtcTime created_at;  // drives the boost; kept across retries
  std::uint32_t retry_count = 0;
  Instant submitted_at;  // when it last entered its lane's pending queue

 private:
  std::string id_;  // empty until id() makes it
};

struct LaneStatus {
  std::size_t pending = 0;
  std::size_t active = 0;
  std::size_t min_concurrency = 0;
  std::size_t max_concurrency = 0;
};

class CommandQueue;

// One lane. Its settings are fixed when it is built; its pending queue and active count sit
// behind its own lock, held for one short step at a time and never across an execution.
class Lane {
 public:
  Lane(std::string id, LaneConfig config, std::uint8_t priority, Instant now,
       std::shared_ptr<Storage> storage = nullptr);

  const std::string& id() const { return id_; }
  const LaneConfig& config() const { return config_; }
  std::uint8_t priority() const { return priority_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  LaneStatus status() const;

 private:
  friend class CommandQueue;

  struct State {
    std::deque<CommandWrapper> pending;  // oldest at the front
    std::size_t active = 0;
    bool under_pressure = false;
  };

  const std::string id_;
  const LaneConfig config_;
  const std::uint8_t priority_;
  const std::shared_ptr<Storage> storage_;
  std::optional<RateLimiter> rate_limiter_;
  std::optional<PriorityBooster> booster_;

  // Parent of the tokens of this lane's executions, a child of the queue's: executions of
  // different lanes do not contend on one token. Set when the queue is made.
  platform::CancellationToken token_;

  mutable std::mutex mu_;
  State state_;
};

struct QueueStats {
  std::map<std::string, LaneStatus> lanes;
  std::size_t total_pending = 0;
  std::size_t total_active = 0;
  std::size_t dead_letters = 0;
};

// The optional services of a queue.
struct QueueServices {
  std::shared_ptr<EventEmitter> event_emitter;  // required
  std::shared_ptr<const Clock> clock;           // none: the real clocks
  std::optional<std::size_t> dlq_size;
  std::shared_ptr<Storage> storage;
  std::optional<QueueMetrics> metrics;
  std::shared_ptr<AlertManager> alerts;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  // The lanes are fixed from here on.
  static std::shared_ptr<CommandQueue> create(QueueServices services,
                                              std::vector<std::shared_ptr<Lane>> lanes);
  ~CommandQueue();

  // Queues `command` at the back of the lane; the receiver will get its outcome. Refused with
  // ShutdownInProgress once shutdown has begun, or LaneNotFound. A command that runs in place
  // and finds its lane idle runs before this returns, its outcome already on the receiver.
  LaneResult<platform::OneshotReceiver<Outcome>> submit(const std::string& lane_id,
                                                        std::shared_ptr<Command> command);

  // Starts the scheduler; later calls do nothing. Until then commands wait in their lanes.
  void start_scheduler();

  // Refuses new commands, cancels running ones (their tokens), answers every pending and
  // retry-waiting command with ShutdownInProgress (their stored records stay, so a later run can
  // see them), ends the scheduler and returns once every running command has returned (all but
  // the caller's own, when a command of this queue calls it). Fails with a QueueError when the
  // deadline passes first; the shutdown then completes on its own.
  LaneResult<void> shutdown(platform::Deadline deadline = platform::kNoDeadline);
  // The first steps of shutdown, without waiting.
  void begin_shutdown();
  bool is_shutting_down() const { return shutting_down_.load(); }

  QueueStats status() const;
  const std::optional<DeadLetterQueue>& dlq() const { return dlq_; }
  const std::shared_ptr<EventEmitter>& event_emitter() const { return emitter_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  std::shared_ptr<Lane> lane(const std::string& id) const;

 private:
  struct Attempt;
  struct Delayed {
    Instant due;
    std::uint64_t seq;  // keeps retries due at the same instant in the order they failed
    std::shared_ptr<Lane> lane;
    CommandWrapper wrapper;
  };
  struct TimeoutEntry {
    Instant deadline;
    std::weak_ptr<Attempt> attempt;
  };

  CommandQueue(QueueServices services, std::vector<std::shared_ptr<Lane>> lanes);

  // Runs passes while something has happened since the last one; then arms the next wake-up.
  void run_passes();
  void arm_wake_locked();  // requires sched_mu_
  void pass();
  void wake();
  std::vector<const std::shared_ptr<Lane>*> lanes_by_priority() const;
  // Takes up to `limit` commands the lane may start now; false when its rate limit refused one
  // (next_permit then says when the next permit is due).
  bool take_startable(Lane& lane, Instant now, std::size_t limit, std::vector<CommandWrapper>& out,
                      std::optional<Instant>& next_permit);
  std::shared_ptr<Attempt> start_attempt(const std::shared_ptr<Lane>& lane, CommandWrapper wrapper,
                                         Instant now);
  void dispatch(const std::shared_ptr<Lane>& lane, CommandWrapper wrapper, Instant now);
  // Runs the first attempt on the calling thread, counted as a job as dispatch's are.
  void run_in_place(const std::shared_ptr<Lane>& lane, CommandWrapper wrapper, Instant now);
  Outcome execute_attempt(Attempt& attempt);
  void run_attempts(std::shared_ptr<Attempt> attempt);
  std::shared_ptr<Attempt> complete(std::shared_ptr<Attempt> attempt, Outcome outcome);
  void finish(Attempt& attempt, Outcome outcome);
  // Appends to the lane unless shutdown has begun; answers the command then.
  void append(Lane& lane, CommandWrapper wrapper);
  void check_pressure(Lane& lane);
  template <typename F>
  void run_job(F&& job);
  void emit(const char* key, std::initializer_list<std::pair<const char*, std::string_view>> texts);
  void answer_shutdown(CommandWrapper& wrapper);

  const std::shared_ptr<EventEmitter> emitter_;
  const std::shared_ptr<const Clock> clock_;
  std::optional<DeadLetterQueue> dlq_;
  const std::shared_ptr<Storage> storage_;
  const std::optional<QueueMetrics> metrics_;
  const std::shared_ptr<AlertManager> alerts_;
  const std::vector<std::shared_ptr<Lane>> lanes_;
  const std::map<std::string, std::shared_ptr<Lane>, std::less<>> by_id_;
  std::vector<const std::shared_ptr<Lane>*> base_order_;  // by base priority, stable

  std::atomic<bool> shutting_down_{false};
  const platform::CancellationToken root_;  // parent of every execution's token

  // The scheduler's state.
  std::mutex sched_mu_;
  bool started_ = false;
  std::atomic<bool> running_{false};  // started_ as seen without the lock
  // Commands waiting in any lane, changed under the lane's lock: a finishing command that sees
  // none has no lane to look through for one to go on with.
  std::atomic<std::size_t> pending_total_{0};
  bool work_ = false;         // something happened since the last pass
  bool pass_queued_ = false;  // a job running passes is queued or running
  bool stop_ = false;
  std::optional<Instant> next_wake_;
  std::vector<Delayed> delayed_;  // min-heap by due time
  std::uint64_t delayed_seq_ = 0;
  std::vector<TimeoutEntry> timeouts_;  // min-heap by deadline
  std::size_t timeouts_compact_at_ = 1024;
  platform::Timer wake_timer_;  // the next time a pass must look again
  std::shared_ptr<void> clock_wake_;

  // Jobs on the runtime (executions and outcome handling) not yet finished.
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::size_t jobs_ = 0;
};

}  // namespace kelvra::lane
