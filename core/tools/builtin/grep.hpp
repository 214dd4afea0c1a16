// The "grep" tool: searches the text files of a directory tree, or one file, for lines matching
// a regular expression (RE2 syntax) and returns them with their paths and line numbers, with
// optional context lines.
//
// The files come from the gitignore-aware workspace walker in walker order; hidden files are
// searched, ignored ones are not, and a glob filters by file name only. The tree is walked on all
// cores and each file is read and searched on the thread that finds it, but the report is written
// in the order a one-thread walk visits the files, exactly as a one-file-at-a-time search would
// write it, and nothing is read that could only come after the report's cap. Files that cannot be
// read or are not valid UTF-8 (binary files among them) are skipped silently.
#pragma once

#include <cstddef>
#include <string>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class GrepTool : public Tool {
 public:
  static constexpr std::size_t kOutputCap = 102400;

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // Never an error value, except when `cancel` is cancelled mid-search.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  std::vector<PathArgument> path_arguments() const override { return {{"path", PathUse::kRead}}; }
};

}  // namespace kelvra::core::tools::builtin
