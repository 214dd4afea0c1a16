#include "lane/queue.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "lane/telemetry.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"

namespace kelvra::lane {

namespace json = platform::json;

namespace {

constexpr const char* kLogTarget = "kelvra_lane::queue";

// The queue whose job the current thread runs, if any: a shutdown called from inside one of its
// own commands must not wait for that command.
thread_local const CommandQueue* tl_running_queue = nullptr;

double millis_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::map<std::string, std::shared_ptr<Lane>, std::less<>> index_lanes(
    const std::vector<std::shared_ptr<Lane>>& lanes) {
  std::map<std::string, std::shared_ptr<Lane>, std::less<>> out;
  for (const auto& lane : lanes) out.insert_or_assign(lane->id(), lane);
  return out;
}

}  // namespace

const std::string& CommandWrapper::id() {
  if (id_.empty()) id_ = platform::uuid_v4();
  return id_;
}

// --- Lane ------------------------------------------------------------------------------------

Lane::Lane(std::string id, LaneConfig config, std::uint8_t priority, Instant now,
           std::shared_ptr<Storage> storage)
    : id_(std::move(id)),
      config_(std::move(config)),
      priority_(priority),
      storage_(std::move(storage)) {
  if (config_.rate_limit) rate_limiter_ = RateLimiter::token_bucket(*config_.rate_limit, now);
  if (config_.priority_boost) booster_.emplace(*config_.priority_boost);
}

LaneStatus Lane::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {state_.pending.size(), state_.active, config_.min_concurrency, config_.max_concurrency};
}

// --- CommandQueue ----------------------------------------------------------------------------

// One execution of one command. Whoever settles it first (the execution returning, or the
// scheduler finding its time-out passed) handles the outcome; the other leaves it alone.
struct CommandQueue::Attempt {
  CommandWrapper wrapper;  // belongs to whoever settles the attempt
  std::shared_ptr<Command> command;
  std::shared_ptr<Lane> lane;
  platform::CancellationToken token;
  Instant started;
  std::atomic<bool> settled{false};
};

CommandQueue::CommandQueue(QueueServices services, std::vector<std::shared_ptr<Lane>> lanes)
    : emitter_(std::move(services.event_emitter)),
      clock_(services.clock ? std::move(services.clock) : Clock::steady()),
      storage_(std::move(services.storage)),
      metrics_(std::move(services.metrics)),
      alerts_(std::move(services.alerts)),
      lanes_(std::move(lanes)),
      by_id_(index_lanes(lanes_)) {
  if (services.dlq_size) dlq_.emplace(*services.dlq_size);
  for (const auto& lane : lanes_) {
    lane->token_ = root_.child_token();
    base_order_.push_back(&lane);
  }
  std::stable_sort(base_order_.begin(), base_order_.end(), [](const auto* a, const auto* b) {
    return (*a)->priority() < (*b)->priority();
  });
}

std::shared_ptr<CommandQueue> CommandQueue::create(QueueServices services,
                                                   std::vector<std::shared_ptr<Lane>> lanes) {
  std::shared_ptr<CommandQueue> queue(new CommandQueue(std::move(services), std::move(lanes)));
  std::weak_ptr<CommandQueue> weak = queue;
  queue->clock_wake_ = queue->clock_->on_advance([weak] {
    if (auto q = weak.lock()) q->wake();
  });
  return queue;
}

CommandQueue::~CommandQueue() { root_.cancel(); }

