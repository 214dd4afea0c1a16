// Child processes: one-shot commands and long-lived children speaking over their standard streams.
//
// A program is started from an argument vector, never through a shell (callers that want one run
// "bash" "-c" themselves). Each child leads a session and a process group of its own: it never had
// a terminal to lose, and a kernel that shares the machine's time out by session then weighs its
// tree apart from this process's threads. Stopping the group stops everything the child started:
// on its deadline, on cancellation and when its handle is destroyed the whole group gets SIGKILL
// and the child is reaped. Descendants that leave the group (setsid, setpgid) are ended too: while
// the child runs, its process tree is followed through the kernel's child lists and remembered,
// so that a descendant whose parent has gone is still known.
//
// What this process cannot do once it is gone (killed by SIGKILL, say) its children's supervisor
// does: each program runs under kelvra_code_supervise (platform/bin/), which leads the group, is
// a child subreaper (so every orphan of the program's tree is re-parented to it) and holds the
// read end of a pipe only this process writes to; when the program ends or that pipe reads end of
// file, it kills the whole tree before it ends itself, as the program did. pid() is then the
// supervisor's pid, the group's id.
//
// A child spawned with a ProcessScope (ProcessSpec::background_scope) may leave processes running
// in the background: they are not ended when the child ends, but live on under its supervisor
// until the scope ends them, or this process ends. The child's own end is reported as usual; its
// output is read up to the moment it ends, and what its background processes write after that is
// read and dropped by the process's one keeper thread. A time-out, a cancellation or kill()
// still ends the whole tree.
//
// Ending is an act of this process, not left to the supervisor alone (a process of the tree, of
// the same user, may stop or kill its supervisor): the scope kills each of its trees itself, and
// the supervisor also watches this process through a pidfd and is non-dumpable, so that no
// process of the same non-root user can hold its lifeline open or attach to it. Where the kernel
// lets this process make control groups (its own cgroup v2 folder is writable, as a folder
// delegated to the user), each tree runs in a group of its own and is ended through it, so that
// even the orphans of a supervisor that was killed are found. Where it does not, they are found
// only while the supervisor lives (orphans of a killed supervisor go to init). The program starts
// inside its group where the kernel allows it (clone3), which costs less than a move after the
// fork. A group is removed by the process's one keeper thread once its tree has ended: removing
// one takes the kernel a while, which no caller waits for.
//
// Output is read concurrently from stdout and stderr and delivered as lines: the "\n" (and a "\r"
// before it) removed, invalid UTF-8 replaced by U+FFFD, a last line without newline delivered too.
// A line longer than ProcessSpec::max_line_bytes is delivered in chunks of at most that size, or,
// for stdout when ProcessSpec::on_long_stdout_line is set, dropped whole. A stream asked for raw
// (ProcessSpec::raw_stdout, raw_stderr) is delivered as its bytes come instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {

enum class StdinMode {
  kNull,     // /dev/null: a program reading its input sees end of file at once
  kPipe,     // a pipe the caller writes with ChildProcess::write_stdin
  kInherit,  // this process's own standard input
};

class ChildProcess;
namespace internal {
struct ChildState;
}  // namespace internal

// The owner of what commands leave running in the background (see the top of this file). Ending
// the scope, by end() or by destroying it, ends every such process of every command spawned with
// it, whole tree and all; so does the end of this process, however it comes. The scope's trees
// together may hold at most max_processes() live processes: when they hold more, each is ended,
// and take_notice() says so once. A scope holds no descriptor of its own. Thread-safe.
class ProcessScope {
 public:
  static constexpr std::size_t kDefaultMaxProcesses = 256;

  ProcessScope() = default;
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;
  ~ProcessScope() { end(); }

  // Ends the scope's background processes. A command spawned with the scope afterwards has its
  // background processes ended with it, as one spawned without a scope. Idempotent.
  void end();
  bool ended() const;
  // Ends the background processes left so far, and the commands of the scope still running;
  // commands spawned afterwards may leave theirs again.
  void end_processes();

  std::size_t max_processes() const;
  // 0: nothing may be left running.
  void set_max_processes(std::size_t max);
  // Why background processes of the scope were ended without being asked (the limit was passed),
  // once; "" when they were not.
  std::string take_notice();

 private:
  friend class ChildProcess;
  // Kills every tree of the scope; with `close`, the scope ends too.
  void end_trees(bool close);
  // A running command of the scope and its epoch (see below), or 0 when the scope has ended.
  std::uint64_t enter(ChildProcess* child);
  void leave(ChildProcess* child);
  // Hands a command whose program ended, leaving processes behind, to the keeper, which takes
  // its supervisor's pidfd and nothing else; false when the scope has ended, or its processes
  // were ended, since the command started. `known` is what was seen of its tree while it ran.
  bool adopt(std::uint64_t epoch, pid_t supervisor, int pidfd, const std::string& cgroup,
             std::map<pid_t, std::uint64_t> known);

  mutable std::mutex mu_;
  bool ended_ = false;
  // Counts the calls that ended the scope's processes: a command started before one is not kept.
  std::uint64_t epoch_ = 1;
  std::size_t max_processes_ = kDefaultMaxProcesses;
  std::vector<ChildProcess*> running_;
};

