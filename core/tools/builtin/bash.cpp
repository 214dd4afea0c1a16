#include "core/tools/builtin/bash.hpp"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/tools/args.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/process.hpp"

namespace kelvra::core::tools::builtin {

namespace {

using nlohmann::json;

// Time-outs beyond this are treated as none (a deadline that far out cannot be represented on
// every clock).
constexpr uint64_t kLongestTimeoutMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

// The most of one line the process layer holds before handing it on.
constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

}  // namespace

std::string BashTool::name() const { return "bash"; }

std::string BashTool::description() const {
  return "Execute a bash command in the workspace directory. Use for running commands, "
         "installing packages, running tests, etc.";
}

platform::json::Value BashTool::parameters() const {
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"command",
         {{"type", "string"},
          {"description",
           "Required. The exact shell command to execute. Always provide this exact field name: "
           "'command'."}}},
        {"timeout",
         {{"type", "integer"},
          {"description", "Optional. Timeout in milliseconds. Default: 120000."}}}}},
      {"required", json::array({"command"})},
      {"examples", json::array({json{{"command", "pytest tests/unit -k test_parser"}},
                                json{{"command", "npm test"}, {"timeout", 300000}}})},
  };
}

platform::Result<ToolOutput> BashTool::execute(const platform::json::Value& args,
                                               const ToolContext& ctx,
                                               const platform::CancellationToken& cancel) {
  const json* command = internal::arg_member(*args, "command");
  if (command == nullptr || !command->is_string()) {
    return ToolOutput::error("command parameter is required");
  }
  const std::string& text = command->get_ref<const std::string&>();

  if (ctx.sandbox) {
    platform::Result<SandboxOutput> out = ctx.sandbox->exec_command(text, kSandboxWorkdir, cancel);
    if (!out.ok()) {
      return platform::Error("Sandbox bash execution failed: " + out.error().display());
    }
    std::string text = out->stdout_text + out->stderr_text;
    cap_output(text, kRestOfCommand);
    ToolOutput result{std::move(text), out->exit_code == 0, {}, {}};
    return std::move(result).with_metadata(json{{"exit_code", out->exit_code}});
  }

  const uint64_t timeout_ms =
      internal::unsigned_member(*args, "timeout").value_or(kDefaultTimeoutMs);

  platform::ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", text};
  spec.cwd = ctx.workspace.string();
  spec.stdin_mode = platform::StdinMode::kNull;
  // A server started in the background stays for the next command, until the session ends.
  spec.background_scope = ctx.process_scope;
  if (ctx.command_env) {
    for (const auto& [key, value] : *ctx.command_env) spec.env[key] = value;
  }
  platform::Deadline deadline = platform::kNoDeadline;
  if (timeout_ms <= kLongestTimeoutMs) {
    spec.timeout = std::chrono::milliseconds(timeout_ms);
    deadline = platform::deadline_after(*spec.timeout);
  }

  // Both streams' lines arrive on the process layer's reader thread, one at a time, each with its
  // "\n"; a line longer than kPieceBytes comes in pieces without one, so that no more than a
  // piece is ever held while the pipe is drained. The collection keeps lines up to the cap and
  // only counts the rest; the lock orders the pieces with the read of the result below.
  spec.max_line_bytes = kPieceBytes;
  spec.keep_line_ends = true;
  std::mutex mu;
  CappedText collected(kRestOfCommand);
  // Per stream (stdout, stderr): its last piece left its line open.
  bool open[2] = {false, false};
  auto close_line = [&](int stream) {
    if (!open[stream]) return;
    open[stream] = false;
    collected.push_back('\n');
  };
  auto on_piece = [&](int stream, std::string piece) {
    if (piece.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A line of one stream cut by a line of the other is ended where the other begins.
      close_line(1 - stream);
      collected.append(piece);
      open[stream] = piece.back() != '\n';
    }
    if (ctx.event_tx) {
      // Waits for room while the consumer is slow, which slows the command through its pipe;
      // bounded by the call's deadline and cancellation so that killing it is never held up.
      // A receiver that has gone away is not an error of the command.
      (void)ctx.event_tx->send(ToolStreamEvent{std::move(piece)}, cancel, deadline);
    }
  };

  platform::Result<platform::ProcessResult> ran = platform::run_process(
      spec, cancel, [&](std::string piece) { on_piece(0, std::move(piece)); },
      [&](std::string piece) { on_piece(1, std::move(piece)); });
  if (!ran.ok()) return platform::Error("Failed to spawn shell: " + ran.error().display());

  std::lock_guard<std::mutex> lock(mu);
  if (ran->cancelled) return platform::Error(platform::ErrorKind::kCancelled, "Command cancelled");
  // A last line without its "\n" gets one, in the result and in the stream.
  for (int stream : {0, 1}) {
    if (!open[stream]) continue;
    close_line(stream);
    if (ctx.event_tx) (void)ctx.event_tx->send(ToolStreamEvent{"\n"}, cancel, deadline);
  }
  std::string shown = std::move(collected).finish();
  if (ran->timed_out) {
    return ToolOutput::error(std::move(shown) + "\n\n[Command timed out after " +
                             std::to_string(timeout_ms) + "ms]");
  }
  const int exit_code = ran->exit_code.value_or(-1);
  ToolOutput result{std::move(shown), exit_code == 0, {}, {}};
  return std::move(result).with_metadata(json{{"exit_code", exit_code}});
}

}  // namespace kelvra::core::tools::builtin
