// The engine's shared runtime: one process-wide pool of worker threads that runs every task.
//
//   auto task = spawn([](CancellationToken token) { return fetch(token); }, parent_token);
//   Result<Page> page = task.join(caller_token, deadline_after(30s));
//
// Tasks may block: on I/O, a child process, a channel, another task. The pool therefore never
// lets a queued task wait for a busy worker while it has room. When work is queued and no worker
// is idle, it starts another thread (up to kMaxExtraThreads beyond the core set), and retires
// those extra threads once they have been idle for kIdleRetireAfter. Work that a worker submits
// is held to that size too, but a worker waiting on other work of the pool (a task's join, a
// channel) does not count against it: a task that waits on work queued after it is thus always
// able to make progress, and a burst of blocking work from inside the pool waits its turn rather
// than making a thread per job.
//
// Cancellation is cooperative: each task gets its own token (a child of the parent passed to
// spawn) and abort() cancels it; the task's code decides how to stop. A task whose token is
// cancelled before it starts is not run at all.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/error.hpp"
#include "platform/internal/wait.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {

// Messages of the errors a join reports for reasons other than the task's own failure.
inline constexpr const char* kTaskNotStarted = "Task was cancelled before it started";
inline constexpr const char* kTaskFailed = "Task failed";  // outer context of a thrown exception
inline constexpr const char* kJoinCancelled = "Cancelled while waiting for a task";
inline constexpr const char* kJoinTimedOut = "Timed out waiting for a task";
inline constexpr const char* kJoinNoResult = "Task has no result to join";
// Marks kJoinCancelled and kJoinTimedOut: the wait gave up, the task goes on. A task's own
// error of the same kind (one that itself waited in vain, say) is not marked so.
inline constexpr ErrorMark kJoinGaveUp{"join gave up"};

template <typename T>
class Task;
template <typename T>
class TaskSet;

namespace internal {

// The error of a join whose wait ended as `waited` (kCancelled or kTimedOut) before the result.
inline Error join_gave_up(WaitResult waited) {
  if (waited == WaitResult::kCancelled) {
    return Error(ErrorKind::kCancelled, kJoinCancelled).mark(kJoinGaveUp);
  }
  return Error(ErrorKind::kTimedOut, kJoinTimedOut).mark(kJoinGaveUp);
}

// A move-only callable of no arguments: what the pool queues. (std::function needs copyable
// callables; tasks often own move-only things such as a channel receiver.)
class Job {
 public:
  Job() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, Job>)
  explicit Job(F&& fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(fn))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// What a task function returns, and the value its Task carries: a function returning Result<U>
// gives a Task<U> whose join reports the function's error as it is, rather than a nested Result.
template <typename R>
struct TaskValue {
  using type = R;
};
template <typename U>
struct TaskValue<Result<U>> {
  using type = U;
};

template <typename F>
constexpr bool kTakesToken = std::is_invocable_v<F&, CancellationToken>;

template <typename F>
using TaskReturn =
    typename std::conditional_t<kTakesToken<F>, std::invoke_result<F&, CancellationToken>,
                                std::invoke_result<F&>>::type;

template <typename F>
using TaskValueOf = typename TaskValue<std::remove_cvref_t<TaskReturn<F>>>::type;

// Runs a task function to a Result; never throws.
template <typename T, typename F>
Result<T> run_task(F& fn, const CancellationToken& token) noexcept {
  try {
    if (token.is_cancelled()) return Error(kTaskNotStarted);
    auto call = [&]() -> decltype(auto) {
      if constexpr (kTakesToken<F>) {
        return fn(token);
      } else {
        return fn();
      }
    };
    using R = std::remove_cvref_t<TaskReturn<F>>;
    if constexpr (std::is_void_v<R>) {
      call();
      return Result<void>();
    } else if constexpr (std::is_same_v<R, Result<T>>) {
      return call();
    } else {
      return Result<T>(call());
    }
  } catch (const std::exception& e) {
    try {
      return Error::from_exception(e).context(kTaskFailed);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // Out of memory building the error: the fixed one below stands in.
    }
  } catch (...) {
    try {
      return Error("unknown exception").context(kTaskFailed);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // Out of memory building the error: the fixed one below stands in.
    }
  }
  // Only reached when even building the error failed (out of memory).
  return Error(kTaskFailed);
}

template <typename T>
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // `done` as a waiter may read it without the mutex, set under it.
  std::atomic<bool> finished{false};
  std::optional<Result<T>> result;
  CancellationToken token;

