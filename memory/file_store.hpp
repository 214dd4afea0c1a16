// A memory store in one directory: one pretty-printed JSON file per item under "items" and the
// index "index.json", whose rows are also held in memory. Queries filter and rank the in-memory
// rows and read only the item files they return.
//
// Several stores, in one process or several, may share a directory. Each index update holds an
// advisory lock (flock on "index.lock" in the directory), reads the index again when another
// store has written it since, applies its own change to those rows and writes the result, so no
// store's rows are lost to another's write. Opening a store indexes item files the index lacks
// (their writer died between the item and the index) and removes temporaries older than an hour.
#pragma once

#include <filesystem>
#include <functional>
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
  // moved aside as "index.json.corrupt-<time>" and rebuilt from the item files, with a warning;
  // item files without a row get one.
  static platform::Result<std::shared_ptr<FileMemoryStore>> create(
      const std::filesystem::path& directory);

  // The file-name stem of an item id: "/", "\" and ".." become "_".
  static std::string safe_id(std::string_view id);
  // The file an item of `id` is written to: named by safe_id unless another id's item has that
  // name (as "a/b" and "a_b" would share one), then by a distinct name kept for the id. Items
  // keep their ids as given, in the file and in the index. A choice that stands only while the
  // items folder's IdFilesLock is held, as the store's own writes hold it.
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
  FileMemoryStore(std::filesystem::path directory, std::vector<IndexEntry> index);

  platform::Status save_item(const MemoryItem& item) const;
  // Under the directory's lock: takes the rows on disk (this store's own when nobody else wrote
  // since), applies `change`, writes them to "index.json" and makes them this store's rows.
  // Callers hold `write_mutex_`.
  platform::Status update_index(const std::function<void(std::vector<IndexEntry>&)>& change);
  platform::Status remove_locked(std::string_view id);
  platform::Result<std::vector<MemoryItem>> load(const std::vector<std::string>& ids);

  const std::filesystem::path items_dir_;
  const std::filesystem::path index_path_;
  const std::filesystem::path lock_path_;
  // Identifies the index file this store last read or wrote (device, inode, size, change time),
  // so an update re-reads it only when another store has replaced it since. Under write_mutex_.
  std::string index_stamp_;
  // Serialises the operations that change files (store, remove, clear), each from its item file
  // work through the rename of the new index.
  std::mutex write_mutex_;
  // Guards the rows; never held across file work.
  mutable std::shared_mutex index_mutex_;
  std::vector<IndexEntry> index_;
};

}  // namespace kelvra::memory
