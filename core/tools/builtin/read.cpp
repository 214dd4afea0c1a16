#include "core/tools/builtin/read.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/tools/args.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

// The file is read through a buffer of this size; nothing else of it is held but the start of
// the line being read. The first read is smaller: the cap holds less of the file than its size,
// so a window from the start that fills the cap ends within it.
constexpr size_t kChunk = size_t{1} << 20;
constexpr size_t kFirstChunk = kOutputCap;
// A file smaller than this (as its status says when opened) is read first through a buffer of
// this size on the stack.
constexpr size_t kSmallChunk = 4096;
// Enough of a line's start to cut it at kMaxLineBytes on a character boundary.
constexpr size_t kHeadBytes = ReadTool::kMaxLineBytes + 4;

// What one pass over the file yields: the window's lines, formatted up to the cap, and the count
// of every line. Reading stops at the first line of the window that no longer fits the cap.
class Window {
 public:
  enum class Fed { kMore, kFull, kNotUtf8 };

  // `expected`: about how long the text will grow, so that it is made once at that size.
  Window(uint64_t offset, uint64_t stop, size_t expected) : offset_(offset), stop_(stop) {
    shown_.reserve(expected);
  }

  // kFull once a line of the window does not fit the cap; kNotUtf8 when a line to be shown is
  // not valid UTF-8.
  Fed feed(std::string_view bytes) {
    // Lines that lie whole in a read of valid UTF-8 need no check of their own.
    const bool valid = index_ < stop_ && platform::is_valid_utf8(bytes);
    while (!bytes.empty()) {
      if (index_ >= stop_) {
        // Past the window only lines are counted.
        const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        if (nl == nullptr) {
          line_bytes_ += bytes.size();
          return Fed::kMore;
        }
        line_bytes_ = 0;
        ++index_;
        bytes.remove_prefix(static_cast<size_t>(nl - bytes.data()) + 1);
        continue;
      }
      const size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (!part.empty()) last_ = part.back();
      if (line_bytes_ == 0 && nl != std::string_view::npos) {
        // The whole line lies in this read: it is taken from here, not copied first.
        line_bytes_ = part.size();
        if (const Fed fed = end_line(part, valid); fed != Fed::kMore) return fed;
        bytes.remove_prefix(nl + 1);
        continue;
      }
      if (index_ >= offset_ && head_.size() < kHeadBytes) {
        head_.append(part.substr(0, kHeadBytes - head_.size()));
      }
      line_bytes_ += part.size();
      if (nl == std::string_view::npos) return Fed::kMore;
      if (const Fed fed = end_line(head_, false); fed != Fed::kMore) return fed;
      bytes.remove_prefix(nl + 1);
    }
    return Fed::kMore;
  }

  // Whether the bytes that come next are only counted, not kept: the line being read is past
  // the window, before it, or has its shown start already.
  bool only_counting() const {
    return index_ >= stop_ || index_ < offset_ || head_.size() >= kHeadBytes;
  }
  // `count` NUL bytes, the hole of a sparse file, fed without reading them: they end no line.
  void feed_zeros(uint64_t count) {
    if (count == 0) return;
    line_bytes_ += count;
    last_ = 0;
  }

  // Ends the reading: text after the last "\n" is a last line.
  Fed finish() { return line_bytes_ == 0 ? Fed::kMore : end_line(head_, false); }

  // The lines counted; after kFull, the index of the first line not shown.
  uint64_t total() const { return index_; }
  // Where the line `total()` begins in the file, while it is in the window.
  uint64_t line_start() const { return line_start_; }
  std::string text() && {
    // A text held on in the conversation should not keep much room it never used.
    if (shown_.capacity() > 2 * shown_.size() + 4096) shown_.shrink_to_fit();
    return std::move(shown_);
  }

