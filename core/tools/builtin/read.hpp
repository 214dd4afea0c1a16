// "read": a window of numbered lines of one text file in the workspace.
#pragma once

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class ReadTool : public Tool {
 public:
  static constexpr uint64_t kDefaultLimit = 2000;
  static constexpr size_t kMaxLineBytes = 2000;

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // Lines offset+1 ... offset+limit as "{:>6}\t{line}\n", a line cut to its first 2000 bytes (on
  // a character boundary), then a trailer when lines remain below the window. Lines are shown
  // while they fit the tool-output cap (output_cap.hpp); at the first that does not, reading
  // stops there and a closing line gives the lines shown, the bytes of the file after them and
  // the offset to go on from. Otherwise the rest of the file is read only to count its lines. The
  // file is streamed: what is held is a read buffer, the start of the current line and the
  // output, whatever the file's size. The lines shown must be UTF-8.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }
  // A regular file only, opened without blocking, and the token is checked after every block.
  bool finishes_quickly() const override { return true; }

 private:
  const std::vector<PathArgument> paths_{{"file_path", PathAccess::kRead}};
};

}  // namespace kelvra::core::tools::builtin
