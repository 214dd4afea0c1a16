#include "memory/file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "memory/internal/item_files.hpp"
#include "platform/files.hpp"
#include "platform/id_files.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/unicode_case.hpp"

namespace kelvra::memory {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kLogTarget = "kelvra_memory::file_store";
// Beside the index: which item files were read in which version, and the ids they held.
constexpr const char* kSeenItemFiles = "items.seen";
// About 250 rows.
constexpr off_t kIndexBytesWorthAListingThread = 64 * 1024;

Error fs_error(const std::error_code& ec, const fs::path& path) {
  return Error(ec.message()).context(path.string());
}

// Ids name files; a NUL would cut the name short at the system call, and an empty id would name
// a hidden file that listings skip.
Status check_id(std::string_view id) {
  if (id.empty()) return Error("Invalid memory item id: the id is empty");
  if (id.find('\0') != std::string_view::npos) {
    return Error("Invalid memory item id: the id contains a NUL character");
  }
  return {};
}

// A score that cannot be compared (NaN) ranks below every other and keeps its index order
// among its kind.
float comparable(float score) {
  return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

// The positions of the `limit` greatest keys, greatest first, ties in position order: the first
// `limit` elements of a stable descending sort, found without sorting everything.
template <typename Key>
std::vector<std::size_t> top_positions(std::vector<std::pair<Key, std::size_t>> keyed,
                                       std::size_t limit) {
  const auto greater = [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  const std::size_t n = std::min(limit, keyed.size());
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n), keyed.end(),
                    greater);
  std::vector<std::size_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(keyed[i].second);
  return out;
}

std::vector<std::pair<float, std::size_t>> relevance_keys(const std::vector<IndexEntry>& rows,
                                                          const std::vector<std::size_t>& kept,
                                                          TimePoint now) {
  std::vector<std::pair<float, std::size_t>> keyed;
  keyed.reserve(kept.size());
  for (std::size_t pos : kept) {
    keyed.emplace_back(comparable(relevance(rows[pos].importance, rows[pos].timestamp, now)), pos);
  }
  return keyed;
}

void sort_items_by_relevance(std::vector<MemoryItem>& items) {
  const TimePoint now = std::chrono::system_clock::now();
  std::vector<std::pair<float, std::size_t>> keyed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    keyed.emplace_back(comparable(relevance(items[i].importance, items[i].timestamp, now)), i);
  }
  std::vector<MemoryItem> sorted;
  sorted.reserve(items.size());
  for (std::size_t pos : top_positions(std::move(keyed), items.size())) {
    sorted.push_back(std::move(items[pos]));
  }
  items = std::move(sorted);
}

// An exclusive advisory lock on a file, held while the object lives. Stores in other processes
// that share the directory take the same lock around their index updates.
class DirectoryLock {
 public:
  static Result<DirectoryLock> take(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return platform::errno_error(errno).context("Failed to open memory lock file: " +
                                                  path.string());
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return platform::errno_error(err).context("Failed to lock memory directory: " +
                                                path.string());
    }
    return DirectoryLock(fd);
  }
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// What tells one version of a file from another: it is replaced by rename, so a new version has
// a new inode. Empty when there is no file.
std::string file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

Status write_rows(const fs::path& index_path, const std::vector<IndexEntry>& rows) {
  auto written = platform::atomic_write(index_path, json::to_text(rows), 0600);
  if (!written.ok()) return std::move(written).error().context("Failed to write memory index");
  return {};
}

// The ids of the index's rows, for asking whether an id has a row: an open-addressing table of
// pointers to them, made once per open (a node per id would cost an allocation each).
class KnownIds {
 public:
  KnownIds() = default;
  explicit KnownIds(const std::vector<IndexEntry>& rows) {
    std::size_t slots = 16;
    while (slots < 2 * rows.size()) slots *= 2;
    slots_.assign(slots, nullptr);
    mask_ = slots - 1;
    for (const IndexEntry& row : rows) {
      std::size_t i = hash(row.id) & mask_;
      while (slots_[i] != nullptr && *slots_[i] != row.id) i = (i + 1) & mask_;
      slots_[i] = &row.id;
    }
  }
  bool contains(std::string_view id) const {
    if (slots_.empty()) return false;
    for (std::size_t i = hash(id) & mask_; slots_[i] != nullptr; i = (i + 1) & mask_) {
      if (*slots_[i] == id) return true;
    }
    return false;
  }

