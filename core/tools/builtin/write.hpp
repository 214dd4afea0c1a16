// "write": creates or replaces a whole file in the workspace, creating missing parent
// directories. The new content lands atomically: a failed write leaves the old file whole.
#pragma once

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class WriteTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // On success the metadata holds "file_path" (as given), "after" (the new content) and, when
  // the file existed and was UTF-8 text, "before".
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }

 private:
  // It reads the file it replaces, when there is one, to report what was there.
  const std::vector<PathArgument> paths_{{"file_path", PathAccess::kWrite},
                                         {"file_path", PathAccess::kRead, true}};
};

}  // namespace kelvra::core::tools::builtin