std::shared_ptr<Lane> CommandQueue::lane(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

void CommandQueue::emit(const char* key,
                        std::initializer_list<std::pair<const char*, std::string_view>> texts) {
  if (!emitter_->has_subscribers()) return;
  std::map<std::string, json::Value> payload;
  for (const auto& [name, text] : texts) payload.emplace(name, nlohmann::json(std::string(text)));
  emitter_->emit(LaneEvent::with_map(key, std::move(payload), clock_->utc_current()));
}

template <typename F>
void CommandQueue::run_job(F&& job) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    ++jobs_;
  }
  platform::Runtime::get().submit(
      platform::Runtime::Job([self = shared_from_this(), job = std::forward<F>(job)]() mutable {
        const CommandQueue* outer = tl_running_queue;
        tl_running_queue = self.get();
        {
          // What the job holds (its command, above all) is let go before the job counts as done,
          // so that a shutdown that has waited for it finds the commands released.
          auto run = std::move(job);
          run();
        }
        tl_running_queue = outer;
        bool last;
        {
          std::lock_guard<std::mutex> lock(self->jobs_mu_);
          last = --self->jobs_ == 0;
        }
        if (last) self->jobs_cv_.notify_all();
      }));
}

void CommandQueue::wake() {
  {
    std::lock_guard<std::mutex> lock(sched_mu_);
    work_ = true;
    if (!started_ || stop_ || pass_queued_) return;
    pass_queued_ = true;
  }
  run_job([this] { run_passes(); });
}

LaneResult<platform::OneshotReceiver<Outcome>> CommandQueue::submit(
    const std::string& lane_id, std::shared_ptr<Command> command) {
  telemetry::record_submit(lane_id);
  if (is_shutting_down()) return LaneError::shutdown_in_progress();
  auto found = by_id_.find(lane_id);
  if (found == by_id_.end()) return LaneError::lane_not_found(lane_id);
  Lane& lane = *found->second;

  const bool in_place = command->runs_in_place();
  auto [tx, rx] = platform::oneshot<Outcome>();
  CommandWrapper w;
  w.command_type = command->command_type();
  w.command = std::move(command);
  w.result_sender = std::move(tx);
  w.lane_id = lane.id();
  w.retry_policy = lane.config().retry_policy;
  w.timeout = lane.config().timeout;
  w.created_at = clock_->utc_current();
  w.submitted_at = clock_->current();

  if (lane.storage()) {
    // A failed save does not stop the submission: the record is a view, not the queue itself.
    (void)lane.storage()->save_command(StoredCommand{w.id(), w.command_type, w.lane_id,
                                                     nlohmann::json::object(), 0, w.created_at,
                                                     std::nullopt});
  }
  std::size_t depth;
  bool startable = false;
  bool idle = false;
  bool starts_here;
  {
    std::lock_guard<std::mutex> lock(lane.mu_);
    if (is_shutting_down()) {
      if (lane.storage()) (void)lane.storage()->remove_command(w.id());
      return LaneError::shutdown_in_progress();
    }
    // A command that runs in place and finds its lane idle starts at once, as the scheduler's
    // next pass would start it (lanes do not share slots, so the order of lanes does not matter
    // for it): it never waits in the lane. A permit is asked for last, so none is spent idly.
    starts_here = in_place && running_.load() && lane.state_.active == 0 &&
                  lane.state_.pending.empty() && lane.config().max_concurrency > 0 &&
                  (!lane.rate_limiter_ || lane.rate_limiter_->try_acquire(w.submitted_at));
    if (starts_here) {
      ++lane.state_.active;
      depth = 1;
    } else {
      lane.state_.pending.push_back(std::move(w));
      pending_total_.fetch_add(1);
      depth = lane.state_.pending.size();
      // A full lane starts it when one of its running commands finishes: no scheduler pass
      // needed.
      startable = lane.state_.active < lane.config().max_concurrency;
      idle = lane.state_.active == 0 && lane.state_.pending.size() == 1;
    }
    // Under the lane's lock, so that it always comes before the command's "started".
    emit(kCommandSubmitted, {{"lane_id", lane.id()}});
  }
  if (metrics_) {
    metrics_->backend().increment_counter(kMetricSubmitted, 1);
    metrics_->backend().set_gauge(pending_gauge_name(lane.id()), static_cast<double>(depth));
  }
  if (alerts_) alerts_->check_queue_depth(lane.id(), depth);
  check_pressure(lane);
  if (starts_here) {
    const Instant now = w.submitted_at;
    run_in_place(found->second, std::move(w), now);
    check_pressure(lane);
  } else if (startable) {
    // An idle lane starts the command right here, as the scheduler's next pass would, sparing a
    // lone command the round trip through the scheduler. A busy lane is left to the scheduler
    // and to its finishing commands, which start waiting ones in batches. A rate limit that
    // refuses leaves it to the scheduler too, which knows when the next permit is due.
    std::vector<CommandWrapper> batch;
    std::optional<Instant> next_permit;
    const Instant now = clock_->current();
    if (idle && running_.load() && take_startable(lane, now, 1, batch, next_permit)) {
      for (auto& taken : batch) dispatch(found->second, std::move(taken), now);
      check_pressure(lane);
    } else {
      wake();
    }
  }
  return std::move(rx);
}

