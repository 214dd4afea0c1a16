#include "platform/internal/child_io_loop.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/internal/process_io.hpp"
#include "platform/internal/supervise_protocol.hpp"
#include "platform/utf8.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;
using internal::close_fd;
using internal::drain_eventfd;
using internal::kQueueLimit;
using internal::poll_timeout_ms;
using internal::write_no_sigpipe;

// After the child has ended, descendants may still hold its pipes open. Output is read on until
// the pipes have been quiet this long, or for this long at most.
constexpr auto kDrainIdle = 250ms;
constexpr auto kDrainMax = 2s;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// How often the child's process tree is looked at while it runs.
constexpr auto kTreeScan = 100ms;

// Runs a caller's callback: one that throws must not stop the reading. Inline: every line passes.
template <typename Callback, typename Arg>
inline void call_guarded(const Callback& callback, Arg&& arg) {
  try {
    callback(std::forward<Arg>(arg));
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

// How many bytes of `rest` (longer than `max`) go into one chunk of an overlong line: `max`, or up
// to three fewer when that ends the chunk on a character boundary; `max` again when no boundary
// is that near (the bytes are not UTF-8).
std::size_t chunk_length(std::string_view rest, std::size_t max) {
  auto continues = [&](std::size_t at) {
    return (static_cast<unsigned char>(rest[at]) & 0xC0) == 0x80;
  };
  std::size_t len = max;
  for (int back = 0; back < 3 && len > 1; ++back) {
    if (!continues(len)) break;
    --len;
  }
  return continues(len) ? max : len;
}

}  // namespace

ChildProcess::IoLoop::IoLoop(ChildProcess& child)
    : child_(child),
      state_(*child.state_),
      out_{&state_.stdout_fd_, true, {}},
      err_{&state_.stderr_fd_, false, {}} {
  if (state_.stdin_from_data_) {
    std::lock_guard lock(state_.stdin_mu_);
    stdin_fd_ = std::exchange(state_.stdin_fd_, -1);
    if (state_.pending_stdin_.empty()) close_fd(stdin_fd_);
  }
}

void ChildProcess::IoLoop::run() {
  internal::block_signals();
  try {
    for (;;) {
      Pass pass;
      if (!begin_pass(pass)) break;
      kill_on_deadline_or_cancel(pass);
      if (output_drained(pass)) break;
      follow_tree(pass);
      PollSet set = poll_set(pass);
      if (::poll(set.fds.data(), set.n, poll_timeout_ms(poll_until(pass))) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      handle_ready(set);
    }
  } catch (...) {
    // Out of memory or the like: stop the child rather than leave it unread.
    child_.kill_tree_but_supervisor();
  }
  finish();
}

// Takes what the other threads set; false once the handle is going away.
bool ChildProcess::IoLoop::begin_pass(Pass& pass) {
  {
    std::lock_guard lock(state_.mu_);
    if (state_.stop_) return false;
    pass.paused = !state_.on_stdout_ && state_.queued_bytes_ >= kQueueLimit;
    pass.cancel = state_.cancel_requested_;
  }
  pass.now = Clock::now();
  return true;
}

// Kills the group once, when the deadline has passed or the token was cancelled while the child
// still runs; the result says which of the two it was.
void ChildProcess::IoLoop::kill_on_deadline_or_cancel(const Pass& pass) {
  const bool deadline = state_.kill_at_ && pass.now >= *state_.kill_at_;
  if (!(pass.cancel || deadline) || killed_ || exited_) return;
  exited_ = check_exit();
  if (exited_) return;
  killed_ = true;
  {
    std::lock_guard lock(state_.mu_);
    (pass.cancel ? state_.result_.cancelled : state_.result_.timed_out) = true;
  }
  child_.kill_tree_but_supervisor();
}

// Whether the loop is done: the child has ended and its pipes are closed, or have been quiet for
// kDrainIdle, or kDrainMax has passed. A paused stdout holds the drain open until it is read, and
// the time spent waiting for the reader does not count: the drain starts again when the reading
// does, or the output still in the pipe would be lost to a reader slower than the drain.
bool ChildProcess::IoLoop::output_drained(const Pass& pass) {
  if (!exited_) return false;
  if (state_.stdout_fd_ < 0 && state_.stderr_fd_ < 0) return true;
  if (state_.keeps_background_) {
    // Everything the program itself wrote is in the pipes by the time it has ended; what its
    // background processes write from now on is not its output, and must not hold its caller.
    read_available(out_);
    read_available(err_);
    return true;
  }
  if (pass.paused || drain_paused_) {
    drain_idle_until_ = std::max(drain_idle_until_, pass.now + kDrainIdle);
    drain_hard_until_ = std::max(drain_hard_until_, pass.now + kDrainMax);
  }
  drain_paused_ = pass.paused;
  if (pass.paused) return false;
  return pass.now >= drain_idle_until_ || pass.now >= drain_hard_until_;
}

// Remembers the child's descendants every kTreeScan while it runs, so that kill_tree_but_supervisor
// still finds those that left the group after their parent has gone.
void ChildProcess::IoLoop::follow_tree(const Pass& pass) {
  if (exited_ || killed_ || pass.now < next_scan_) return;
  child_.remember_descendants();
  next_scan_ = pass.now + kTreeScan;
}

ChildProcess::IoLoop::PollSet ChildProcess::IoLoop::poll_set(const Pass& pass) const {
  PollSet set;
  set.wake = set.add(state_.wake_fd_, POLLIN);
  if (!exited_) set.pid = set.add(state_.pidfd_, POLLIN);
  if (!exited_ && state_.report_fd_ >= 0) set.report = set.add(state_.report_fd_, POLLIN);
  if (state_.stdout_fd_ >= 0 && !pass.paused) set.out = set.add(state_.stdout_fd_, POLLIN);
  if (state_.stderr_fd_ >= 0) set.err = set.add(state_.stderr_fd_, POLLIN);
  if (stdin_fd_ >= 0) set.in = set.add(stdin_fd_, POLLOUT);
  return set;
}

// When the poll has to return even if nothing is ready: for the deadline and the next tree scan
// while the child runs, for the end of the drain after it has ended.
std::optional<Clock::time_point> ChildProcess::IoLoop::poll_until(const Pass& pass) const {
  if (exited_) {
    if (pass.paused) return std::nullopt;
    return std::min(drain_idle_until_, drain_hard_until_);
  }
  if (killed_) return std::nullopt;
  if (state_.kill_at_) return std::min(*state_.kill_at_, next_scan_);
  return next_scan_;
}

void ChildProcess::IoLoop::handle_ready(const PollSet& set) {
  if (set.ready(set.wake)) drain_eventfd(state_.wake_fd_);
  if (set.ready(set.report)) read_report();
  if (set.ready(set.pid) && !exited_) exited_ = check_exit();
  // Errors first: a program that writes a line to stderr and then its answer to stdout has both
  // ready in one pass, and whoever reads the answer must find that line already delivered (an
  // MCP server's stderr before a reply says nothing of how it ends later).
  if (set.ready(set.err)) read_output(err_);
  if (set.ready(set.out)) read_output(out_);
  if (set.ready(set.in)) write_stdin_data();
}

void ChildProcess::IoLoop::finish() {
  close_fd(stdin_fd_);
  bool stopping;
  {
    std::lock_guard lock(state_.mu_);
    stopping = state_.stop_;
  }
  // A last line cut short is still delivered, unless the handle is going away. Pipes still open
  // are left to the destructor, which watches them to learn when the group has really gone.
  for (Stream* s : {&out_, &err_}) {
    if (*s->fd >= 0 && !stopping) {
      try {
        split(*s, true);
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A last line that cannot be delivered is dropped; the child is still dealt with.
      }
    }
  }
  if (!exited_ && !stopping) {
    // Only a failure gets here with the child running: end it, so that waiting for it ends.
    child_.kill_tree_but_supervisor();
    check_exit(true);
  }
  std::lock_guard lock(state_.mu_);
  state_.stdout_ended_ = true;
  state_.output_done_ = true;
  state_.cv_.notify_all();
}

// Records the child's end if it has come (or, with `block`, once it comes), leaving it unreaped
// so that its pid keeps naming the group.
bool ChildProcess::IoLoop::check_exit(bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(state_.pid_), &info, flags)) != 0 &&
         errno == EINTR) {
  }
  if (r != 0 || info.si_pid == 0) return false;
  note_exit(info);
  return true;
}

