// A memory store in one directory: one pretty-printed JSON file per item under "items" and the
// index "index.json", whose rows are also held in memory. Queries filter and rank the in-memory
// rows and read only the item files they return.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store.hpp"

namespace kelvra::memory {

class FileMemoryStore final : public MemoryStore {
 public:
  // Opens (creating it when missing) the store in `directory`. An index that does not parse is
  // moved aside as "index.json.corrupt-<time>" and rebuilt from the item files, with a warning.
  static platform::Result<std::shared_ptr<FileMemoryStore>> create(
      const std::filesystem::path& directory);

  // The file-name stem of an item id: "/", "\" and ".." become "_".
  static std::string safe_id(std::string_view id);
  std::filesystem::path item_path(std::string_view id) const;

  platform::Status store(MemoryItem item) override;
  platform::Result<std::optional<MemoryItem>> retrieve(std::string_view id) override;
  platform::Result<std::vector<MemoryItem>> search(std::string_view query,
                                                   std::size_t limit) override;
  platform::Result<std::vector<MemoryItem>> search_by_tags(const std::vector<std::string>& tags,
                                                           std::size_t limit) override;
  platform::Result<std::vector<MemoryItem>> get_recent(std::size_t limit) override;
  platform::Result<std::vector<MemoryItem>> get_important(float min_importance,
                                                          std::size_t limit) override;
  platform::Status remove(std::string_view id) override;
  platform::Status clear() override;
  platform::Result<std::size_t> count() override;
  platform::Result<std::size_t> prune(const PrunePolicy& policy) override;

 private:
  FileMemoryStore(std::filesystem::path items_dir, std::filesystem::path index_path,
                  std::vector<IndexEntry> index);

  platform::Status save_item(const MemoryItem& item) const;
  // Writes the current rows to "index.json". Callers hold `write_mutex_`, so the last save to
  // finish carries the newest rows.
  platform::Status save_index();
  platform::Status remove_locked(std::string_view id);
  platform::Result<std::vector<MemoryItem>> load(const std::vector<std::string>& ids);

  const std::filesystem::path items_dir_;
  const std::filesystem::path index_path_;
  // Serialises the operations that change files (store, remove, clear), each from its item file
  // work through the rename of the new index.
  std::mutex write_mutex_;
  // Guards the rows; never held across file work.
  mutable std::shared_mutex index_mutex_;
  std::vector<IndexEntry> index_;
};

}  // namespace kelvra::memory
