// "edit": exact string replacement in an existing workspace file.
#pragma once

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class EditTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // old_string must occur exactly once (occurrences counted without overlap) unless replace_all.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }

 private:
  // It reads the file it changes, so it reads the path too.
  const std::vector<PathArgument> paths_{{"file_path", PathAccess::kWrite},
                                         {"file_path", PathAccess::kRead}};
};

}  // namespace kelvra::core::tools::builtin
