// "ls": one directory's entries with kind and size, directories first.
#pragma once

#include <cstdint>
#include <string>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class LsTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }
  // One directory, no descent, and the token is checked before every entry.
  bool finishes_quickly() const override { return true; }

 private:
  const std::vector<PathArgument> paths_{{"path", PathAccess::kRead}};
};

// A size as ls shows it: "700B", "2.0KB", "1024.0KB", "1.0MB", "1.0GB".
std::string format_size(uint64_t bytes);

}  // namespace kelvra::core::tools::builtin