 private:
  static std::size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  std::vector<const std::string*> slots_;  // at most half full, so every search ends at a gap
  std::size_t mask_ = 0;
};

// What one item file holds for reconciling: its id, and its row when that id is not in `known`.
// Nothing for a file that cannot be read or parsed (with a warning).
struct ReadItem {
  std::string id;
  std::optional<IndexEntry> row;
};

std::optional<ReadItem> read_item(const fs::path& path, const KnownIds& known) {
  auto text = platform::read_file(path, platform::kStoreFileBound);
  if (!text.ok()) {
    KLOG_WARN(kLogTarget).field("path", path.string())
        << "Skipping unreadable memory item: " << text.error().display();
    return std::nullopt;
  }
  // The id inside tells whose the file is (the name may be another id's safe name).
  if (auto id = platform::top_level_string_member(*text, "id"); id && known.contains(*id)) {
    return ReadItem{std::move(*id), std::nullopt};
  }
  auto item = json::from_text<MemoryItem>(*text);
  if (!item.ok()) {
    KLOG_WARN(kLogTarget).field("path", path.string())
        << "Skipping unparsable memory item: " << item.error().display();
    return std::nullopt;
  }
  if (known.contains(item->id)) return ReadItem{std::move(item->id), std::nullopt};
  IndexEntry row = IndexEntry::from(*item);
  return ReadItem{std::move(item->id), std::move(row)};
}

// Whether a listed name is one an item file may have.
bool item_file_name(std::string_view name) {
  const std::string_view stem = name.substr(0, name.size() - std::string_view(".json").size());
  return !stem.empty() && FileMemoryStore::safe_id(stem) == stem;
}

void sort_rows_by_age(std::vector<IndexEntry>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const IndexEntry& a, const IndexEntry& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.id < b.id;
  });
}

// The rows of every readable item file, oldest first (ties by id): the index rebuilt.
Result<std::vector<IndexEntry>> rows_of_items(const fs::path& items_dir) {
  KELVRA_ASSIGN_OR_RETURN(internal::ItemListing listing, internal::list_item_files(items_dir));
  std::vector<IndexEntry> rows;
  for (const internal::ListedFile& file : listing.files) {
    if (!item_file_name(file.name)) continue;
    std::optional<ReadItem> read = read_item(items_dir / file.name, {});
    if (read && read->row) rows.push_back(std::move(*read->row));
  }
  sort_rows_by_age(rows);
  return rows;
}

// The item files as listed now, each with the id the record of seen files says it holds when it
// is the version that was read.
struct ItemSurvey {
  internal::ItemListing listing;
  internal::SeenItemFiles seen;
  std::vector<std::optional<std::string_view>> recorded;  // views into `seen`
};

ItemSurvey survey_items(internal::ItemListing listing, internal::SeenItemFiles seen) {
  std::erase_if(listing.files,
                [](const internal::ListedFile& file) { return !item_file_name(file.name); });
  ItemSurvey survey{std::move(listing), std::move(seen), {}};
  survey.recorded = survey.seen.ids_of(survey.listing.files);
  return survey;
}

