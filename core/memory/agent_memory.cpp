#include "core/memory/agent_memory.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::memory {

using kelvra::memory::MemoryType;
using kelvra::memory::PrunePolicy;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kLogTarget = "kelvra_code_core::memory";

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
void run_pruner(const std::shared_ptr<MemoryStore>& store, const PrunePolicy& policy,
                platform::Clock::duration period, const platform::CancellationToken& stop) {
  const auto start = platform::Clock::now();
  for (std::uint64_t tick = 1;; ++tick) {
    if (stop.wait(start + period * static_cast<std::int64_t>(tick))) return;
    auto pruned = store->prune(policy);
    if (!pruned.ok()) {
      KLOG_WARN(kLogTarget) << "memory prune failed: " << pruned.error().message();
    }
  }
}

}  // namespace

AgentMemory::AgentMemory(std::shared_ptr<MemoryStore> store, const MemoryConfig& config)
    : store_(std::move(store)),
      max_short_term_(config.max_short_term),
      max_working_(config.max_working) {}

AgentMemory::~AgentMemory() { pruner_stop_.cancel(); }

std::shared_ptr<AgentMemory> AgentMemory::with_config(std::shared_ptr<MemoryStore> store,
                                                      const MemoryConfig& config) {
  std::shared_ptr<AgentMemory> memory(new AgentMemory(store, config));
  if (!config.prune_policy) return memory;
  if (config.prune_interval_secs == 0) {
    KLOG_WARN(kLogTarget) << "memory prune interval is 0 seconds; the store will not be pruned";
    return memory;
  }
  // A century is as good as never and keeps the schedule's arithmetic within the clock's range.
  constexpr std::uint64_t kLongestPeriodSecs = 100ull * 365 * 86400;
  const auto period = std::chrono::seconds(
      static_cast<std::int64_t>(std::min(config.prune_interval_secs, kLongestPeriodSecs)));
  platform::spawn(
      [store, policy = *config.prune_policy, period](platform::CancellationToken token) {
        run_pruner(store, policy, period, token);
      },
      memory->pruner_stop_)
      .detach();
  return memory;
}

Status AgentMemory::remember(MemoryItem item) {
  KELVRA_RETURN_IF_ERROR(store_->store(item));
  std::unique_lock lock(short_term_mutex_);
  short_term_.push_back(std::move(item));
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
