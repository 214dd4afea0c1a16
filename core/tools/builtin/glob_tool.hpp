// "glob": the workspace paths that match a glob pattern, sorted, relative to the workspace.
//
// The pattern is read relative to the base directory, whose own characters are taken literally
// (a workspace named "a[1]" is not a character class). A pattern cannot leave the workspace: an
// absolute pattern, or one whose ".." components climb above it, is refused. Hidden entries and
// directories match like files; no ignore file applies; symbolic links are listed but not
// entered, so a link cannot lead the walk outside or round in a loop.
#pragma once

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class GlobTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }
  // Names only, and the walk checks the token before every entry.
  bool finishes_quickly() const override { return true; }

 private:
  const std::vector<PathArgument> paths_{{"path", PathAccess::kRead}};
};

}  // namespace kelvra::core::tools::builtin