// The rows of the item files whose ids `rows` lacks, oldest first (ties by id): items whose
// writer died before it wrote their row. Only the files changed since the record of seen files
// was written are read (the rest hold what they held then); the record is brought up to date.
// Temporaries among the items that are over an hour old are removed.
std::vector<IndexEntry> unindexed_rows(const fs::path& items_dir, const fs::path& seen_path,
                                       const ItemSurvey& survey,
                                       const std::vector<IndexEntry>& rows) {
  const KnownIds known(rows);
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();

  std::vector<IndexEntry> missing;
  // What the record will hold: the files whose ids are known for their present version.
  std::vector<const internal::ListedFile*> record;
  std::vector<std::string_view> record_ids;
  std::deque<std::string> read_ids;  // the ids of the files read now, which record_ids views
  std::size_t reused = 0;
  const std::vector<internal::ListedFile>& files = survey.listing.files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const internal::ListedFile& file = files[i];
    if (const std::optional<std::string_view>& id = survey.recorded[i]; id && known.contains(*id)) {
      record.push_back(&file);
      record_ids.push_back(*id);
      ++reused;
      continue;
    }
    std::optional<ReadItem> read = read_item(items_dir / file.name, known);
    if (!read) continue;
    if (read->row) missing.push_back(std::move(*read->row));
    if (internal::SeenItemFiles::settled(file, now_ns) &&
        internal::SeenItemFiles::recordable(file.name, read->id)) {
      record.push_back(&file);
      record_ids.push_back(read_ids.emplace_back(std::move(read->id)));
    }
  }
  const bool learned = record.size() > reused;
  // Rewritten when it gains a file or holds one that is gone or changed.
  if (learned || reused != survey.seen.size()) {
    auto written = internal::SeenItemFiles::write(seen_path, record, record_ids);
    if (!written.ok()) {
      // Only a saving: the next open reads the files again.
      KLOG_DEBUG(kLogTarget).field("path", seen_path.string())
          << "Could not record the memory items read: " << written.error().display();
    }
  }
  if (survey.listing.has_temporaries) {
    platform::remove_stale_temporaries(items_dir, platform::is_atomic_write_temporary);
  }
  sort_rows_by_age(missing);
  return missing;
}

}  // namespace

FileMemoryStore::FileMemoryStore(fs::path directory, std::vector<IndexEntry> index)
    : items_dir_(directory / "items"),
      index_path_(directory / "index.json"),
      lock_path_(directory / "index.lock"),
      index_(std::move(index)) {}

Result<std::shared_ptr<FileMemoryStore>> FileMemoryStore::create(const fs::path& directory) {
  fs::path items_dir = directory / "items";
  fs::path index_path = directory / "index.json";
  // The items are what the agent remembers of the user's work: only the user may read them.
  std::error_code ec = platform::make_directories(items_dir, 0700);
  if (ec) {
    return fs_error(ec, items_dir)
        .context("Failed to create memory directory: " + items_dir.string());
  }
  KELVRA_ASSIGN_OR_RETURN(DirectoryLock lock, DirectoryLock::take(directory / "index.lock"));
  const fs::path seen_path = directory / kSeenItemFiles;
  struct stat index_stat {};
  const bool has_index = ::stat(index_path.c_str(), &index_stat) == 0;
  // Listing the item files with their stamps costs more than reading the index: for a store of
  // more than a few hundred items it is made on threads of its own meanwhile.
  internal::SeenItemFiles seen;
  internal::ItemListingJob listing(
      items_dir, has_index && index_stat.st_size >= kIndexBytesWorthAListingThread,
      [&seen, &seen_path] { seen = internal::SeenItemFiles::read(seen_path); });
  std::vector<IndexEntry> rows;
  bool rebuilt = false;
  if (has_index) {
    auto text = platform::read_file(index_path, platform::kStoreFileBound);
    if (!text.ok()) {
      return std::move(text).error().context("Failed to read memory index: " + index_path.string());
    }
    auto parsed = json::from_text<std::vector<IndexEntry>>(*text);
    if (parsed.ok()) {
      rows = std::move(parsed).value();
    } else {
      // Losing the index must not lose the items: keep the bad file for inspection and
      // rebuild the rows from the item files, which hold everything the rows do.
      // The rows come first, so that a failure leaves the bad index where it was.
      KELVRA_ASSIGN_OR_RETURN(rows, rows_of_items(items_dir));
      KELVRA_ASSIGN_OR_RETURN(
          fs::path aside,
          platform::move_aside(index_path).context("Failed to move aside unreadable memory index"));
      KLOG_WARN(kLogTarget).field("path", index_path.string()).field("moved_to", aside.string())
          << "Memory index does not parse (" << parsed.error().display()
          << "); rebuilt it from the item files";
      rebuilt = true;
    }
  }
  // Taken first: until then the listing's thread may still be reading the record.
  KELVRA_ASSIGN_OR_RETURN(internal::ItemListing listed, listing.take());
  const ItemSurvey survey = survey_items(std::move(listed), std::move(seen));
  // Items whose writer died before it wrote their row.
  std::vector<IndexEntry> missing = unindexed_rows(items_dir, seen_path, survey, rows);
  if (!missing.empty()) {
    KLOG_WARN(kLogTarget).field("path", index_path.string()).field("items", missing.size())
        << "Memory index lacked rows for item files; added them";
    for (IndexEntry& row : missing) rows.push_back(std::move(row));
  }
  if (rebuilt || !missing.empty()) KELVRA_RETURN_IF_ERROR(write_rows(index_path, rows));
  // Writes cut short by a crash leave their temporaries; an hour on, none is still at work.
  platform::remove_stale_temporaries(directory, platform::is_atomic_write_temporary);

  std::shared_ptr<FileMemoryStore> store(new FileMemoryStore(directory, std::move(rows)));
  store->index_stamp_ = file_stamp(index_path);
  return store;
}

