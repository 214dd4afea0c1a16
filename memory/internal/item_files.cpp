/*
 * Lists the item files of a store and remembers which id each held, so that an opening can skip
 * files unchanged since they were read. ItemListingJob collects the names, publishes them through
 * listed_, and then its threads and a waiting take claim chunks through next_ to stamp files with
 * inode, size and change time. SeenItemFiles reads the saved record, and ids_of yields an id where
 * name and stamp both agree. A record that cannot be used counts as empty.
 */
#include "memory/internal/item_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kelvra::memory::internal {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kExtension = ".json";
// A record that does not start with this exact line is ignored, so changing the format means
// changing the line.
constexpr std::string_view kHeader = "kelvra memory item files 1\n";
std::atomic<std::int64_t> settle_ns{1'000'000'000};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

template <typename T>
bool take_number(std::string_view& text, char stop, T& out) {
  // The number must be followed directly by the stop character, and both are consumed: "42 7 "
  // gives 42 and leaves "7 ". On failure the text stays where it was.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr == text.data() + text.size() || *ptr != stop) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
  return true;
}

// Looks up each file's stamp, relative to the directory open at `dir_fd`.
void stamp_range(int dir_fd, ListedFile* begin, ListedFile* end) {
  for (ListedFile* file = begin; file != end; ++file) {
    struct stat st {};
    // A file gone since the listing stays unstamped, which makes id_if_same and settled turn it
    // down.
    if (::fstatat(dir_fd, file->name.c_str(), &st, 0) != 0) continue;
    file->inode = static_cast<std::uint64_t>(st.st_ino);
    file->size = static_cast<std::uint64_t>(st.st_size);
    // The change time moves on writes and renames alike and, unlike the modification time, cannot
    // be set back by a program.
    file->changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                       static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    file->stamped = true;
  }
}

// A stamp costs a system call and a name lookup of a few microseconds, most of an open's time
// for a large store; the lookups do not contend, so up to four threads share them, each taking
// no fewer files than make a thread worth starting. They claim the files in chunks, and so does
// a caller that comes to wait for the listing.
constexpr std::size_t kMaxStampThreads = 4;
constexpr std::size_t kFilesPerStampThread = 1024;
constexpr std::size_t kStampChunk = 256;

// Runs `work` on a new thread added to `threads`, or here and now when no thread can be started.
void run_beside(std::vector<std::jthread>& threads, std::function<void()> work) {
  try {
    // The function is copied, not moved, so it is still whole if the thread fails to start and it
    // must run below.
    threads.emplace_back(work);
  } catch (const std::system_error&) {
    work();  // no thread to be had: the work is done all the same, only later
  }
}

}  // namespace

ItemListingJob::ItemListingJob(fs::path items_dir, bool beside, std::function<void()> also)
    : items_dir_(std::move(items_dir)), also_(std::move(also)) {
  if (beside) {
    run_beside(lister_, [this] { list(); });
  } else {
    list();
  }
}

// The threads use the directory's descriptor, so they are joined before it is closed.
ItemListingJob::~ItemListingJob() {
  for (std::jthread& thread : lister_) thread.join();
  if (dir_ != nullptr) ::closedir(dir_);
}

void ItemListingJob::list() {
  dir_ = ::opendir(items_dir_.c_str());
  if (dir_ == nullptr) {
    error_ = errno;
    // Pairs with the acquire load in take, which may read error_ and the file list once it sees
    // true.
    listed_.store(true, std::memory_order_release);
    return;
  }
  while (true) {
    // A null from readdir means either the end or a failure, and errno alone tells them apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (platform::is_atomic_write_temporary(name)) {
      listing_.has_temporaries = true;
      continue;
    }
    if (!ends_with(name, kExtension)) continue;
    listing_.files.push_back(ListedFile{.name = std::string(name)});
  }
  error_ = errno;
  // A partial list would pass for a smaller store, so it is dropped.
  if (error_ != 0) listing_.files.clear();
  // From here other threads may stamp the files, so the vector must not grow any more.
  listed_.store(true, std::memory_order_release);
  // The calling thread counts as one: 500 files give 0, raised to 1 and no helper; 2502 give 2,
  // one helper; 5000 reach the limit of 4.
  const std::size_t threads =
      std::clamp<std::size_t>(listing_.files.size() / kFilesPerStampThread, 1, kMaxStampThreads);
  // The helpers are joined when this vector goes out of scope, so the stamps are complete once
  // list returns.
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) run_beside(helpers, [this] { stamp_chunks(); });
  if (also_) also_();
  stamp_chunks();
}

void ItemListingJob::stamp_chunks() {
  std::vector<ListedFile>& files = listing_.files;
  const int dir_fd = ::dirfd(dir_);
  while (true) {
    // Each claim is a separate range, so no lock is needed. For 600 files the claims start at 0,
    // 256 and 512, and the next, 768, ends the loop.
    const std::size_t begin = next_.fetch_add(kStampChunk, std::memory_order_relaxed);
    if (begin >= files.size()) return;
    stamp_range(dir_fd, files.data() + begin,
                files.data() + std::min(files.size(), begin + kStampChunk));
  }
}

