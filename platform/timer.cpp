#include "platform/timer.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace kelvra::platform {

namespace internal {
struct TimerEntry {
  Clock::time_point when;
  std::uint64_t seq = 0;
  bool inline_run = false;  // runs on the timer thread itself
  // Guarded by the service's mutex: cleared when the timer fires or is cancelled.
  std::function<void()> fn;
  // For a timer on a clock that moves only when told to: its registration with that clock.
  std::shared_ptr<void> clock_wake;
};
}  // namespace internal

namespace {

using internal::TimerEntry;

class TimerService {
 public:
  // Deliberately leaked, as the runtime is: a timer may be armed or cancelled while static
  // destructors run.
  static TimerService& get() {
    static TimerService* service = new TimerService();
    return *service;
  }

  std::shared_ptr<TimerEntry> add(Clock::time_point when, std::function<void()> fn,
                                  bool inline_run) {
    auto entry = std::make_shared<TimerEntry>();
    entry->when = when;
    entry->inline_run = inline_run;
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      entry->seq = next_seq_++;
      entry->fn = std::move(fn);
      heap_.push_back(entry);
      std::push_heap(heap_.begin(), heap_.end(), Later{});
      ++pending_;
      earliest = heap_.front() == entry;
      if (!started_) start_locked();
    }
    if (earliest) cv_.notify_one();
    return entry;
  }

  void cancel(TimerEntry& entry) {
    // What the callback held is let go outside the lock: its destructors may arm timers.
    const std::function<void()> dropped = take(entry);
  }

  // Hands the entry's callback to the pool now, unless it has fired or was cancelled; the entry
  // stays in the heap as a cancelled one does.
  void fire_now(TimerEntry& entry) {
    std::function<void()> fn = take(entry);
    if (!fn) return;
    Runtime::get().submit(Runtime::Job([fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A callback must not throw; one that does is stopped here.
      }
    }));
  }

  bool pending(const TimerEntry& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(entry.fn);
  }

  std::size_t pending_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_;
  }

 private:
  struct Later {
    bool operator()(const std::shared_ptr<TimerEntry>& a,
                    const std::shared_ptr<TimerEntry>& b) const {
      return a->when != b->when ? a->when > b->when : a->seq > b->seq;
    }
  };

  TimerService() = default;

  // The entry's callback, taken out of the pending ones (nothing when it has fired or was
  // cancelled). The entry stays in the heap until its time, unless the taken ones come to
  // outnumber the live ones: a queue that re-arms its wake-up on every pass must not pile them up.
  std::function<void()> take(TimerEntry& entry) {
    std::function<void()> fn;
    std::lock_guard<std::mutex> lock(mu_);
    if (!entry.fn) return fn;
    fn = std::move(entry.fn);
    entry.fn = nullptr;
    --pending_;
    ++cancelled_in_heap_;
    if (cancelled_in_heap_ > 64 && cancelled_in_heap_ > heap_.size() / 2) compact_locked();
    return fn;
  }

  void start_locked() {
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had now: the next timer tries again. Until then the pending ones wait.
    }
  }

  void compact_locked() {
    std::erase_if(heap_, [](const std::shared_ptr<TimerEntry>& e) { return !e->fn; });
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    cancelled_in_heap_ = 0;
  }

  void run() {
    // Signals are for the embedding program's threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string name(Runtime::kWorkerName);
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());

    std::unique_lock<std::mutex> lock(mu_);
    std::vector<std::function<void()>> due;
    std::vector<std::function<void()>> inline_due;
    for (;;) {
      const auto now = Clock::now();
      while (!heap_.empty() && heap_.front()->when <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        std::shared_ptr<TimerEntry> entry = std::move(heap_.back());
        heap_.pop_back();
        if (!entry->fn) {
          if (cancelled_in_heap_ > 0) --cancelled_in_heap_;
          continue;
        }
        --pending_;
        if (entry->inline_run) {
          inline_due.push_back(std::move(entry->fn));
        } else {
          due.push_back(std::move(entry->fn));
        }
        entry->fn = nullptr;
      }
      if (!due.empty() || !inline_due.empty()) {
        lock.unlock();
        for (auto& fn : inline_due) {
          try {
            fn();
          } catch (...) {  // NOLINT(bugprone-empty-catch)
          }
        }
        inline_due.clear();
        if (!due.empty()) {
          // Timers due together run together, one after another, in one job: a thousand
          // sessions whose ticks fall on one instant take one thread of the pool, not a
          // thousand.
          Runtime::get().submit(Runtime::Job([batch = std::move(due)]() mutable {
            for (auto& fn : batch) {
              try {
                fn();
              } catch (...) {  // NOLINT(bugprone-empty-catch)
                // A callback must not throw; one that does is stopped here.
              }
              fn = nullptr;  // what it holds goes before the next one runs
            }
          }));
        }
        due.clear();
        lock.lock();
        continue;
      }
      // A wait is never armed for more than an hour at once: a time far out (or the end of the
      // clock) would overflow where the wait converts it.
      // The time is copied: the wait reads it again when it wakes, and by then a compaction (a
      // bulk of cancels) may have freed the entry it came from.
      const auto limit = Clock::now() + std::chrono::hours(1);
      const Clock::time_point until = heap_.empty() ? limit : std::min(heap_.front()->when, limit);
      cv_.wait_until(lock, until);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<TimerEntry>> heap_;  // min-heap by time, then order of arming
  std::uint64_t next_seq_ = 0;
  std::size_t pending_ = 0;
  std::size_t cancelled_in_heap_ = 0;
  bool started_ = false;
};

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer Timer::at(Clock::time_point when, std::function<void()> fn) {
  return Timer(TimerService::get().add(when, std::move(fn), false));
}

Timer Timer::at_on_timer_thread(Clock::time_point when, std::function<void()> fn) {
  return Timer(TimerService::get().add(when, std::move(fn), true));
}

Timer Timer::on_clock(const Clock& clock, Clock::time_point when, std::function<void()> fn) {
  if (const auto real = clock.wait_deadline(when)) return at(*real, std::move(fn));
  // Only an advance of the clock brings the time: the entry waits at the end of time, and the
  // advance that reaches `when` hands it to the pool.
  auto entry = TimerService::get().add(Clock::time_point::max(), std::move(fn), false);
  std::weak_ptr<TimerEntry> weak = entry;
  entry->clock_wake = clock.on_advance([&clock, weak, when] {
    if (clock.current() < when) return;
    if (auto strong = weak.lock()) TimerService::get().fire_now(*strong);
  });
  if (clock.current() >= when) TimerService::get().fire_now(*entry);
  return Timer(std::move(entry));
}

Timer Timer::after(Clock::duration delay, std::function<void()> fn) {
  const auto now = Clock::now();
  const auto when = delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
  return at(when, std::move(fn));
}

void Timer::cancel() {
  if (!entry_) return;
  TimerService::get().cancel(*entry_);
  entry_.reset();
}

bool Timer::pending() const { return entry_ && TimerService::get().pending(*entry_); }

Clock::time_point Timer::when() const { return entry_ ? entry_->when : Clock::time_point(); }

std::size_t Timer::pending_count() { return TimerService::get().pending_count(); }

}  // namespace kelvra::platform