void ChildProcess::IoLoop::note_exit(const siginfo_t& info) {
  drain_idle_until_ = Clock::now() + kDrainIdle;
  drain_hard_until_ = Clock::now() + kDrainMax;
  std::lock_guard lock(state_.mu_);
  if (info.si_code == CLD_EXITED) {
    state_.result_.exit_code = info.si_status;
  } else {
    state_.result_.signal = info.si_status;
  }
  state_.exited_ = true;
  state_.cv_.notify_all();
}

// The supervisor's word that the program has ended while it stays for the program's background
// processes. A supervisor that goes without it (killed) is seen through its pidfd instead.
void ChildProcess::IoLoop::read_report() {
  internal::supervise::ReportBytes bytes{};
  ssize_t n;
  while ((n = ::read(state_.report_fd_, bytes.data(), sizeof bytes)) < 0 && errno == EINTR) {
  }
  if (n < 0 && errno == EAGAIN) return;
  close_fd(state_.report_fd_);
  if (n != static_cast<ssize_t>(sizeof bytes)) return;
  const internal::supervise::Report report = internal::supervise::decode_report(bytes);
  const int status = report.wait_status;
  siginfo_t info{};
  if (WIFEXITED(status)) {
    info.si_code = CLD_EXITED;
    info.si_status = WEXITSTATUS(status);
  } else {
    info.si_code = CLD_KILLED;
    info.si_status = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  }
  exited_ = true;
  note_exit(info);
  std::lock_guard lock(state_.mu_);
  if (!killed_ && report.left_running) state_.background_kept_ = true;
}

