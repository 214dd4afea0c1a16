// An MCP server run as a child process, spoken to with one JSON-RPC message per line over its
// standard input and output.
//
// The child leads a process group of its own; close() and the destructor kill the group and reap
// the child, so no server outlives its transport. Its standard error is logged at debug level line
// by line and never read as protocol data; its last kStderrTailBytes written since its last reply
// are kept, so that the error of a server that ended says how it ended and what it wrote after it
// last answered. A request of the server's is answered at once, as the HTTP transports answer it
// ("ping" with an empty result, anything else with "Method not found"), however many come at once:
// the reader waits for room in the input queue, as the HTTP transports' readers wait for the POST
// of an answer. A writer thread feeds the child's input from a bounded queue (so a line is never
// cut by a caller giving up); a reader thread routes each reply to the request waiting for its id
// and queues the server's notifications, dropping them when nobody takes them and the queue is
// full, so replies are never held up behind them. A line longer than kMaxMessageBytes is not kept:
// the request it answers fails at once with "The MCP server's message of {n} bytes is over the
// limit of {limit} bytes" (any other such line is skipped with a warning). When the child's output
// ends (the server exited), waiting requests fail at once and is_connected() turns false.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mcp/transport/internal/message_lines.hpp"
#include "core/mcp/transport/transport.hpp"
#include "platform/process.hpp"

namespace kelvra::core::mcp::transport {

// Lines queued for the child's input before senders wait.
inline constexpr size_t kStdinQueueCapacity = 100;
// Messages of the child's output cut but not yet handled before its output waits (each is at
// most kMaxMessageBytes).
inline constexpr size_t kStdoutQueueCapacity = 4;
// How much of the end of a server's standard error is kept for the error of its end.
inline constexpr size_t kStderrTailBytes = 8 * 1024;

class StdioTransport final : public McpTransport {
 public:
  // Starts `command` (looked up in PATH, no shell) with `args`; `env` is set on top of the
  // inherited environment. Each request waits `timeout_secs` seconds for its reply at most.
  static platform::Result<std::unique_ptr<StdioTransport>> spawn_with_timeout(
      const std::string& command, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, uint64_t timeout_secs);

  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;
  ~StdioTransport() override;

  platform::Result<JsonRpcResponse> request(JsonRpcRequest request,
                                            const platform::CancellationToken& token) override;
  platform::Status notify(JsonRpcNotification notification,
                          const platform::CancellationToken& token) override;
  platform::Receiver<McpNotification> notifications() override;
  platform::Status close() override;
  bool is_connected() const override;
  // The end of the server, once it has ended, as it was reported: it does not come back.
  std::optional<TransportTrouble> trouble() const override;
  std::optional<std::chrono::milliseconds> request_timeout() const override;

  // The child's process id (its group id too), for callers that watch it.
  pid_t pid() const { return pid_; }

 private:
  using Reply = platform::Result<JsonRpcResponse>;
  struct Pending {
    uint64_t ticket;  // tells a request's own entry from one that replaced it
    platform::OneshotSender<Reply> slot;
  };
  // The last kStderrTailBytes of the child's standard error, fed from the child's I/O thread.
  class StderrTail {
   public:
    void add(std::string_view line);
    // Waits until no line has come for a moment (the child's last lines may still be on their
    // way when its output ends), at most a short bound or until `token` is cancelled.
    void settle(const platform::CancellationToken& token);
    // What is kept, from the start of a line, its trailing white space removed.
    std::string text() const;
    // Forgets what was kept: the server has answered since, so none of it says how it ends.
    void answered();

   private:
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string kept_;
    uint64_t lines_ = 0;
  };

  StdioTransport(std::unique_ptr<platform::ChildProcess> child, std::shared_ptr<StderrTail> tail,
                 platform::Receiver<internal::MessageLine> lines, platform::CancellationToken stop,
                 uint64_t timeout_secs);
  // `what` went wrong because the server is gone (or going): `what`, how the process ended
  // (waiting a moment for that) and its last output on stderr.
  platform::Error ended(platform::ChildProcess* child, std::string what);

  void read_loop(platform::ChildProcess* child, platform::Receiver<internal::MessageLine> lines,
                 platform::Sender<McpNotification> notifications);
  void handle_oversized(const internal::MessageLine& line);
  void write_loop(platform::ChildProcess* child, platform::Receiver<std::string> lines);
  void handle_line(std::string_view line, platform::Sender<McpNotification>& notifications);
  // Queues the client's answer to a request of the server's, waiting for room at most a
  // request's time-out.
  void answer(std::string text);
  // Hands `reply` to the request waiting for `id`; false when none waits.
  bool deliver(uint64_t id, Reply reply);
  // The server can no longer answer: every waiting request, and every later one, fails with
  // `reason`.
  void fail_all(const platform::Error& reason);
  void forget(uint64_t id, uint64_t ticket);
  // Queues one line for the child, waiting while the queue is full.
  platform::Status queue_line(std::string line, const platform::CancellationToken& token,
                              platform::Deadline deadline, const char* closed_message);
  platform::Deadline request_deadline() const;

  const uint64_t timeout_secs_;
  const pid_t pid_;
  std::atomic<bool> connected_{true};  // cleared by close()
  std::atomic<bool> alive_{true};      // cleared when the server can no longer answer

  // Cancelled by close(): ends every wait of the reader and the writer.
  platform::CancellationToken stop_;
  platform::Sender<std::string> stdin_tx_;

  mutable std::mutex pending_mu_;
  std::map<uint64_t, Pending> pending_;
  uint64_t next_ticket_ = 0;
  std::optional<platform::Error> gone_;  // set by fail_all
  std::chrono::system_clock::time_point gone_at_;
  std::shared_ptr<StderrTail> stderr_tail_;

  NotificationOutlet notification_rx_;

  std::mutex close_mu_;  // serialises close(); guards what follows
  bool closed_ = false;
  std::unique_ptr<platform::ChildProcess> child_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace kelvra::core::mcp::transport