void CommandQueue::start_scheduler() {
  {
    std::lock_guard<std::mutex> lock(sched_mu_);
    if (started_ || stop_) return;
    started_ = true;
    running_ = true;
  }
  wake();  // the first pass starts whatever waited for the start
}

void CommandQueue::run_passes() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(sched_mu_);
      if (stop_ || !work_) {
        pass_queued_ = false;
        arm_wake_locked();
        return;
      }
      work_ = false;
    }
    pass();
  }
}

void CommandQueue::arm_wake_locked() {
  const platform::Deadline at =
      !stop_ && next_wake_ ? clock_->wait_deadline(*next_wake_) : platform::kNoDeadline;
  if (!at) {
    // Nothing falls due, or only a manual clock's advance can bring it (which wakes the queue
    // itself).
    wake_timer_.cancel();
    return;
  }
  if (wake_timer_.pending() && wake_timer_.when() == *at) return;
  wake_timer_ = platform::Timer::at(*at, [weak = weak_from_this()] {
    if (auto queue = weak.lock()) queue->wake();
  });
}

void CommandQueue::check_pressure(Lane& lane) {
  if (!lane.config().pressure_threshold) return;
  const char* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(lane.mu_);
    const std::size_t n = lane.state_.pending.size();
    if (!lane.state_.under_pressure && n >= *lane.config().pressure_threshold) {
      lane.state_.under_pressure = true;
      key = kLanePressure;
    } else if (lane.state_.under_pressure && n == 0) {
      lane.state_.under_pressure = false;
      key = kLaneIdle;
    }
  }
  if (key) emit(key, {{"lane_id", lane.id()}});
}

void CommandQueue::pass() {
  const Instant now = clock_->current();

  // Retries whose delay has passed go back to the end of their lane; executions past their
  // time-out are settled as timed out.
  std::vector<Delayed> due;
  std::vector<std::shared_ptr<Attempt>> expired;
  {
    std::lock_guard<std::mutex> lock(sched_mu_);
    const auto later = [](const Delayed& a, const Delayed& b) {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    };
    while (!delayed_.empty() && delayed_.front().due <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), later);
      due.push_back(std::move(delayed_.back()));
      delayed_.pop_back();
    }
    const auto later_deadline = [](const TimeoutEntry& a, const TimeoutEntry& b) {
      return a.deadline > b.deadline;
    };
    while (!timeouts_.empty() && timeouts_.front().deadline <= now) {
      std::pop_heap(timeouts_.begin(), timeouts_.end(), later_deadline);
      if (auto attempt = timeouts_.back().attempt.lock()) expired.push_back(std::move(attempt));
      timeouts_.pop_back();
    }
  }
  for (auto& d : due) {
    d.wrapper.submitted_at = now;
    append(*d.lane, std::move(d.wrapper));
  }
  for (auto& attempt : expired) {
    if (attempt->settled.exchange(true)) continue;
    attempt->token.cancel();
    run_job([self = shared_from_this(), attempt] {
      self->run_attempts(self->complete(attempt, LaneError::timeout(*attempt->wrapper.timeout)));
    });
  }

  for (const auto& lane : lanes_) check_pressure(*lane);

  // Start everything that may start: each lane up to its free slots, a rate-limited lane only
  // while it has permits, the most urgent lane first.
  std::optional<Instant> next_permit;
  std::vector<CommandWrapper> batch;
  for (const std::shared_ptr<Lane>* lane : lanes_by_priority()) {
    batch.clear();
    take_startable(**lane, now, SIZE_MAX, batch, next_permit);
    for (auto& w : batch) dispatch(*lane, std::move(w), now);
  }

  for (const auto& lane : lanes_) check_pressure(*lane);

  std::lock_guard<std::mutex> lock(sched_mu_);
  next_wake_ = next_permit;
  if (!delayed_.empty() && (!next_wake_ || delayed_.front().due < *next_wake_)) {
    next_wake_ = delayed_.front().due;
  }
  if (!timeouts_.empty() && (!next_wake_ || timeouts_.front().deadline < *next_wake_)) {
    next_wake_ = timeouts_.front().deadline;
  }
}

