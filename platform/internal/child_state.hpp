// What a ChildProcess (process.hpp) and its I/O thread (child_io_loop.cpp) share: the child's
// descriptors, what the spawn asked for, and what the thread has seen of the child so far.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/cancellation.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

namespace kelvra::platform::internal {

struct ChildState {
  pid_t pid_ = -1;
  bool supervised_ = false;  // pid_ is the supervisor of the program (see the top of process.hpp)
  // The supervisor keeps the program's background processes and reports the program's end on
  // report_fd_.
  bool keeps_background_ = false;
  int report_fd_ = -1;
  int pidfd_ = -1;
  int wake_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::size_t max_line_bytes_ = 0;
  std::optional<Clock::time_point> kill_at_;
  LineCallback on_stdout_;
  LineCallback on_stderr_;
  std::function<void(std::size_t)> on_long_stdout_line_;
  // The tree's control group, "" when it has none (see the top of process.hpp).
  std::string cgroup_;
  // The scope that keeps the program's background processes, and its epoch at the start.
  std::shared_ptr<ProcessScope> scope_;
  std::uint64_t scope_epoch_ = 0;
  bool stdin_from_data_ = false;
  bool raw_stdout_ = false;
  bool raw_stderr_ = false;
  std::string pending_stdin_;  // ProcessSpec::stdin_data, written by the I/O thread

  std::mutex stdin_mu_;  // serialises write_stdin and close_stdin
  int stdin_fd_ = -1;

  std::mutex mu_;  // guards what follows; cv_ signals every change
  std::condition_variable cv_;
  bool exited_ = false;  // the child has ended (not yet reaped: its pid keeps the group id ours)
  bool reaped_ = false;
  bool output_done_ = false;  // the I/O thread has finished
  bool stdout_ended_ = false;
  bool stop_ = false;
  bool cancel_requested_ = false;
  // The program ended on its own while its supervisor lives on for its background processes:
  // the handle then leaves them to the scope.
  bool background_kept_ = false;
  ProcessResult result_;
  // Every descendant seen while the child ran, with its start time (so that a reused pid is
  // never taken for it).
  std::map<pid_t, uint64_t> descendants_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;

  CancelRegistration cancel_registration_;
  std::thread io_thread_;
};

}  // namespace kelvra::platform::internal
