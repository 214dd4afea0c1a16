#include "core/tools/builtin/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "common/tools/paths.hpp"
#include "core/tools/builtin/internal/args.hpp"
#include "core/tools/builtin/internal/line_search.hpp"
#include "platform/fd.hpp"
#include "platform/glob.hpp"
#include "platform/utf8.hpp"
#include "platform/walk.hpp"

namespace kelvra::core::tools::builtin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kCap = GrepTool::kOutputCap;
// The window that crosses the cap is kept whole when it is an ordinary one; past this much more
// it is cut, so that one huge line or a huge context cannot blow the report up.
constexpr std::size_t kSlack = 1024;
constexpr std::size_t kMaxReport = kCap + kSlack;

// Appends `piece` while `out` stays within `limit` bytes, cutting it at a character boundary
// (the text is valid UTF-8). False when it had to be cut.
bool append_within(std::string& out, std::string_view piece, std::size_t limit) {
  if (out.size() + piece.size() <= limit) {
    out += piece;
    return true;
  }
  std::size_t room = limit > out.size() ? limit - out.size() : 0;
  while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
  out.append(piece.substr(0, room));
  return false;
}

std::string forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The path as the report shows it: relative to the workspace when it lies inside it, compared
// component by component ("/w/proj2/x" is not inside "/w/proj"), else in full.
class PathDisplay {
 public:
  explicit PathDisplay(const fs::path& workspace)
      : workspace_(workspace), workspace_text_(text_of(workspace)) {}

  std::string operator()(const fs::path& entry) const {
    const std::string text = text_of(entry);
    const std::string& ws = workspace_text_;
    if (!ws.empty() && text.compare(0, ws.size(), ws) == 0 &&
        (text.size() == ws.size() || text[ws.size()] == '/' || ws.back() == '/')) {
      std::size_t from = ws.size();
      while (from < text.size() && text[from] == '/') ++from;
      return text.substr(from);
    }
    // The same test on normalised components ("a/./b", "a//b").
    fs::path rel;
    auto e = entry.begin();
    for (const fs::path& w : workspace_) {
      if (w.empty() || w == ".") continue;
      while (e != entry.end() && (e->empty() || *e == ".")) ++e;
      if (e == entry.end() || *e != w) return text;
      ++e;
    }
    for (; e != entry.end(); ++e) {
      if (!e->empty() && *e != ".") rel /= *e;
    }
    return text_of(rel);
  }

 private:
  static std::string text_of(const fs::path& p) {
    return forward_slashes(platform::utf8_lossy(p.native()));
  }
  fs::path workspace_;
  std::string workspace_text_;
};

