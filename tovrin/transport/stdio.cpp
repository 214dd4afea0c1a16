#include "tovrin/transport/stdio.hpp"

#include <unistd.h>

#include <thread>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::tovrin {

namespace {
constexpr const char* kTarget = "kelvra_tovrin::transport::stdio";

void write_stderr(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

// Frames the child's output into lines and hands each reply to its request. Runs on the child's
// I/O thread, one call at a time.
struct StdioTransport::Reader {
  internal::PendingReplies pending;
  std::string buf;        // the start of a line whose end has not come yet
  bool overlong = false;  // dropping the rest of a line that passed the message cap

  void take(std::string bytes) {
    if (bytes.empty()) {  // the child's output has ended
      if (!overlong && !buf.empty()) line(buf);
      buf.clear();
      pending.close();
      return;
    }
    size_t start = 0;
    while (start < bytes.size()) {
      size_t nl = bytes.find('\n', start);
      std::string_view piece(bytes.data() + start,
                             (nl == std::string::npos ? bytes.size() : nl) - start);
      if (!overlong) {
        if (buf.size() + piece.size() > kMaxMessageBytes) {
          KLOG_DEBUG(kTarget) << "Dropped a line from the harness longer than " << kMaxMessageBytes
                              << " bytes";
          overlong = true;
          buf.clear();
          buf.shrink_to_fit();
        } else {
          buf.append(piece);
        }
      }
      if (nl == std::string::npos) break;
      if (!overlong) line(buf);
      buf.clear();
      overlong = false;
      start = nl + 1;
    }
  }

  void line(const std::string& text) {
    if (!platform::is_valid_utf8(text)) {
      KLOG_DEBUG(kTarget) << "Dropped a line from the harness that is not valid UTF-8";
      return;
    }
    auto response = read_response(text);
    if (!response.ok()) return;  // log output, blank lines and the like are not replies
    pending.deliver(std::move(response).value());
  }
};

TovrinResult<std::unique_ptr<StdioTransport>> StdioTransport::spawn(std::string program,
                                                                    std::vector<std::string> args,
                                                                    TransportTimeouts timeouts) {
  std::unique_ptr<StdioTransport> transport(new StdioTransport());
  transport->timeouts_ = timeouts;
  transport->reader_ = std::make_shared<Reader>();
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.stdin_mode = platform::StdinMode::kPipe;
  spec.raw_stdout = true;
  auto child = platform::ChildProcess::spawn(
      spec, platform::CancellationToken::none(),
      [reader = transport->reader_](std::string bytes) { reader->take(std::move(bytes)); },
      [](std::string line) { write_stderr(line); });
  if (!child.ok()) {
    return TovrinError::transport("Failed to spawn process: " + child.error().display());
  }
  transport->child_ = std::move(child).value();
  return transport;
}

StdioTransport::~StdioTransport() {
  if (!child_) return;
  child_->close_stdin();
  // The harness finishes in its own time once its input has ended; until it has, a thread of its
  // own waits for it, so that it is reaped rather than left a zombie.
  std::thread([child = std::move(child_)]() mutable {
    (void)child->wait();
    child.reset();
  }).detach();
}

TovrinResult<void> StdioTransport::write_line(const std::string& text) {
  std::string line = text + "\n";
  std::lock_guard lock(write_mu_);
  auto written = child_->write_stdin(line, platform::CancellationToken::none(),
                                     platform::deadline_after(timeouts_.send));
  if (!written.ok()) return TovrinError::io(written.error().display());
  return {};
}

TovrinResult<TovrinResponse> StdioTransport::send_request(const TovrinRequest& request) {
  auto text = write_request(request);
  if (!text.ok()) return std::move(text).error();
  auto receiver = reader_->pending.add(request.id);
  if (auto written = write_line(*text); !written.ok()) {
    reader_->pending.remove(request.id);
    return std::move(written).error();
  }
  return reader_->pending.wait(request.id, receiver, timeouts_.stream_reply(request.method));
}

TovrinResult<void> StdioTransport::send_notification(const TovrinNotification& notification) {
  auto text = write_notification(notification);
  if (!text.ok()) return std::move(text).error();
  return write_line(*text);
}

}  // namespace kelvra::tovrin
