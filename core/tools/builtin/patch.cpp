#include "core/tools/builtin/patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/tools/args.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace in = internal;

namespace {

// Splits at runs of white space, dropping empty parts.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const size_t space = platform::unicode_white_space_at(s, i);
    if (space > 0 && start != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (space == 0 && start == std::string_view::npos) {
      start = i;
    }
    i += space > 0 ? space : platform::utf8_char_length(s, i);
  }
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

struct HeaderRanges {
  uint64_t old_start = 0;
  std::optional<uint64_t> old_count;
  std::optional<uint64_t> new_count;
  std::string text;  // the header up to its closing "@@"
};

std::optional<uint64_t> parse_count(std::string_view number) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

platform::Result<HeaderRanges> parse_header(std::string_view header) {
  std::string_view after = header.substr(2);
  size_t close = after.find("@@");
  if (close == std::string_view::npos) {
    return platform::Error(fmt::format("Invalid hunk header: {}", platform::echo_excerpt(header)));
  }
  std::vector<std::string_view> parts = split_white(platform::trim_unicode(after.substr(0, close)));
  if (parts.empty())
    return platform::Error(fmt::format("Invalid hunk header: {}", platform::echo_excerpt(header)));
  std::string_view old_range = parts.front();
  if (old_range.empty() || old_range.front() != '-') {
    return platform::Error(
        fmt::format("Invalid old range in hunk header: {}", platform::echo_excerpt(header)));
  }
  old_range.remove_prefix(1);
  size_t comma = old_range.find(',');
  std::string_view number = old_range.substr(0, comma);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  HeaderRanges ranges;
  std::optional<uint64_t> start = parse_count(number);
  if (!start) {
    return platform::Error(
        fmt::format("Invalid old start line in hunk header: {}", platform::echo_excerpt(header)));
  }
  ranges.old_start = *start;
  if (comma != std::string_view::npos) ranges.old_count = parse_count(old_range.substr(comma + 1));
  if (parts.size() > 1 && parts[1].starts_with('+')) {
    std::string_view new_range = parts[1].substr(1);
    size_t new_comma = new_range.find(',');
    ranges.new_count = new_comma == std::string_view::npos
                           ? std::optional<uint64_t>(1)
                           : parse_count(new_range.substr(new_comma + 1));
  }
  if (ranges.old_count || ranges.new_count) {
    // A range written without a count counts one line, as unified diffs have it.
    if (!ranges.old_count && comma == std::string_view::npos) ranges.old_count = 1;
  }
  ranges.text = std::string(header.substr(0, close + 4));
  return ranges;
}

// Lines that may follow a hunk in a multi-file diff without belonging to it.
bool starts_next_file(std::string_view line) {
  return line.starts_with("diff ") || line.starts_with("--- ") || line.starts_with("+++ ") ||
         line.starts_with("index ") || line.starts_with("new file mode") ||
         line.starts_with("deleted file mode") || line.starts_with("similarity index") ||
         line.starts_with("rename ") || line.starts_with("old mode") ||
         line.starts_with("new mode") || line.starts_with("Binary files");
}

// One line of the file with its ending ("\n", "\r\n", or nothing for a last line without one).
struct FileLine {
  std::string_view text;
  std::string_view ending;
};

std::vector<FileLine> split_keeping_endings(std::string_view text) {
  std::vector<FileLine> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(begin), {}});
      break;
    }
    size_t end = nl > begin && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({text.substr(begin, end - begin), text.substr(end, nl + 1 - end)});
    begin = nl + 1;
  }
  return lines;
}

// Whether the hunk's old side (context and removals) lies at `at`, exactly or trimmed.
bool matches_at(const std::vector<std::string_view>& old_side, const std::vector<FileLine>& file,
                size_t at, bool trimmed) {
  for (size_t k = 0; k < old_side.size(); ++k) {
    std::string_view have = file[at + k].text;
    if (trimmed ? platform::trim_unicode(have) != platform::trim_unicode(old_side[k])
                : have != old_side[k])
      return false;
  }
  return true;
}

