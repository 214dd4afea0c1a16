/*
 * Keeps timed prompts in a map and posts those that are due to a channel read by the session. The
 * scheduler and receiver share a set of ids whose fire is still waiting: tick adds an id before
 * sending, and taking the fire removes it. Once started, each armed tick looks at the tasks and
 * arms the next while tasks remain. mu_ guards the tasks and the timer; where both locks are held,
 * mu_ is taken before the set's own lock. The free functions turn command text into intervals and
 * prompts, derive jitter from ids and print durations.
 */
#include "core/scheduler/scheduler.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kelvra::core::scheduler {

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::scheduler";

// b must lie in 1 to 63: zero would shift right by the full 64 bits, which C++ leaves undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixes the four state words in place. Steps read what earlier steps have just written, so
// swapping dependent statements would change the hash, and with it the jitter of tasks.
void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// The guard keeps a time already past from becoming a huge unsigned number. Partial seconds are
// cut off, so 1.9 s gives 1.
uint64_t whole_secs_until(platform::Clock::time_point from, platform::Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

// --- receiver ----------------------------------------------------------------------------------

std::optional<ScheduledFire> FireReceiver::taken(platform::RecvResult<ScheduledFire> result) {
  // Whatever the reason for having no value, the caller gets nullopt and the set of waiting ids
  // stays as it is.
  if (result.status != platform::RecvStatus::kValue || !result.value) return std::nullopt;
  if (pending_) {
    std::lock_guard<std::mutex> lock(pending_->mu);
    // From here on tick may post this task again; until now its further due times were folded into
    // this fire.
    pending_->ids.erase(result.value->task_id);
  }
  return std::move(result.value);
}

std::optional<ScheduledFire> FireReceiver::try_recv() { return taken(rx_.try_recv()); }

std::vector<ScheduledFire> FireReceiver::drain() {
  std::vector<ScheduledFire> out;
  while (auto fire = try_recv()) out.push_back(std::move(*fire));
  return out;
}

std::optional<ScheduledFire> FireReceiver::recv(const platform::CancellationToken& token,
                                                platform::Deadline deadline) {
  return taken(rx_.recv(token, deadline));
}

// --- scheduler ---------------------------------------------------------------------------------

CronScheduler::CronScheduler(std::shared_ptr<const platform::Clock> clock,
                             platform::Sender<ScheduledFire> tx,
                             std::shared_ptr<PendingFires> pending)
    : clock_(std::move(clock)), tx_(std::move(tx)), pending_(std::move(pending)) {}

CronScheduler::~CronScheduler() = default;

CronScheduler::Created CronScheduler::create(std::shared_ptr<const platform::Clock> clock) {
  if (!clock) clock = platform::Clock::steady();
  auto [tx, rx] = platform::unbounded<ScheduledFire>();
  auto pending = std::make_shared<PendingFires>();
  std::shared_ptr<CronScheduler> scheduler(
      new CronScheduler(std::move(clock), std::move(tx), pending));
  // The timer callback reaches the scheduler through this handle. It is weak so that the scheduler
  // does not keep itself alive.
  scheduler->self_ = scheduler;
  return {std::move(scheduler), FireReceiver(std::move(rx), std::move(pending))};
}

void CronScheduler::start(const std::shared_ptr<CronScheduler>& scheduler) {
  if (!scheduler) return;
  std::lock_guard<std::mutex> lock(scheduler->mu_);
  if (scheduler->started_) return;
  scheduler->started_ = true;
  // With no tasks yet this arms nothing, and the first create_task does it instead.
  scheduler->arm_tick_locked();
}

void CronScheduler::arm_tick_locked() {
  // The pending check keeps a task created between two ticks from replacing the armed tick and
  // pushing it back.
  if (!started_ || tasks_.empty() || tick_timer_.pending()) return;
  tick_timer_ = platform::Timer::on_clock(*clock_, clock_->current() + kTickPeriod, [weak = self_] {
    if (auto strong = weak.lock()) strong->on_tick();
  });
}

// tick takes and releases mu_ itself, and a std::mutex cannot be locked twice by one thread, so
// the lock for arming comes after it.
void CronScheduler::on_tick() {
  tick();
  std::lock_guard<std::mutex> lock(mu_);
  arm_tick_locked();
}

platform::Result<std::string> CronScheduler::create_task(std::string prompt,
                                                         std::chrono::seconds interval,
                                                         bool recurring) {
  // A zero interval would leave a recurring task due again at every tick.
  if (interval.count() <= 0) {
    return platform::Error("interval must be greater than zero");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (tasks_.size() >= kMaxTasks) {
    return platform::Error("maximum of " + std::to_string(kMaxTasks) +
                           " scheduled tasks reached; cancel one with /cron-cancel");
  }
  const auto now = clock_->current();
  // Every fire time of the task (within its lifetime, jitter included) must be representable:
  // an interval beyond that is refused rather than left to wrap around.
  const auto headroom =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::time_point::max() - now) -
      std::chrono::seconds(kJitterCapSecs) - kRecurringLifetime;
  // A recurring task is rescheduled only while younger than its lifetime, so the lifetime counts
  // on top of interval and jitter. Comparing with the room left, rather than adding to now, keeps
  // the check itself from overflowing.
  if (interval > headroom) return platform::Error("interval is too large");
  std::string id;
  // A UUID cut to eight characters can repeat, so an id already in use is drawn again.
  do {
    id = platform::uuid_v4().substr(0, kIdLength);
  } while (tasks_.count(id) != 0);
  const auto jitter = std::chrono::seconds(compute_jitter(id, interval));
  ScheduledTask task{id, std::move(prompt), interval, recurring, now, now + interval + jitter, 0};
  tasks_.emplace(id, std::move(task));
  arm_tick_locked();
  KLOG_DEBUG(kLogTarget) << "Scheduled task " << id;
  return id;
}

std::vector<ScheduledTaskInfo> CronScheduler::list_tasks() const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_->current();
  std::vector<ScheduledTaskInfo> out;
  out.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) {
    out.push_back({task.id, task.prompt, static_cast<uint64_t>(task.interval.count()),
                   task.recurring, task.fire_count, whole_secs_until(now, task.next_fire)});
  }
  return out;
}