// A growing byte buffer that, unlike a string, is not zero-filled before it is read into.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Room for `more` bytes past the end, at data() + size().
  char* room(std::size_t more) {
    if (capacity_ - size_ < more) {
      const std::size_t grown = std::max(size_ + more, capacity_ * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    return data_.get() + size_;
  }
  void grow(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The first read of a file; a file whose first bytes are not UTF-8 is not read further.
constexpr std::size_t kFirstChunk = std::size_t{64} * 1024;

// Reads a regular file into `buf` (reused between files). False when it cannot be read, or when
// its first chunk already shows it is not UTF-8 (such a file is never searched).
bool read_searchable(const platform::WalkEntry& file, ReadBuffer& buf) {
  // Through its folder's handle, never through a link; non-blocking, so that a FIFO put in a
  // file's place meanwhile cannot hold the search.
  platform::UniqueFd holder;
  if (platform::open_walk_entry(file, O_RDONLY | O_NOCTTY | O_NONBLOCK, holder) != 0) return false;
  const int fd = holder.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  buf.clear();
  // The size is a hint: a file that grows or shrinks while read is read to its end.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::size_t want = size < kFirstChunk ? size + 1 : kFirstChunk;
  bool first = true;
  for (;;) {
    const ssize_t got = ::read(fd, buf.room(want), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf.grow(static_cast<std::size_t>(got));
    // A short read of a regular file is its end; asking once more would only cost a call.
    if (static_cast<std::size_t>(got) < want) return true;
    if (first) {
      // A character cut at the chunk's end is judged once the rest of it is read.
      const std::string_view head = buf.view();
      if (!platform::is_valid_utf8(head.substr(0, platform::utf8_incomplete_tail(head)))) {
        return false;
      }
      first = false;
    }
    want = std::max<std::size_t>(size > buf.view().size() ? size - buf.view().size() + 1 : 0,
                                 std::size_t{64} * 1024);
  }
}

// What one file contributes to the report: its match windows, in order, each already written
// out (the "--" separator included when there is context).
struct FileReport {
  std::vector<std::string> windows;
  // Further matches exist beyond `windows`; they could never be written, since this file's own
  // windows already pass the cap.
  bool more = false;
};

FileReport search_file(const internal::LineSearcher& searcher, const platform::WalkEntry& file,
                       const PathDisplay& display, uint64_t context, ReadBuffer& buf) {
  FileReport report;
  if (!read_searchable(file, buf)) return report;
  const std::string_view text = buf.view();
  if (!searcher.may_match(text)) return report;
  if (!platform::is_valid_utf8(text)) return report;
  const internal::Lines lines = internal::split_lines(text);
  const std::vector<std::size_t> matches = searcher.matching_lines(text, lines);
  if (matches.empty()) return report;

  const std::string shown = display(file.path);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (bytes > kCap) {
      report.more = true;
      break;
    }
    const std::size_t m = matches[i];
    const std::size_t first = m >= context ? m - context : 0;
    // Written so that a huge context cannot wrap around.
    const std::size_t last = lines.size() - 1 - m <= context ? lines.size() - 1 : m + context;
    std::string window;
    bool cut = false;
    for (std::size_t k = first; k <= last && !cut; ++k) {
      std::string head;
      head += k == m ? '>' : ' ';
      head += shown;
      head += ':';
      head += std::to_string(k + 1);
      head += ": ";
      cut = !append_within(window, head, kMaxReport) ||
            !append_within(window, lines[k], kMaxReport) ||
            !append_within(window, "\n", kMaxReport);
    }
    if (context > 0 && !cut) cut = !append_within(window, "--\n", kMaxReport);
    bytes += window.size();
    report.windows.push_back(std::move(window));
    if (cut) {
      // Nothing past this window could ever be written.
      report.more = true;
      break;
    }
  }
  return report;
}

// The report being written, in walk order, whatever order the files are searched in.
class Report {
 public:
  using Result = std::pair<std::size_t, FileReport>;

  // Takes the results of files by their walk positions; writes them and every waiting result
  // that now follows in order. False once the report is complete (capped).
  bool deliver(std::vector<Result>& results) {
    std::lock_guard<std::mutex> lock(mu_);
    if (capped_) return false;
    for (auto& [seq, file] : results) {
      const std::size_t slot = seq - next_;
      if (slot >= waiting_.size()) waiting_.resize(slot + 1);
      waiting_[slot] = std::move(file);
    }
    results.clear();
    while (!waiting_.empty() && waiting_.front().has_value()) {
      write(*waiting_.front());
      waiting_.pop_front();
      ++next_;
      if (capped_) {
        waiting_.clear();
        return false;
      }
    }
    return true;
  }

  // Read without the lock, once per file found: a stale answer only costs a file's search.
  bool capped() const { return capped_.load(std::memory_order_relaxed); }

  std::string finish(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mu_);
    if (capped_) {
      return out_ + "Found " + std::to_string(matches_) + " matches in " + std::to_string(files_) +
             " files (output truncated)";
    }
    if (matches_ == 0) return "No matches found for pattern: " + pattern;
    return out_ + "\n" + std::to_string(matches_) + " match(es) in " + std::to_string(files_) +
           " file(s)";
  }

 private:
  void write(const FileReport& file) {
    if (file.windows.empty()) return;
    ++files_;
    for (const std::string& window : file.windows) {
      if (out_.size() > kCap) return cap();
      ++matches_;
      if (!append_within(out_, window, kMaxReport)) return cap();
    }
    if (file.more) cap();
  }
  void cap() {
    out_ += "\n... (output truncated)\n";
    capped_.store(true, std::memory_order_relaxed);
  }

  mutable std::mutex mu_;
  // The results of the files from next_ on, as far as they have arrived.
  std::deque<std::optional<FileReport>> waiting_;
  std::size_t next_ = 0;
  std::string out_;
  std::size_t matches_ = 0;
  std::size_t files_ = 0;
  std::atomic<bool> capped_{false};
};

// Files waiting to be searched, numbered in walk order. Files come and go in batches, so that
// the walking thread wakes a worker once per batch rather than once per file. Each file holds its
// folder's handle open; a bounded queue bounds the handles held.
class FileQueue {
 public:
  using Item = std::pair<std::size_t, platform::WalkEntry>;

  // With `capacity` 0 the queue never makes the walking thread wait (nobody else drains it).
  explicit FileQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(std::vector<platform::WalkEntry>& batch) {
    if (batch.empty()) return;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (capacity_ > 0) space_.wait(lock, [&] { return items_.size() < capacity_; });
      for (platform::WalkEntry& file : batch) items_.emplace_back(pushed_++, std::move(file));
    }
    batch.clear();
    cv_.notify_one();
  }
  // Lets the walking thread queue without waiting (when no worker could be started).
  void unbounded() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      capacity_ = 0;
    }
    space_.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Up to `max` files into `out` (emptied first); none once the queue is closed and empty. With
  // `wait` false, returns at once when nothing is queued.
  void pop(bool wait, std::size_t max, std::vector<Item>& out) {
    out.clear();
    std::unique_lock<std::mutex> lock(mu_);
    if (wait) cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    // More left: let another worker take them.
    const bool more = !items_.empty();
    lock.unlock();
    if (!out.empty()) space_.notify_one();
    if (more) cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable space_;
  std::deque<Item> items_;
  std::size_t pushed_ = 0;
  std::size_t capacity_;
  bool closed_ = false;
};

// Files per batch, each way, and files queued at most while workers search.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kQueued = 512;
constexpr std::size_t kTake = 8;

// Helpers beside the walking thread, which searches too once the walk is done: one per core
// besides its own.
std::size_t worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n <= 1 ? 1 : n - 1, 1, 32);
}

}  // namespace

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search for a pattern in files using ripgrep. Returns matching lines with file paths and "
         "line numbers.";
}

