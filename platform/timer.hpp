// Timers: one thread serves every timer of the process.
//
//   Timer wake = Timer::at(deadline, [weak] { if (auto q = weak.lock()) q->wake(); });
//   wake.cancel();  // or let the handle go
//
// A timer's callback runs once, on the shared runtime's pool, when its time has come (never
// before, and late only by how long the pool takes to start it); callbacks that come due
// together run one after another in one job of the pool. Nothing waits on a thread of its
// own for the time to come: the process's one timer thread, started with the first timer, keeps
// every pending timer in order and hands each due one to the pool. Callbacks must be short or
// hand longer work on; they must not throw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/time.hpp"

namespace kelvra::platform {

namespace internal {
struct TimerEntry;
}

// The handle of one pending timer. Move-only. Dropping it or calling cancel() stops a timer that
// has not yet fired; a callback already handed to the pool still runs, so callbacks hold what
// they need weakly.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // Runs `fn` at `when`; a time already past runs it at once.
  static Timer at(Clock::time_point when, std::function<void()> fn);
  static Timer after(Clock::duration delay, std::function<void()> fn);
  // Runs `fn` once `clock` reads `when`: on the steady clock as at() does; on a manual clock once
  // an advance takes it there, from the pool like every other callback. The clock must outlive
  // the timer. when() of such a timer is the end of time.
  static Timer on_clock(const Clock& clock, Clock::time_point when, std::function<void()> fn);
  // As `at`, but the callback runs on the timer thread itself, holding up every other timer while
  // it runs: only for a check of a few microseconds that must run even while the pool has no
  // thread to give (the pool's own watch for work it cannot start).
  static Timer at_on_timer_thread(Clock::time_point when, std::function<void()> fn);

  // Stops the timer unless it has fired; later calls do nothing.
  void cancel();
  // True while the timer waits for its time (not cancelled, not yet fired).
  bool pending() const;
  // When it fires; the epoch for an empty handle.
  Clock::time_point when() const;

  // Timers waiting in the process now (for tests and statistics).
  static std::size_t pending_count();

 private:
  explicit Timer(std::shared_ptr<internal::TimerEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<internal::TimerEntry> entry_;
};

}  // namespace kelvra::platform