 private:
  // Ends the line being read, whose first bytes (at least kHeadBytes of them, when it has that
  // many) are `head`; `valid`: they are known to be UTF-8.
  Fed end_line(std::string_view head, bool valid) {
    if (index_ >= offset_ && index_ < stop_) {
      const uint64_t length = line_bytes_ - (last_ == '\r' ? 1 : 0);
      const std::string_view line = head.substr(0, length);
      const std::string_view cut = platform::prefix_on_char_boundary(line, ReadTool::kMaxLineBytes);
      // "{:>6}\t{}\n", written by hand: it is done for every line shown.
      char number[24];
      size_t digits = 0;
      for (uint64_t n = index_ + 1; n != 0 || digits == 0; n /= 10) {
        number[sizeof number - ++digits] = static_cast<char>('0' + n % 10);
      }
      const size_t pad = digits < 6 ? 6 - digits : 0;
      if (shown_.size() + pad + digits + cut.size() + 2 > kOutputCap) return Fed::kFull;
      if (!valid && !platform::is_valid_utf8(cut)) return Fed::kNotUtf8;
      for (size_t i = 0; i < pad; ++i) number[sizeof number - digits - 1 - i] = ' ';
      shown_.append(number + sizeof number - digits - pad, pad + digits);
      shown_.push_back('\t');
      shown_.append(cut);
      shown_.push_back('\n');
    }
    line_start_ += line_bytes_ + 1;
    head_.clear();
    last_ = 0;
    line_bytes_ = 0;
    ++index_;
    return Fed::kMore;
  }

  const uint64_t offset_;
  const uint64_t stop_;
  uint64_t index_ = 0;       // the line being read
  uint64_t line_start_ = 0;  // where it begins, while in the window
  uint64_t line_bytes_ = 0;  // its bytes so far
  char last_ = 0;            // its last byte so far
  std::string head_;         // its first bytes, for a line of the window
  std::string shown_;        // the window's lines that fit the cap
};

}  // namespace

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const {
  return "Read the contents of a file. Returns line-numbered output. Supports text files and "
         "images.";
}

platform::json::Value ReadTool::parameters() const {
  return in::make_schema(
      {{"file_path", "string",
        "Required. Path to the file to read, absolute or relative to the workspace. Always "
        "provide this exact field name: 'file_path'."},
       {"offset", "integer", "Optional. Line number to start reading from. 0-indexed. Default: 0."},
       {"limit", "integer", "Optional. Maximum number of lines to read. Default: 2000."}},
      {"file_path"},
      {R"({"file_path": "src/main.rs"})",
       R"({"file_path": "src/main.rs", "offset": 40, "limit": 80})"});
}

