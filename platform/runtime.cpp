#include "platform/runtime.hpp"

#include <pthread.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "platform/internal/runtime_limits.hpp"
#include "platform/log.hpp"
#include "platform/timer.hpp"

namespace kelvra::platform {
namespace {

thread_local bool t_on_worker = false;

#if defined(__GLIBC__)
constexpr int kLargeAllocation = 4 << 20;
// What each heap keeps of its freed top. No trim reaches a thread's heap's top, so this times the
// number of heaps is resident for good once the threads are quiet: kept small enough that a host
// whose sessions were all dropped comes back near what it uses, large enough for the request
// body of an ordinary conversation.
constexpr int kKeptFreeTop = 1 << 20;
#endif

constexpr const char* kLogTarget = "kelvra_code_platform::runtime";

// The environment variable that sets how many extra threads the pool may start beyond its core
// set (Runtime::kMaxExtraThreads when unset), read once when the runtime is made.
constexpr const char* kMaxExtraThreadsVariable = "KELVRA_CODE_MAX_BLOCKING_THREADS";
// A job that has waited this long for a thread, the pool being at its size, is logged once (a
// warning naming the pool, its size and how many jobs wait) until the queue has emptied.
constexpr auto kStarvedWarnAfter = std::chrono::milliseconds(3000);

std::size_t configured_extra_threads() {
  return count_from_environment(kMaxExtraThreadsVariable, Runtime::kMaxExtraThreads, 100000);
}

// The pool's watch over jobs left waiting for a thread. There is one runtime, so its watch lives
// beside it. `mu` is taken inside the runtime's own lock, or alone.
struct StarvedWatch {
  std::mutex mu;
  std::size_t max_threads = 0;
  std::chrono::milliseconds warn_after = kStarvedWarnAfter;
  std::deque<Clock::time_point> since;  // when each queued job was queued, oldest first
  bool armed = false;                   // a check is armed on the timer
  bool warned = false;                  // warned since the queue was last empty
  Timer timer;
};

StarvedWatch& starved_watch() {
  static StarvedWatch* watch = new StarvedWatch();  // as long as the runtime
  return *watch;
}

void check_starved();

// Requires the watch's lock.
void arm_starved_check(StarvedWatch& watch, Clock::time_point at) {
  watch.armed = true;
  // On the timer thread itself: a full pool has no thread to run the check.
  watch.timer = Timer::at_on_timer_thread(at, [] { check_starved(); });
}

void check_starved() {
  const Runtime::Stats stats = Runtime::get().stats();
  StarvedWatch& watch = starved_watch();
  std::size_t waiting = 0;
  std::chrono::milliseconds waited{0};
  {
    std::lock_guard<std::mutex> lock(watch.mu);
    watch.armed = false;
    if (watch.since.empty() || watch.warned || stats.queued <= stats.idle) return;
    const auto now = Clock::now();
    const auto oldest = watch.since.front();
    if (now - oldest < watch.warn_after) {
      arm_starved_check(watch, oldest + watch.warn_after);
      return;
    }
    watch.warned = true;
    waiting = watch.since.size();
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest);
  }
  KLOG_WARN(kLogTarget)
          .field("pool", Runtime::kWorkerName)
          .field("size", static_cast<std::uint64_t>(watch.max_threads))
          .field("waiting", static_cast<std::uint64_t>(waiting))
      << "The " << Runtime::kWorkerName << " pool is full (" << watch.max_threads
      << " threads): " << waiting << " jobs have waited " << waited.count() << " ms for a thread; "
      << kMaxExtraThreadsVariable
      << " raises the pool's size for a host that runs this much blocking work at once";
}

void name_this_thread() {
  // pthread_setname_np refuses names over 15 bytes instead of truncating them.
  std::string name(Runtime::kWorkerName);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

std::size_t count_from_environment(const char* variable, std::size_t fallback, std::size_t most) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): settings are read once, and nothing here sets them
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || n > most) {
    KLOG_WARN(kLogTarget) << variable << "=" << text << " is not a count from 0 to " << most
                          << "; using " << fallback;
    return fallback;
  }
  return static_cast<std::size_t>(n);
}

#if defined(__GLIBC__)
// The allocator keeps a heap for each of up to eight threads a core, and the freed top of each
// (up to kKeptFreeTop) stays in place; a trim reaches the main heap's top alone, as a thread's
// heap gives back its top only in a free past that size. A few heaps serve the engine's threads
// and the host's without waiting on each other (the threads' own caches take the small blocks);
// each keeps a few megabytes at most. Set as the library loads: the allocator fixes its count of
// heaps once more than a few threads have made their own, and a thread keeps the heap it was
// given.
[[maybe_unused]] const bool kHeapsBounded = [] {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): set as the library loads, before it starts a thread
  return mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores, 4L, 8L))) == 1;
}();
#endif

Runtime& Runtime::get() {
  // Deliberately leaked: see the header.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() {
#if defined(__GLIBC__)
  // Buffers of megabytes (request bodies, large tool outputs) are taken from the system and given
  // back whole. Left to itself the allocator raises this threshold to the size of each such buffer
  // once it is freed, and then keeps later ones in its heaps after they are freed, one set per
  // worker thread: a conversation with a few large tool results stayed resident several times
  // over. The setting is the process's; it changes only where buffers this large live.
  mallopt(M_MMAP_THRESHOLD, kLargeAllocation);
  // Fixing that threshold also fixes the one at which freed memory at the top of a heap goes
  // back to the system, at its default of 128 KiB: the request body of every model call (a few
  // hundred kilobytes for a long conversation) was then given back and faulted in again on the
  // next call. Up to kKeptFreeTop stays in place for the next one, in each heap (see
  // kHeapsBounded), not more, since no trim reaches it.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
#endif
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard<std::mutex> lock(mu_);
  core_threads_ = 2 * static_cast<std::size_t>(cpus);
  {
    StarvedWatch& watch = starved_watch();
    std::lock_guard<std::mutex> watch_lock(watch.mu);
    watch.max_threads = core_threads_ + configured_extra_threads();
  }
  for (std::size_t i = 0; i < core_threads_; ++i) {
    if (!start_worker_locked()) break;
  }
}