std::vector<const std::shared_ptr<Lane>*> CommandQueue::lanes_by_priority() const {
  const bool boosted = std::any_of(lanes_.begin(), lanes_.end(),
                                   [](const auto& lane) { return lane->booster_.has_value(); });
  if (!boosted) return base_order_;
  // Effective priorities, most urgent first; equal priorities keep the lanes' order.
  const UtcTime utc = clock_->utc_current();
  std::vector<std::pair<std::uint8_t, const std::shared_ptr<Lane>*>> keyed;
  keyed.reserve(lanes_.size());
  for (const auto& lane : lanes_) {
    std::uint8_t priority = lane->priority();
    if (lane->booster_) {
      std::lock_guard<std::mutex> lock(lane->mu_);
      if (!lane->state_.pending.empty()) {
        priority = lane->booster_->calculate_priority(priority,
                                                      lane->state_.pending.front().created_at, utc);
      }
    }
    keyed.emplace_back(priority, &lane);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const std::shared_ptr<Lane>*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

bool CommandQueue::take_startable(Lane& lane, Instant now, std::size_t limit,
                                  std::vector<CommandWrapper>& out,
                                  std::optional<Instant>& next_permit) {
  std::lock_guard<std::mutex> lock(lane.mu_);
  auto& st = lane.state_;
  std::size_t taken = 0;
  while (taken < limit && !is_shutting_down() && st.active < lane.config().max_concurrency &&
         !st.pending.empty()) {
    // A permit is asked for only once a command is sure to start, so none is spent idly.
    if (lane.rate_limiter_ && !lane.rate_limiter_->try_acquire(now)) {
      auto at = lane.rate_limiter_->next_permit_at(now);
      if (at && (!next_permit || *at < *next_permit)) next_permit = at;
      return false;
    }
    out.push_back(std::move(st.pending.front()));
    st.pending.pop_front();
    pending_total_.fetch_sub(1);
    ++st.active;
    ++taken;
  }
  return true;
}

std::shared_ptr<CommandQueue::Attempt> CommandQueue::start_attempt(
    const std::shared_ptr<Lane>& lane, CommandWrapper w, Instant now) {
  auto attempt = std::make_shared<Attempt>();
  attempt->lane = lane;
  attempt->command = w.command;
  attempt->token = lane->token_.child_token();
  attempt->started = now;
  const std::optional<Duration> timeout = w.timeout;
  const double waited_ms = millis_between(w.submitted_at, now);
  std::optional<LaneEvent> started;
  if (emitter_->has_subscribers()) {
    std::map<std::string, json::Value> payload;
    payload.emplace("lane_id", nlohmann::json(w.lane_id));
    payload.emplace("command_id", nlohmann::json(w.id()));
    payload.emplace("command_type", nlohmann::json(w.command_type));
    started = LaneEvent::with_map(kCommandStarted, std::move(payload), clock_->utc_current());
  }
  // Once the time-out is registered the scheduler may settle the attempt and take its wrapper:
  // nothing below reads it.
  attempt->wrapper = std::move(w);
  if (timeout) {
    // Registered before anyone can see the command start, so no time can pass unwatched.
    bool sooner;
    {
      std::lock_guard<std::mutex> lock(sched_mu_);
      const Instant deadline = now + *timeout;
      const auto later = [](const TimeoutEntry& a, const TimeoutEntry& b) {
        return a.deadline > b.deadline;
      };
      // Entries of attempts that ended in time stay until their deadline; drop them once they
      // are most of the heap, so a busy lane with a long time-out does not pile them up.
      if (timeouts_.size() >= timeouts_compact_at_) {
        std::erase_if(timeouts_, [](const TimeoutEntry& e) { return e.attempt.expired(); });
        std::make_heap(timeouts_.begin(), timeouts_.end(), later);
        timeouts_compact_at_ = std::max<std::size_t>(1024, 2 * timeouts_.size());
      }
      timeouts_.push_back({deadline, attempt});
      std::push_heap(timeouts_.begin(), timeouts_.end(), later);
      sooner = !next_wake_ || deadline < *next_wake_;
    }
    // A command started outside a pass: the sleeping scheduler must learn of its deadline.
    if (sooner) wake();
  }
  if (started) emitter_->emit(std::move(*started));
  if (metrics_) {
    metrics_->backend().increment_counter(kMetricStarted, 1);
    metrics_->backend().record_histogram(kMetricWaitMs, waited_ms);
    metrics_->backend().set_gauge(pending_gauge_name(lane->id()),
                                  static_cast<double>(lane->status().pending));
  }
  return attempt;
}

void CommandQueue::dispatch(const std::shared_ptr<Lane>& lane, CommandWrapper w, Instant now) {
  run_job([self = shared_from_this(), attempt = start_attempt(lane, std::move(w), now)] {
    self->run_attempts(attempt);
  });
}

void CommandQueue::run_in_place(const std::shared_ptr<Lane>& lane, CommandWrapper w, Instant now) {
  std::shared_ptr<Attempt> attempt = start_attempt(lane, std::move(w), now);
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    ++jobs_;
  }
  const CommandQueue* outer = tl_running_queue;
  tl_running_queue = this;
  std::shared_ptr<Attempt> next;
  {
    Outcome outcome = execute_attempt(*attempt);
    // A time-out settled first: the scheduler has handled the outcome and freed the slot.
    if (!attempt->settled.exchange(true)) next = complete(std::move(attempt), std::move(outcome));
    attempt.reset();
  }
  tl_running_queue = outer;
  // What the freed slot goes on with is not the submitter's to wait for: a worker runs it.
  if (next) {
    run_job([self = shared_from_this(), next = std::move(next)] { self->run_attempts(next); });
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    last = --jobs_ == 0;
  }
  if (last) jobs_cv_.notify_all();
}

Outcome CommandQueue::execute_attempt(Attempt& attempt) {
  if (attempt.command->cancelled()) return LaneError::other("Command cancelled by its submitter");
  try {
    return attempt.command->execute(attempt.token);
  } catch (const std::exception& e) {
    return LaneError::command_error(e.what());
  } catch (...) {
    return LaneError::command_error("unknown exception");
  }
}

void CommandQueue::run_attempts(std::shared_ptr<Attempt> attempt) {
  while (attempt) {
    Outcome outcome = execute_attempt(*attempt);
    // A time-out settled first: the scheduler has handled the outcome and freed the slot.
    if (attempt->settled.exchange(true)) return;
    attempt = complete(std::move(attempt), std::move(outcome));
  }
}

std::shared_ptr<CommandQueue::Attempt> CommandQueue::complete(std::shared_ptr<Attempt> attempt,
                                                              Outcome outcome) {
  std::shared_ptr<Lane> lane = attempt->lane;
  // The slot is freed before the outcome is handed back: a submitter holding its result finds
  // the lane without the finished command, in its stats and for its next command, which may
  // then start at once (on the submitter's own thread where the lane allows it).
  {
    std::lock_guard<std::mutex> lock(lane->mu_);
    if (lane->state_.active > 0) --lane->state_.active;
  }
  finish(*attempt, std::move(outcome));
  attempt.reset();
  // The worker goes straight on with the most urgent command that may start now, so a busy
  // queue keeps its workers running without a round trip through the scheduler.
  bool own_pending;
  {
    std::lock_guard<std::mutex> lock(lane->mu_);
    own_pending = !lane->state_.pending.empty();
  }
  if (pending_total_.load() == 0) {
    // Nothing waits in any lane. A command submitted from now on finds the freed slot itself.
    if (own_pending) wake();
    return nullptr;
  }
  const Instant now = clock_->current();
  std::optional<Instant> next_permit;
  std::vector<CommandWrapper> next;
  bool limited = false;
  for (const std::shared_ptr<Lane>* candidate : lanes_by_priority()) {
    limited |= !take_startable(**candidate, now, 1, next, next_permit);
    if (!next.empty()) {
      check_pressure(**candidate);
      // The freed slot's lane may still have work this worker leaves to the scheduler.
      if (own_pending && candidate->get() != lane.get()) wake();
      return start_attempt(*candidate, std::move(next.front()), now);
    }
  }
  // Nothing to go on with: the scheduler must know of pending work or of a permit falling due.
  if (own_pending || limited) wake();
  return nullptr;
}

void CommandQueue::answer_shutdown(CommandWrapper& w) {
  (void)w.result_sender.send(Outcome(LaneError::shutdown_in_progress()));
}

void CommandQueue::append(Lane& lane, CommandWrapper w) {
  {
    std::lock_guard<std::mutex> lock(lane.mu_);
    if (!is_shutting_down()) {
      lane.state_.pending.push_back(std::move(w));
      pending_total_.fetch_add(1);
      return;
    }
  }
  answer_shutdown(w);
}

void CommandQueue::finish(Attempt& attempt, Outcome outcome) {
  CommandWrapper& w = attempt.wrapper;
  Lane& lane = *attempt.lane;
  const Instant now = clock_->current();

  if (outcome.ok()) {
    if (lane.storage()) (void)lane.storage()->remove_command(w.id());
    telemetry::record_complete(w.lane_id,
                               std::chrono::duration<double>(now - attempt.started).count());
    if (metrics_) {
      metrics_->backend().increment_counter(kMetricCompleted, 1);
      metrics_->backend().record_histogram(kMetricDurationMs, millis_between(attempt.started, now));
    }
    if (alerts_) alerts_->check_latency(w.lane_id, millis_between(attempt.started, now));
    if (emitter_->has_subscribers()) {
      emit(kCommandCompleted, {{"lane_id", w.lane_id}, {"command_id", w.id()}});
    }
    (void)w.result_sender.send(std::move(outcome));
    return;
  }

  LaneError error = std::move(outcome).error();
  if (attempt.command->cancelled()) {
    // Given up by its submitter: nothing will use another attempt or a dead letter.
    if (lane.storage()) (void)lane.storage()->remove_command(w.id());
    (void)w.result_sender.send(Outcome(std::move(error)));
    return;
  }
  const bool retries_left =
      w.retry_count < w.retry_policy.max_retries && attempt.command->retryable(error);
  if (retries_left && !is_shutting_down()) {
    const std::uint32_t attempt_no = w.retry_count + 1;
    const Duration delay = w.retry_policy.delay_for_attempt(attempt_no);
    KLOG(platform::Level::kInfo, kLogTarget, "kelvra.lane.retry: retrying command",
         {{"command_id", w.id()}, {"retry_attempt", attempt_no}});
    if (emitter_->has_subscribers()) {
      std::map<std::string, json::Value> payload;
      payload.emplace("lane_id", nlohmann::json(w.lane_id));
      payload.emplace("command_id", nlohmann::json(w.id()));
      payload.emplace("attempt", nlohmann::json(attempt_no));
      emitter_->emit(LaneEvent::with_map(kCommandRetry, std::move(payload), clock_->utc_current()));
    }
    if (metrics_) metrics_->backend().increment_counter(kMetricRetried, 1);
    w.retry_count = attempt_no;
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(sched_mu_);
      if (!stop_) {
        delayed_.push_back({now + delay, delayed_seq_++, attempt.lane, std::move(w)});
        std::push_heap(delayed_.begin(), delayed_.end(), [](const Delayed& a, const Delayed& b) {
          return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        });
        queued = true;
      }
    }
    if (queued) {
      wake();  // the scheduler must know when the retry falls due
    } else {
      answer_shutdown(w);  // shutdown began meanwhile: it would have run again
    }
    return;
  }

  if (is_shutting_down()) {
    // Cut short by the shutdown rather than failed for good: its record stays for a later run,
    // and it is not dead-lettered. One that would have run again answers as the waiting ones do.
    if (retries_left) {
      answer_shutdown(w);
    } else {
      (void)w.result_sender.send(Outcome(std::move(error)));
    }
    return;
  }

  telemetry::record_failure(w.lane_id);
  const bool timed_out = error.kind() == LaneError::Kind::kTimeout;
  if (metrics_)
    metrics_->backend().increment_counter(timed_out ? kMetricTimedOut : kMetricFailed, 1);
  if (lane.storage()) (void)lane.storage()->remove_command(w.id());
  const std::string text = error.message();
  if (dlq_) {
    dlq_->push(DeadLetter{w.id(), w.command_type, w.lane_id, text, w.retry_count + 1,
                          clock_->utc_current()});
    if (metrics_) metrics_->backend().increment_counter(kMetricDeadLettered, 1);
    emit(kCommandDeadLettered,
         {{"lane_id", w.lane_id}, {"command_id", w.id()}, {"command_type", w.command_type}});
  }
  emit(timed_out ? kCommandTimeout : kCommandFailed,
       {{"lane_id", w.lane_id}, {"command_id", w.id()}, {"error", text}});
  (void)w.result_sender.send(Outcome(std::move(error)));
}

