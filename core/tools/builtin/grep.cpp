#include "core/tools/builtin/grep.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "common/tools/paths.hpp"
#include "core/tools/args.hpp"
#include "core/tools/builtin/internal/line_search.hpp"
#include "platform/fd.hpp"
#include "platform/glob.hpp"
#include "platform/os_error.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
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
  out.append(platform::prefix_on_char_boundary(piece, limit > out.size() ? limit - out.size() : 0));
  return false;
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
  // A name as it is (a backslash is a byte of it), escaped where it is not UTF-8.
  static std::string text_of(const fs::path& p) { return platform::utf8_lossy(p.native()); }
  fs::path workspace_;
  std::string workspace_text_;
};

// The most of one file held at a time. A line longer than this is searched in its first
// kWindow bytes only, and the answer says so.
constexpr std::size_t kWindow = std::size_t{4} << 20;
// How much of a line past its searched part is read to find where it ends; past that (a file of
// one line of gigabytes) the file is left there, so that no line costs more than this to pass.
// Holes of a sparse file hold no line feed and cost nothing: they are stepped over.
constexpr std::uint64_t kMaxPassedBytes = std::uint64_t{256} << 20;
// The first read of a file; a file whose first bytes are not UTF-8 is not read further.
constexpr std::size_t kFirstChunk = std::size_t{64} * 1024;