// Where the hunk's old side lies in file[0, limit): the anchored place first (a hunk at the top
// of the file belongs at its top, one without trailing context at the end), then outward from
// the stated line, nearer places first; exact comparison before trimmed.
std::optional<size_t> locate(const patch::Hunk& hunk, const std::vector<std::string_view>& old_side,
                             const std::vector<FileLine>& file, size_t limit, size_t hint) {
  const size_t n = old_side.size();
  if (n > limit) return std::nullopt;
  const size_t last = limit - n;
  size_t leading = 0, trailing = 0;
  while (leading < hunk.lines.size() && hunk.lines[leading].kind == ' ') ++leading;
  while (trailing < hunk.lines.size() && hunk.lines[hunk.lines.size() - 1 - trailing].kind == ' ') {
    ++trailing;
  }
  std::optional<size_t> anchored;
  if (hunk.old_start <= 1) {
    anchored = 0;
  } else if (trailing == 0 && leading < hunk.lines.size()) {
    anchored = last;
  }
  hint = std::min(hint, last);
  for (bool trimmed : {false, true}) {
    if (anchored && matches_at(old_side, file, *anchored, trimmed)) return anchored;
    for (size_t d = 0; d <= std::max(hint, last - hint); ++d) {
      if (d <= last - hint && matches_at(old_side, file, hint + d, trimmed)) return hint + d;
      if (d > 0 && d <= hint && matches_at(old_side, file, hint - d, trimmed)) return hint - d;
    }
  }
  return std::nullopt;
}

// The path of a "---" or "+++" header line (the text after the sign and its space): up to a
// tab, after which writers put a time stamp, trimmed; a quoted one unquoted.
std::string header_path(std::string_view text) {
  text = text.substr(0, text.find('\t'));
  text = platform::trim_unicode(text);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) {
      const char next = text[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The components of a path, "." and empty ones left out.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whether `tail` is the last components of `whole`.
bool is_tail(const std::vector<std::string_view>& tail,
             const std::vector<std::string_view>& whole) {
  return tail.size() <= whole.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

}  // namespace

namespace patch {

platform::Result<std::vector<DiffFile>> parse_diff(std::string_view diff) {
  // The lines as split_lines gives them, and which of them the diff ends with "\r\n".
  std::vector<std::string_view> lines;
  std::vector<bool> crlf;
  for (const FileLine& line : split_keeping_endings(diff)) {
    lines.push_back(line.text);
    crlf.push_back(line.ending == "\r\n");
  }
  std::vector<DiffFile> files(1);
  size_t hunk_count = 0;
  // Whether the part being read has had a "---" header or a hunk, after which a "---" begins
  // the next one.
  bool part_has_old_header = false;
  auto next_part = [&] {
    if (!files.back().paths.empty() || !files.back().hunks.empty() ||
        !files.back().old_mode.empty() || !files.back().new_mode.empty()) {
      files.emplace_back();
    }
    part_has_old_header = false;
  };
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.substr(0, 2) != "@@") {
      if (line.starts_with("diff ")) {
        next_part();
      } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
        const bool old_side = line.front() == '-';
        if (old_side && (part_has_old_header || !files.back().hunks.empty())) next_part();
        if (old_side) part_has_old_header = true;
        std::string path = header_path(line.substr(4));
        if (path == "/dev/null") {
          // The side that is not there: the file is made, or removed, as a whole.
          (old_side ? files.back().creates : files.back().deletes) = true;
        } else if (!path.empty()) {
          files.back().paths.push_back(std::move(path));
        }
      } else if (line.starts_with("deleted file mode")) {
        files.back().deletes = true;
      } else if (line.starts_with("new file mode")) {
        files.back().creates = true;
      } else if (line.starts_with("rename from ") || line.starts_with("copy from ")) {
        files.back().copies = line.starts_with("copy");
        files.back().moved_from = header_path(line.substr(line.find(" from ") + 6));
      } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
        files.back().moved_to = header_path(line.substr(line.find(" to ") + 4));
      } else if (line.starts_with("old mode ")) {
        files.back().old_mode = platform::trim_unicode(line.substr(9));
      } else if (line.starts_with("new mode ")) {
        files.back().new_mode = platform::trim_unicode(line.substr(9));
      }
      ++i;
      continue;
    }
    KELVRA_ASSIGN_OR_RETURN(HeaderRanges ranges, parse_header(line));
    Hunk hunk;
    hunk.old_start = ranges.old_start;
    hunk.old_count = ranges.old_count;
    hunk.header = std::move(ranges.text);
    ++i;
    size_t end = i;
    while (end < lines.size() && lines[end].substr(0, 2) != "@@") ++end;
    // With counts in the header the body is over once they are read, when what follows is the
    // next file's header or blank; otherwise (a hand-written diff with wrong counts) it runs on.
    if (ranges.old_count && ranges.new_count) {
      uint64_t old_left = *ranges.old_count, new_left = *ranges.new_count;
      size_t k = i;
      for (; k < end && (old_left > 0 || new_left > 0); ++k) {
        std::string_view body = lines[k];
        char kind = body.empty() ? ' ' : body.front();
        if (kind == '\\') continue;
        if (kind != '+' && old_left > 0) --old_left;
        if (kind != '-' && new_left > 0) --new_left;
      }
      while (k < end && lines[k].starts_with('\\')) ++k;
      bool rest_is_foreign = true;
      for (size_t r = k; r < end; ++r) {
        if (lines[r].empty()) continue;
        rest_is_foreign = starts_next_file(lines[r]);
        break;
      }
      if (rest_is_foreign) end = k;
    }
    // Blank lines closing the body are a separator, not context the file must hold.
    while (end > i && lines[end - 1].empty()) --end;
    uint64_t offset = 0;
    char previous = 0;
    for (; i < end; ++i) {
      std::string_view body = lines[i];
      char kind = body.empty() ? ' ' : body.front();
      if (kind == '\\') {
        // "\ No newline at end of file" speaks of the line before it.
        if (previous == '-' || previous == ' ') hunk.old_no_newline = true;
        if (previous == '+' || previous == ' ') hunk.new_no_newline = true;
        continue;
      }
      std::string text(kind == ' ' || kind == '+' || kind == '-' ? body.substr(body.empty() ? 0 : 1)
                                                                 : body);
      if (kind != '+' && kind != '-') kind = ' ';
      if (kind == ' ') {
        hunk.context.emplace_back(offset++, text);
        hunk.old_no_newline = hunk.new_no_newline = false;
      } else if (kind == '+') {
        hunk.additions.push_back(text);
        hunk.new_no_newline = false;
      } else {
        hunk.removals.push_back(text);
        hunk.old_no_newline = false;
        ++offset;
      }
      hunk.lines.push_back({kind, std::move(text), crlf[i]});
      previous = kind;
    }
    files.back().hunks.push_back(std::move(hunk));
    ++hunk_count;
    i = std::max(i, end);
  }
  if (hunk_count == 0) return platform::Error("No @@ hunk headers found in diff");
  return files;
}

