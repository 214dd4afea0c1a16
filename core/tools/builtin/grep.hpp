// The "grep" tool: searches the text files of a directory tree, or one file, for lines matching
// a regular expression (RE2 syntax) and returns them with their paths and line numbers, with
// optional context lines.
//
// The files come from the gitignore-aware workspace walker in walker order; hidden files are
// searched, ignored ones are not, and a glob filters by file name only. The tree is walked on all
// cores and each file is read and searched on the thread that finds it, but the report is written
// in the order a one-thread walk visits the files, exactly as a one-file-at-a-time search would
// write it, and nothing is read that could only come after the report's cap. A file is read in
// blocks of whole lines, never more than 4 MiB of it at a time: a line longer than that is
// searched in its first 4 MiB. Files that are not valid UTF-8 (binary files among them) are
// skipped silently; files and folders that cannot be read, and lines searched only in part, are
// named after the report, and when nothing could be read at all the answer is a failure. The
// report is held to the tool-output cap; a pattern with a line break is refused, since a match
// never spans lines.
#pragma once

#include <cstddef>
#include <string>

#include "core/tools/output_cap.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class GrepTool : public Tool {
 public:
  static constexpr std::size_t kOutputCap = tools::kOutputCap;

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // Never an error value, except when `cancel` is cancelled mid-search.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }
  // Regular files only, opened without blocking; the token is checked before every file and
  // every block of one.
  bool finishes_quickly() const override { return true; }

 private:
  const std::vector<PathArgument> paths_{{"path", PathAccess::kRead}};
};

}  // namespace kelvra::core::tools::builtin