std::string FileMemoryStore::safe_id(std::string_view id) { return platform::safe_file_name(id); }

fs::path FileMemoryStore::item_path(std::string_view id) const {
  return platform::IdFiles(items_dir_, id, ".json").place(id);
}

Status FileMemoryStore::save_item(const MemoryItem& item) const {
  if (!std::isfinite(item.importance)) {
    // JSON has no number for it, and an item file that cannot be read back would be lost.
    return Error("the importance is not a finite number")
        .context("Failed to serialize memory item: " + item.id);
  }
  const std::string text = json::to_text(item, {.pretty = true});
  // The file is chosen and written under the lock on the items' names, so that another store on
  // the directory saving an id of the same file name ("a/b", "a_b") at once takes the other file.
  auto names = platform::IdFilesLock::take(items_dir_);
  if (!names.ok()) {
    return std::move(names).error().context("Failed to write memory item: " + item.id);
  }
  auto written = platform::atomic_write(item_path(item.id), text, 0600);
  if (!written.ok())
    return std::move(written).error().context("Failed to write memory item: " + item.id);
  return {};
}

Status FileMemoryStore::update_index(const std::function<void(std::vector<IndexEntry>&)>& change) {
  KELVRA_ASSIGN_OR_RETURN(DirectoryLock lock, DirectoryLock::take(lock_path_));
  std::vector<IndexEntry> rows;
  const std::string stamp = file_stamp(index_path_);
  if (stamp == index_stamp_) {
    std::shared_lock read(index_mutex_);
    rows = index_;
  } else if (!stamp.empty()) {
    // Another store wrote the index since: its rows are the base for this change.
    KELVRA_ASSIGN_OR_RETURN(std::string text,
                            platform::read_file(index_path_, platform::kStoreFileBound));
    auto parsed = json::from_text<std::vector<IndexEntry>>(text);
    if (parsed.ok()) {
      rows = std::move(parsed).value();
    } else {
      KLOG_WARN(kLogTarget).field("path", index_path_.string())
          << "Memory index does not parse (" << parsed.error().display()
          << "); rebuilding it from the item files";
      KELVRA_ASSIGN_OR_RETURN(rows, rows_of_items(items_dir_));
    }
  }
  change(rows);
  KELVRA_RETURN_IF_ERROR(write_rows(index_path_, rows));
  index_stamp_ = file_stamp(index_path_);
  std::unique_lock lock_rows(index_mutex_);
  index_ = std::move(rows);
  return {};
}