struct ProcessSpec {
  // Looked up in PATH (the child's PATH when the environment sets one) unless it contains a "/".
  std::string program;
  // The arguments after argv[0] (which is `program`), passed unchanged.
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Start from this process's environment, or from an empty one.
  bool inherit_env = true;
  // Applied on top: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  StdinMode stdin_mode = StdinMode::kNull;
  // When set, these bytes are written to the child's standard input, which is then closed
  // (stdin_mode is ignored).
  std::optional<std::string> stdin_data;
  // The child's whole group is killed this long after the start.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_line_bytes = std::size_t{8} * 1024 * 1024;
  // When set, a stdout line longer than max_line_bytes is not delivered in chunks: its bytes are
  // dropped up to the end of the line and this is called instead, on the I/O thread, with the
  // number of bytes dropped. For peers whose lines are whole messages, where a piece of one is
  // worse than none.
  std::function<void(std::size_t)> on_long_stdout_line;
  // stdout goes to the on_stdout callback as the bytes come, in order, neither split into lines
  // nor repaired as UTF-8, and once with an empty text when stdout has ended: for callers that
  // frame the child's output themselves.
  bool raw_stdout = false;
  // The same for stderr and the on_stderr callback: for callers that keep little of a large
  // output, or frame it themselves, and so need no string per line.
  bool raw_stderr = false;
  // When set (and not ended), what the program leaves running in the background lives until
  // the scope ends instead of ending with the program.
  std::shared_ptr<ProcessScope> background_scope;
};

struct ProcessResult {
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // killed because ProcessSpec::timeout passed
  bool cancelled = false;        // killed because the token was cancelled

  bool success() const { return exit_code == 0; }
};

using LineCallback = std::function<void(std::string line)>;

// A running child and its process group. Not movable: an I/O thread of its own reads the child's
// output for as long as the handle lives. Destroying the handle kills the group, waits (half a
// second at most) for the killed processes to release the output pipes, and reaps the child.
// Output lines still unread or undelivered then are dropped.
class ChildProcess {
 public:
  // Starts the child. Cancelling `token` kills the group, as does ProcessSpec::timeout.
  // stdout lines go to `on_stdout` when given (then read_line is unavailable), else they are queued
  // for read_line; stderr lines go to `on_stderr`, or are dropped. Callbacks run on the I/O thread,
  // one at a time; an exception from one is swallowed.
  static Result<std::unique_ptr<ChildProcess>> spawn(
      const ProcessSpec& spec, const CancellationToken& token = CancellationToken::none(),
      LineCallback on_stdout = nullptr, LineCallback on_stderr = nullptr);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's pid, which is also the id of its process group.
  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input (StdinMode::kPipe only). Fails when the
  // child has closed its input, when `token` is cancelled or `deadline` passes first; in the last
  // two cases part of the bytes may have been written.
  Status write_stdin(std::string_view bytes,
                     const CancellationToken& token = CancellationToken::none(),
                     Deadline deadline = kNoDeadline);
  // Closes the child's standard input so that it sees end of file. Idempotent.
  void close_stdin();

  // The next stdout line, or nullopt once stdout has ended and every line was read. Fails on
  // cancellation of `token` or when `deadline` passes; the child is not touched.
  Result<std::optional<std::string>> read_line(
      const CancellationToken& token = CancellationToken::none(), Deadline deadline = kNoDeadline);

  // Waits until the child has ended. Fails on cancellation of `token` or when `deadline` passes;
  // the child keeps running then.
  Result<ProcessResult> wait(const CancellationToken& token = CancellationToken::none(),
                             Deadline deadline = kNoDeadline);

  // The result once the child has ended, without waiting.
  std::optional<ProcessResult> try_wait();

  // Sends SIGKILL to the whole group at once. The child still has to be waited for (or the handle
  // destroyed) to learn its end.
  void kill();

 private:
  class IoLoop;  // the I/O thread (internal/child_io_loop.cpp)
  ChildProcess();
  static Result<std::unique_ptr<ChildProcess>> spawn_impl(const ProcessSpec& spec,
                                                          const CancellationToken& token,
                                                          LineCallback on_stdout,
                                                          LineCallback on_stderr);

  // Kills the program's whole tree, but not its supervisor, which is let go on (SIGCONT) to reap
  // what was killed, end what the scan could not see and then end as its program did; a child
  // that runs without a supervisor is killed with its group.
  void kill_tree_but_supervisor();
  // Adds the child's current descendants to those remembered and forgets those that have ended.
  void remember_descendants();
  void wake();
  // Blocks until the I/O thread has delivered every line it will deliver.
  void wait_output_done();

  friend class ProcessScope;
  friend Result<ProcessResult> run_process(const ProcessSpec&, const CancellationToken&,
                                           LineCallback, LineCallback);

  // Everything the handle and its I/O thread share (internal/child_state.hpp).
  std::unique_ptr<internal::ChildState> state_;
};

// Runs a program to its end, delivering its output lines as they come (on another thread, one
// call at a time). Returns how it ended, also when it was killed for its timeout or for `token`;
// fails only when it cannot be started. When it returns, the child's group has been killed and
// the child reaped: background processes it left in its group do not outlive it.
Result<ProcessResult> run_process(const ProcessSpec& spec, const CancellationToken& token,
                                  LineCallback on_stdout, LineCallback on_stderr);

struct ProcessOutput {
  ProcessResult result;
  std::string stdout_text;  // every line followed by "\n"
  std::string stderr_text;
};

// run_process, collecting the output.
Result<ProcessOutput> run_process_collect(
    const ProcessSpec& spec, const CancellationToken& token = CancellationToken::none());

// A program that ships with the engine: beside the library that holds this code (the installed
// module), else at `built_at` (where the build put it, or nullptr); nothing when neither has it.
std::optional<std::string> companion_program(std::string_view name, const char* built_at);

}  // namespace kelvra::platform
