// A reader of a channel that holds no thread while the channel is quiet.
//
//   Drain<Event> drain(std::move(rx), [&](std::vector<Event>& burst) { show(burst); });
//   ... the senders send, and go ...
//   drain.wait();  // every sender is gone and every value was handed over
//
// A thread that sits in recv() for the life of a run costs a thread per run, and a run that waits
// minutes on a slow model keeps it all that time. A drain instead takes what is queued from a job
// of the shared pool, started by the send that finds it idle, and lets the thread go once nothing
// is queued: hundreds of runs waiting on their models cost no reader thread at all.
//
// The callback gets the values in the order they were sent, in bursts (all that was queued when
// the burst was taken), and is never run twice at once; it runs on a pool thread and may block
// (a pause, a full channel further on), keeping that one thread. Once every sender is gone and all
// was handed over, the drain has ended: the callback is destroyed then, on the drain's thread, so
// what it owns (a sender further on) goes as soon as the stream does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/internal/wait.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {

template <typename T>
class Drain {
 public:
  using OnValues = std::function<void(std::vector<T>&)>;

  Drain() = default;
  // Starts handing over what is sent on `rx` (what is queued already too).
  Drain(Receiver<T> rx, OnValues on_values)
      : state_(std::make_shared<State>(std::move(rx), std::move(on_values))) {
    state_->rx.set_waker([weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) State::wake(state);
    });
    // A job only when there is something to take already; else the first send starts one.
    if (!state_->rx.arm_waker()) State::wake(state_);
  }
  Drain(Drain&&) noexcept = default;
  Drain& operator=(Drain&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // Stops the drain (see stop()).
  ~Drain() { stop(); }

  // Waits until the drain has ended: true then; false when `token` is cancelled or `deadline`
  // passes first. True at once for a drain that was never started.
  bool wait(const CancellationToken& token = CancellationToken::none(),
            Deadline deadline = kNoDeadline) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return internal::wait_until(lock, state_->cv, token, deadline, [&] { return state_->ended; }) ==
           internal::WaitResult::kReady;
  }

  // Ends the drain now: later sends fail with kClosed, what is still queued is never handed
  // over, and the call returns once a callback in progress has returned. Not from inside the
  // callback, which would wait for itself.
  void stop() {
    if (!state_) return;
    state_->stopped.store(true);
    state_->rx.close();
    State::wake(state_);
    (void)wait();
  }

 private:
  struct State {
    State(Receiver<T> r, OnValues on) : rx(std::move(r)), on_values(std::move(on)) {}

    // Makes sure a job will look at the channel after this call: starts one when none runs, or
    // tells the running one to look again before it lets its thread go.
    static void wake(const std::shared_ptr<State>& state) {
      int runs = state->runs.load();
      while (true) {
        if (runs == kAgain) return;
        if (state->runs.compare_exchange_weak(runs, runs + 1)) break;
      }
      if (runs == kIdle) Runtime::get().submit(Runtime::Job([state] { state->run(); }));
    }

    // The one job of the drain at a time.
    void run() {
      while (true) {
        if (stopped.load()) return finish();
        burst.clear();
        const RecvStatus got = rx.try_recv_all(burst);
        if (got == RecvStatus::kValue) {
          if (!stopped.load()) on_values(burst);
          continue;
        }
        if (got == RecvStatus::kClosed) return finish();
        // Nothing queued: the next send calls the waker, unless something came meanwhile.
        if (!rx.arm_waker()) continue;
        int expected = kRunning;
        if (runs.compare_exchange_strong(expected, kIdle)) return;
        runs.store(kRunning);  // woken while running: look again
      }
    }

    void finish() {
      OnValues done;
      {
        std::lock_guard lock(mu);
        if (ended) return;
        ended = true;
        done = std::move(on_values);
      }
      cv.notify_all();
      burst.clear();
      // `done` (and what the callback owns) goes here, outside the lock. The job keeps `runs`
      // above idle, so no other job starts and this state stays ended.
    }

    static constexpr int kIdle = 0;
    static constexpr int kRunning = 1;  // a job is queued or running
    static constexpr int kAgain = 2;    // ... and must look again before it stops

    Receiver<T> rx;
    OnValues on_values;  // used by the job only; moved out once, at the end
    std::vector<T> burst;
    std::atomic<int> runs{kIdle};
    std::atomic<bool> stopped{false};
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace kelvra::platform
