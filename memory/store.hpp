// The long-term tier of an agent's memory: anything that keeps memory items and answers queries
// over them. Implementations synchronise themselves and are shared between the agent loop, the
// host's queries and the pruner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/types.hpp"
#include "platform/result.hpp"

namespace kelvra::memory {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Persists `item`; an item with the same id replaces the earlier one.
  virtual platform::Status store(MemoryItem item) = 0;
  // The stored item with this id, or none.
  virtual platform::Result<std::optional<MemoryItem>> retrieve(std::string_view id) = 0;
  // Items whose lower-cased content contains the lower-cased query, most relevant first.
  virtual platform::Result<std::vector<MemoryItem>> search(std::string_view query,
                                                           std::size_t limit) = 0;
  // Items carrying at least one of `tags` (exact match), most relevant first.
  virtual platform::Result<std::vector<MemoryItem>> search_by_tags(
      const std::vector<std::string>& tags, std::size_t limit) = 0;
  // The newest items first.
  virtual platform::Result<std::vector<MemoryItem>> get_recent(std::size_t limit) = 0;
  // Items of at least `min_importance`, most important first.
  virtual platform::Result<std::vector<MemoryItem>> get_important(float min_importance,
                                                                  std::size_t limit) = 0;
  // Removes the item; an id that is not stored is not an error.
  virtual platform::Status remove(std::string_view id) = 0;
  // Removes every item.
  virtual platform::Status clear() = 0;
  virtual platform::Result<std::size_t> count() = 0;
  // Applies the policy; gives the number of items it selected for removal.
  virtual platform::Result<std::size_t> prune(const PrunePolicy& policy) = 0;
};

}  // namespace kelvra::memory
