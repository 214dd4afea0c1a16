#include "core/mcp/transport/stdio.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::mcp::transport {

using platform::CancellationToken;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {

constexpr const char* kTarget = "kelvra_code_core::mcp::transport::stdio";
// How much of a line that does not read as a message a log line shows.
constexpr size_t kLoggedLineBytes = 2048;
// How long a server whose output has ended is given to end, so that its exit code can be told.
constexpr std::chrono::milliseconds kExitWait{1'000};
// The child's last stderr lines are taken as complete once none has come for this long, and at
// the latest this long after its output ended.
constexpr std::chrono::milliseconds kStderrQuiet{50};
constexpr std::chrono::milliseconds kStderrSettleMax{500};

// `args` as a list: ["a", "b"].
std::string list_notation(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += platform::debug_quoted(args[i]);
  }
  out += "]";
  return out;
}

Error timed_out(uint64_t secs) {
  return Error(ErrorKind::kTimedOut, "MCP request timed out after " + std::to_string(secs) + "s");
}

Error cancelled() { return Error(ErrorKind::kCancelled, "MCP request cancelled"); }

}  // namespace

Result<std::unique_ptr<StdioTransport>> StdioTransport::spawn_with_timeout(
    const std::string& command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, uint64_t timeout_secs) {
  platform::ProcessSpec spec;
  spec.program = command;
  spec.args = args;
  for (const auto& [name, value] : env) spec.env[name] = value;
  spec.stdin_mode = platform::StdinMode::kPipe;
  // The output is cut into messages here: a line over the limit is measured as it passes, and
  // the request it answers told at once (see internal/message_lines.hpp).
  spec.raw_stdout = true;
  auto [lines_tx, lines_rx] = platform::bounded<internal::MessageLine>(kStdoutQueueCapacity);
  auto tx = std::make_shared<platform::Sender<internal::MessageLine>>(std::move(lines_tx));
  // Ends the wait of the callback below for room in the queue when the transport closes.
  CancellationToken stop;
  auto framer = std::make_shared<internal::MessageLines>(
      kMaxMessageBytes,
      [tx, stop](internal::MessageLine line) { (void)tx->send(std::move(line), stop); });
  auto on_stdout = [framer, tx](std::string bytes) {
    if (!bytes.empty()) {
      framer->feed(bytes);
      return;
    }
    // The output has ended: dropping the only sender tells the reader.
    framer->finish();
    *tx = platform::Sender<internal::MessageLine>();
  };
  auto tail = std::make_shared<StderrTail>();
  auto child = platform::ChildProcess::spawn(spec, CancellationToken::none(), std::move(on_stdout),
                                             [tail](std::string line) {
                                               KLOG_DEBUG(kTarget) << "MCP server stderr: " << line;
                                               tail->add(line);
                                             });
  if (!child.ok()) {
    return std::move(child).error().context("Failed to spawn MCP server: " + command + " " +
                                            list_notation(args));
  }
  std::unique_ptr<StdioTransport> transport(new StdioTransport(
      std::move(child).value(), std::move(tail), std::move(lines_rx), stop, timeout_secs));
  return transport;
}

void StdioTransport::StderrTail::add(std::string_view line) {
  std::lock_guard lock(mu_);
  kept_.append(line);
  kept_ += '\n';
  if (kept_.size() > kStderrTailBytes) {
    // Cut at a line's start where one is near, else at a character's.
    size_t cut = kept_.size() - kStderrTailBytes;
    const size_t newline = kept_.find('\n', cut);
    if (newline != std::string::npos && newline + 1 < kept_.size()) {
      cut = newline + 1;
    } else {
      while (cut < kept_.size() && (static_cast<unsigned char>(kept_[cut]) & 0xC0) == 0x80) ++cut;
    }
    kept_.erase(0, cut);
  }
  ++lines_;
  changed_.notify_all();
}

void StdioTransport::StderrTail::settle(const CancellationToken& token) {
  const auto until = std::chrono::steady_clock::now() + kStderrSettleMax;
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t seen = lines_;
    const auto quiet_until = std::min(until, std::chrono::steady_clock::now() + kStderrQuiet);
    changed_.wait_until(lock, quiet_until, [&] { return lines_ != seen; });
    if (lines_ == seen || token.is_cancelled() || std::chrono::steady_clock::now() >= until) {
      return;
    }
  }
}

void StdioTransport::StderrTail::answered() {
  std::lock_guard lock(mu_);
  kept_.clear();
}

std::string StdioTransport::StderrTail::text() const {
  std::lock_guard lock(mu_);
  return std::string(platform::trim_unicode(kept_));
}

Error StdioTransport::ended(platform::ChildProcess* child, std::string what) {
  auto result = child->wait(stop_, platform::deadline_after(kExitWait));
  std::string text = std::move(what);
  if (result.ok() && result->exit_code) {
    text += ": the process ended with code " + std::to_string(*result->exit_code);
  } else if (result.ok() && result->signal) {
    text += ": the process was killed by signal " + std::to_string(*result->signal);
  }
  stderr_tail_->settle(stop_);
  const std::string last = stderr_tail_->text();
  if (!last.empty()) text += "; its last output on stderr: " + last;
  return Error(ErrorKind::kIo, std::move(text));
}