void ChildProcess::IoLoop::read_available(Stream& s) {
  if (*s.fd < 0) return;
  const int size = ::fcntl(*s.fd, F_GETPIPE_SZ);
  const std::size_t limit = size > 0 ? static_cast<std::size_t>(size) : kReadChunk;
  std::size_t taken = 0;
  while (*s.fd >= 0 && taken < limit) {
    const std::size_t got = read_output(s);
    if (got == 0) break;
    taken += got;
  }
}

std::size_t ChildProcess::IoLoop::read_output(Stream& s) {
  std::size_t old = s.buf.size();
  s.buf.resize(old + kReadChunk);
  ssize_t got = ::read(*s.fd, s.buf.data() + old, kReadChunk);
  const int read_errno = errno;
  s.buf.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got > 0) {
    if (exited_) drain_idle_until_ = Clock::now() + kDrainIdle;
    split(s, false);
    return static_cast<std::size_t>(got);
  }
  if (got == 0 || (read_errno != EAGAIN && read_errno != EINTR)) end_stream(s);
  return 0;
}

void ChildProcess::IoLoop::write_stdin_data() {
  const std::string& data = state_.pending_stdin_;
  ssize_t w =
      write_no_sigpipe(stdin_fd_, data.data() + stdin_written_, data.size() - stdin_written_);
  if (w > 0) stdin_written_ += static_cast<std::size_t>(w);
  // A child that stops reading its input early is its own business, not an error.
  bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
  if (stdin_written_ == data.size() || failed) close_fd(stdin_fd_);
}

// Delivers the complete lines of `s.buf` (and, `at_eof`, the rest as a last line), cutting or
// dropping overlong ones, and keeps what is left for the next read.
void ChildProcess::IoLoop::split(Stream& s, bool at_eof) {
  if (raw(s)) {
    deliver_raw(s);
    return;
  }
  const std::size_t max_line = state_.max_line_bytes_;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.buf.find('\n', std::max(start, s.scanned));
    if (s.skipping) {
      if (nl == std::string::npos) {
        s.skipped += s.buf.size() - start;
        start = s.buf.size();
        if (at_eof) report_skipped(s);
        break;
      }
      s.skipped += nl + 1 - start;
      start = nl + 1;
      report_skipped(s);
      continue;
    }
    if (nl == std::string::npos || nl - start > max_line) {
      if (s.buf.size() - start > max_line) {
        if (s.is_stdout && state_.on_long_stdout_line_) {
          s.skipping = true;
          continue;
        }
        // Too long: cut a chunk, at a character boundary when one is near.
        std::size_t len = chunk_length(std::string_view(s.buf).substr(start), max_line);
        deliver(s, std::string_view(s.buf).substr(start, len));
        start += len;
        continue;
      }
      break;
    }
    std::size_t end = nl;
    if (end > start && s.buf[end - 1] == '\r') --end;
    deliver(s, std::string_view(s.buf).substr(start, end - start));
    start = nl + 1;
  }
  if (at_eof && start < s.buf.size()) {
    std::size_t end = s.buf.size();
    if (s.buf[end - 1] == '\r') --end;
    deliver(s, std::string_view(s.buf).substr(start, end - start));
    start = s.buf.size();
  }
  s.buf.erase(0, start);
  s.scanned = s.buf.size();
}

// ProcessSpec::raw_stdout, raw_stderr: the bytes as they came.
void ChildProcess::IoLoop::deliver_raw(Stream& s) {
  if (s.buf.empty()) return;
  std::string bytes = std::move(s.buf);
  s.buf.clear();
  s.scanned = 0;
  call_guarded(s.is_stdout ? state_.on_stdout_ : state_.on_stderr_, std::move(bytes));
}

// One line: queued for read_line, or handed to its stream's callback.
void ChildProcess::IoLoop::deliver(Stream& s, std::string_view bytes) {
  std::string line = utf8_lossy(bytes);
  if (s.is_stdout && !state_.on_stdout_) {
    std::lock_guard lock(state_.mu_);
    state_.queued_bytes_ += line.size();
    state_.lines_.push_back(std::move(line));
    state_.cv_.notify_all();
    return;
  }
  const LineCallback& cb = s.is_stdout ? state_.on_stdout_ : state_.on_stderr_;
  if (!cb) return;
  call_guarded(cb, std::move(line));
}

void ChildProcess::IoLoop::report_skipped(Stream& s) {
  s.skipping = false;
  call_guarded(state_.on_long_stdout_line_, std::exchange(s.skipped, 0));
}

void ChildProcess::IoLoop::end_stream(Stream& s) {
  split(s, true);
  close_fd(*s.fd);
  if (raw(s)) {
    // The end, which a raw reader cannot see otherwise.
    call_guarded(s.is_stdout ? state_.on_stdout_ : state_.on_stderr_, std::string());
  }
  if (s.is_stdout) {
    std::lock_guard lock(state_.mu_);
    state_.stdout_ended_ = true;
    state_.cv_.notify_all();
  }
}

}  // namespace kelvra::platform