  void finish(Result<T> r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      result.emplace(std::move(r));
      done = true;
      finished.store(true, std::memory_order_release);
    }
    cv.notify_all();
  }
};

// Waits without sleeping until `done()` holds or `budget` has passed; true when it holds. Each
// round yields the CPU, so a thread that waits to run here (often the very one being waited for,
// woken onto this CPU) runs at once, and a busy machine loses nothing to the wait.
template <typename Done>
bool spin_until(Done done, std::chrono::nanoseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    sched_yield();
  }
  return true;
}

// The shared part of a TaskSet. Tasks hold it weakly: a set that is gone simply drops their
// results.
template <typename T>
struct TaskSetState {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, CancellationToken> running;
  std::deque<Result<T>> done;  // in completion order
};

}  // namespace internal

class Runtime {
 public:
  // Extra threads the pool may start beyond its core set when tasks block.
  static constexpr std::size_t kMaxExtraThreads = 512;
  // How long an extra thread waits for work before it retires, unless set otherwise.
  static constexpr std::chrono::seconds kIdleRetireAfter{3};
  // The name every worker carries. The kernel keeps only the first 15 bytes ("kelvra-code-wor").
  static constexpr const char* kWorkerName = "kelvra-code-worker";

  // The process-wide runtime, created (with its core workers) on first use. It is never
  // destroyed: workers may still be running when static destructors run, and tearing the pool
  // down then could hang or crash the host process.
  static Runtime& get();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a worker. `fn` may take a CancellationToken: the task's own token, a child of
  // `parent`. It may return a value, nothing, or a Result<U> (then the Task is a Task<U>).
  template <typename F>
  Task<internal::TaskValueOf<F>> spawn(F&& fn,
                                       const CancellationToken& parent = CancellationToken::none());

  // For work that blocks (files, child processes, long waits). The pool already grows when tasks
  // block, so this shares spawn's mechanism; the separate name records the intent at call sites.
  template <typename F>
  Task<internal::TaskValueOf<F>> spawn_blocking(
      F&& fn, const CancellationToken& parent = CancellationToken::none()) {
    return spawn(std::forward<F>(fn), parent);
  }

  using Job = internal::Job;

  // Queues a job. Jobs must not throw; one that does is stopped at the worker's edge.
  void submit(Job job);

  struct Stats {
    std::size_t core_threads = 0;  // kept for the life of the process
    std::size_t threads = 0;       // alive now, core and extra
    std::size_t idle = 0;          // waiting for work
    std::size_t queued = 0;        // jobs not yet taken
    std::size_t waiting = 0;       // workers in a job, waiting on other work of the pool
  };
  Stats stats() const;

  // True on one of the runtime's worker threads.
  static bool on_worker_thread();

  // How long an extra thread waits for work before it retires. A thread already waiting keeps the
  // time it started with; tests shorten it to watch the pool shrink.
  void set_idle_retire_after(std::chrono::milliseconds after);
  std::chrono::milliseconds idle_retire_after() const;

 private:
  Runtime();
  ~Runtime() = default;

  friend class internal::PoolWait;

  // Where an idle worker waits to be handed work.
  struct IdleSlot {
    std::condition_variable cv;
    bool woken = false;
  };

  // Starts one worker; requires mu_. Returns false if the system refused a new thread.
  bool start_worker_locked();
  // Starts workers for queued jobs that no worker will take, while the pool has room for the
  // work of its own workers; requires mu_.
  void start_for_queued_locked();
  void worker_loop();
  void wait_begins();
  void wait_ends();

  mutable std::mutex mu_;
  std::deque<Job> queue_;
  // The idle workers, the one that went idle last on top: work goes to it, so that the others
  // stay idle long enough to retire. Handed round in turn, a trickle of short jobs (a few hundred
  // sessions' timer ticks a second) would keep every thread of a past burst alive.
  std::vector<IdleSlot*> idle_;
  // Every slot ever made, for the life of the process, and those no thread has now. A thread
  // keeps its slot while it lives; a slot is never freed, so a wake-up notified after the
  // pool's lock is let go never reaches freed memory.
  std::deque<IdleSlot> slots_;
  std::vector<IdleSlot*> free_slots_;
  std::size_t core_threads_ = 0;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
  // Workers on their way to the queue: woken, or started, and not yet there. Jobs beyond them
  // have no worker coming.
  std::size_t coming_ = 0;
  std::chrono::milliseconds idle_retire_after_ = kIdleRetireAfter;
};