// A byte buffer of at most kWindow bytes, consumed from its front, that unlike a string is not
// zero-filled before it is read into.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Drops the first `n` bytes (n <= size).
  void consume(std::size_t n) {
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  // Room for up to `want` more bytes past the end, fewer when the window would pass kWindow.
  std::pair<char*, std::size_t> room(std::size_t want) {
    want = std::min(want, kWindow - size_);
    if (capacity_ - size_ < want) {
      const std::size_t grown = std::min(std::max(size_ + want, capacity_ * 2), kWindow);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    return {data_.get() + size_, want};
  }
  void grow(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What one file contributes to the report: its match windows, in order, each already written
// out (the "--" separator included when there is context), and what kept it from being searched
// whole.
struct FileReport {
  std::vector<std::string> windows;
  // Further matches exist beyond `windows`; they could never be written, since this file's own
  // windows already pass the cap.
  bool more = false;
  std::string failure;          // why the file could not be read; empty when it was
  std::uint64_t long_line = 0;  // the first line longer than kWindow (1-based), searched in part
  bool left_after_long_line = false;  // the rest of the file, past kMaxPassedBytes, was not read
};

// The match windows of one file, written as its lines come, block after block of whole lines.
// A window still waiting for its following context lines stays open across blocks; the lines
// before the current block that a new window may need are kept, cut to what a window can hold.
class FileSearch {
 public:
  FileSearch(const internal::LineSearcher& searcher, const PathDisplay& display,
             const fs::path& path, uint64_t context)
      : searcher_(searcher), display_(display), path_(path), context_(context) {}

  // Searches the next block of lines (all whole, except that a last one may lack its "\n");
  // `last`: nothing follows it. False when a block that contributes lines is not UTF-8: the file
  // is no text file then, and contributes nothing.
  bool block(std::string_view text, bool last) {
    const bool may = !stopping_ && searcher_.may_match(text);
    if (!may && open_.empty() && context_ == 0) {
      // Nothing of it can be shown: neither judged nor split.
      if (!last) line_base_ += count_lines(text);
      return true;
    }
    if (!platform::is_valid_utf8(text)) return false;
    const internal::Lines lines = internal::split_lines(text);
    std::vector<std::size_t> matches;
    if (may) matches = searcher_.matching_lines(text, lines);
    std::size_t next = 0;  // the next match not yet written
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (stopping_) next = matches.size();
      if (open_.empty()) {
        if (next == matches.size()) break;
        i = matches[next];  // nothing to do for the lines in between
      }
      const uint64_t k = line_base_ + i;
      feed(k, lines[i]);
      if (next < matches.size() && matches[next] == i) {
        ++next;
        open_window(k, lines);
      }
    }
    remember_before(lines);
    line_base_ += lines.size();
    return true;
  }

  uint64_t lines_read() const { return line_base_; }
  // Nothing more can be written: the rest of the file need not be read.
  bool done() const { return stopping_ && open_.empty(); }

  FileReport finish() && {
    while (!open_.empty()) close_front();
    FileReport report;
    report.windows = std::move(closed_);
    report.more = more_;
    return report;
  }

 private:
  struct Window {
    std::string text;
    uint64_t last = 0;  // the last line it shows
    bool cut = false;   // it reached the most a window may hold
  };

  static std::size_t count_lines(std::string_view text) {
    const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
  }

  const std::string& shown() {
    if (!shown_) shown_ = display_(path_);
    return *shown_;
  }

  // Adds line `k` to the open window `w`.
  void add(Window& w, char marker, uint64_t k, std::string_view line) {
    if (w.cut) return;
    const std::size_t before = w.text.size();
    std::string head;
    head += marker;
    head += shown();
    head += ':';
    head += std::to_string(k + 1);
    head += ": ";
    w.cut = !append_within(w.text, head, kMaxReport) || !append_within(w.text, line, kMaxReport) ||
            !append_within(w.text, "\n", kMaxReport);
    open_bytes_ += w.text.size() - before;
    // Nothing after a window that is cut can ever be written.
    if (w.cut) stop();
  }

  // Line `k` as context of every open window; those it ends are closed.
  void feed(uint64_t k, std::string_view line) {
    for (std::size_t j = 0; j < open_.size(); ++j) {
      add(open_[j], ' ', k, line);
      if (open_[j].cut) drop_after(j);
    }
    while (!open_.empty() && open_.front().last == k) close_front();
    trim();
  }

  void open_window(uint64_t k, const internal::Lines& lines) {
    if (stopping_) return;
    if (closed_bytes_ + open_bytes_ > kCap) {
      stop();
      return;
    }
    open_.emplace_back();
    Window& w = open_.back();
    // Written so that a huge context cannot wrap around.
    w.last = UINT64_MAX - k <= context_ ? UINT64_MAX : k + context_;
    const uint64_t first = k >= context_ ? k - context_ : 0;
    const uint64_t kept_from = line_base_ - before_.size();
    for (std::size_t j = 0; j < before_.size(); ++j) {
      if (kept_from + j >= first) add(w, ' ', kept_from + j, before_[j]);
    }
    for (uint64_t g = std::max(first, line_base_); g < k; ++g) {
      add(w, ' ', g, lines[g - line_base_]);
    }
    add(w, '>', k, lines[k - line_base_]);
    while (!open_.empty() && open_.front().last == k) close_front();
    trim();
  }

  void close_front() {
    Window w = std::move(open_.front());
    open_.pop_front();
    open_bytes_ -= w.text.size();
    if (context_ > 0 && !w.cut) w.cut = !append_within(w.text, "--\n", kMaxReport);
    closed_bytes_ += w.text.size();
    closed_.push_back(std::move(w.text));
    if (w.cut) {
      stop();
      drop_after(SIZE_MAX);
    }
  }

  // Drops the open windows after the one at `at` (SIZE_MAX: all of them).
  void drop_after(std::size_t at) {
    const std::size_t keep = at == SIZE_MAX ? 0 : at + 1;
    while (open_.size() > keep) {
      open_bytes_ -= open_.back().text.size();
      open_.pop_back();
      stop();
    }
  }

  // A window can reach the report only while what comes before it stays within the cap.
  void trim() {
    while (!open_.empty() && closed_bytes_ + open_bytes_ - open_.back().text.size() > kCap) {
      open_bytes_ -= open_.back().text.size();
      open_.pop_back();
      stop();
    }
  }

  void stop() {
    stopping_ = true;
    more_ = true;
  }

  // Keeps the last lines of the block that a window opened in a later block may show.
  void remember_before(const internal::Lines& lines) {
    if (context_ == 0) return;
    // Taken from the end, while they are wanted and a window could show them.
    std::size_t take = 0;
    std::size_t bytes = 0;
    while (take < lines.size() && take < context_ && bytes <= kMaxReport) {
      bytes += std::min(lines[lines.size() - 1 - take].size(), kMaxReport);
      ++take;
    }
    if (take == lines.size()) {
      while (!before_.empty() &&
             (before_.size() + take > context_ || before_bytes_ + bytes > kMaxReport)) {
        before_bytes_ -= before_.front().size();
        before_.pop_front();
      }
    } else {
      before_.clear();
      before_bytes_ = 0;
    }
    for (std::size_t j = lines.size() - take; j < lines.size(); ++j) {
      before_.emplace_back(platform::prefix_on_char_boundary(lines[j], kMaxReport));
      before_bytes_ += before_.back().size();
    }
  }

  const internal::LineSearcher& searcher_;
  const PathDisplay& display_;
  const fs::path& path_;
  const uint64_t context_;
  std::optional<std::string> shown_;
  uint64_t line_base_ = 0;   // the index of the block's first line
  std::deque<Window> open_;  // windows waiting for context lines, in match order
  std::size_t open_bytes_ = 0;
  std::vector<std::string> closed_;  // finished windows, in order
  std::size_t closed_bytes_ = 0;
  std::deque<std::string> before_;  // the lines just before the block, as a window shows them
  std::size_t before_bytes_ = 0;
  bool stopping_ = false;  // no window is opened any more
  bool more_ = false;
};

// Reads a regular file block by block through `buf` (reused between files), never holding more
// than kWindow bytes of it, and searches it. A file that is not UTF-8 (binary files among them)
// contributes nothing; one that cannot be read says why.
// `refused`: whether a policy keeps the file open with that stat from being read (then it is
// neither read nor named); null when the call has no policy.
FileReport search_file(
    const internal::LineSearcher& searcher, const platform::WalkEntry& file,
    const PathDisplay& display, uint64_t context, ReadBuffer& buf,
    const std::function<bool(const platform::WalkEntry&, const struct stat&)>& refused,
    const platform::CancellationToken& cancel) {
  FileReport failed;
  // Through its folder's handle, never through a link; non-blocking, so that a FIFO put in a
  // file's place meanwhile cannot hold the search.
  platform::UniqueFd holder;
  if (int err = platform::open_walk_entry(file, O_RDONLY | O_NOCTTY | O_NONBLOCK, holder);
      err != 0) {
    // A file gone since the walk listed it was never there to search.
    if (!internal::names_nothing(err)) failed.failure = platform::os_error_text(err);
    return failed;
  }
  const int fd = holder.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failed.failure = platform::os_error_text(errno);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) return {};
  if (refused && refused(file, st)) return {};
  buf.clear();
  FileSearch search(searcher, display, file.path, context);
  // The size is a hint: a file that grows or shrinks while read is read to its end.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::size_t consumed = 0;
  bool first = true;
  bool skipping = false;  // inside a line too long to hold, past the part searched
  std::uint64_t long_line = 0;
  std::uint64_t passed_bytes = 0;  // read of the long line past its searched part
  bool left_after_long_line = false;
  for (;;) {
    const std::size_t left =
        size > consumed + buf.view().size() ? size - consumed - buf.view().size() : 0;
    const auto [at, want] = buf.room(first ? std::min(size + 1, kFirstChunk)
                                           : std::max<std::size_t>(left + 1, kFirstChunk));
    const ssize_t got = ::read(fd, at, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed.failure = platform::os_error_text(errno);
      return failed;
    }
    buf.grow(static_cast<std::size_t>(got));
    // A short read of a regular file is its end; asking once more would only cost a call.
    const bool eof = static_cast<std::size_t>(got) < want;
    if (first) {
      // A character cut at the chunk's end is judged once the rest of it is read.
      const std::string_view head = buf.view();
      if (!platform::is_valid_utf8(head.substr(0, platform::utf8_incomplete_tail(head)))) {
        return {};
      }
      first = false;
    }
    std::string_view data = buf.view();
    if (skipping) {
      const std::size_t nl = data.find('\n');
      const std::size_t passed = nl == std::string_view::npos ? data.size() : nl + 1;
      buf.consume(passed);
      consumed += passed;
      skipping = nl == std::string_view::npos;
      data = buf.view();
      if (skipping && !eof) {
        passed_bytes += passed;
        // The next data past a hole: a hole is NUL bytes, which end no line.
        const off_t next = ::lseek(fd, static_cast<off_t>(consumed), SEEK_DATA);
        if (next < 0 && errno == ENXIO) break;  // the line runs on to the end of the file
        if (next > static_cast<off_t>(consumed)) consumed = static_cast<std::size_t>(next);
        if (passed_bytes > kMaxPassedBytes) {
          left_after_long_line = true;
          break;
        }
        if (next < 0) ::lseek(fd, static_cast<off_t>(consumed), SEEK_SET);
      }
    }
    // A block is cut only from a full window (or at the end): a file that fits is judged whole.
    std::size_t end = 0;  // the block: whole lines
    if (!skipping && (eof || data.size() == kWindow)) {
      if (eof) {
        end = data.size();
      } else if (const std::size_t nl = data.rfind('\n'); nl != std::string_view::npos) {
        end = nl + 1;
      } else {
        // One line fills the window: its start is searched as the line, the rest passed over.
        if (long_line == 0) long_line = search.lines_read() + 1;
        if (!search.block(data.substr(0, platform::utf8_incomplete_tail(data)), false)) return {};
        buf.clear();
        consumed += data.size();
        skipping = true;
        continue;
      }
    }
    if (end > 0) {
      if (!search.block(data.substr(0, end), eof)) return {};
      buf.consume(end);
      consumed += end;
    }
    if (eof || search.done()) break;
    if (cancel.is_cancelled()) return {};
  }
  FileReport report = std::move(search).finish();
  report.long_line = long_line;
  report.left_after_long_line = left_after_long_line;
  return report;
}

// The report, written from the files' results in walk order.
class Report {
 public:
  // False once the report is complete (capped): nothing more can be written.
  bool write(const FileReport& file) {
    if (capped_) return false;
    if (file.windows.empty()) return true;
    ++files_;
    for (const std::string& window : file.windows) {
      if (out_.size() > kCap) return cap();
      ++matches_;
      if (!append_within(out_, window, kMaxReport)) return cap();
    }
    if (file.more) return cap();
    return true;
  }

  std::string finish(const std::string& pattern) const {
    if (capped_) {
      return out_ + "Found " + std::to_string(matches_) + " matches in " + std::to_string(files_) +
             " files (output truncated)";
    }
    if (matches_ == 0) {
      // The pattern is echoed only so far: a long one must not fill the answer.
      return "No matches found for pattern: " + platform::echo_excerpt(pattern);
    }
    return out_ + "\n" + std::to_string(matches_) + " match(es) in " + std::to_string(files_) +
           " file(s)";
  }

 private:
  bool cap() {
    out_ += "\n... (output truncated)\n";
    capped_ = true;
    return false;
  }

  std::string out_;
  std::size_t matches_ = 0;
  std::size_t files_ = 0;
  bool capped_ = false;
};

// A file that could not be read, or that was searched only in part.
struct Note {
  platform::WalkPosition position;
  std::string path;
  std::string failure;  // empty: it was read, but one line of it only in part
  std::uint64_t long_line = 0;
  bool left_after_long_line = false;
};

// What kept files and folders from being searched (whole), one line per kind; empty when nothing.
std::string describe_notes(const std::vector<Note>& notes, std::size_t unreadable,
                           const std::vector<std::string>& folders,
                           const std::string& ignore_files) {
  std::vector<std::string> failed, partial;
  for (const Note& n : notes) {
    if (!n.failure.empty()) {
      failed.push_back(n.path + " (" + n.failure + ")");
    } else {
      partial.push_back(n.path + " (line " + std::to_string(n.long_line) + " is longer than " +
                        std::to_string(kWindow >> 20) + " MiB; only its first " +
                        std::to_string(kWindow >> 20) + " MiB were searched" +
                        (n.left_after_long_line ? ", and nothing after it)" : ")"));
    }
  }
  std::vector<std::string> lines;
  if (!ignore_files.empty()) lines.push_back(ignore_files);
  if (unreadable > 0) {
    lines.push_back(internal::listing(
        unreadable, " file could not be read: ", " files could not be read: ", failed, ", "));
  }
  if (!partial.empty()) {
    lines.push_back(internal::listing(partial.size(), " file was searched only in part: ",
                                      " files were searched only in part: ", partial, ", "));
  }
  if (!folders.empty()) {
    lines.push_back(internal::folders_not_read(folders));
  }
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// A walk position past which nothing can reach the report, shared by the walking threads. It
// only ever moves earlier; a thread rereads it only when its generation has changed, so the
// lock is taken when the bound moves, not per entry.
class SharedBound {
 public:
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The bound (none yet: nullopt) and its generation.
  std::pair<std::optional<platform::WalkPosition>, std::uint64_t> read() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {bound_, generation_.load(std::memory_order_relaxed)};
  }
  void lower(const platform::WalkPosition& to) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bound_ && !(to < *bound_)) return;
    bound_ = to;
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::optional<platform::WalkPosition> bound_;
  std::atomic<std::uint64_t> generation_{0};
};

