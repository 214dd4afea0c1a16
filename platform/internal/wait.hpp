// The one blocking wait shared by tasks and channels: a condition variable wait that also ends
// when a cancellation token fires or a deadline passes.
//
// Cancellation wakes the waiter through CancellationToken::on_cancel rather than by polling. The
// wake-up callback takes the waiter's mutex before notifying, so a cancel that lands between the
// predicate check and the wait cannot be lost. That fixes the lock order used everywhere here:
//
//   the waiter's mutex  ->  the token's mutex   (is_cancelled() is called under the mutex)
//
// and never the reverse: the token runs its callbacks without holding its own mutex. Because the
// callback takes the waiter's mutex, the registration is made and dropped with that mutex
// released (on_cancel runs the callback inline on an already-cancelled token, and dropping a
// registration waits for a callback that is running on another thread).
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/cancellation.hpp"
#include "platform/time.hpp"

namespace kelvra::platform::internal {

enum class WaitResult { kReady, kCancelled, kTimedOut };

// Marks a worker of the shared runtime as waiting here for its whole life (nothing on another
// thread). Such a thread waits on other work (a task, a channel's sender); the pool does not
// count it against its size for the work its own workers submit, so that the work it waits for
// always gets a thread in the end (runtime.cpp).
class PoolWait {
 public:
  PoolWait();
  ~PoolWait();
  PoolWait(const PoolWait&) = delete;
  PoolWait& operator=(const PoolWait&) = delete;

 private:
  bool counted_;
};

// Called and returns with `lock` held. `ready` is evaluated under the lock. Cancellation is
// checked before readiness so that a loop over a busy queue still notices it; the deadline only
// bounds the waiting, so an operation that is ready when it is called succeeds even if the
// deadline has passed.
template <typename Ready>
WaitResult wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      const CancellationToken& token, const Deadline& deadline, Ready ready) {
  if (token.is_cancelled()) return WaitResult::kCancelled;
  if (ready()) return WaitResult::kReady;
  if (deadline_passed(deadline)) return WaitResult::kTimedOut;

  std::mutex& mu = *lock.mutex();
  const PoolWait waiting;  // takes the pool's lock inside the waiter's, never the reverse
  for (;;) {
    lock.unlock();
    CancelRegistration wake = token.on_cancel([&mu, &cv] {
      { std::lock_guard<std::mutex> guard(mu); }
      cv.notify_all();
    });
    lock.lock();

    WaitResult result = WaitResult::kReady;
    for (;;) {
      if (token.is_cancelled()) {
        result = WaitResult::kCancelled;
        break;
      }
      if (ready()) break;
      if (deadline) {
        if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
          if (token.is_cancelled()) {
            result = WaitResult::kCancelled;
          } else if (!ready()) {
            result = WaitResult::kTimedOut;
          }
          break;
        }
      } else {
        cv.wait(lock);
      }
    }

    lock.unlock();
    wake.reset();
    lock.lock();
    // Another thread may have taken what we saw ready while the lock was released (a second
    // sender filling the last free slot): then wait again.
    if (result != WaitResult::kReady || ready()) return result;
  }
}

}  // namespace kelvra::platform::internal
