// The I/O thread of a ChildProcess (process.hpp), which process.cpp starts with each child.
#pragma once

#include <poll.h>
#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/internal/child_state.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {
namespace internal {

// A consumer that stops reading stdout makes the child block on its writes once this much is
// queued, instead of letting memory grow without bound.
inline constexpr std::size_t kQueueLimit = std::size_t{4} * 1024 * 1024;

}  // namespace internal

// The I/O thread: reads the child's output and delivers it, writes ProcessSpec::stdin_data,
// enforces the deadline and the token, follows the process tree and records the child's end.
// Each pass of run() takes the same steps in the same order; the state they share lives here.
class ChildProcess::IoLoop {
 public:
  explicit IoLoop(ChildProcess& child);
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  void run();

 private:
  // One output stream of the child, cut into lines.
  struct Stream {
    int* fd;
    bool is_stdout;
    std::string buf;
    std::size_t scanned = 0;  // bytes of buf already searched for "\n"
    bool skipping = false;    // inside a line too long to deliver, dropping its bytes
    std::size_t skipped = 0;  // bytes of that line dropped so far
  };

  // What one pass starts from.
  struct Pass {
    Clock::time_point now;
    bool paused = false;  // read_line's queue is full: stdout waits until the reader catches up
    bool cancel = false;  // the spawn token was cancelled
  };

  // The descriptors one pass polls, and where each sits (kNone: not polled this pass).
  struct PollSet {
    static constexpr std::size_t kNone = SIZE_MAX;
    std::array<pollfd, 6> fds{};
    nfds_t n = 0;
    std::size_t wake = kNone, pid = kNone, report = kNone, out = kNone, err = kNone, in = kNone;

    std::size_t add(int fd, short events) {
      fds[n] = pollfd{fd, events, 0};
      return n++;
    }
    bool ready(std::size_t i) const { return i != kNone && fds[i].revents != 0; }
  };

  // The steps of one pass, in order.
  bool begin_pass(Pass& pass);
  void kill_on_deadline_or_cancel(const Pass& pass);
  bool output_drained(const Pass& pass);
  void follow_tree(const Pass& pass);
  PollSet poll_set(const Pass& pass) const;
  std::optional<Clock::time_point> poll_until(const Pass& pass) const;
  void handle_ready(const PollSet& set);
  // After the last pass.
  void finish();

  bool check_exit(bool block = false);
  void note_exit(const siginfo_t& info);
  void read_report();
  // Reads what the stream holds now, up to the pipe's size; for a program whose background
  // processes may write on after it.
  void read_available(Stream& s);
  std::size_t read_output(Stream& s);  // the bytes read; 0 when none were waiting or at the end
  void write_stdin_data();
  void split(Stream& s, bool at_eof);
  bool raw(const Stream& s) const { return s.is_stdout ? state_.raw_stdout_ : state_.raw_stderr_; }
  void deliver_raw(Stream& s);
  void deliver(Stream& s, std::string_view bytes);
  void report_skipped(Stream& s);
  void end_stream(Stream& s);

  ChildProcess& child_;
  internal::ChildState& state_;
  Stream out_;
  Stream err_;
  // ProcessSpec::stdin_data is written here; a kPipe stdin belongs to write_stdin instead.
  int stdin_fd_ = -1;
  std::size_t stdin_written_ = 0;
  bool exited_ = false;  // the child has ended (as check_exit saw it)
  bool killed_ = false;  // the group was killed for the deadline or the token
  // Once the child has ended: when the pipes count as quiet, and when reading stops anyway.
  Clock::time_point drain_idle_until_{};
  Clock::time_point drain_hard_until_{};
  bool drain_paused_ = false;      // the last pass of the drain found stdout paused
  Clock::time_point next_scan_{};  // when the process tree is looked at next
};

}  // namespace kelvra::platform