// The count an environment variable sets (a setting read once, at first use): `fallback` when it
// is unset or empty; when it is not a whole number from 0 to `most`, a warning names it and
// `fallback` is used.
std::size_t count_from_environment(const char* variable, std::size_t fallback, std::size_t most);

// Shorthands for Runtime::get().spawn / spawn_blocking.
template <typename F>
auto spawn(F&& fn, const CancellationToken& parent = CancellationToken::none()) {
  return Runtime::get().spawn(std::forward<F>(fn), parent);
}
template <typename F>
auto spawn_blocking(F&& fn, const CancellationToken& parent = CancellationToken::none()) {
  return Runtime::get().spawn_blocking(std::forward<F>(fn), parent);
}

// The handle of one spawned task. Move-only. Dropping it leaves the task running (as detach()
// does); abort() asks it to stop.
template <typename T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() = default;

  // False for a default-made, moved-from or detached handle.
  bool valid() const { return state_ != nullptr; }

  // Waits for the task and takes its result: the value, or the task's error (a thrown exception
  // becomes "Task failed: <what>"). A cancelled wait or a passed deadline gives kJoinCancelled /
  // kJoinTimedOut (marked kJoinGaveUp) and leaves the task running and joinable again.
  Result<T> join(const CancellationToken& token = CancellationToken::none(),
                 Deadline deadline = kNoDeadline) {
    if (!state_) return Error(kJoinNoResult);
    std::unique_lock<std::mutex> lock(state_->mu);
    auto waited =
        internal::wait_until(lock, state_->cv, token, deadline, [&] { return state_->done; });
    if (waited != internal::WaitResult::kReady) return internal::join_gave_up(waited);
    if (!state_->result) return Error(kJoinNoResult);
    Result<T> out = std::move(*state_->result);
    state_->result.reset();
    return out;
  }

  // As join(), with the deadline at the moment `clock` reads `due` (the end of time: no deadline).
  // A clock that moves only when told to (a test's) gives no real deadline: the wait then ends
  // once an advance takes the clock to `due`. A result that comes at that very moment still
  // counts, as with a deadline.
  Result<T> join_by(const Clock& clock, Clock::time_point due,
                    const CancellationToken& token = CancellationToken::none()) {
    if (const auto deadline = clock.wait_deadline(due)) {
      const bool endless = *deadline == Clock::time_point::max();
      return join(token, endless ? kNoDeadline : Deadline(*deadline));
    }
    const CancellationToken wait = token.child_token();
    const auto woken = clock.on_advance([&clock, wait, due] {
      if (clock.current() >= due) wait.cancel();
    });
    if (clock.current() >= due && !is_finished()) wait.cancel();
    Result<T> joined = join(wait);
    const bool time_up = !joined.ok() && joined.error().is(ErrorKind::kCancelled) &&
                         joined.error().has_mark(kJoinGaveUp) && wait.is_cancelled();
    if (!time_up || token.is_cancelled()) return joined;
    if (is_finished()) return join(token);
    return internal::join_gave_up(internal::WaitResult::kTimedOut);
  }

  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done;
  }

  // True once a join has handed out the task's own result. A join that ends with the task's own
  // error has taken it; one that gave up waiting (kJoinTimedOut, kJoinCancelled) has not, so a
  // caller tells the two apart by this rather than by the error's text.
  bool result_taken() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done && !state_->result;
  }

  // Waits up to `budget` for the task to finish by spinning instead of sleeping; true when it
  // has. For a caller about to join a task that is likely to be quick: a join that goes to sleep
  // costs two context switches (and, on an idle machine, the time a sleeping CPU takes to wake),
  // far more than a short task itself. The budget bounds the CPU time given up when it is not.
  bool finishes_within(std::chrono::nanoseconds budget) const {
    if (!state_) return false;
    const internal::TaskState<T>& state = *state_;
    return internal::spin_until([&state] { return state.finished.load(std::memory_order_acquire); },
                                budget);
  }

  // Cancels the task's token. The task stops when its code notices; join() still waits for it.
  void abort() const {
    if (state_) state_->token.cancel();
  }

  // The task's own token (none() for an empty handle).
  CancellationToken token() const { return state_ ? state_->token : CancellationToken::none(); }

  // Lets the task run on with nobody to join it.
  void detach() { state_.reset(); }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<internal::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::TaskState<T>> state_;
};