// A fire already posted stays in the channel and can still be received after this.
bool CronScheduler::cancel_task(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  tasks_.erase(it);
  if (tasks_.empty()) tick_timer_.cancel();
  return true;
}

bool CronScheduler::ticking() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tick_timer_.pending();
}

void CronScheduler::tick() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_->current();
  std::vector<std::string> finished;
  for (auto& [id, task] : tasks_) {
    // A task whose time equals now is due.
    if (task.next_fire > now) continue;
    // Age is looked at only once a task is due, so a recurring task past its lifetime still gets
    // one last fire before it goes.
    const bool last = !task.recurring || now - task.created_at >= kRecurringLifetime;
    if (last) {
      // Erasing here would invalidate the loop's iterator, so removal waits until the loop is
      // done.
      finished.push_back(id);
    } else {
      // Counting from now, not from the missed time, skips the intervals slept through. The jitter
      // is added on every round: three hours with a jitter of 822 s gives at least 11622 s between
      // fires.
      task.next_fire =
          now + task.interval + std::chrono::seconds(compute_jitter(id, task.interval));
    }
    bool waiting;
    {
      std::lock_guard<std::mutex> pending_lock(pending_->mu);
      // The id goes in before the send. The other way round, the receiver could take the fire
      // first, and the id added afterwards would block the task's later fires.
      waiting = !pending_->ids.insert(id).second;
    }
    if (waiting) continue;  // the earlier fire has not been taken: this one folds into it
    // Folded due times do not count.
    ++task.fire_count;
    if (tx_.send(ScheduledFire{id, task.prompt}).status != platform::SendStatus::kSent) {
      std::lock_guard<std::mutex> pending_lock(pending_->mu);
      pending_->ids.erase(id);  // nobody listens any more
    }
  }
  for (const auto& id : finished) tasks_.erase(id);
}

// --- texts -------------------------------------------------------------------------------------

std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  uint64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  // Only one plus sign is dropped; "+m" then has no digits left and is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the 64-bit limit without computing it. Twenty nines are refused at
    // the last digit.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The duration counts seconds in a signed 64-bit number: larger products are refused rather
  // than wrapped into the past.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // For days the limit is 106751991167300; anything larger would exceed the signed range once
  // multiplied.
  if (n > kMaxSecs / unit) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(n * unit));
}

