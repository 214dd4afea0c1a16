// The "bash" tool: runs one shell command line in the workspace and reports what it printed.
//
// Locally the command runs as `bash -c <command>` in its own process group with standard input
// from /dev/null. Every output line is streamed at once through the context's stream sender and
// collected for the result up to the tool-output cap (output_cap.hpp), a line longer than the cap
// cut on a character boundary, the result then closed by a line saying how much was left out;
// past the cap lines are still read and counted but not kept, so a chatty command never blocks
// on a full pipe and never costs more memory than the cap. A line is held in pieces of at most
// 64 KiB while it is read. Output is decoded lossily: invalid UTF-8 becomes U+FFFD instead of
// ending the reading. The output is read raw: lines become strings of their own only for a
// stream, and past the cap, with nobody streaming, it is only measured. On its time-out (counted
// in milliseconds), on cancellation and when the call is abandoned the whole process group is
// killed and reaped, background children included.
//
// When the context carries a BashSandbox the command goes there instead; nothing is streamed, no
// time-out applies, and the sandbox's answer is held to the same cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tools/output_cap.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

class BashTool : public Tool {
 public:
  static constexpr uint64_t kDefaultTimeoutMs = 120000;
  static constexpr std::size_t kOutputCap = tools::kOutputCap;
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