StdioTransport::StdioTransport(std::unique_ptr<platform::ChildProcess> child,
                               std::shared_ptr<StderrTail> tail,
                               platform::Receiver<internal::MessageLine> lines,
                               CancellationToken stop, uint64_t timeout_secs)
    : timeout_secs_(timeout_secs),
      pid_(child->pid()),
      stop_(std::move(stop)),
      stderr_tail_(std::move(tail)),
      child_(std::move(child)) {
  auto [stdin_tx, stdin_rx] = platform::bounded<std::string>(kStdinQueueCapacity);
  auto [notification_tx, notification_rx] =
      platform::bounded<McpNotification>(kNotificationQueueCapacity);
  stdin_tx_ = std::move(stdin_tx);
  notification_rx_.put(std::move(notification_rx));
  platform::ChildProcess* raw = child_.get();
  writer_ = std::thread(
      [this, raw, rx = std::move(stdin_rx)]() mutable { write_loop(raw, std::move(rx)); });
  reader_ =
      std::thread([this, raw, lines = std::move(lines), tx = std::move(notification_tx)]() mutable {
        read_loop(raw, std::move(lines), std::move(tx));
      });
}

StdioTransport::~StdioTransport() { (void)close(); }

void StdioTransport::write_loop(platform::ChildProcess* child,
                                platform::Receiver<std::string> lines) {
  for (;;) {
    auto line = lines.recv(stop_);
    if (!line.ok()) break;
    Status written = child->write_stdin(*line.value, stop_);
    if (!written.ok()) {
      if (stop_.is_cancelled()) break;
      KLOG_ERROR(kTarget) << "Failed to write to MCP stdin: " << written.error().display();
      // No later line can reach the server, and those queued never will. A server that cannot
      // be written to has mostly ended: how, and what it said, are the useful part.
      lines.close();
      fail_all(ended(child, "Failed to write to MCP stdin (" + written.error().display() + ")"));
      break;
    }
  }
  child->close_stdin();
}

void StdioTransport::read_loop(platform::ChildProcess* child,
                               platform::Receiver<internal::MessageLine> lines,
                               platform::Sender<McpNotification> notifications) {
  for (;;) {
    auto line = lines.recv(stop_);
    if (line.status == platform::RecvStatus::kCancelled) return;
    if (line.status != platform::RecvStatus::kValue) {
      KLOG_DEBUG(kTarget) << "MCP stdout closed";
      Error reason = ended(child, "MCP server closed its output");
      if (stop_.is_cancelled()) return;
      KLOG_WARN(kTarget) << reason.message();
      fail_all(reason);
      return;
    }
    if (line.value->oversized > 0) {
      handle_oversized(*line.value);
    } else if (platform::is_valid_utf8(line.value->text)) {
      handle_line(line.value->text, notifications);
    } else {
      handle_line(platform::utf8_lossy(line.value->text), notifications);
    }
  }
}

void StdioTransport::handle_oversized(const internal::MessageLine& line) {
  const std::string what = over_limit_message(line.oversized);
  // The request it answers fails now: its reply has come, and cannot be read.
  if (line.id && !line.has_method && deliver(*line.id, Error(ErrorKind::kIo, what))) return;
  KLOG_WARN(kTarget) << what << "; skipped it";
}

void StdioTransport::handle_line(std::string_view line,
                                 platform::Sender<McpNotification>& notifications) {
  std::string_view text = platform::trim_unicode(line);
  if (text.empty()) return;
  ServerMessage message = read_server_message(text);
  switch (message.kind) {
    case ServerMessage::Kind::kResponse:
      // A reply nobody waits for (any more) is dropped.
      // What it wrote before this reply was written before a working answer: none of it tells
      // how the server ends.
      stderr_tail_->answered();
      if (message.response.id) deliver(*message.response.id, std::move(message.response));
      return;
    case ServerMessage::Kind::kNotification: {
      if (auto id = server_request_id(text)) {
        answer(answer_to_server_request(message.notification.method, *id));
        return;
      }
      auto sent = notifications.try_send(McpNotification::from_json_rpc(message.notification));
      if (sent.status == platform::SendStatus::kFull) {
        KLOG_DEBUG(kTarget) << "MCP notification queue full; dropped "
                            << message.notification.method;
      }
      return;
    }
    case ServerMessage::Kind::kInvalid:
      KLOG_WARN(kTarget) << "Unknown MCP message: "
                         << platform::prefix_on_char_boundary(text, kLoggedLineBytes);
      if (message.id) {
        deliver(*message.id,
                Error(ErrorKind::kParse, message.error ? message.error->display() : "unreadable")
                    .context("Invalid MCP response"));
      }
      return;
  }
}

