/*
 * Keeps an agent's records in a shared long-term store and mirrors the latest ones in a capped
 * in-memory list. Outcome records are built as tagged items and go through remember(), which
 * writes to the store first and touches the list only on success. Recalls read the store alone,
 * while the short-term and working lists are each guarded by their own shared mutex. When a prune
 * policy and a nonzero interval are configured, a PruneSchedule runs beside the memory,
 * alternating between a timer and blocking work until the destructor stops it.
 */
#include "core/memory/agent_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "platform/timer.hpp"

namespace kelvra::core::memory {

using kelvra::memory::MemoryType;
using kelvra::memory::PrunePolicy;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::memory";

// Puts the separator between parts only: {"build", "test"} with ", " gives "build, test", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Prunes on a fixed schedule counted from the start: tick k falls due k periods after it, and a
// tick missed while a prune ran late falls due at once. Ends when `stop` is cancelled.
}  // namespace

// The pruner: one prune each period after its start, each armed on the shared timer and run as
// blocking work, so that a memory waiting for its next prune holds no thread.
struct PruneSchedule : std::enable_shared_from_this<PruneSchedule> {
  // The clock parameter has been moved from by the time start is set, so the member is read
  // instead. That works because clock is declared before start, and members are initialized in
  // declaration order.
  PruneSchedule(std::shared_ptr<MemoryStore> store, PrunePolicy policy,
                platform::Clock::duration period, std::shared_ptr<const platform::Clock> clock)
      : store(std::move(store)),
        policy(std::move(policy)),
        period(period),
        clock(std::move(clock)),
        start(this->clock->current()) {}

  // Due times are computed from start rather than from now, so a slow prune does not shift later
  // ones. With a 60 s period, a prune running from 60 s to 210 s arms tick 2 for 120 s, which is
  // already past. The schedule must already be owned by a shared_ptr here, or weak_from_this()
  // yields nothing to call.
  void arm() {
    std::lock_guard lock(mu);
    if (stopped) return;
    ++tick;
    // The callback holds a weak pointer because the schedule owns the timer; a strong one would
    // make the two keep each other alive.
    timer = platform::Timer::on_clock(*clock, start + period * static_cast<std::int64_t>(tick),
                                      [weak = weak_from_this()] {
                                        if (auto self = weak.lock()) self->prune();
                                      });
  }

  // The next tick is armed only after this prune returns, so two prunes of one schedule never
  // overlap. A failed prune is logged and the schedule carries on.
  void prune() {
    platform::spawn_blocking([self = shared_from_this()] {
      {
        // The mutex is released before the store is called, so stop() does not wait for a long
        // prune. A stop during the prune takes effect in arm(), which then sets no timer.
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
      }
      auto pruned = self->store->prune(self->policy);
      if (!pruned.ok()) {
        KLOG_WARN(kLogTarget) << "memory prune failed: " << pruned.error().message();
      }
      self->arm();
    }).detach();
  }

  void stop() {
    // Declared before the lock, so it is destroyed after the mutex is released and the timer's
    // teardown runs without holding it.
    platform::Timer dropped;
    std::lock_guard lock(mu);
    stopped = true;
    dropped = std::move(timer);
  }

  const std::shared_ptr<MemoryStore> store;
  const PrunePolicy policy;
  const platform::Clock::duration period;
  const std::shared_ptr<const platform::Clock> clock;
  const platform::Clock::time_point start;
  std::mutex mu;
  std::uint64_t tick = 0;
  bool stopped = false;
  platform::Timer timer;
};

AgentMemory::AgentMemory(std::shared_ptr<MemoryStore> store, const MemoryConfig& config)
    : store_(std::move(store)),
      max_short_term_(config.max_short_term),
      max_working_(config.max_working) {}

AgentMemory::~AgentMemory() {
  // Null when no pruning was configured. A prune already under way may outlast the memory; it
  // holds the schedule, which in turn holds the store.
  if (pruner_) pruner_->stop();
}

