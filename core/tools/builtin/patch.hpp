// "patch": applies the hunks of a unified diff to an existing workspace file.
//
// Each hunk is applied as a unit, the way `git apply` places it: its context and removed lines
// are located together, first exactly (at the stated line, then searching outward from it), and
// only when no exact location exists at a place where every one of them matches once white space
// is trimmed, which forgives the re-indented diffs a model writes by hand. Additions keep their
// place among the context and removals. Line endings and the final-newline state of the file are
// kept ("\ No newline at end of file" is honoured on both sides). Hunks apply bottom-up, in
// memory; the file is written (atomically) only when every hunk found its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

namespace patch {

// One body line of a hunk: ' ' context, '-' removed, '+' added; the text without its sign.
struct HunkLine {
  char kind = ' ';
  std::string text;
  bool crlf = false;  // the diff ends the line with "\r\n"
  friend bool operator==(const HunkLine&, const HunkLine&) = default;
};

struct Hunk {
  std::vector<std::string> removals;   // the "-" lines, without the sign
  std::vector<std::string> additions;  // the "+" lines, without the sign
  // Context lines with their offset among the hunk's old-file lines (context and "-" lines).
  std::vector<std::pair<uint64_t, std::string>> context;
  uint64_t old_start = 0;  // as written in the header, counted from 1
  // The body in its own order, which is where additions go among context and removals.
  std::vector<HunkLine> lines;
  // The old range's line count when the header writes one ("@@ -3,0 ..." inserts after line 3).
  std::optional<uint64_t> old_count;
  bool old_no_newline = false;  // the old side's last line has no line end
  bool new_no_newline = false;  // the new side's last line has no line end
  std::string header;           // "@@ -40,6 +40,7 @@", as messages name the hunk
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

// The hunks of a diff; lines before the first "@@" header are skipped. A body ends at the next
// "@@" header, or, when the header counts its lines, once they are all read and what follows is
// the next file's header or blank. Errors: "Invalid hunk header: {}", "Invalid old range in hunk
// header: {}", "Invalid old start line in hunk header: {}", "No @@ hunk headers found in diff".
platform::Result<std::vector<Hunk>> parse_hunks(std::string_view diff);

// One file's part of a diff: the paths its "---" and "+++" headers name (as written, without a
// time stamp after a tab, "/dev/null" left out), the modes of its "old mode" and "new mode"
// lines, and its hunks. A part starts at a "diff " line, or at a "---" line after the headers
// or hunks of another; hunks before any header make a part that names no file.
// What the part does besides changing lines, as git's extended headers and "/dev/null" say:
// `deletes` ("deleted file mode", or a "+++ /dev/null" after a named old side), `creates` ("new
// file mode", or "--- /dev/null" before a named new side), and a rename or copy with its two
// paths as written.
struct DiffFile {
  std::vector<std::string> paths;
  std::string old_mode;
  std::string new_mode;
  std::vector<Hunk> hunks;
  bool deletes = false;
  bool creates = false;
  bool copies = false;  // a "copy from"/"copy to" pair rather than a rename
  std::string moved_from;
  std::string moved_to;
};

// The parts of a diff, in order; the same hunks as parse_hunks, with the same errors.
platform::Result<std::vector<DiffFile>> parse_diff(std::string_view diff);

// How closely a header path names the file `file_path` (as the model wrote it) resolved to the
// absolute paths `resolved`: the number of components of the header that match, 0 when it names
// another file. Component for component ("." parts dropped), the header path is the last
// components of `file_path` or of one of `resolved`; a git-style "a/" or "b/" before the header
// path may be left out. So "a/src/x.py" and "x.py" name "sub/src/x.py" (a diff made in a folder
// of the workspace), and "b.py" does not name "a.py" nor "x.py" "x.py/y".
size_t header_names(std::string_view header_path, std::string_view file_path,
                    const std::vector<std::string>& resolved);

// Applies `hunks` to the file's text (largest old_start first) and returns the new text. A hunk
// that cannot be located fails the whole call: "hunk {n} ({header}) does not match the file",
// n counted from 1 in the diff's order.
platform::Result<std::string> apply_hunks(std::vector<Hunk> hunks, std::string_view text);

}  // namespace patch

class PatchTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }

 private:
  // It reads the file it changes, so it reads the path too.
  const std::vector<PathArgument> paths_{{"file_path", PathAccess::kWrite},
                                         {"file_path", PathAccess::kRead}};
};

}  // namespace kelvra::core::tools::builtin