template <typename F>
Task<internal::TaskValueOf<F>> Runtime::spawn(F&& fn, const CancellationToken& parent) {
  using T = internal::TaskValueOf<F>;
  auto state = std::make_shared<internal::TaskState<T>>();
  state->token = parent.child_token();
  submit(internal::Job([state, fn = std::forward<F>(fn)]() mutable {
    state->finish(internal::run_task<T>(fn, state->token));
  }));
  return Task<T>(std::move(state));
}

// A group of tasks joined in the order they finish. Destroying the set cancels (aborts) every
// task still in it, without waiting for them: a task that ignores its token runs on, and its
// result is dropped.
template <typename T>
class TaskSet {
 public:
  TaskSet() : state_(std::make_shared<internal::TaskSetState<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // As Runtime::spawn; the task's value type must be T.
  template <typename F>
  void spawn(F&& fn, const CancellationToken& parent = CancellationToken::none()) {
    static_assert(std::is_same_v<internal::TaskValueOf<F>, T>,
                  "the task's value type must match the set's");
    if (!state_) state_ = std::make_shared<internal::TaskSetState<T>>();
    CancellationToken token = parent.child_token();
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      id = state_->next_id++;
      state_->running.emplace(id, token);
    }
    std::weak_ptr<internal::TaskSetState<T>> weak = state_;
    Runtime::get().submit(internal::Job([weak, id, token, fn = std::forward<F>(fn)]() mutable {
      Result<T> result = internal::run_task<T>(fn, token);
      auto set = weak.lock();
      if (!set) return;
      {
        std::lock_guard<std::mutex> lock(set->mu);
        set->running.erase(id);
        set->done.push_back(std::move(result));
      }
      set->cv.notify_all();
    }));
  }

  // The result of the next task to finish; nullopt when the set is empty. A cancelled wait or a
  // passed deadline gives kJoinCancelled / kJoinTimedOut (marked kJoinGaveUp) and takes nothing
  // from the set.
  std::optional<Result<T>> join_next(const CancellationToken& token = CancellationToken::none(),
                                     Deadline deadline = kNoDeadline) {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lock(state_->mu);
    auto waited = internal::wait_until(lock, state_->cv, token, deadline, [&] {
      return !state_->done.empty() || state_->running.empty();
    });
    if (waited != internal::WaitResult::kReady) return Result<T>(internal::join_gave_up(waited));
    if (state_->done.empty()) return std::nullopt;
    Result<T> out = std::move(state_->done.front());
    state_->done.pop_front();
    return out;
  }

  // Waits for every task and takes all results in completion order. On a cancelled wait or a
  // passed deadline it takes nothing: the set keeps its tasks and finished results.
  Result<std::vector<Result<T>>> join_all(
      const CancellationToken& token = CancellationToken::none(), Deadline deadline = kNoDeadline) {
    std::vector<Result<T>> out;
    if (!state_) return out;
    std::unique_lock<std::mutex> lock(state_->mu);
    auto waited = internal::wait_until(lock, state_->cv, token, deadline,
                                       [&] { return state_->running.empty(); });
    if (waited != internal::WaitResult::kReady) return internal::join_gave_up(waited);
    out.reserve(state_->done.size());
    for (auto& r : state_->done) out.push_back(std::move(r));
    state_->done.clear();
    return out;
  }

  // Tasks spawned and not yet joined, finished or not.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->running.size() + state_->done.size();
  }
  bool empty() const { return size() == 0; }

  // Cancels every running task's token; their results still arrive for join_next.
  void abort_all() {
    if (!state_) return;
    std::vector<CancellationToken> tokens;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      for (auto& entry : state_->running) tokens.push_back(entry.second);
    }
    // Cancelling runs callbacks that may take other locks: never under the set's mutex.
    for (auto& t : tokens) t.cancel();
  }

 private:
  std::shared_ptr<internal::TaskSetState<T>> state_;
};

}  // namespace kelvra::platform