// What one walking thread keeps: its own copy of the expression, its read buffer, and the
// results of the files it searched, in walk order. A result it holds can reach the report only
// if its own earlier results do not already pass the cap, since the other threads' results can
// only add to what comes before; so it keeps no more than that, and passes over every entry
// after the first that cannot be written.
struct Searcher {
  explicit Searcher(const internal::LineSearcher& expression) : lines(expression) {}

  using Result = std::pair<platform::WalkPosition, FileReport>;

  // True when nothing at `position` can reach the report.
  bool beyond(const platform::WalkPosition& position, const SharedBound& shared) {
    const std::uint64_t g = shared.generation();
    if (g != seen) {
      auto [b, at] = shared.read();
      seen = at;
      if (b && (!bound || *b < *bound)) bound = std::move(b);
    }
    return bound && *bound < position;
  }

  void keep(const platform::WalkPosition& position, FileReport file, SharedBound& shared) {
    bytes += size_of(file);
    const bool more = file.more;
    auto at = std::upper_bound(
        results.begin(), results.end(), position,
        [](const platform::WalkPosition& p, const Result& r) { return p < r.first; });
    results.emplace(at, position, std::move(file));
    if (bytes <= kCap && !more) return;
    // The first result after which nothing more is written, counting only this thread's.
    std::size_t sum = 0;
    for (auto it = results.begin(); it != results.end(); ++it) {
      sum += size_of(it->second);
      if (sum > kCap || it->second.more) {
        results.erase(it + 1, results.end());
        bytes = sum;
        bound = it->first;
        shared.lower(it->first);
        return;
      }
    }
  }