void StdioTransport::answer(std::string text) {
  // Waits for room, as an HTTP transport's reader waits for the POST of its answer: however many
  // requests the server sends at once, each is answered. The writer empties the queue as long as
  // the server reads its input; one that reads none of it for a whole time-out could not read
  // the answer either, and the reader goes on without it rather than stop for good.
  auto sent = stdin_tx_.send(std::move(text) + "\n", stop_, request_deadline());
  if (sent.status == platform::SendStatus::kSent || stop_.is_cancelled()) return;
  KLOG_WARN(kTarget) << "MCP server read none of its input for " << timeout_secs_
                     << "s, or its input is closed; a request of the server's goes unanswered";
}

bool StdioTransport::deliver(uint64_t id, Reply reply) {
  std::optional<platform::OneshotSender<Reply>> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second.slot);
    pending_.erase(it);
  }
  (void)slot->send(std::move(reply));
  return true;
}

void StdioTransport::fail_all(const Error& reason) {
  alive_ = false;
  std::map<uint64_t, Pending> waiting;
  {
    std::lock_guard lock(pending_mu_);
    if (!gone_) {
      gone_ = reason;
      gone_at_ = std::chrono::system_clock::now();
    }
    waiting.swap(pending_);
  }
  for (auto& [id, entry] : waiting) (void)entry.slot.send(reason);
}

void StdioTransport::forget(uint64_t id, uint64_t ticket) {
  std::optional<Pending> removed;
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second.ticket == ticket) {
    removed = std::move(it->second);
    pending_.erase(it);
  }
}

std::optional<std::chrono::milliseconds> StdioTransport::request_timeout() const {
  constexpr auto kLongestSecs =
      static_cast<uint64_t>(std::chrono::milliseconds::max().count()) / 1000;
  if (timeout_secs_ > kLongestSecs) return std::nullopt;
  return std::chrono::milliseconds(timeout_secs_ * 1000);
}

platform::Deadline StdioTransport::request_deadline() const {
  constexpr uint64_t kMaxSecs = std::numeric_limits<uint64_t>::max() / 1000;
  if (timeout_secs_ > kMaxSecs) return platform::kNoDeadline;
  return platform::deadline_after_ms(timeout_secs_ * 1000);
}

Status StdioTransport::queue_line(std::string line, const CancellationToken& token,
                                  platform::Deadline deadline, const char* closed_message) {
  auto sent = stdin_tx_.send(std::move(line), token, deadline);
  switch (sent.status) {
    case platform::SendStatus::kSent:
      return platform::ok_status();
    case platform::SendStatus::kCancelled:
      return cancelled();
    case platform::SendStatus::kTimeout:
      return timed_out(timeout_secs_);
    default:
      return Error(ErrorKind::kIo, closed_message);
  }
}

Result<JsonRpcResponse> StdioTransport::request(JsonRpcRequest request,
                                                const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  const uint64_t id = request.id;
  auto [slot, reply] = platform::oneshot<Reply>();
  uint64_t ticket;
  std::optional<Pending> replaced;
  {
    std::lock_guard lock(pending_mu_);
    if (gone_) return *gone_;
    ticket = next_ticket_++;
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      // Its waiter sees its slot dropped.
      replaced = std::move(it->second);
      it->second = Pending{ticket, std::move(slot)};
    } else {
      pending_.emplace(id, Pending{ticket, std::move(slot)});
    }
  }
  replaced.reset();

  // The wait for a free place in the queue counts against the request's time too.
  const platform::Deadline deadline = request_deadline();
  Status queued =
      queue_line(to_json_text(request) + "\n", token, deadline, "Failed to send request");
  if (!queued.ok()) {
    forget(id, ticket);
    return std::move(queued).error();
  }
  auto got = reply.recv(token, deadline);
  switch (got.status) {
    case platform::RecvStatus::kValue:
      return std::move(*got.value);
    case platform::RecvStatus::kCancelled:
      forget(id, ticket);
      return cancelled();
    case platform::RecvStatus::kTimeout:
      forget(id, ticket);
      return timed_out(timeout_secs_);
    default:
      forget(id, ticket);
      return Error("Response channel closed");
  }
}

Status StdioTransport::notify(JsonRpcNotification notification, const CancellationToken& token) {
  if (!connected_) return Error(kNotConnected);
  {
    std::lock_guard lock(pending_mu_);
    if (gone_) return *gone_;
  }
  return queue_line(to_json_text(notification) + "\n", token, request_deadline(),
                    "Failed to send notification");
}

platform::Receiver<McpNotification> StdioTransport::notifications() {
  return notification_rx_.take();
}

Status StdioTransport::close() {
  connected_ = false;
  std::lock_guard lock(close_mu_);
  if (closed_) return platform::ok_status();
  closed_ = true;
  fail_all(Error(kNotConnected));
  stop_.cancel();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  // Kills the child's group and reaps the child.
  child_.reset();
  return platform::ok_status();
}

bool StdioTransport::is_connected() const { return connected_ && alive_; }

std::optional<TransportTrouble> StdioTransport::trouble() const {
  if (!connected_) return std::nullopt;  // closed on purpose
  std::lock_guard lock(pending_mu_);
  if (!gone_) return std::nullopt;
  return TransportTrouble{gone_->message(), gone_at_, false};
}

}  // namespace kelvra::core::mcp::transport