platform::json::Value GrepTool::parameters() const {
  auto prop = [](const char* type, const char* description) {
    return json{{"type", type}, {"description", description}};
  };
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"pattern", prop("string",
                         "Required. Regular expression pattern to search for. Always provide this "
                         "exact field name: 'pattern'.")},
        {"path",
         prop("string", "Optional. Directory or file to search in. Default: workspace root.")},
        {"glob", prop("string",
                      "Optional. Glob pattern to filter files, for example '*.rs' or "
                      "'*.{ts,tsx}'.")},
        {"context",
         prop("integer", "Optional. Number of context lines to show before and after matches.")},
        {"-i", prop("boolean", "Optional. Case insensitive search.")}}},
      {"required", json::array({"pattern"})},
      {"examples",
       json::array(
           {json{{"pattern", "TODO"}},
            json{{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"}, {"context", 2}}})},
  };
}

platform::Result<ToolOutput> GrepTool::execute(const platform::json::Value& args,
                                               const ToolContext& ctx,
                                               const platform::CancellationToken& cancel) {
  const json& a = *args;
  const std::string* pattern = internal::string_member(a, "pattern");
  if (pattern == nullptr) return ToolOutput::error("pattern parameter is required");
  const json* insensitive = internal::arg_member(a, "-i");
  const bool fold = insensitive != nullptr && *insensitive == true;
  platform::Result<internal::LineSearcher> searcher =
      internal::LineSearcher::make(fold ? "(?i)" + *pattern : *pattern);
  if (!searcher.ok()) {
    return ToolOutput::error("Invalid regex pattern '" + *pattern +
                             "': " + searcher.error().display());
  }

  fs::path root = ctx.workspace;
  const std::string* path = internal::string_member(a, "path");
  if (path != nullptr) root = ctx.workspace / fs::path(*path);
  // The search starts from the place resolved below the workspace's handle and descends through
  // handles, so nothing outside is ever read. A start that cannot be found matches nothing.
  int stopped = 0;
  auto start =
      common::tools::resolve_in_workspace(ctx.workspace, path != nullptr ? *path : std::string("."),
                                          common::tools::PathAccess::kRead, &stopped);
  if (!start.ok() && !internal::names_nothing(stopped)) {
    return ToolOutput::error("Failed to resolve path: " + start.error().display());
  }
  std::optional<platform::GlobPattern> glob;
  if (const std::string* g = internal::string_member(a, "glob")) {
    platform::Result<platform::GlobPattern> compiled = platform::GlobPattern::compile(
        *g, {.dialect = platform::GlobDialect::kGlob, .braces = true});
    if (compiled.ok()) glob = std::move(*compiled);  // one that does not compile filters nothing
  }
  const uint64_t context = internal::unsigned_member(a, "context").value_or(0);
  const PathDisplay display(ctx.workspace);

  Report report;
  const bool folder = start.ok() && S_ISDIR(start->target.mode);
  // One file needs no helpers.
  const std::size_t n = folder ? worker_count() : 0;
  FileQueue queue(n > 0 ? kQueued : 0);
  auto search_queued = [&](internal::LineSearcher& mine, bool wait) {
    ReadBuffer buf;
    std::vector<FileQueue::Item> items;
    std::vector<Report::Result> results;
    for (queue.pop(wait, kTake, items); !items.empty(); queue.pop(wait, kTake, items)) {
      for (auto& [seq, file] : items) {
        if (cancel.is_cancelled() || report.capped()) {
          results.emplace_back(seq, FileReport{});  // passed over unread
          continue;
        }
        results.emplace_back(seq, search_file(mine, file, display, context, buf));
      }
      report.deliver(results);
    }
  };

  // The walk runs here, in directory order; the files it finds are read and searched by
  // workers meanwhile. Each worker has its own copy of the expression.
  std::vector<std::thread> workers;
  std::vector<internal::LineSearcher> searchers;
  searchers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) searchers.push_back(*searcher);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back([&, i]() noexcept {
        try {
          search_queued(searchers[i], true);
        } catch (...) {
          // Only memory exhaustion gets here; the files this worker held stay unreported, and
          // the walking thread no longer waits for this worker to make room.
          queue.unbounded();
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the walking thread searches the rest itself
    }
  }

  if (workers.empty()) queue.unbounded();

  platform::WalkOptions options;
  options.threads = 1;
  std::vector<platform::WalkEntry> batch;
  if (start.ok()) {
    platform::walk(
        platform::WalkStart{root, start->target.dir, start->target.name}, options,
        [&](const platform::WalkEntry& entry) {
          if (report.capped()) return platform::WalkAction::kStop;
          if (entry.kind != platform::EntryKind::kFile) return platform::WalkAction::kContinue;
          // The root is searched whatever the filter says; below it only names are tested.
          if (entry.depth > 0 && glob && !glob->matches(entry.path.filename().native())) {
            return platform::WalkAction::kContinue;
          }
          batch.push_back(entry);
          if (batch.size() >= kBatch) queue.push(batch);
          return platform::WalkAction::kContinue;
        },
        [](const platform::Error&) {}, cancel);
  }
  queue.push(batch);
  queue.close();
  try {
    search_queued(*searcher, false);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // As in the workers: only memory exhaustion gets here, and the workers are still joined.
  }
  for (std::thread& t : workers) t.join();

  if (cancel.is_cancelled())
    return platform::Error(platform::ErrorKind::kCancelled, "Search cancelled");
  return ToolOutput::ok(report.finish(*pattern));
}

}  // namespace kelvra::core::tools::builtin
