/*
 * Replaces exact text in an existing file by building the whole new content in memory and writing
 * it once. The execute method checks the arguments, reads the file, collects the match offsets,
 * works out the final size, and only then allocates and writes. The offsets refer to the text as
 * read, so that text must stay unchanged until the new content is complete. Refusals come back as
 * tool output with a message, and each one before the write leaves the file untouched.
 */
#include "core/tools/builtin/edit.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/tools/args.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

// The largest file an edit may produce; the size is worked out before anything is allocated.
// A file larger than it is refused from its status, unread.
constexpr uint64_t kMaxResultBytes = in::kMaxChangedFileBytes;

// The size of the text once every match is replaced; nullopt when it would not fit 64 bits.
std::optional<uint64_t> result_size(uint64_t text_size, uint64_t matches, uint64_t old_size,
                                    uint64_t new_size) {
  uint64_t added = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(matches, new_size, &added)) return std::nullopt;
  // The subtraction cannot wrap, because the matches do not overlap and all lie inside the text.
  // Replacing "aa" by "b" once in "aaa" gives 3 - 2 + 1 = 2.
  if (__builtin_add_overflow(text_size - matches * old_size, added, &total)) return std::nullopt;
  return total;
}

// Where `needle` starts in `text`, left to right, each search resuming after the previous match.
// An empty needle matches at every character boundary, the end included.
std::vector<size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<size_t> at;
  if (needle.empty()) {
    for (size_t i = 0; i < text.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so inserting before one would split
      // it. For "a\xc3\xa9" the offsets are 0, 1 and, from the push after the loop, 3; an empty
      // text gives just 0.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) at.push_back(i);
    }
    at.push_back(text.size());
    return at;
  }
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    at.push_back(pos);
    // Skipping the whole match keeps matches apart: "aa" is found in "aaa" only at 0. The needle
    // is not empty here, so the search moves forward and ends.
    pos += needle.size();
  }
  return at;
}

}  // namespace

std::string EditTool::name() const { return "edit"; }

std::string EditTool::description() const {
  return "Edit a file by replacing a specific string with another. The old_string must be unique "
         "in the file unless replace_all is true.";
}

platform::json::Value EditTool::parameters() const {
  return in::make_schema(
      {{"file_path", "string",
        "Required. Path to the file to edit. Always provide this exact field name: 'file_path'."},
       {"old_string", "string",
        "Required. The exact string to replace. It must be unique unless replace_all=true."},
       {"new_string", "string", "Required. The replacement string."},
       {"replace_all", "boolean", "Optional. Replace all occurrences. Default: false."}},
      {"file_path", "old_string", "new_string"},
      {R"({"file_path": "src/lib.rs", "old_string": "old_value", "new_string": "new_value"})",
       R"({"file_path": "src/lib.rs", "old_string": "foo", "new_string": "bar", "replace_all": true})"});
}

platform::Result<ToolOutput> EditTool::execute(const platform::json::Value& args,
                                               const ToolContext& ctx,
                                               const platform::CancellationToken&) {
  std::optional<std::string> file_path = in::string_arg(args, "file_path");
  if (!file_path) return ToolOutput::error(in::required_message("file_path"));
  std::optional<std::string> old_string = in::string_arg(args, "old_string");
  if (!old_string) return ToolOutput::error(in::required_message("old_string"));
  std::optional<std::string> new_string = in::string_arg(args, "new_string");
  if (!new_string) return ToolOutput::error(in::required_message("new_string"));
  const bool replace_all = in::bool_arg(args, "replace_all");

  auto read = in::read_existing_file(ctx, *file_path, name());
  if (auto* failed = std::get_if<ToolOutput>(&read)) return std::move(*failed);
  // `file`, `text` and `shown` all point into `read`, which must therefore live until the last
  // message is built.
  const in::ExistingFile& file = std::get<in::ExistingFile>(read);
  const std::string* text = &file.text;
  const std::string& shown = file.shown;
  std::vector<size_t> at = occurrences(*text, *old_string);
  if (at.empty()) return ToolOutput::error(fmt::format("old_string not found in {}", shown));
  if (at.size() > 1 && !replace_all) {
    return ToolOutput::error(fmt::format(
        "old_string found {} times in {}. Use replace_all=true to replace all occurrences, or "
        "provide a more specific string.",
        at.size(), shown));
  }
  // Several matches without replace_all were refused above, so this equals at.size() either way,
  // and the loop below can go through all of `at`.
  const size_t replaced = replace_all ? at.size() : 1;
  const std::optional<uint64_t> size =
      result_size(text->size(), replaced, old_string->size(), new_string->size());
  if (!size || *size > kMaxResultBytes) {
    return ToolOutput::error(fmt::format(
        "Edit refused: {} would become {} bytes, over the limit of {} MiB", shown,
        size ? std::to_string(*size) : std::string("more than 2^64"), kMaxResultBytes >> 20));
  }
  std::string updated;
  updated.reserve(*size);
  size_t pos = 0;
  // Each round copies the text between the previous match and this one, then the replacement.
  // Inserted text is not searched again, so replacing "foo" by "foofoo" ends after the original
  // matches.
  for (size_t start : at) {
    updated.append(*text, pos, start - pos);
    updated.append(*new_string);
    pos = start + old_string->size();
  }
  updated.append(*text, pos, std::string::npos);
  // The write goes to the target found when the file was read, not to file_path looked up afresh,
  // while messages name the file by `shown`.
  if (auto written = in::write_text_file(file.path.target, updated); !written.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to write file {}: {}", shown, written.error().display()));
  }
  return ToolOutput::ok(
      fmt::format("Replaced {} occurrence(s) in {}", replace_all ? at.size() : 1, shown));
}

}  // namespace kelvra::core::tools::builtin
