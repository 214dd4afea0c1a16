// "patch": applies the hunks of a unified diff to an existing workspace file.
//
// Application is forgiving, for diffs a model writes by hand: lines compare with surrounding
// white space trimmed, a context line that does not match is only a warning in the log, and each
// line to remove is searched for forward from the hunk's start instead of required at an exact
// position. Hunks apply bottom-up, in memory; the file is written (atomically) only when all did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

namespace patch {

struct Hunk {
  std::vector<std::string> removals;   // the "-" lines, without the sign
  std::vector<std::string> additions;  // the "+" lines, without the sign
  // Context lines with their offset among the hunk's old-file lines (context and "-" lines).
  std::vector<std::pair<uint64_t, std::string>> context;
  uint64_t old_start = 0;  // as written in the header, counted from 1
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

// The hunks of a diff; lines before the first "@@" header are skipped. Errors: "Invalid hunk
// header: {}", "Invalid old range in hunk header: {}", "Invalid old start line in hunk header:
// {}", "No @@ hunk headers found in diff".
platform::Result<std::vector<Hunk>> parse_hunks(std::string_view diff);

// Applies `hunks` to `lines` (largest old_start first). Error: "Could not find line to remove:
// {:?} near line {}".
platform::Result<std::vector<std::string>> apply_hunks(std::vector<Hunk> hunks,
                                                       std::vector<std::string> lines);

}  // namespace patch

class PatchTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  std::vector<PathArgument> path_arguments() const override {
    return {{"file_path", PathUse::kWrite}};
  }
};

}  // namespace kelvra::core::tools::builtin