platform::Result<ToolOutput> ReadTool::execute(const platform::json::Value& args,
                                               const ToolContext& ctx,
                                               const platform::CancellationToken& cancel) {
  std::optional<std::string> file_path = in::string_arg(args, "file_path");
  if (!file_path) return ToolOutput::error(in::required_message("file_path"));
  uint64_t offset = in::integer_arg(args, "offset", 0);
  uint64_t limit = in::integer_arg(args, "limit", kDefaultLimit);

  auto resolved = ctx.resolve(*file_path, PathAccess::kRead);
  if (!resolved.ok()) return in::resolve_failure(resolved.error());
  // The path is written out for a failure only.
  auto failed = [&](std::string_view cause) {
    return ToolOutput::error(
        fmt::format("Failed to read file {}: {}", in::display(resolved->shown), cause));
  };
  platform::UniqueFd fd;
  // What the handle reports once, as it is opened, serves every check of the file below.
  struct stat st {};
  if (int err = in::open_text_file(resolved->target, fd, &st); err != 0) {
    return failed(in::open_failure_text(err));
  }
  // Judged on the file now open, the one read below, whatever was swapped since the lookup.
  if (auto refused = in::refuse_held_file(ctx, name(), {PathAccess::kRead}, *file_path,
                                          resolved->target.path, fd.get(), &st)) {
    return std::move(*refused);
  }

  const uint64_t stop = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
  // A window over much of a large file fills the cap, and gets the closing line.
  const bool large = static_cast<uint64_t>(st.st_size) >= kOutputCap;
  // A small file's lines are made room for at once: its bytes and the numbers in front of them.
  const bool small_file = st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kSmallChunk;
  Window window(offset, stop,
                large && limit >= kDefaultLimit ? kOutputCap + kClosingRoom
                : small_file                    ? 2 * static_cast<size_t>(st.st_size) + 64
                                                : 0);
  // Read through, keeping only what is shown; a file of any size costs the buffer and the cap.
  // The full-sized buffer is made only for a file that goes on past the first read, and a file
  // that fits the small one is read without taking any: most reads are of such files, and a
  // buffer of the first read's size from the heap cost them more than the rest of the read.
  char small[kSmallChunk];
  std::unique_ptr<char[]> buffer;
  char* into = small;
  size_t want = sizeof small;
  if (!small_file) {
    want = kFirstChunk;
    buffer = std::make_unique_for_overwrite<char[]>(want);
    into = buffer.get();
  }
  Window::Fed fed = Window::Fed::kMore;
  uint64_t read_so_far = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), into, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(platform::os_error_text(errno));
    }
    if (got == 0) {
      fed = window.finish();
      break;
    }
    fed = window.feed(std::string_view(into, static_cast<size_t>(got)));
    if (fed != Window::Fed::kMore) break;
    read_so_far += static_cast<uint64_t>(got);
    // A read that came short with the whole size the file had when opened is at its end: asking
    // again only hears so. (A file whose size says nothing, as in /proc, reads on to a read of 0.)
    if (static_cast<size_t>(got) < want && read_so_far == static_cast<uint64_t>(st.st_size)) {
      fed = window.finish();
      break;
    }
    if (cancel.is_cancelled())
      return platform::Error(platform::ErrorKind::kCancelled, "Read cancelled");
    // Inside a line of which nothing more is shown, a hole of a sparse file is stepped over:
    // it holds no line feed, and reading its zeros would cost the hole's size.
    if (want == kChunk && static_cast<size_t>(got) == want && window.only_counting()) {
      const off_t next = ::lseek(fd.get(), static_cast<off_t>(read_so_far), SEEK_DATA);
      if (next > static_cast<off_t>(read_so_far)) {
        window.feed_zeros(static_cast<uint64_t>(next) - read_so_far);
        read_so_far = static_cast<uint64_t>(next);
      } else if (next < 0 && errno == ENXIO) {
        // A hole to the end of the file.
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0 && static_cast<uint64_t>(now.st_size) > read_so_far) {
          window.feed_zeros(static_cast<uint64_t>(now.st_size) - read_so_far);
        }
        fed = window.finish();
        break;
      } else if (next < 0) {
        ::lseek(fd.get(), static_cast<off_t>(read_so_far), SEEK_SET);
      }
    }
    // Grown only for a file that filled the first read: a small file's next read just sees its
    // end, and a megabyte taken for that (and given back to the system after it) cost every read
    // of a small file more than the read itself.
    if (want < kChunk && static_cast<size_t>(got) == want) {
      want = want < kFirstChunk ? kFirstChunk : kChunk;
      buffer = std::make_unique_for_overwrite<char[]>(want);
      into = buffer.get();
    }
  }
  if (fed == Window::Fed::kNotUtf8) return failed(in::kNotUtf8);

  const uint64_t total = window.total();
  if (fed == Window::Fed::kFull) {
    // The rest of the file is not read: what is left out is told in lines shown and bytes left.
    const uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t from = window.line_start();
    std::string out = std::move(window).text();
    out += lines_truncation_notice(offset + 1, total, size > from ? size - from : 0);
    return ToolOutput::ok(std::move(out));
  }
  if (total > 0 && offset >= total) {
    return ToolOutput::error(
        fmt::format("Offset {} exceeds file length ({} lines)", offset, total));
  }
  std::string out = std::move(window).text();
  if (stop < total) {
    fmt::format_to(std::back_inserter(out),
                   "\n... ({} more lines not shown, use offset/limit to read more)\n",
                   total - std::min(stop, total));
  }
  return ToolOutput::ok(std::move(out));
}

}  // namespace kelvra::core::tools::builtin
