// The item files of a store as its directory lists them, and a record of the ids they held when
// they were last read, so that opening a store reads only the item files changed since.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace kelvra::memory::internal {

// One "*.json" entry of the items directory and what tells one version of it from another: item
// files are replaced by rename, so a new version has a new inode, and a change in place moves
// its change time.
struct ListedFile {
  std::string name;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_ns = 0;  // the change time, in nanoseconds since the epoch
  bool stamped = false;         // false when the file could not be looked at
};

struct ItemListing {
  std::vector<ListedFile> files;
  bool has_temporaries = false;  // atomic-write temporaries were seen among the entries
};

// Lists `items_dir` in one pass: its "*.json" files with their stamps, and whether temporaries
// lie there too. Fails only when the directory cannot be listed.
platform::Result<ItemListing> list_item_files(const std::filesystem::path& items_dir);

// The listing of list_item_files, made on a thread of its own (`beside`) while the caller does
// other work, or here and now. The stamps take a system call per file, so those of a large
// directory are looked up by a few threads at once, and a caller waiting in take() helps.
// `also`, when given, is done by the listing's thread once the names are read, while the stamps
// are looked up.
class ItemListingJob {
 public:
  ItemListingJob(std::filesystem::path items_dir, bool beside, std::function<void()> also = {});
  ~ItemListingJob();  // waits for the threads
  ItemListingJob(const ItemListingJob&) = delete;
  ItemListingJob& operator=(const ItemListingJob&) = delete;

  // The listing, once.
  platform::Result<ItemListing> take();

 private:
  void list();
  void stamp_chunks();

  const std::filesystem::path items_dir_;
  const std::function<void()> also_;
  DIR* dir_ = nullptr;  // open until the job ends: the stamps are looked up relative to it
  int error_ = 0;       // the errno of a listing that failed
  ItemListing listing_;
  std::atomic<bool> listed_{false};   // the names are in `listing_` (or it failed)
  std::atomic<std::size_t> next_{0};  // the first file not yet claimed for stamping
  std::vector<std::jthread> lister_;  // the thread of a listing made beside
};

// The ids of item files, each for the version of the file that was read. Kept in a file beside
// the index; a file that is missing, unreadable or not understood records nothing, so nothing
// is ever skipped on its word that was not read in that very version.
class SeenItemFiles {
 public:
  static SeenItemFiles read(const std::filesystem::path& path);

  // For each of `files`, the id it held when it is the version that was read. The record keeps
  // the order of the listing it was made from, so an unchanged directory is matched in step and
  // only a name out of step is looked up.
  std::vector<std::optional<std::string_view>> ids_of(const std::vector<ListedFile>& files) const;
  std::size_t size() const { return entries_.size(); }

  // Whether a file read now may be recorded: its stamp must be older than the granularity of the
  // file system's clock (the settle time), or a change within the same tick could leave the stamp
  // as it was.
  static bool settled(const ListedFile& file, std::int64_t now_ns);
  // A second by default, well above the tick of a local file system's clock; tests shorten it.
  static void set_settle_time(std::chrono::nanoseconds time);
  // Whether the name and id can be written in the record's line format.
  static bool recordable(std::string_view name, std::string_view id);

  // Writes the record of `files` with their ids (`ids[i]` for `files[i]`), replacing the file
  // atomically. The caller passes only settled, recordable files.
  static platform::Status write(const std::filesystem::path& path,
                                const std::vector<const ListedFile*>& files,
                                const std::vector<std::string_view>& ids);

 private:
  struct Entry {
    std::string_view name;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t changed_ns;
    std::string_view id;  // empty: the id is the file name without ".json"
  };
  std::optional<std::string_view> id_if_same(const Entry& entry, const ListedFile& file) const;

  std::unique_ptr<std::string> text_;  // what the views below point into, fixed in memory
  std::vector<Entry> entries_;         // in the record's order
};

}  // namespace kelvra::memory::internal
