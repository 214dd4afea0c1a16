// Prompts to run later, once or at a fixed interval, for one session.
//
// Once started, and while it has tasks, the scheduler looks at them once a second of its clock (on
// the process's shared timer: an idle scheduler holds no thread); a task that comes due is posted
// as a ScheduledFire to the session's FireReceiver. The scheduler never runs prompts itself: the
// session drains the receiver after each send and runs every fired prompt. A task has at most
// one fire waiting at a time, so a host that was idle for hours gets each due task once, not once
// per missed interval. Every operation may be called from any thread; none of them blocks beyond
// taking the scheduler's lock briefly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/timer.hpp"

namespace kelvra::core::scheduler {

inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::size_t kMaxTasks = 50;
inline constexpr std::size_t kIdLength = 8;
inline constexpr uint64_t kJitterCapSecs = 900;
inline constexpr std::chrono::seconds kRecurringLifetime{259200};  // 72 hours
inline constexpr std::chrono::seconds kDefaultLoopInterval{600};

struct ScheduledTask {
  std::string id;
  std::string prompt;
  std::chrono::seconds interval{0};
  bool recurring = true;
  platform::Clock::time_point created_at;
  platform::Clock::time_point next_fire;
  uint64_t fire_count = 0;
};

// One row of a listing.
struct ScheduledTaskInfo {
  std::string id;
  std::string prompt;
  uint64_t interval_secs = 0;
  bool recurring = true;
  uint64_t fire_count = 0;
  uint64_t next_fire_in_secs = 0;  // 0 when already due

  friend bool operator==(const ScheduledTaskInfo&, const ScheduledTaskInfo&) = default;
};

// A task that came due.
struct ScheduledFire {
  std::string task_id;
  std::string prompt;

  friend bool operator==(const ScheduledFire&, const ScheduledFire&) = default;
};

// The task ids whose fire is waiting to be taken; shared by the scheduler and its receiver.
struct PendingFires {
  std::mutex mu;
  std::set<std::string> ids;
};

// The session's end of the fire channel. Taking a fire frees its task to fire again.
class FireReceiver {
 public:
  FireReceiver() = default;
  FireReceiver(platform::Receiver<ScheduledFire> rx, std::shared_ptr<PendingFires> pending)
      : rx_(std::move(rx)), pending_(std::move(pending)) {}

  // The next fire if one is waiting.
  std::optional<ScheduledFire> try_recv();
  // Every fire waiting now, in the order they came.
  std::vector<ScheduledFire> drain();
  // Waits for the next fire; none when cancelled, timed out, or the scheduler is gone.
  std::optional<ScheduledFire> recv(const platform::CancellationToken& token,
                                    platform::Deadline deadline = platform::kNoDeadline);

 private:
  std::optional<ScheduledFire> taken(platform::RecvResult<ScheduledFire> result);
  platform::Receiver<ScheduledFire> rx_;
  std::shared_ptr<PendingFires> pending_;
};

class CronScheduler {
 public:
  struct Created {
    std::shared_ptr<CronScheduler> scheduler;
    FireReceiver fires;
  };

  // A scheduler with no tasks, and the receiving end of its fires. Fire times and ticks follow
  // `clock`; on a manual clock a tick comes when it is advanced past the next tick's time.
  static Created create(std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;
  ~CronScheduler();

  // Starts the once-a-second ticks and returns at once; later calls do nothing. Ticks run on
  // the shared timer only while there are tasks: the first task created arms them, and they stop
  // when the last one is gone. They hold only a weak handle and end when the scheduler goes away.
  static void start(const std::shared_ptr<CronScheduler>& scheduler);

  // Adds a task whose first fire comes one interval (plus its jitter) from now. Fails when 50
  // tasks exist or the interval is zero; gives the new task's id.
  platform::Result<std::string> create_task(std::string prompt, std::chrono::seconds interval,
                                            bool recurring);
  // Every task, sorted by id.
  std::vector<ScheduledTaskInfo> list_tasks() const;
  // True while a tick is armed on the shared timer.
  bool ticking() const;
  // Removes the task with exactly this id; false when there is none.
  bool cancel_task(std::string_view id);

  // Fires the tasks that are due: posts one fire per due task that has none waiting, schedules
  // the next fire of recurring tasks, and removes one-shot tasks and recurring tasks past their
  // lifetime. Called on every tick; tests call it directly.
  void tick();

 private:
  CronScheduler(std::shared_ptr<const platform::Clock> clock, platform::Sender<ScheduledFire> tx,
                std::shared_ptr<PendingFires> pending);

  // Arms the next tick when started with tasks and none is armed; requires mu_.
  void arm_tick_locked();
  void on_tick();

  std::shared_ptr<const platform::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, ScheduledTask, std::less<>> tasks_;
  platform::Sender<ScheduledFire> tx_;
  std::shared_ptr<PendingFires> pending_;
  std::weak_ptr<CronScheduler> self_;
  platform::Timer tick_timer_;  // on clock_
  bool started_ = false;
};

// "30s", "5m", "2h", "1d" (an unsigned decimal number, optionally after "+", and one unit
// letter); none for anything else. "0s" is a zero interval.
std::optional<std::chrono::seconds> parse_interval(std::string_view text);

// Splits "/loop" arguments into an interval and a prompt: a leading interval word, else the last
// " every <interval>", else the default of 10 minutes with the whole text as the prompt.
std::pair<std::chrono::seconds, std::string> parse_loop_args(std::string_view text);

// The fixed offset of a task's fires: a hash of its id scaled to under 10 % of the interval,
// whole seconds, at most 900.
uint64_t compute_jitter(std::string_view task_id, std::chrono::seconds interval);

// SipHash with `c` compression and `d` finalisation rounds and a 128-bit key (k0, k1).
uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c, int d);

// "now", or days, hours and minutes ("1d 1h 1m"), seconds only when nothing larger shows.
std::string format_duration(uint64_t secs);

}  // namespace kelvra::core::scheduler
