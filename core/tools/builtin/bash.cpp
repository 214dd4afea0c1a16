#include "core/tools/builtin/bash.hpp"

#include <string.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/tools/args.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace {

using nlohmann::json;

// Time-outs beyond this are treated as none (a deadline that far out cannot be represented on
// every clock).
constexpr uint64_t kLongestTimeoutMs = uint64_t{100} * 365 * 24 * 3600 * 1000;

// The most of one line held before it is handed on.
constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;

// A command's output as the model and a stream see it. The two streams' bytes are made into lines
// ("\r\n" read as "\n", bytes that are not UTF-8 replaced), a line of one stream cut by a line of
// the other ended where the other begins, a last line without "\n" given one. The text is kept up
// to the cap and past it only counted. Lines become strings of their own only for a stream that
// reads them; otherwise whole blocks of lines are taken at once, and past the cap only sized.
class CommandOutput {
 public:
  CommandOutput(platform::Sender<ToolStreamEvent>* stream,
                const platform::CancellationToken& cancel, platform::Deadline deadline)
      : stream_(stream), cancel_(cancel), deadline_(deadline) {}

  // Bytes of stream 0 (stdout) or 1 (stderr) as they came; empty once that stream has ended.
  void feed(int from, std::string_view bytes) {
    // A last line without "\n" waits for finish(): which of the two pipes is found ended first
    // is chance, and where that line lands must not be.
    if (bytes.empty()) return;
    std::string& held = held_[from];
    if (!held.empty()) {
      const auto* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      const std::size_t upto = nl == nullptr ? bytes.size() : nl - bytes.data() + 1;
      held.append(bytes.substr(0, upto));
      bytes.remove_prefix(upto);
      if (nl == nullptr) {
        spill(from);
        return;
      }
      take(from, held);
      held.clear();
    }
    const auto* last = static_cast<const char*>(::memrchr(bytes.data(), '\n', bytes.size()));
    const std::size_t whole = last == nullptr ? 0 : last - bytes.data() + 1;
    take(from, bytes.substr(0, whole));
    held.append(bytes.substr(whole));
    spill(from);
  }

  // The collected text; a line still open gets its "\n", in the result and in the stream.
  std::string finish() && {
    // A last line without "\n", of a stream that ended on one or that a process left in the
    // background still holds, ends here: stdout's first.
    for (int from : {0, 1}) {
      std::string& held = held_[from];
      if (held.empty()) continue;
      if (held.back() == '\r') held.pop_back();
      take(from, held);
      held.clear();
    }
    for (int from : {0, 1}) {
      if (!open_[from]) continue;
      close_line(from);
      send("\n");
    }
    return std::move(kept_).finish();
  }

 private:
  // A line longer than kPieceBytes is passed on in pieces, so that no more of it is ever held.
  void spill(int from) {
    std::string& held = held_[from];
    std::size_t at = 0;
    while (held.size() - at > kPieceBytes) {
      const std::string_view rest = std::string_view(held).substr(at);
      const std::size_t len = piece_length(rest);
      take(from, rest.substr(0, len));
      at += len;
    }
    held.erase(0, at);
  }

  // How much of `text` (longer than kPieceBytes) makes one piece: kPieceBytes, less a character
  // it would cut.
  static std::size_t piece_length(std::string_view text) {
    const std::size_t len = platform::utf8_incomplete_tail(text.substr(0, kPieceBytes));
    return len == 0 ? kPieceBytes : len;
  }

  // Whole lines, or a piece of a long one.
  void take(int from, std::string_view text) {
    if (text.empty()) return;
    close_line(1 - from);
    open_[from] = text.back() != '\n';
    if (stream_ != nullptr) {
      // One event per line; a line longer than a piece goes piece by piece.
      while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        if (len > kPieceBytes) len = piece_length(text);
        std::string line = shown(text.substr(0, len));
        kept_.append(line);
        send(std::move(line));
        text.remove_prefix(len);
      }
      return;
    }
    if (kept_.full()) {
      const std::size_t dropped_crs = line_end_crs(text);
      kept_.count(text.size() - dropped_crs, platform::utf8_lossy_char_count(text) - dropped_crs);
      return;
    }
    if (line_end_crs(text) == 0 && platform::is_valid_utf8(text)) {
      kept_.append(text);
    } else {
      kept_.append(shown(text));
    }
  }

  // A line of `from` left open is ended: the other stream speaks.
  void close_line(int from) {
    if (!open_[from]) return;
    open_[from] = false;
    kept_.push_back('\n');
  }

  void send(std::string text) {
    // Waits for room while the consumer is slow, which slows the command through its pipe;
    // bounded by the call's deadline and cancellation so that killing it is never held up. A
    // receiver that has gone away is not an error of the command.
    if (stream_ != nullptr)
      (void)stream_->send(ToolStreamEvent{std::move(text)}, cancel_, deadline_);
  }

  // How many "\r" stand just before a "\n" in `text`: they are not shown.
  static std::size_t line_end_crs(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find('\r'); at != std::string_view::npos;
         at = text.find('\r', at + 1)) {
      if (at + 1 < text.size() && text[at + 1] == '\n') ++count;
    }
    return count;
  }

  // `text` as shown: without the "\r" of its "\r\n"s, decoded lossily.
  static std::string shown(std::string_view text) {
    if (line_end_crs(text) == 0) return platform::utf8_lossy(text);
    std::string bare;
    bare.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      bare.push_back(text[i]);
    }
    return platform::utf8_lossy(bare);
  }

  platform::Sender<ToolStreamEvent>* stream_;
  const platform::CancellationToken& cancel_;
  platform::Deadline deadline_;
  CappedText kept_{kRestOfCommand};
  std::string held_[2];            // per stream, the start of a line not yet ended
  bool open_[2] = {false, false};  // per stream, the last text taken left its line open
};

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
      return platform::Error(out.error().kind(),
                             "Sandbox bash execution failed: " + out.error().display());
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

  // Both streams come raw, in the pieces the pipes gave, on the process layer's one reader
  // thread; CommandOutput makes lines of them, and strings of the lines only for a stream.
  spec.raw_stdout = true;
  spec.raw_stderr = true;
  CommandOutput collected(ctx.event_tx ? &*ctx.event_tx : nullptr, cancel, deadline);
  platform::Result<platform::ProcessResult> ran = platform::run_process(
      spec, cancel, [&](std::string bytes) { collected.feed(0, bytes); },
      [&](std::string bytes) { collected.feed(1, bytes); });
  if (!ran.ok()) {
    return platform::Error(ran.error().kind(), "Failed to spawn shell: " + ran.error().display());
  }

  // run_process returns once every piece was handed over.
  if (ran->cancelled) return platform::Error(platform::ErrorKind::kCancelled, "Command cancelled");
  std::string shown = std::move(collected).finish();
  // Processes of earlier commands ended for the session's limit: the model learns why its server
  // or job is gone with its next command.
  if (ctx.process_scope) {
    if (std::string notice = ctx.process_scope->take_notice(); !notice.empty()) {
      shown += (shown.empty() || shown.back() == '\n' ? "\n" : "\n\n") + notice;
    }
  }
  if (ran->timed_out) {
    return ToolOutput::error(std::move(shown) + "\n\n[Command timed out after " +
                             std::to_string(timeout_ms) + "ms]");
  }
  const int exit_code = ran->exit_code.value_or(-1);
  ToolOutput result{std::move(shown), exit_code == 0, {}, {}};
  return std::move(result).with_metadata(json{{"exit_code", exit_code}});
}

}  // namespace kelvra::core::tools::builtin
