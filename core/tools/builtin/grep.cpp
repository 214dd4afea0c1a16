#include "core/tools/builtin/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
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
      constexpr size_t kShownChars = 200;
      const std::string_view shown = platform::prefix_of_chars(pattern, kShownChars);
      return "No matches found for pattern: " + std::string(shown) +
             (shown.size() < pattern.size() ? "\u2026" : "");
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
  auto start = common::tools::resolve_in_workspace(
      ctx.workspace, path != nullptr ? *path : std::string("."), common::tools::PathAccess::kRead);
  if (!start.ok()) return internal::resolve_failure(start.error());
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
          // A file the policy keeps from being read is neither read nor named.
          if (ctx.read_denied(display(entry.path))) return platform::WalkAction::kContinue;
          FileReport file = search_file(s.lines, entry, display, context, s.buf);
          if (!file.windows.empty()) s.keep(entry.position, std::move(file), shared);
          return platform::WalkAction::kContinue;
        },
        [](const platform::Error&) {}, cancel);
  }

  std::vector<Searcher::Result*> results;
  for (Searcher& s : searchers) {
    for (Searcher::Result& r : s.results) results.push_back(&r);
  }
  std::sort(
      results.begin(), results.end(),
      [](const Searcher::Result* a, const Searcher::Result* b) { return a->first < b->first; });
  Report report;
  for (const Searcher::Result* r : results) {
    if (!report.write(r->second)) break;
  }

  if (cancel.is_cancelled())
    return platform::Error(platform::ErrorKind::kCancelled, "Search cancelled");
  return ToolOutput::ok(report.finish(*pattern));
}

}  // namespace kelvra::core::tools::builtin
