#include "core/tools/builtin/read.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/tools/args.hpp"
#include "platform/text.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut(std::string_view line, size_t max) {
  return platform::prefix_on_char_boundary(line, max);
}

size_t digits(uint64_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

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
                                               const platform::CancellationToken&) {
  std::optional<std::string> file_path = in::string_arg(args, "file_path");
  if (!file_path) return ToolOutput::error(in::required_message("file_path"));
  uint64_t offset = in::integer_arg(args, "offset", 0);
  uint64_t limit = in::integer_arg(args, "limit", kDefaultLimit);

  auto read = in::read_existing_file(ctx, *file_path);
  if (auto* failed = std::get_if<ToolOutput>(&read)) return std::move(*failed);
  const in::ExistingFile& file = std::get<in::ExistingFile>(read);
  const std::string* text = &file.text;
  std::vector<std::string_view> lines = in::split_lines(*text);
  const uint64_t total = lines.size();
  if (total > 0 && offset >= total) {
    return ToolOutput::error(
        fmt::format("Offset {} exceeds file length ({} lines)", offset, total));
  }
  const uint64_t stop = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;
  const uint64_t end = std::min(stop, total);
  // Sized first: the output of a large file is megabytes, and growing it would touch twice that.
  size_t size = 0;
  for (uint64_t i = offset; i < end; ++i) {
    size += std::max<size_t>(6, digits(i + 1)) + 2 + cut(lines[i], kMaxLineBytes).size();
  }
  std::string out;
  out.reserve(size + (stop < total ? 96 : 0));
  for (uint64_t i = offset; i < end; ++i) {
    fmt::format_to(std::back_inserter(out), "{:>6}\t{}\n", i + 1, cut(lines[i], kMaxLineBytes));
  }
  if (stop < total) {
    fmt::format_to(std::back_inserter(out),
                   "\n... ({} more lines not shown, use offset/limit to read more)\n", total - end);
  }
  return ToolOutput::ok(std::move(out));
}

}  // namespace kelvra::core::tools::builtin