std::shared_ptr<AgentMemory> AgentMemory::with_config(
    std::shared_ptr<MemoryStore> store, const MemoryConfig& config,
    std::shared_ptr<const platform::Clock> clock) {
  std::shared_ptr<AgentMemory> memory(new AgentMemory(store, config));
  if (!config.prune_policy) return memory;
  if (config.prune_interval_secs == 0) {
    KLOG_WARN(kLogTarget) << "memory prune interval is 0 seconds; the store will not be pruned";
    return memory;
  }
  // A century is as good as never and keeps the schedule's arithmetic within the clock's range.
  constexpr std::uint64_t kLongestPeriodSecs = 100ull * 365 * 86400;
  // Capping before the cast also keeps a huge unsigned interval from turning negative. The cap is
  // 3,153,600,000 s, about 3.15e18 ns, below the 9.22e18 limit of a signed 64-bit count.
  const auto period = std::chrono::seconds(
      static_cast<std::int64_t>(std::min(config.prune_interval_secs, kLongestPeriodSecs)));
  memory->pruner_ = std::make_shared<PruneSchedule>(
      store, *config.prune_policy, period, clock ? std::move(clock) : platform::Clock::steady());
  memory->pruner_->arm();
  return memory;
}

Status AgentMemory::remember(MemoryItem item) {
  KELVRA_RETURN_IF_ERROR(store_->store(item));
  std::unique_lock lock(short_term_mutex_);
  short_term_.push_back(std::move(item));
  // Each call adds one item, so removing one is enough to restore the cap. With a cap of 0 the
  // item just added is the one removed, and the list stays empty.
  if (short_term_.size() > max_short_term_) short_term_.pop_front();
  return {};
}

Result<std::string> AgentMemory::remember_success(const std::string& prompt,
                                                  const std::vector<std::string>& tools,
                                                  const std::string& result) {
  const std::string content =
      "Success: " + prompt + "\nTools: " + join(tools, ", ") + "\nResult: " + result;
  MemoryItem item =
      MemoryItem::make(content).with_importance(0.8f).with_tag("success").with_tag("pattern");
  item.memory_type = MemoryType::kProcedural;
  item = std::move(item).with_metadata("prompt", prompt).with_metadata("tools", join(tools, ","));
  // Copied out now because the item is moved into remember() on the next line.
  std::string id = item.id;
  KELVRA_RETURN_IF_ERROR(remember(std::move(item)));
  return id;
}

Result<std::string> AgentMemory::remember_failure(const std::string& prompt,
                                                  const std::string& error,
                                                  const std::vector<std::string>& tools) {
  const std::string content =
      "Failure: " + prompt + "\nError: " + error + "\nAttempted tools: " + join(tools, ", ");
  MemoryItem item =
      MemoryItem::make(content).with_importance(0.9f).with_tag("failure").with_tag("avoid");
  item.memory_type = MemoryType::kEpisodic;
  item = std::move(item).with_metadata("prompt", prompt).with_metadata("error", error);
  std::string id = item.id;
  KELVRA_RETURN_IF_ERROR(remember(std::move(item)));
  return id;
}

Result<std::vector<MemoryItem>> AgentMemory::recall_similar(const std::string& query,
                                                            std::size_t limit) {
  return store_->search(query, limit);
}

Result<std::vector<MemoryItem>> AgentMemory::recall_by_tags(const std::vector<std::string>& tags,
                                                            std::size_t limit) {
  return store_->search_by_tags(tags, limit);
}

Result<std::vector<MemoryItem>> AgentMemory::get_recent(std::size_t limit) {
  return store_->get_recent(limit);
}

std::vector<MemoryItem> AgentMemory::get_short_term() const {
  std::shared_lock lock(short_term_mutex_);
  return {short_term_.begin(), short_term_.end()};
}

void AgentMemory::clear_short_term() {
  std::unique_lock lock(short_term_mutex_);
  short_term_.clear();
}

std::vector<MemoryItem> AgentMemory::get_working() const {
  std::shared_lock lock(working_mutex_);
  return working_;
}

void AgentMemory::clear_working() {
  std::unique_lock lock(working_mutex_);
  working_.clear();
}

Result<MemoryStats> AgentMemory::stats() const {
  // Counted before either lock is taken, so a slow store does not hold up the lists. The long-term
  // figure can therefore be slightly older than the other two.
  KELVRA_ASSIGN_OR_RETURN(std::size_t long_term, store_->count());
  MemoryStats stats;
  stats.long_term_count = long_term;
  std::shared_lock short_lock(short_term_mutex_);
  stats.short_term_count = short_term_.size();
  std::shared_lock working_lock(working_mutex_);
  stats.working_count = working_.size();
  return stats;
}

}  // namespace kelvra::core::memory
