// One piece of work that the calls meeting a lost server all need (a new session, a process
// started again), done once for all of them, on a task of its own: every call that comes while
// it runs waits for that run and gets its outcome, and each gives up at its own deadline while the
// work goes on for the others and for those that come later. Calls that took turns at the work
// would each wait for the failures of those before them, and each start the work again.
//
//   SharedWork<Status> renewal;
//   auto got = renewal.wait([&] { return already_done() ? std::optional(ok_status()) : nullopt; },
//                           [this](const CancellationToken& stop) { return renew(stop); },
//                           token, deadline);
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::mcp {

template <typename T>
class SharedWork {
 public:
  using Work = std::function<T(const platform::CancellationToken& stop)>;

  SharedWork() = default;
  SharedWork(const SharedWork&) = delete;
  SharedWork& operator=(const SharedWork&) = delete;
  ~SharedWork() { stop(); }

  // The outcome of the run under way, or of `work` started now when none is; `done`, asked first
  // (under the lock that starts runs), gives the outcome at once when there is nothing to do.
  // kTimeout at `deadline`, kCancelled when `token` is cancelled: the run goes on either way.
  platform::RecvResult<T> wait(const std::function<std::optional<T>()>& done, Work work,
                               const platform::CancellationToken& token,
                               platform::Deadline deadline) {
    auto [slot, outcome] = platform::oneshot<T>();
    platform::Task<void> finished;  // the task of an earlier run, done with its work
    {
      std::lock_guard lock(mu_);
      if (std::optional<T> now = done()) return {platform::RecvStatus::kValue, std::move(now), 0};
      waiters_.push_back(std::move(slot));
      if (!running_) {
        running_ = true;
        finished = std::move(task_);
        task_ = platform::spawn([this, work = std::move(work)](
                                    const platform::CancellationToken& stop) { run(work, stop); });
      }
    }
    if (finished.valid()) (void)finished.join();
    return outcome.recv(token, deadline);
  }

  // Stops a run still under way and waits for its task.
  void stop() {
    platform::Task<void> task;
    {
      std::lock_guard lock(mu_);
      task = std::move(task_);
    }
    if (task.valid()) {
      task.abort();
      (void)task.join();
    }
  }

 private:
  void run(const Work& work, const platform::CancellationToken& stop) {
    T outcome = work(stop);
    std::vector<platform::OneshotSender<T>> waiting;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      waiting.swap(waiters_);
    }
    for (auto& slot : waiting) (void)slot.send(outcome);
  }

  std::mutex mu_;
  bool running_ = false;
  std::vector<platform::OneshotSender<T>> waiters_;
  platform::Task<void> task_;  // the last run started; joined before the next and at the end
};

// When a call that began at `started` stops waiting for work whose own requests each end at
// `timeout`: a quarter later, so that the work's failure, not the wait, is what the call reports.
inline platform::Deadline shared_work_deadline(platform::Clock::time_point started,
                                               std::optional<std::chrono::milliseconds> timeout) {
  return timeout ? platform::Deadline(started + *timeout + *timeout / 4) : platform::kNoDeadline;
}

// A time-out as the errors say it: "2s", "1500ms".
inline std::string shown_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace kelvra::core::mcp
