// The memory of one agent session, in three tiers: the long-term store shared across sessions,
// a short-term list of the records remembered lately, and a working list.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "memory/store.hpp"
#include "memory/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::core::memory {

struct PruneSchedule;  // agent_memory.cpp

using kelvra::memory::MemoryConfig;
using kelvra::memory::MemoryItem;
using kelvra::memory::MemoryStats;
using kelvra::memory::MemoryStore;
using kelvra::memory::RelevanceConfig;

class AgentMemory {
 public:
  // Builds the memory over `store`. With a prune policy in `config`, the store is pruned every
  // `prune_interval_secs` seconds (on the shared timer, each prune as blocking work of the
  // runtime), the first time one interval from now, until this memory is destroyed. An interval of
  // 0 starts no pruner and logs a warning. The intervals are counted on `clock`.
  static std::shared_ptr<AgentMemory> with_config(
      std::shared_ptr<MemoryStore> store, const MemoryConfig& config,
      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());
  ~AgentMemory();
  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;

  // Files the record in the store, then at the back of the short-term list (dropping the
  // oldest beyond the cap). A store failure is returned and leaves the list as it was.
  platform::Status remember(MemoryItem item);
  // The two outcome records; each returns the id of the item it stored.
  platform::Result<std::string> remember_success(const std::string& prompt,
                                                 const std::vector<std::string>& tools,
                                                 const std::string& result);
  platform::Result<std::string> remember_failure(const std::string& prompt,
                                                 const std::string& error,
                                                 const std::vector<std::string>& tools);

  platform::Result<std::vector<MemoryItem>> recall_similar(const std::string& query,
                                                           std::size_t limit);
  platform::Result<std::vector<MemoryItem>> recall_by_tags(const std::vector<std::string>& tags,
                                                           std::size_t limit);
  platform::Result<std::vector<MemoryItem>> get_recent(std::size_t limit);

  // Copies, oldest first.
  std::vector<MemoryItem> get_short_term() const;
  void clear_short_term();
  std::vector<MemoryItem> get_working() const;
  void clear_working();

  platform::Result<MemoryStats> stats() const;

  const std::shared_ptr<MemoryStore>& store() const { return store_; }
  std::uint64_t max_short_term() const { return max_short_term_; }
  std::uint64_t max_working() const { return max_working_; }

 private:
  AgentMemory(std::shared_ptr<MemoryStore> store, const MemoryConfig& config);

  std::shared_ptr<MemoryStore> store_;
  mutable std::shared_mutex short_term_mutex_;
  std::deque<MemoryItem> short_term_;
  // Taken only after `short_term_mutex_` when both are held.
  mutable std::shared_mutex working_mutex_;
  std::vector<MemoryItem> working_;
  const std::uint64_t max_short_term_;
  const std::uint64_t max_working_;
  // The pruner's schedule on the shared timer; stopped when the memory goes away.
  std::shared_ptr<PruneSchedule> pruner_;
};

}  // namespace kelvra::core::memory