Status FileMemoryStore::store(MemoryItem item) {
  KELVRA_RETURN_IF_ERROR(check_id(item.id));
  std::lock_guard write(write_mutex_);
  KELVRA_RETURN_IF_ERROR(save_item(item));
  IndexEntry row = IndexEntry::from(item);
  return update_index([&row](std::vector<IndexEntry>& rows) {
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const IndexEntry& e) { return e.id == row.id; });
    if (it != rows.end()) {
      *it = std::move(row);
    } else {
      rows.push_back(std::move(row));
    }
  });
}

Result<std::optional<MemoryItem>> FileMemoryStore::retrieve(std::string_view id) {
  KELVRA_RETURN_IF_ERROR(check_id(id));
  const std::optional<fs::path> path = platform::IdFiles(items_dir_, id, ".json").find(id);
  if (!path) return std::optional<MemoryItem>();
  KELVRA_ASSIGN_OR_RETURN(std::string text, platform::read_file(*path, platform::kStoreFileBound));
  KELVRA_ASSIGN_OR_RETURN(MemoryItem item, json::from_text<MemoryItem>(text));
  // A file whose id could not be read first may still hold another item.
  if (item.id != id) return std::optional<MemoryItem>();
  item.content_lower = platform::utf8_to_lower(item.content);
  return std::optional<MemoryItem>(std::move(item));
}

Result<std::vector<MemoryItem>> FileMemoryStore::load(const std::vector<std::string>& ids) {
  std::vector<MemoryItem> items;
  items.reserve(ids.size());
  for (const std::string& id : ids) {
    KELVRA_ASSIGN_OR_RETURN(std::optional<MemoryItem> item, retrieve(id));
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

Result<std::vector<MemoryItem>> FileMemoryStore::search(std::string_view query, std::size_t limit) {
  const std::string needle = platform::utf8_to_lower(query);
  std::vector<std::string> ids;
  {
    std::shared_lock read(index_mutex_);
    const TimePoint now = std::chrono::system_clock::now();
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < index_.size(); ++i) {
      if (index_[i].content_lower.find(needle) != std::string::npos) kept.push_back(i);
    }
    for (std::size_t pos : top_positions(relevance_keys(index_, kept, now), limit)) {
      ids.push_back(index_[pos].id);
    }
  }
  KELVRA_ASSIGN_OR_RETURN(std::vector<MemoryItem> items, load(ids));
  sort_items_by_relevance(items);
  return items;
}

Result<std::vector<MemoryItem>> FileMemoryStore::search_by_tags(
    const std::vector<std::string>& tags, std::size_t limit) {
  std::vector<std::string> ids;
  {
    std::shared_lock read(index_mutex_);
    const TimePoint now = std::chrono::system_clock::now();
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < index_.size(); ++i) {
      const auto& row_tags = index_[i].tags;
      const bool any = std::any_of(row_tags.begin(), row_tags.end(), [&](const std::string& t) {
        return std::find(tags.begin(), tags.end(), t) != tags.end();
      });
      if (any) kept.push_back(i);
    }
    for (std::size_t pos : top_positions(relevance_keys(index_, kept, now), limit)) {
      ids.push_back(index_[pos].id);
    }
  }
  KELVRA_ASSIGN_OR_RETURN(std::vector<MemoryItem> items, load(ids));
  sort_items_by_relevance(items);
  return items;
}

Result<std::vector<MemoryItem>> FileMemoryStore::get_recent(std::size_t limit) {
  std::vector<std::string> ids;
  {
    std::shared_lock read(index_mutex_);
    std::vector<std::pair<TimePoint, std::size_t>> keyed;
    keyed.reserve(index_.size());
    for (std::size_t i = 0; i < index_.size(); ++i) keyed.emplace_back(index_[i].timestamp, i);
    for (std::size_t pos : top_positions(std::move(keyed), limit)) ids.push_back(index_[pos].id);
  }
  KELVRA_ASSIGN_OR_RETURN(std::vector<MemoryItem> items, load(ids));
  std::stable_sort(items.begin(), items.end(), [](const MemoryItem& a, const MemoryItem& b) {
    return a.timestamp > b.timestamp;
  });
  return items;
}

