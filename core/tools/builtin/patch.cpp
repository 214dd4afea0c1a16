#include "core/tools/builtin/patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/tools/builtin/internal/args.hpp"
#include "platform/log.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

constexpr const char* kTarget = "kelvra_code_core::tools::builtin::patch";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `s[i]` and its length; a stray byte stands for itself.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// The start of the code point that ends just before `end`.
size_t previous_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = previous_start(s, end);
    size_t len = 0;
    if (!is_white_space(decode_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Splits at runs of white space, dropping empty parts.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 0;
    bool ws = is_white_space(decode_at(s, i, len));
    if (ws && start != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

platform::Result<uint64_t> parse_old_start(std::string_view header) {
  std::string_view after = header.substr(2);
  size_t close = after.find("@@");
  if (close == std::string_view::npos) {
    return platform::Error(fmt::format("Invalid hunk header: {}", header));
  }
  std::vector<std::string_view> parts = split_white(trim(after.substr(0, close)));
  if (parts.empty()) return platform::Error(fmt::format("Invalid hunk header: {}", header));
  std::string_view old_range = parts.front();
  if (old_range.empty() || old_range.front() != '-') {
    return platform::Error(fmt::format("Invalid old range in hunk header: {}", header));
  }
  old_range.remove_prefix(1);
  std::string_view number = old_range.substr(0, old_range.find(','));
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) {
    return platform::Error(fmt::format("Invalid old start line in hunk header: {}", header));
  }
  return value;
}

}  // namespace

namespace patch {

platform::Result<std::vector<Hunk>> parse_hunks(std::string_view diff) {
  std::vector<std::string_view> lines = in::split_lines(diff);
  std::vector<Hunk> hunks;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.substr(0, 2) != "@@") {
      ++i;
      continue;
    }
    Hunk hunk;
    KELVRA_ASSIGN_OR_RETURN(hunk.old_start, parse_old_start(line));
    ++i;
    uint64_t offset = 0;
    for (; i < lines.size() && lines[i].substr(0, 2) != "@@"; ++i) {
      std::string_view body = lines[i];
      if (body.empty()) {
        hunk.context.emplace_back(offset++, std::string());
      } else if (body.front() == ' ') {
        hunk.context.emplace_back(offset++, std::string(body.substr(1)));
      } else if (body.front() == '+') {
        hunk.additions.emplace_back(body.substr(1));
      } else if (body.front() == '-') {
        hunk.removals.emplace_back(body.substr(1));
        ++offset;
      } else {
        hunk.context.emplace_back(offset++, std::string(body));
      }
    }
    hunks.push_back(std::move(hunk));
  }
  if (hunks.empty()) return platform::Error("No @@ hunk headers found in diff");
  return hunks;
}

platform::Result<std::vector<std::string>> apply_hunks(std::vector<Hunk> hunks,
                                                       std::vector<std::string> lines) {
  std::stable_sort(hunks.begin(), hunks.end(),
                   [](const Hunk& a, const Hunk& b) { return a.old_start > b.old_start; });
  for (const Hunk& hunk : hunks) {
    const uint64_t start = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
    for (const auto& [offset, text] : hunk.context) {
      uint64_t i = start + offset;
      if (i < start || i >= lines.size()) continue;
      if (trim(lines[i]) != trim(text)) {
        KLOG_WARN(kTarget) << "Context mismatch at line " << i + 1 << ": expected "
                           << in::quoted(text) << ", found " << in::quoted(lines[i]);
      }
    }
    std::vector<size_t> found;
    uint64_t search = start;
    for (const std::string& removal : hunk.removals) {
      std::string_view want = trim(removal);
      size_t hit = lines.size();
      for (uint64_t i = search; i < lines.size(); ++i) {
        if (trim(lines[i]) == want) {
          hit = i;
          break;
        }
      }
      if (hit == lines.size()) {
        return platform::Error(fmt::format("Could not find line to remove: {} near line {}",
                                           in::quoted(removal), start + 1));
      }
      found.push_back(hit);
      search = hit + 1;
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      lines.erase(lines.begin() + static_cast<ptrdiff_t>(*it));
    }
    uint64_t at = found.empty() ? start : found.front();
    if (at > lines.size()) at = lines.size();
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), hunk.additions.begin(),
                 hunk.additions.end());
  }
  return lines;
}

}  // namespace patch

std::string PatchTool::name() const { return "patch"; }

std::string PatchTool::description() const {
  return "Apply a unified diff patch to a file. Use this for complex multi-line edits where the "
         "edit tool would be cumbersome. The diff must be in unified diff format with @@ hunk "
         "headers.";
}

platform::json::Value PatchTool::parameters() const {
  return in::make_schema(
      {{"file_path", "string",
        "Required. Path to the file to patch. Always provide this exact field name: "
        "'file_path'."},
       {"diff", "string", "Required. Unified diff content with @@ hunk headers."}},
      {"file_path", "diff"},
      {R"({"file_path": "src/lib.rs", "diff": "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"})"});
}

platform::Result<ToolOutput> PatchTool::execute(const platform::json::Value& args,
                                                const ToolContext& ctx,
                                                const platform::CancellationToken&) {
  std::optional<std::string> file_path = in::string_arg(args, "file_path");
  if (!file_path) return ToolOutput::error(in::required_message("file_path"));
  std::optional<std::string> diff = in::string_arg(args, "diff");
  if (!diff) return ToolOutput::error(in::required_message("diff"));

  auto read = in::read_existing_file(ctx, *file_path);
  if (auto* failed = std::get_if<ToolOutput>(&read)) return std::move(*failed);
  const in::ExistingFile& file = std::get<in::ExistingFile>(read);
  const std::string* text = &file.text;
  const std::string& shown = file.shown;
  auto hunks = patch::parse_hunks(*diff);
  if (!hunks.ok()) return ToolOutput::error("Failed to parse diff: " + hunks.error().display());
  const size_t hunk_count = hunks->size();
  std::vector<std::string> lines;
  for (std::string_view l : in::split_lines(*text)) lines.emplace_back(l);
  auto patched = patch::apply_hunks(std::move(*hunks), std::move(lines));
  if (!patched.ok()) {
    return ToolOutput::error("Failed to apply patch: " + patched.error().display());
  }
  std::string joined;
  for (size_t i = 0; i < patched->size(); ++i) {
    if (i > 0) joined += '\n';
    joined += (*patched)[i];
  }
  if (!text->empty() && text->back() == '\n' && (joined.empty() || joined.back() != '\n')) {
    joined += '\n';
  }
  if (auto written = in::write_text_file(file.path.target, joined); !written.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to write patched file {}: {}", shown, written.error().display()));
  }
  return ToolOutput::ok(fmt::format("Applied {} hunk(s) to {}", hunk_count, shown));
}

}  // namespace kelvra::core::tools::builtin
