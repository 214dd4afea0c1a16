// The "bash" tool: runs one shell command line in the workspace and reports what it printed.
//
// Locally the command runs as `bash -c <command>` in its own process group with standard input
// from /dev/null. Every output line is streamed at once through the context's stream sender and
// collected for the result up to kOutputCap bytes (plus the line that crosses it); past the cap
// lines are still read, so a chatty command never blocks on a full pipe. Output is decoded
// lossily: invalid UTF-8 becomes U+FFFD instead of ending the reading. On its time-out (counted
// in milliseconds), on cancellation and when the call is abandoned the whole process group is
// killed and reaped, background children included.
//
// When the context carries a BashSandbox the command goes there instead; nothing is streamed and
// no time-out or cap applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class BashTool : public Tool {
 public:
  static constexpr uint64_t kDefaultTimeoutMs = 120000;
  static constexpr std::size_t kOutputCap = 102400;
  // The working directory a sandbox is told to use.
  static constexpr const char* kSandboxWorkdir = "/workspace";

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;

  // Error values (instead of failed outputs): the shell cannot be started ("Failed to spawn shell:
  // ..."), waiting for it fails, the call was cancelled, or the sandbox answered with an error
  // ("Sandbox bash execution failed: ...").
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
};

}  // namespace kelvra::core::tools::builtin