Result<std::vector<MemoryItem>> FileMemoryStore::get_important(float min_importance,
                                                               std::size_t limit) {
  std::vector<std::string> ids;
  {
    std::shared_lock read(index_mutex_);
    std::vector<std::pair<float, std::size_t>> keyed;
    for (std::size_t i = 0; i < index_.size(); ++i) {
      if (index_[i].importance >= min_importance) keyed.emplace_back(index_[i].importance, i);
    }
    for (std::size_t pos : top_positions(std::move(keyed), limit)) ids.push_back(index_[pos].id);
  }
  KELVRA_ASSIGN_OR_RETURN(std::vector<MemoryItem> items, load(ids));
  std::stable_sort(items.begin(), items.end(), [](const MemoryItem& a, const MemoryItem& b) {
    return comparable(a.importance) > comparable(b.importance);
  });
  return items;
}

Status FileMemoryStore::remove(std::string_view id) {
  KELVRA_RETURN_IF_ERROR(check_id(id));
  std::lock_guard write(write_mutex_);
  return remove_locked(id);
}

Status FileMemoryStore::remove_locked(std::string_view id) {
  if (const platform::IdFiles names(items_dir_, id, ".json"); names.find(id)) {
    auto lock = platform::IdFilesLock::take(items_dir_);
    if (!lock.ok()) return std::move(lock).error().context("Failed to remove memory item");
    if (std::optional<fs::path> path = names.find(id)) {
      std::error_code ec;
      fs::remove(*path, ec);
      if (ec) return fs_error(ec, *path).context("Failed to remove memory item");
    }
  }
  const std::string key(id);
  return update_index([&key](std::vector<IndexEntry>& rows) {
    std::erase_if(rows, [&](const IndexEntry& e) { return e.id == key; });
  });
}

Status FileMemoryStore::clear() {
  std::lock_guard write(write_mutex_);
  std::error_code ec;
  fs::directory_iterator it(items_dir_, ec);
  if (ec) return fs_error(ec, items_dir_).context("Failed to list memory items");
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  if (ec) return fs_error(ec, items_dir_).context("Failed to list memory items");
  return update_index([](std::vector<IndexEntry>& rows) { rows.clear(); });
}

Result<std::size_t> FileMemoryStore::count() {
  std::shared_lock read(index_mutex_);
  return index_.size();
}

Result<std::size_t> FileMemoryStore::prune(const PrunePolicy& policy) {
  const TimePoint now = std::chrono::system_clock::now();
  // A cut-off before the clock's earliest time means nothing is old enough.
  const double now_secs = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double min_secs =
      std::chrono::duration<double>(TimePoint::min().time_since_epoch()).count();
  const double max_age_secs = static_cast<double>(policy.max_age_days) * 86400.0;
  std::optional<TimePoint> cutoff;
  if (now_secs - max_age_secs > min_secs + 1.0) {
    cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(policy.max_age_days) * 86400);
  }

  std::vector<std::string> old_ids;
  if (cutoff) {
    std::shared_lock read(index_mutex_);
    for (const IndexEntry& row : index_) {
      if (row.importance < policy.min_importance_to_keep && row.timestamp < *cutoff) {
        old_ids.push_back(row.id);
      }
    }
  }
  std::size_t selected = old_ids.size();
  for (const std::string& id : old_ids) KELVRA_RETURN_IF_ERROR(remove(id));

  if (policy.max_items != 0) {
    std::vector<std::string> excess;
    {
      std::shared_lock read(index_mutex_);
      if (index_.size() > policy.max_items) {
        std::vector<std::size_t> all(index_.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        const auto ranked = top_positions(relevance_keys(index_, all, now), all.size());
        for (std::size_t i = policy.max_items; i < ranked.size(); ++i) {
          excess.push_back(index_[ranked[i]].id);
        }
      }
    }
    selected += excess.size();
    for (const std::string& id : excess) KELVRA_RETURN_IF_ERROR(remove(id));
  }
  return selected;
}

}  // namespace kelvra::memory