std::pair<std::chrono::seconds, std::string> parse_loop_args(std::string_view text) {
  text = platform::trim_ascii(text);
  const auto ws = text.find_first_of(platform::kAsciiWhiteSpace);
  const std::string_view first = text.substr(0, ws);
  const std::string_view rest =
      ws == std::string_view::npos ? "" : platform::trim_ascii(text.substr(ws));
  // A lone "5m" has no prompt after it, so it is not read as an interval but becomes the prompt
  // itself.
  if (!rest.empty()) {
    if (auto interval = parse_interval(first)) return {*interval, std::string(rest)};
  }

  constexpr std::string_view kEvery = " every ";
  std::optional<std::pair<std::chrono::seconds, std::size_t>> found;
  // Moving on by one character lets matches share a space, as in "a every every 5m".
  for (auto pos = text.find(kEvery); pos != std::string_view::npos;
       pos = text.find(kEvery, pos + 1)) {
    std::string_view after = text.substr(pos + kEvery.size());
    const auto start = after.find_first_not_of(platform::kAsciiWhiteSpace);
    if (start == std::string_view::npos) continue;
    after.remove_prefix(start);
    const std::string_view word = after.substr(0, after.find_first_of(platform::kAsciiWhiteSpace));
    // A later match replaces an earlier one: "a every 5m b every 1h" gives one hour and the prompt
    // "a every 5m b". Words after the chosen interval are dropped.
    if (auto interval = parse_interval(word)) found = {*interval, pos};
  }
  if (found) {
    const std::string_view before = platform::trim_ascii(text.substr(0, found->second));
    if (!before.empty()) return {found->first, std::string(before)};
  }
  return {kDefaultLoopInterval, std::string(text)};
}

uint64_t siphash(std::string_view bytes, uint64_t k0, uint64_t k1, int c, int d) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const std::size_t n = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Bytes are assembled lowest first, so the hash does not depend on the byte order of the
    // machine.
    for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(p[i + b]) << (8 * b);
    v3 ^= m;
    for (int r = 0; r < c; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word holds the length's low byte on top and the 0 to 7 leftover bytes below it. It
  // is mixed in even when no bytes are left over.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<uint64_t>(p[i + b]) << (8 * b);
  v3 ^= last;
  for (int r = 0; r < c; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t compute_jitter(std::string_view task_id, std::chrono::seconds interval) {
  std::string bytes(task_id);
  bytes.push_back(static_cast<char>(0xff));  // how a text is fed to the hasher: its end marker
  const uint64_t h = siphash(bytes, 0, 0, 1, 3);
  // The share runs from 0 to 0.0999. A remainder of 762 over 10800 s gives 822.96, cut to 822;
  // intervals of ten seconds or less end up with 0.
  const double scale = static_cast<double>(h % 1000) / 10000.0;
  const double jitter = scale * static_cast<double>(interval.count());
  if (!(jitter > 0)) return 0;
  // The cap can matter only for intervals above 9009 s, since 0.0999 of that is still just under
  // 900.
  if (jitter >= static_cast<double>(kJitterCapSecs)) return kJitterCapSecs;
  return static_cast<uint64_t>(jitter);
}

std::string format_duration(uint64_t secs) {
  if (secs == 0) return "now";
  std::vector<std::string> parts;
  const uint64_t days = secs / 86400;
  const uint64_t hours = (secs % 86400) / 3600;
  const uint64_t minutes = (secs % 3600) / 60;
  const uint64_t seconds = secs % 60;
  if (days > 0) parts.push_back(std::to_string(days) + "d");
  if (hours > 0) parts.push_back(std::to_string(hours) + "h");
  if (minutes > 0) parts.push_back(std::to_string(minutes) + "m");
  // Seconds show only when nothing larger did: 45 gives "45s", but 90061 gives "1d 1h 1m" and
  // drops the last second.
  if (seconds > 0 && parts.empty()) parts.push_back(std::to_string(seconds) + "s");
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace kelvra::core::scheduler