  static std::size_t size_of(const FileReport& file) {
    std::size_t n = 0;
    for (const std::string& w : file.windows) n += w.size();
    return n;
  }

  internal::LineSearcher lines;
  ReadBuffer buf;
  std::vector<Result> results;
  std::vector<Note> notes;     // files that could not be read, or not whole
  std::size_t candidates = 0;  // files it tried to read
  std::size_t failed = 0;      // of which could not be read
  std::size_t bytes = 0;
  std::optional<platform::WalkPosition> bound;
  std::uint64_t seen = 0;
};

// The walking threads, one per core, at most the walker's own limit.
std::size_t walk_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Each search has its own number, by which a walking thread finds its searcher of this search.
std::atomic<std::uint64_t> next_search{1};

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
  // Judged on its length before anything else reads it.
  if (pattern->size() > internal::LineSearcher::kMaxExpressionBytes) {
    // The excerpt says its length; the answer stays a short line.
    return ToolOutput::error(fmt::format("Invalid regex pattern '{}': over the limit of {} bytes",
                                         platform::echo_excerpt(*pattern),
                                         internal::LineSearcher::kMaxExpressionBytes));
  }
  // Lines are matched one at a time, so a pattern holding a line break, or naming one by an
  // escape, could never match: it is refused rather than answered with "no matches".
  if (pattern->find('\n') != std::string::npos || internal::needs_line_feed(*pattern)) {
    return ToolOutput::error(
        "Multiline search is not supported: the pattern contains a line break, and a match never "
        "spans lines. Search for one line at a time.");
  }
  const json* insensitive = internal::arg_member(a, "-i");
  const bool fold = insensitive != nullptr && *insensitive == true;
  platform::Result<internal::LineSearcher> searcher =
      internal::LineSearcher::make(fold ? "(?i)" + *pattern : *pattern);
  if (!searcher.ok()) {
    return ToolOutput::error("Invalid regex pattern '" + platform::echo_excerpt(*pattern) +
                             "': " + platform::echo_excerpt(searcher.error().display()));
  }

  fs::path root = ctx.workspace;
  const std::string* path = internal::string_member(a, "path");
  if (path != nullptr) root = ctx.workspace / fs::path(*path);
  // The search starts from the place resolved below the workspace's handle and descends through
  // handles, so nothing outside is ever read. A start that cannot be found is an error: a search
  // of nothing would read as a search that found nothing.
  auto start = ctx.resolve(path != nullptr ? *path : std::string("."), PathAccess::kRead);
  if (!start.ok()) return internal::resolve_failure(start.error());
  // Only files and folders hold lines; a pipe or device named here would otherwise read as a
  // search that found nothing.
  if (!S_ISREG(start->target.mode) && !S_ISDIR(start->target.mode)) {
    return ToolOutput::error("Cannot search " +
                             platform::utf8_lossy(path != nullptr ? *path : ".") +
                             ": it is neither a regular file nor a folder");
  }
  std::optional<platform::GlobPattern> glob;
  bool glob_negated = false;  // "!*.md": every file but those the rest matches
  if (const std::string* g = internal::string_member(a, "glob")) {
    std::string_view text = *g;
    glob_negated = text.starts_with('!');
    if (glob_negated) text.remove_prefix(1);
    platform::Result<platform::GlobPattern> compiled = platform::GlobPattern::compile(
        text, {.dialect = platform::GlobDialect::kGlob, .braces = true});
    if (compiled.ok()) glob = std::move(*compiled);  // one that does not compile filters nothing
  }
  const uint64_t context = internal::unsigned_member(a, "context").value_or(0);
  const PathDisplay display(ctx.workspace);

  // The files are read and searched on the walking threads that find them, each keeping its
  // results; the report is written from all of them in walk order once the walk is done.
  const bool folder = start.ok() && S_ISDIR(start->target.mode);
  platform::WalkOptions options;
  options.threads = folder ? walk_threads() : 1;
  const std::uint64_t search_id = next_search.fetch_add(1, std::memory_order_relaxed);
  std::mutex searchers_mu;
  std::deque<Searcher> searchers;  // stable addresses; one added per thread, under the lock
  std::mutex folders_mu;
  std::vector<std::string> folders;  // what the walk could not list
  SharedBound shared;
  auto mine = [&]() -> Searcher& {
    thread_local std::uint64_t owner = 0;
    thread_local Searcher* held = nullptr;
    if (held == nullptr || owner != search_id) {
      std::lock_guard<std::mutex> lock(searchers_mu);
      held = &searchers.emplace_back(*searcher);
      owner = search_id;
    }
    return *held;
  };
  // A file is judged once open, on its place below the folder the walk started from (the walk
  // follows no link) and on the file's own identity: what is judged is what is read.
  std::function<bool(const platform::WalkEntry&, const struct stat&)> refused;
  const std::string named_root = path != nullptr ? *path : std::string();
  if (!ctx.read_guards.empty()) {
    refused = [&](const platform::WalkEntry& entry, const struct stat& st) {
      const fs::path place =
          entry.relative.empty() ? start->target.path : start->target.path / entry.relative;
      std::string named = named_root;
      if (!entry.relative.empty()) {
        if (!named.empty() && !named.ends_with('/')) named += '/';
        named += entry.relative;
      }
      return ctx.denies_held(internal::held_path(ctx, PathAccess::kRead, named, place, &st));
    };
  }
  // An ignore file the walk would read is judged as a read of it: one the policy keeps from
  // being read changes nothing of what is searched, and is named.
  internal::IgnoreFilesLeftOut ignore_files;
  if (start.ok()) {
    options.may_read_ignore_file =
        internal::judge_ignore_files(ctx, root, start->target.path, ignore_files);
  }
  if (start.ok()) {
    platform::walk(
        platform::WalkStart{root, start->target.dir, start->target.name}, options,
        [&](const platform::WalkEntry& entry) {
          Searcher& s = mine();
          if (s.beyond(entry.position, shared)) return platform::WalkAction::kSkip;
          if (entry.kind != platform::EntryKind::kFile) return platform::WalkAction::kContinue;
          // The root is searched whatever the filter says; below it only names are tested.
          if (entry.depth > 0 && glob &&
              glob->matches(entry.path.filename().native()) == glob_negated) {
            return platform::WalkAction::kContinue;
          }
          FileReport file = search_file(s.lines, entry, display, context, s.buf, refused, cancel);
          ++s.candidates;
          if (!file.failure.empty()) ++s.failed;
          if (!file.failure.empty() || file.long_line != 0) {
            s.notes.push_back(Note{entry.position, display(entry.path), std::move(file.failure),
                                   file.long_line, file.left_after_long_line});
          }
          if (!file.windows.empty()) s.keep(entry.position, std::move(file), shared);
          return platform::WalkAction::kContinue;
        },
        [&](const platform::Error& error) {
          std::lock_guard<std::mutex> lock(folders_mu);
          folders.push_back(error.display());
        },
        cancel);
  }

  std::vector<Searcher::Result*> results;
  for (Searcher& s : searchers) {
    for (Searcher::Result& r : s.results) results.push_back(&r);
  }
  std::sort(
      results.begin(), results.end(),
      [](const Searcher::Result* a, const Searcher::Result* b) { return a->first < b->first; });
  Report report;
  std::optional<platform::WalkPosition> cut_at;  // the last file the capped report shows
  for (const Searcher::Result* r : results) {
    if (!report.write(r->second)) {
      cut_at = r->first;
      break;
    }
  }

  if (cancel.is_cancelled())
    return platform::Error(platform::ErrorKind::kCancelled, "Search cancelled");

  // What could not be searched is said, as far as the report goes: a failure never reads as a
  // search that found nothing.
  std::vector<Note> notes;
  std::size_t candidates = 0, unreadable = 0;
  for (Searcher& s : searchers) {
    candidates += s.candidates;
    for (Note& n : s.notes) {
      if (cut_at && *cut_at < n.position) continue;
      if (!n.failure.empty()) ++unreadable;
      notes.push_back(std::move(n));
    }
  }
  std::sort(notes.begin(), notes.end(),
            [](const Note& a, const Note& b) { return a.position < b.position; });
  const std::string said = describe_notes(notes, unreadable, folders, ignore_files.describe());
  std::size_t failed = folders.size();
  for (const Searcher& s : searchers) failed += s.failed;
  if (failed > 0 && failed == candidates + folders.size()) return ToolOutput::error(said);
  std::string answer = report.finish(*pattern);
  if (!said.empty()) answer += "\n\n" + said;
  return ToolOutput::ok(std::move(answer));
}

}  // namespace kelvra::core::tools::builtin