void CommandQueue::begin_shutdown() {
  if (shutting_down_.exchange(true)) return;
  root_.cancel();
  std::vector<Delayed> waiting;
  {
    std::lock_guard<std::mutex> lock(sched_mu_);
    stop_ = true;
    waiting.swap(delayed_);
    wake_timer_.cancel();
  }
  for (auto& d : waiting) answer_shutdown(d.wrapper);
  for (const auto& lane : lanes_) {
    std::deque<CommandWrapper> pending;
    {
      std::lock_guard<std::mutex> lock(lane->mu_);
      pending.swap(lane->state_.pending);
      pending_total_.fetch_sub(pending.size());
    }
    for (auto& w : pending) answer_shutdown(w);
  }
}

LaneResult<void> CommandQueue::shutdown(platform::Deadline deadline) {
  begin_shutdown();
  // The scheduler's passes run as jobs of the queue: waiting for the jobs waits for them too.
  std::unique_lock<std::mutex> lock(jobs_mu_);
  const std::size_t own = tl_running_queue == this ? 1 : 0;
  const auto idle = [&] { return jobs_ <= own; };
  if (deadline) {
    if (!jobs_cv_.wait_until(lock, *deadline, idle)) {
      return LaneError::queue_error("shutdown timed out with " + std::to_string(jobs_) +
                                    " commands still running");
    }
  } else {
    jobs_cv_.wait(lock, idle);
  }
  return {};
}

QueueStats CommandQueue::status() const {
  QueueStats out;
  for (const auto& lane : lanes_) {
    LaneStatus s = lane->status();
    out.total_pending += s.pending;
    out.total_active += s.active;
    out.lanes.emplace(lane->id(), s);
  }
  out.dead_letters = dlq_ ? dlq_->size() : 0;
  return out;
}

}  // namespace kelvra::lane