Result<ItemListing> ItemListingJob::take() {
  // If the names are ready, the caller helps with stamping; otherwise it just waits. The join
  // makes all stamps visible before the listing is moved out, so take is good for one call.
  if (listed_.load(std::memory_order_acquire) && error_ == 0) stamp_chunks();
  for (std::jthread& thread : lister_) thread.join();
  lister_.clear();
  if (error_ != 0) {
    return platform::errno_error(error_)
        .context(items_dir_.string())
        .context("Failed to list memory items");
  }
  return std::move(listing_);
}

Result<ItemListing> list_item_files(const fs::path& items_dir) {
  return ItemListingJob(items_dir, false).take();
}

SeenItemFiles SeenItemFiles::read(const fs::path& path) {
  SeenItemFiles out;
  auto text = platform::read_file(path, platform::kStoreFileBound);
  if (!text.ok() || !text->starts_with(kHeader)) return out;
  // The entries are views into this text. Keeping it on the heap leaves its address unchanged when
  // the object is moved.
  out.text_ = std::make_unique<std::string>(std::move(*text));
  std::string_view rest = std::string_view(*out.text_).substr(kHeader.size());
  out.entries_.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
  while (!rest.empty()) {
    Entry entry{};
    const std::size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    std::size_t tab = std::string_view::npos;
    if (line_end == std::string_view::npos || !take_number(line, ' ', entry.inode) ||
        !take_number(line, ' ', entry.size) || !take_number(line, ' ', entry.changed_ns) ||
        (tab = line.find('\t')) == std::string_view::npos) {
      // Not understood (cut short, say): nothing of it is taken on trust.
      out.entries_.clear();
      return out;
    }
    entry.name = line.substr(0, tab);
    entry.id = line.substr(tab + 1);
    out.entries_.push_back(entry);
    rest.remove_prefix(line_end + 1);
  }
  return out;
}

std::optional<std::string_view> SeenItemFiles::id_if_same(const Entry& e,
                                                          const ListedFile& file) const {
  if (!file.stamped || e.inode != file.inode || e.size != file.size ||
      e.changed_ns != file.changed_ns) {
    return std::nullopt;
  }
  // A blank id stands for the file name without its extension: b.json means "b".
  if (!e.id.empty()) return e.id;
  return std::string_view(file.name).substr(0, file.name.size() - kExtension.size());
}

std::vector<std::optional<std::string_view>> SeenItemFiles::ids_of(
    const std::vector<ListedFile>& files) const {
  std::vector<std::optional<std::string_view>> out(files.size());
  std::unordered_map<std::string_view, std::size_t> by_name;  // made at the first name out of step
  std::size_t next = 0;  // the entry the next file is matched with first
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ListedFile& file = files[i];
    // Files listed in the record's order match step by step without a map. With a record of a, b,
    // c and files a, c, the second file misses b, is looked up, and matching resumes after c.
    if (next >= entries_.size() || entries_[next].name != file.name) {
      if (by_name.empty()) {
        by_name.reserve(entries_.size());
        for (std::size_t e = 0; e < entries_.size(); ++e) by_name.emplace(entries_[e].name, e);
      }
      const auto it = by_name.find(file.name);
      if (it == by_name.end()) continue;  // a file the record does not know
      next = it->second;                  // back in step from here
    }
    out[i] = id_if_same(entries_[next++], file);
  }
  return out;
}

bool SeenItemFiles::settled(const ListedFile& file, std::int64_t now_ns) {
  // A file changed moments ago could change again without its stamp showing it, so it must first
  // be older than the settle time.
  return file.stamped && now_ns - file.changed_ns > settle_ns.load(std::memory_order_relaxed);
}

void SeenItemFiles::set_settle_time(std::chrono::nanoseconds time) {
  settle_ns.store(time.count(), std::memory_order_relaxed);
}

bool SeenItemFiles::recordable(std::string_view name, std::string_view id) {
  const auto plain = [](std::string_view s) {
    return s.find_first_of("\t\n") == std::string_view::npos;
  };
  // Tabs and newlines separate fields and lines, and a blank id already means the stem, so such
  // values could not be read back.
  return plain(name) && plain(id) && !id.empty();
}

// The two vectors run in parallel, and names and ids must satisfy recordable, which is not checked
// here.
Status SeenItemFiles::write(const fs::path& path, const std::vector<const ListedFile*>& files,
                            const std::vector<std::string_view>& ids) {
  std::string text(kHeader);
  text.reserve(kHeader.size() + files.size() * 64);
  // Enough for a 64-bit number, at most 20 characters with its sign.
  char number[24];
  const auto put = [&](auto value, char stop) {
    const auto [ptr, ec] = std::to_chars(number, number + sizeof number, value);
    text.append(number, ptr);
    text += stop;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ListedFile& file = *files[i];
    put(file.inode, ' ');
    put(file.size, ' ');
    put(file.changed_ns, ' ');
    text += file.name;
    text += '\t';
    const std::string_view stem =
        std::string_view(file.name).substr(0, file.name.size() - kExtension.size());
    if (ids[i] != stem) text += ids[i];
    text += '\n';
  }
  return platform::atomic_write(path, text, 0600);
}

}  // namespace kelvra::memory::internal