bool Runtime::on_worker_thread() { return t_on_worker; }

bool Runtime::start_worker_locked() {
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the queued work waits for a worker that is already running.
    return false;
  }
  ++threads_;
  ++coming_;
  return true;
}

void Runtime::submit(Job job) {
  if (!job) return;
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(job));
  StarvedWatch& watch = starved_watch();
  std::unique_lock<std::mutex> watch_lock(watch.mu);
  watch.since.push_back(Clock::now());
  // Every queued job needs a worker that is free to take it: the idle one on top of the stack is
  // handed it (and leaves the stack, so that a burst of submits wakes one worker per job), or,
  // with none idle, another thread starts. A job that blocks its worker leaves no idle worker, so
  // work it waits for gets a thread of its own.
  IdleSlot* wake = nullptr;
  if (!idle_.empty()) {
    wake = idle_.back();
    idle_.pop_back();
    wake->woken = true;
    ++coming_;
  } else if (queue_.size() > coming_) {
    // The pool's size bounds the work from outside it (the host's calls, timers) by every
    // thread it has. Work that a job of the pool submits is bounded by the threads that are not
    // waiting on other work: its submitter may wait for it, and a pool that counted waiting
    // threads would hang once enough of them held every thread. Work that finds no thread waits
    // for one to come free; it is watched for, so that a full pool is never a silent wait.
    const std::size_t counted = t_on_worker ? threads_ - waiting_ : threads_;
    const bool started = counted < watch.max_threads && start_worker_locked();
    if (!started && !watch.armed && !watch.warned) {
      arm_starved_check(watch, watch.since.front() + watch.warn_after);
    }
  }
  watch_lock.unlock();
  lock.unlock();
  // Slots live as long as the process: a worker that has already taken other work meanwhile
  // only sees a spurious wake-up.
  if (wake) wake->cv.notify_one();
}

void Runtime::start_for_queued_locked() {
  StarvedWatch& watch = starved_watch();
  std::lock_guard<std::mutex> watch_lock(watch.mu);
  // One thread for each job with no worker coming for it, while the working threads stay
  // under the pool's size.
  while (queue_.size() > coming_ && threads_ - waiting_ < watch.max_threads) {
    if (!start_worker_locked()) return;
  }
}

void Runtime::wait_begins() {
  std::lock_guard<std::mutex> lock(mu_);
  ++waiting_;
  // Work queued for want of room may be what this thread waits for: the room it leaves goes
  // to it now.
  if (queue_.size() > coming_) start_for_queued_locked();
}

void Runtime::wait_ends() {
  std::lock_guard<std::mutex> lock(mu_);
  --waiting_;
}

internal::PoolWait::PoolWait() : counted_(t_on_worker) {
  if (counted_) Runtime::get().wait_begins();
}

internal::PoolWait::~PoolWait() {
  if (counted_) Runtime::get().wait_ends();
}

Runtime::Stats Runtime::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{core_threads_, threads_, idle_.size(), queue_.size(), waiting_};
}

void Runtime::set_idle_retire_after(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_retire_after_ = after;
}

std::chrono::milliseconds Runtime::idle_retire_after() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_retire_after_;
}

void Runtime::worker_loop() {
  t_on_worker = true;
  name_this_thread();
  std::unique_lock<std::mutex> lock(mu_);
  IdleSlot* slot;
  if (free_slots_.empty()) {
    slot = &slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  --coming_;  // started for a job, or with the pool's core set
  for (;;) {
    while (queue_.empty()) {
      slot->woken = false;
      idle_.push_back(slot);
      const bool woken =
          slot->cv.wait_for(lock, idle_retire_after_, [slot] { return slot->woken; });
      if (woken) {
        --coming_;
        continue;
      }
      // Not handed work in all that time: this worker is at the bottom of the stack, where
      // the longest idle are.
      std::erase(idle_, slot);
      if (queue_.empty() && threads_ > core_threads_) {
        --threads_;
        free_slots_.push_back(slot);
        return;
      }
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    {
      StarvedWatch& watch = starved_watch();
      std::lock_guard<std::mutex> watch_lock(watch.mu);
      if (!watch.since.empty()) watch.since.pop_front();
      if (watch.since.empty()) watch.warned = false;
    }
    lock.unlock();
    try {
      job();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // Task jobs catch everything themselves; this keeps a stray exception from ending the
      // host process through std::terminate.
    }
    // Whatever the job captured is released before the lock is taken again: its destructors
    // may close channels or drop tasks, which must not run under the pool's mutex.
    job = Job();
    lock.lock();
  }
}

void internal::set_pool_limits_for_testing(std::size_t max_threads,
                                           std::chrono::milliseconds warn_after) {
  StarvedWatch& watch = starved_watch();
  std::lock_guard<std::mutex> lock(watch.mu);
  watch.max_threads = max_threads;
  watch.warn_after = warn_after;
}

std::size_t internal::pool_max_threads() {
  StarvedWatch& watch = starved_watch();
  std::lock_guard<std::mutex> lock(watch.mu);
  return watch.max_threads;
}

}  // namespace kelvra::platform
