#include "platform/runtime.hpp"

#include <pthread.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

namespace kelvra::platform {
namespace {

thread_local bool t_on_worker = false;

#if defined(__GLIBC__)
constexpr int kLargeAllocation = 4 << 20;
constexpr int kKeptFreeTop = 64 << 20;
#endif

void name_this_thread() {
  // pthread_setname_np refuses names over 15 bytes instead of truncating them.
  std::string name(Runtime::kWorkerName);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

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
  // next call. Up to this much stays in place for the next one.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
#endif
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::lock_guard<std::mutex> lock(mu_);
  core_threads_ = 2 * static_cast<std::size_t>(cpus);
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
  return true;
}

void Runtime::submit(Job job) {
  if (!job) return;
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(job));
  // Every queued job needs a worker that is free to take it. Idle workers that were already
  // notified but have not yet woken still count as idle, so comparing against the queue length
  // (not "is anyone idle") also covers a burst of submits. A job that blocks its worker is no
  // longer idle, so work it waits for always gets a thread of its own.
  bool wake = idle_ > 0;
  if (queue_.size() > idle_ && threads_ < core_threads_ + kMaxExtraThreads) {
    start_worker_locked();
  }
  lock.unlock();
  if (wake) work_cv_.notify_one();
}

Runtime::Stats Runtime::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{core_threads_, threads_, idle_, queue_.size()};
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
  for (;;) {
    while (queue_.empty()) {
      ++idle_;
      bool timed_out = work_cv_.wait_for(lock, idle_retire_after_) == std::cv_status::timeout;
      --idle_;
      if (timed_out && queue_.empty() && threads_ > core_threads_) {
        --threads_;
        return;
      }
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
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

}  // namespace kelvra::platform
