#include "core/tools/builtin/read.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/tools/args.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/fd.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

// The file is read through a buffer of this size; nothing else of it is held but the start of
// the line being read.
constexpr size_t kChunk = size_t{1} << 20;
// Enough of a line's start to cut it at kMaxLineBytes on a character boundary.
constexpr size_t kHeadBytes = ReadTool::kMaxLineBytes + 4;

// What one pass over the file yields: the window's lines, formatted and capped, and the count
// of every line.
class Window {
 public:
  Window(uint64_t offset, uint64_t stop) : offset_(offset), stop_(stop) {}

  // False when a line to be shown is not valid UTF-8.
  bool feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (index_ >= stop_) {
        // Past the window only lines are counted.
        const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        if (nl == nullptr) {
          line_bytes_ += bytes.size();
          return true;
        }
        line_bytes_ = 0;
        ++index_;
        bytes.remove_prefix(static_cast<size_t>(nl - bytes.data()) + 1);
        continue;
      }
      const size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (index_ >= offset_ && head_.size() < kHeadBytes) {
        head_.append(part.substr(0, kHeadBytes - head_.size()));
      }
      if (!part.empty()) last_ = part.back();
      line_bytes_ += part.size();
      if (nl == std::string_view::npos) return true;
      if (!end_line()) return false;
      bytes.remove_prefix(nl + 1);
    }
    return true;
  }

  // Ends the reading: text after the last "\n" is a last line.
  bool finish() { return line_bytes_ == 0 || end_line(); }

  uint64_t total() const { return index_; }
  std::string text() && { return std::move(shown_).finish(); }

 private:
  bool end_line() {
    if (index_ >= offset_ && index_ < stop_) {
      const uint64_t length = line_bytes_ - (last_ == '\r' ? 1 : 0);
      const std::string_view line = std::string_view(head_).substr(0, length);
      const std::string_view cut = platform::prefix_on_char_boundary(line, ReadTool::kMaxLineBytes);
      if (!platform::is_valid_utf8(cut)) return false;
      fmt::format_to(std::back_inserter(formatted_), "{:>6}\t{}\n", index_ + 1, cut);
      shown_.append(formatted_);
      formatted_.clear();
    }
    head_.clear();
    last_ = 0;
    line_bytes_ = 0;
    ++index_;
    return true;
  }

  const uint64_t offset_;
  const uint64_t stop_;
  uint64_t index_ = 0;       // the line being read
  uint64_t line_bytes_ = 0;  // its bytes so far
  char last_ = 0;            // its last byte so far
  std::string head_;         // its first bytes, for a line of the window
  std::string formatted_;
  CappedText shown_{kRestOfFile};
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

  auto resolved = common::tools::resolve_in_workspace(ctx.workspace, *file_path,
                                                      common::tools::PathAccess::kRead);
  if (!resolved.ok()) return in::resolve_failure(resolved.error());
  const std::string shown = in::display(resolved->shown);
  auto failed = [&](std::string_view cause) {
    return ToolOutput::error(fmt::format("Failed to read file {}: {}", shown, cause));
  };
  platform::UniqueFd fd;
  if (int err = in::open_text_file(resolved->target, fd); err != 0) {
    return failed(in::open_failure_text(err));
  }

  const uint64_t stop = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
  Window window(offset, stop);
  // Read through, keeping only what is shown; a file of any size costs the buffer and the cap.
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(in::os_error_text(errno));
    }
    if (got == 0) break;
    if (!window.feed(std::string_view(buffer.get(), static_cast<size_t>(got)))) {
      return failed(in::kNotUtf8);
    }
    if (cancel.is_cancelled())
      return platform::Error(platform::ErrorKind::kCancelled, "Read cancelled");
  }
  if (!window.finish()) return failed(in::kNotUtf8);

  const uint64_t total = window.total();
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