platform::Result<std::vector<Hunk>> parse_hunks(std::string_view diff) {
  KELVRA_ASSIGN_OR_RETURN(std::vector<DiffFile> files, parse_diff(diff));
  std::vector<Hunk> hunks;
  for (DiffFile& file : files) {
    for (Hunk& hunk : file.hunks) hunks.push_back(std::move(hunk));
  }
  return hunks;
}

size_t header_names(std::string_view header_path, std::string_view file_path,
                    const std::vector<std::string>& resolved) {
  const std::vector<std::string_view> header = path_parts(header_path);
  if (header.empty()) return 0;
  // Git's prefix, as written: "./a/x.py" is the folder a's.
  const std::vector<std::string_view> without_prefix =
      header_path.starts_with("a/") || header_path.starts_with("b/")
          ? path_parts(header_path.substr(2))
          : std::vector<std::string_view>();
  std::vector<std::vector<std::string_view>> wholes = {path_parts(file_path)};
  for (const std::string& path : resolved) wholes.push_back(path_parts(path));
  size_t best = 0;
  for (const std::vector<std::string_view>& named : {header, without_prefix}) {
    if (named.empty()) continue;
    // The path as the model wrote it, or where it resolved to: a header written from the
    // workspace's root, from a folder in it (a repository in a sub-folder) or from one above.
    for (const std::vector<std::string_view>& whole : wholes) {
      if (is_tail(named, whole)) best = std::max(best, named.size());
    }
  }
  return best;
}

platform::Result<std::string> apply_hunks(std::vector<Hunk> hunks, std::string_view text) {
  std::vector<FileLine> file = split_keeping_endings(text);
  const bool ended_with_newline = file.empty() || !file.back().ending.empty();
  size_t crlf = 0;
  for (const FileLine& l : file) crlf += l.ending == "\r\n";
  // The file's own line ending, which added lines take unless the diff matches byte for byte.
  const std::string_view eol = crlf * 2 > file.size() ? "\r\n" : "\n";
  bool any_marker = false;

  std::vector<size_t> order(hunks.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return hunks[a].old_start > hunks[b].old_start; });
  // Applied bottom-up, so every hunk's stated line still counts in the original file; each one
  // must lie above the one applied before it.
  size_t limit = file.size();
  for (size_t index : order) {
    const Hunk& hunk = hunks[index];
    any_marker = any_marker || hunk.old_no_newline || hunk.new_no_newline;
    std::vector<std::string_view> old_side;
    for (const HunkLine& l : hunk.lines) {
      if (l.kind != '+') old_side.push_back(l.text);
    }
    size_t hint = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
    // A hunk with nothing old to match inserts after line old_start when its header counts zero
    // old lines ("@@ -3,0 +4,2 @@"), else before it.
    if (old_side.empty() && hunk.old_count == 0u) hint = hunk.old_start;
    std::optional<size_t> at = old_side.empty() ? std::optional<size_t>(std::min(hint, limit))
                                                : locate(hunk, old_side, file, limit, hint);
    if (!at) {
      return platform::Error(fmt::format("hunk {} ({}) does not match the file", index + 1,
                                         platform::echo_excerpt(hunk.header)));
    }
    // Where the old side matches the file byte for byte, line ends included, the diff states
    // the line ends it wants and added lines keep theirs (a line-ending conversion stays one);
    // a diff written with other line ends than the file's gets the file's.
    bool exact = true;
    for (size_t from = *at; const HunkLine& l : hunk.lines) {
      if (l.kind == '+') continue;
      const FileLine& have = file[from++];
      exact = exact && have.text == l.text && (have.ending == "\r\n") == l.crlf;
    }
    std::vector<FileLine> replaced;
    size_t from = *at;
    for (const HunkLine& l : hunk.lines) {
      if (l.kind == ' ') {
        replaced.push_back(file[from++]);
      } else if (l.kind == '-') {
        ++from;
      } else {
        replaced.push_back({l.text, exact ? (l.crlf ? "\r\n" : "\n") : eol});
      }
    }
    if (hunk.new_no_newline && !replaced.empty()) replaced.back().ending = {};
    file.erase(file.begin() + static_cast<ptrdiff_t>(*at),
               file.begin() + static_cast<ptrdiff_t>(*at + old_side.size()));
    file.insert(file.begin() + static_cast<ptrdiff_t>(*at), replaced.begin(), replaced.end());
    limit = *at;
  }

  std::string out;
  for (size_t k = 0; k < file.size(); ++k) {
    out += file[k].text;
    bool is_last = k + 1 == file.size();
    if (!file[k].ending.empty()) {
      // A diff that says nothing of the final line end leaves the file's state as it was.
      if (!(is_last && !any_marker && !ended_with_newline)) out += file[k].ending;
    } else if (!is_last) {
      out += eol;
    }
  }
  return out;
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

  // The diff is read before the file: a diff that cannot be applied costs no read of it.
  auto parts = patch::parse_diff(*diff);
  if (!parts.ok()) return ToolOutput::error("Failed to parse diff: " + parts.error().display());

  auto read = in::read_existing_file(ctx, *file_path, name());
  if (auto* failed = std::get_if<ToolOutput>(&read)) return std::move(*failed);
  const in::ExistingFile& file = std::get<in::ExistingFile>(read);
  const std::string& shown = file.shown;
  // The parts about this file, and those that name no file: of the parts whose headers name it,
  // those that name it most closely ("src/x.py" rather than "x.py" for src/x.py: in a diff of
  // both, "x.py" is the one at the top). A diff whose headers name only other files is for
  // another file, and changes nothing here.
  const std::vector<std::string> resolved = {file.path.target.path.string(),
                                             file.path.target.named.string()};
  std::vector<size_t> closeness;
  size_t closest = 0;
  for (const patch::DiffFile& part : *parts) {
    size_t named = 0;
    for (const std::string& p : part.paths) {
      named = std::max(named, patch::header_names(p, *file_path, resolved));
    }
    closeness.push_back(named);
    closest = std::max(closest, named);
  }
  std::vector<patch::Hunk> hunks;
  std::vector<std::string> others;
  std::vector<std::string> modes;
  // What the diff does to whole files, which this tool does not do: it changes the text of
  // the one existing file it is given. A rename, a copy or a removal of this file is refused
  // whole, so that no part of it is applied without the rest (a removal and a new file make a
  // rename: applying the removal alone would lose the text).
  std::vector<std::string> whole_file_changes;
  std::vector<std::string> created;
  auto shown_header = [](std::string_view path) {
    // Shown as the file it is: "a/b.py" and "b/b.py" are both b.py.
    if (path.size() > 2 && (path.starts_with("a/") || path.starts_with("b/"))) {
      path.remove_prefix(2);
    }
    return std::string(path);
  };
  for (size_t k = 0; k < parts->size(); ++k) {
    patch::DiffFile& part = (*parts)[k];
    const bool names_this = part.paths.empty() || (closest > 0 && closeness[k] == closest);
    if (!names_this) {
      for (std::string_view path : part.paths) {
        std::string other = shown_header(path);
        if (std::find(others.begin(), others.end(), other) == others.end()) {
          others.push_back(other);
        }
        if (part.creates && std::find(created.begin(), created.end(), other) == created.end()) {
          created.push_back(std::move(other));
        }
      }
      continue;
    }
    // The file as the part names it.
    const std::string own = part.paths.empty() ? shown : shown_header(part.paths.front());
    if (!part.moved_from.empty() || !part.moved_to.empty()) {
      whole_file_changes.push_back(
          fmt::format("{} {} to {}", part.copies ? "copies" : "renames",
                      platform::echo_excerpt(part.moved_from.empty() ? own : part.moved_from),
                      platform::echo_excerpt(part.moved_to)));
    } else if (part.deletes && !part.paths.empty()) {
      whole_file_changes.push_back("deletes " + platform::echo_excerpt(own));
    }
    if (!part.old_mode.empty() && !part.new_mode.empty() && part.old_mode != part.new_mode) {
      modes.push_back(fmt::format("mode change {} \u2192 {} not applied",
                                  platform::echo_excerpt(part.old_mode),
                                  platform::echo_excerpt(part.new_mode)));
    }
    for (patch::Hunk& hunk : part.hunks) hunks.push_back(std::move(hunk));
  }
  if (!whole_file_changes.empty()) {
    for (const std::string& path : created) {
      whole_file_changes.push_back("creates " + platform::echo_excerpt(path));
    }
    std::string what;
    for (size_t k = 0; k < whole_file_changes.size() && k < 4; ++k) {
      what += (k == 0                                                    ? ""
               : k + 1 == std::min<size_t>(whole_file_changes.size(), 4) ? " and "
                                                                         : ", ");
      what += whole_file_changes[k];
    }
    return ToolOutput::error(fmt::format(
        "Failed to apply patch: the diff {}, which patch does not do (it changes the text of an "
        "existing file); nothing was changed",
        what));
  }
  if (hunks.empty()) {
    std::string named;
    for (size_t k = 0; k < others.size() && k < 3; ++k) {
      named += (k == 0 ? "" : ", ") + platform::echo_excerpt(others[k]);
    }
    if (others.size() > 3) named += fmt::format(" and {} more", others.size() - 3);
    return ToolOutput::error(fmt::format(
        "Failed to apply patch: the diff's file headers name {}, not {}; nothing was changed",
        named, platform::echo_excerpt(*file_path)));
  }
  const size_t hunk_count = hunks.size();
  auto patched = patch::apply_hunks(std::move(hunks), file.text);
  if (!patched.ok()) {
    return ToolOutput::error("Failed to apply patch: " + patched.error().display());
  }
  if (auto written = in::write_text_file(file.path.target, *patched); !written.ok()) {
    return ToolOutput::error(
        fmt::format("Failed to write patched file {}: {}", shown, written.error().display()));
  }
  std::string result = fmt::format("Applied {} hunk(s) to {}", hunk_count, shown);
  for (const std::string& mode : modes) result += "; " + mode;
  if (!others.empty()) {
    // Said, so that a multi-file diff never reads as applied whole.
    result += "; " + in::listing(others.size(), " other file's part left for its own call: ",
                                 " other files' parts left for their own calls: ", others, ", ");
  }
  return ToolOutput::ok(std::move(result));
}

}  // namespace kelvra::core::tools::builtin
