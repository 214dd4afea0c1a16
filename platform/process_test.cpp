#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/internal/cgroup.hpp"
#include "testing/proc_entries.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

const std::string R = "\xEF\xBF\xBD";

// Orphaned grandchildren are reparented to this test process, so that each test can reap the
// ones it started and learn how they ended, whatever init does on this machine.
class SubreaperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};
const auto* const kSubreaper = ::testing::AddGlobalTestEnvironment(new SubreaperEnvironment);

ProcessSpec bash(std::string script) {
  ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", std::move(script)};
  spec.timeout = 30s;
  return spec;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Members of process group `pgid` that are still running (ended ones, waiting for their reap or
// being reaped, do not count). Processes of other tests come and go meanwhile: one gone before
// its entry is read is skipped.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> live;
  for (pid_t pid : testing::proc_pids()) {
    const std::optional<std::string> stat =
        testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && testing::running_state(state)) live.push_back(pid);
  }
  return live;
}

// Expects `grandchild` to have been killed: reaped here with SIGKILL as its end, or already gone
// without a trace (its own parent may have reaped it in the moment before dying too).
void expect_killed_grandchild(pid_t grandchild) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(grandchild, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == grandchild) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  } else {
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(grandchild)))
        << "the grandchild is neither ours to reap nor gone";
  }
}

// Expects the whole group gone: the child reaped, `grandchild` killed, nothing left.
void expect_group_gone(pid_t pid, pid_t grandchild) {
  expect_killed_grandchild(grandchild);  // first: it blocks until the grandchild is dead
  EXPECT_TRUE(live_members(pid).empty());
  errno = 0;
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "a process of the group is still there";
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "the child should have been reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = run_process_collect(bash(c.script));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->result.exit_code, c.code) << c.script;
    EXPECT_EQ(r->result.signal, c.signal) << c.script;
    EXPECT_EQ(r->result.success(), c.code == 0);
    EXPECT_FALSE(r->result.timed_out || r->result.cancelled);
  }
}

TEST(RunProcess, PassesArgumentsUnchangedWithoutAShell) {
  std::vector<std::string> args = {"two words", "it's", "\"quoted\"", "$HOME",      "*",
                                   "",          "a\\b", "; rm -rf /", "caf\xC3\xA9"};
  ProcessSpec spec;
  spec.program = "printf";
  spec.args = {"[%s]\\n"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto r = run_process_collect(spec);
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->stdout_text, want);
}

TEST(RunProcess, UsesWorkingDirectoryAndEnvironment) {
  const ::kelvra::testing::TempDir tmp("kelvra-proc");
  const std::filesystem::path& dir = tmp.path();

  ProcessSpec spec = bash("pwd; echo \"foo=$KELVRA_FOO\"; echo \"home=${HOME-unset}\"");
  spec.cwd = dir.string();
  spec.env["KELVRA_FOO"] = "bar baz";
  spec.env["HOME"] = std::nullopt;
  auto r = run_process_collect(spec);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stdout_text, dir.string() + "\nfoo=bar baz\nhome=unset\n");

  ProcessSpec clean;
  clean.program = "env";  // found in the default PATH although the environment has none
  clean.inherit_env = false;
  clean.env["ONLY"] = "1";
  r = run_process_collect(clean);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stdout_text, "ONLY=1\n");

  std::filesystem::remove_all(dir);
}

TEST(RunProcess, StdinIsNullUnlessInputIsGiven) {
  ProcessSpec spec;
  spec.program = "cat";
  spec.timeout = 10s;
  auto start = Clock::now();
  auto r = run_process_collect(spec);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->result.exit_code, 0);
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_LT(ms_since(start), 5000) << "cat should see end of file at once";

  std::string big;
  for (int i = 0; i < 50000; ++i) big += "line " + std::to_string(i) + "\n";  // beyond a pipe
  for (const std::string& input : {std::string(), std::string("one\ntwo"), big}) {
    spec.stdin_data = input;
    r = run_process_collect(spec);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->result.exit_code, 0);
    std::string want = input;
    if (!want.empty() && want.back() != '\n') want += '\n';
    EXPECT_EQ(r->stdout_text, want) << "input of " << input.size() << " bytes";
  }
}

TEST(RunProcess, DeliversInterleavedStdoutAndStderrLines) {
  // Each line is written only once the one before it has been delivered (the callback leaves a
  // file the command waits for), so the order seen is the order written however busy the
  // machine is: lines of the two streams must come as they are written, not one stream first.
  const ::kelvra::testing::TempDir tmp("kelvra-proc");
  const std::string dir = tmp.path().string();
  std::mutex mu;
  std::vector<std::string> seen;
  auto deliver = [&](const char* stream, const std::string& l) {
    std::lock_guard lock(mu);
    seen.push_back(stream + l);
    std::FILE* f = std::fopen((dir + "/" + l).c_str(), "w");
    if (f != nullptr) std::fclose(f);
  };
  // Bounded, so that a runner that holds lines back fails the test rather than hanging it.
  const std::string wait_for =
      "n=0; until [ -e \"" + dir + "/$1\" ] || [ $n -ge 6000 ]; do sleep 0.005; n=$((n+1)); done";
  auto r = run_process(
      bash("w() { " + wait_for +
           "; }; for i in 1 2 3; do echo out$i; w out$i; echo err$i >&2; "
           "w err$i; done"),
      CancellationToken::none(), [&](std::string l) { deliver("1:", l); },
      [&](std::string l) { deliver("2:", l); });
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1:out1", "2:err1", "1:out2", "2:err2", "1:out3", "2:err3"}));
}

TEST(RunProcess, SplitsLinesWithLossyUtf8) {
  struct Case {
    std::string printf_arg;
    std::string want;
  } cases[] = {
      {"ok\\377\\376bad\\n\\303", "ok" + R + R + "bad\n" + R + "\n"},  // bad bytes, cut at the end
      {"a\\r\\nb\\n\\nlast", "a\nb\n\nlast\n"},  // CRLF, empty line, no final newline
      {"caf\\303\\251\\n", "caf\xC3\xA9\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = "printf";
    spec.args = {c.printf_arg};
    auto r = run_process_collect(spec);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->stdout_text, c.want) << c.printf_arg;
  }
}

TEST(RunProcess, HandlesVeryLongLines) {
  std::vector<std::size_t> sizes;
  auto r = run_process(
      bash("head -c 3000000 /dev/zero | tr '\\0' a; echo; echo short"), CancellationToken::none(),
      [&](std::string l) { sizes.push_back(l.size()); }, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3000000, 5}));

  // Over the limit, a line comes in chunks cut between characters, never inside one.
  ProcessSpec spec = bash("for i in $(seq 1000); do printf '\\303\\251'; done");
  spec.max_line_bytes = 301;
  std::string joined;
  std::size_t chunks = 0;
  r = run_process(
      spec, CancellationToken::none(),
      [&](std::string l) {
        EXPECT_LE(l.size(), 301u);
        EXPECT_EQ(l.find(R), std::string::npos);
        joined += l;
        ++chunks;
      },
      nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(joined.size(), 2000u);
  EXPECT_EQ(chunks, 7u);
}

TEST(RunProcess, DropsOverlongStdoutLinesWhenAsked) {
  // Lines of 400 and 5000 bytes around short ones, the last long one cut off by the end.
  ProcessSpec spec = bash(
      "printf 'a\\n'; head -c 400 /dev/zero | tr '\\0' x; printf '\\nb\\n';"
      "head -c 5000 /dev/zero | tr '\\0' y; printf '\\nc\\n'; head -c 700 /dev/zero | tr '\\0' z");
  spec.max_line_bytes = 300;
  std::vector<std::size_t> dropped;
  spec.on_long_stdout_line = [&](std::size_t n) { dropped.push_back(n); };
  std::vector<std::string> lines;
  auto r = run_process(
      spec, CancellationToken::none(), [&](std::string l) { lines.push_back(std::move(l)); },
      nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dropped, (std::vector<std::size_t>{401, 5001, 700}));
}

TEST(RunProcess, RawStdoutComesByteForByteThenOnceEmpty) {
  ProcessSpec spec = bash("printf 'a\\r\\nb\\377'; head -c 200000 /dev/zero; printf 'end'");
  spec.raw_stdout = true;
  std::string bytes;
  std::vector<std::size_t> empty_at;  // calls with an empty text, by number
  std::size_t calls = 0;
  auto r = run_process(
      spec, CancellationToken::none(),
      [&](std::string b) {
        if (b.empty()) empty_at.push_back(calls);
        bytes += b;
        ++calls;
      },
      nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(bytes, "a\r\nb\xFF" + std::string(200000, '\0') + "end");
  EXPECT_EQ(empty_at, std::vector<std::size_t>{calls - 1}) << "the end comes last, once";
}

TEST(RunProcess, KillsTheGroupAtTheDeadline) {
  ProcessSpec spec = bash("sleep 100 & echo $!; wait");
  spec.timeout = 300ms;
  pid_t grandchild = 0;
  auto start = Clock::now();
  auto r = run_process(
      spec, CancellationToken::none(), [&](std::string l) { grandchild = std::stoi(l); }, nullptr);
  double took = ms_since(start);
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::printf("deadline of 300 ms ended the command after %.1f ms\n", took);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(took, 5000);
  ASSERT_GT(grandchild, 0);
  expect_killed_grandchild(grandchild);
}

TEST(RunProcess, CancelReachesGrandchildrenPromptly) {
  CancellationToken token;
  std::promise<pid_t> grandchild_promise;
  std::atomic<pid_t> child_pid{0};
  std::atomic<bool> first{true};
  auto grandchild_future = grandchild_promise.get_future();
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    grandchild_future.wait();
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    token.cancel();
  });
  auto r = run_process(
      bash("echo $$; sleep 100 & echo $!; wait"), token,
      [&](std::string l) {
        if (first.exchange(false)) {
          child_pid = std::stoi(l);
        } else {
          grandchild_promise.set_value(std::stoi(l));
        }
      },
      nullptr);
  canceller.join();
  double took = ms_since(cancelled_at);
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::printf("cancel ended the command and its grandchild after %.1f ms\n", took);
  EXPECT_LT(took, 2000);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  expect_group_gone(child_pid, grandchild_future.get());
}

TEST(RunProcess, BackgroundProcessesDoNotOutliveTheCommand) {
  // The shell exits at once; its background child keeps the pipes open and is ended with it.
  auto start = Clock::now();
  pid_t child = 0, grandchild = 0;
  auto r = run_process(
      bash("echo $$; sleep 100 & echo $!"), CancellationToken::none(),
      [&](std::string l) { (child ? grandchild : child) = std::stoi(l); }, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::printf("command with a background process returned after %.1f ms\n", ms_since(start));
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(ms_since(start), 5000);
  expect_group_gone(child, grandchild);
}

// With a scope, what the command leaves in the background lives on past the command, whose own
// end is reported as it was, until the scope ends; and a command that leaves nothing behind is
// done with as any.
TEST(RunProcess, BackgroundProcessesOfAScopedCommandLiveUntilTheScopeEnds) {
  auto scope = std::make_shared<ProcessScope>();
  ProcessSpec spec = bash("sleep 100 & echo $!; exit 3");
  spec.background_scope = scope;
  pid_t background = 0;
  const auto start = Clock::now();
  auto r = run_process(
      spec, CancellationToken::none(), [&](std::string l) { background = std::stoi(l); }, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_LT(ms_since(start), 2000);
  ASSERT_GT(background, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(testing::proc_running(background));

  ProcessSpec plain = bash("echo alone");
  plain.background_scope = scope;
  auto alone = run_process_collect(plain);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->stdout_text, "alone\n");
  EXPECT_EQ(alone->result.exit_code, 0);

  scope->end();
  const auto until = Clock::now() + 5s;
  while (testing::proc_running(background) && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(testing::proc_running(background));
  // An ended scope keeps nothing: the next command's background ends with the command.
  ProcessSpec after = bash("sleep 100 & echo $!");
  after.background_scope = scope;
  pid_t late = 0;
  ASSERT_TRUE(
      run_process(
          after, CancellationToken::none(), [&](std::string l) { late = std::stoi(l); }, nullptr)
          .ok());
  EXPECT_FALSE(testing::proc_running(late));
}

// The pids a scoped command prints, one a line, once the command has ended.
std::vector<pid_t> leave_behind(const std::shared_ptr<ProcessScope>& scope, std::string script) {
  ProcessSpec spec = bash(std::move(script));
  spec.background_scope = scope;
  std::vector<pid_t> pids;
  auto r = run_process(
      spec, CancellationToken::none(), [&](std::string l) { pids.push_back(std::stoi(l)); },
      nullptr);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return pids;
}

bool ends_soon(pid_t pid) {
  const auto until = Clock::now() + 5s;
  while (testing::proc_running(pid) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return !testing::proc_running(pid);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Ending a scope's processes is an act of this process: a tree whose supervisor was stopped ends
// as well, and the orphans of one that was killed too where the kernel gives the tree a control
// group. The scope stays usable after end_processes, and holds no descriptor of its own.
TEST(ProcessScope, EndsItsTreesItselfAndHoldsNoDescriptor) {
  auto scope = std::make_shared<ProcessScope>();
  // bash -c runs as the supervisor's child: $PPID is the supervisor.
  std::vector<pid_t> stopped = leave_behind(scope, "sleep 100 & echo $!; echo $PPID");
  ASSERT_EQ(stopped.size(), 2u);
  ASSERT_EQ(::kill(stopped[1], SIGSTOP), 0);
  scope->end_processes();
  EXPECT_TRUE(ends_soon(stopped[0])) << "the tree of a stopped supervisor outlived its scope";
  EXPECT_TRUE(ends_soon(stopped[1])) << "the stopped supervisor stayed";

  // Commands of the scope leave processes again, and none holds a descriptor once it is gone.
  std::vector<pid_t> again = leave_behind(scope, "sleep 100 & echo $!");
  ASSERT_EQ(again.size(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(testing::proc_running(again[0]));
  const std::size_t before = open_descriptors();
  std::vector<std::shared_ptr<ProcessScope>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_shared<ProcessScope>());
    leave_behind(idle.back(), "true");
  }
  EXPECT_EQ(open_descriptors(), before);

  std::vector<pid_t> orphaned = leave_behind(scope, "sleep 100 & echo $!; echo $PPID");
  ASSERT_EQ(orphaned.size(), 2u);
  ASSERT_EQ(::kill(orphaned[1], SIGKILL), 0);
  if (internal::command_cgroup_base().empty()) {
    scope->end();
    ::kill(orphaned[0], SIGKILL);
    GTEST_SKIP() << "no writable cgroup v2 folder: a killed supervisor's orphans go to init";
  }
  EXPECT_TRUE(ends_soon(orphaned[0])) << "the orphan of a killed supervisor stayed";
  scope->end();
  EXPECT_TRUE(ends_soon(again[0]));
}

// The trees of one scope together hold at most its limit of live processes: passing it ends
// them, and the scope says why once.
TEST(ProcessScope, EndsTreesThatPassItsProcessLimit) {
  auto scope = std::make_shared<ProcessScope>();
  scope->set_max_processes(4);
  std::vector<pid_t> within = leave_behind(scope, "for i in 1 2 3; do sleep 100 & echo $!; done");
  std::this_thread::sleep_for(500ms);
  for (pid_t pid : within) EXPECT_TRUE(testing::proc_running(pid));
  EXPECT_EQ(scope->take_notice(), "");
  std::vector<pid_t> beyond = leave_behind(scope, "for i in 1 2; do sleep 100 & echo $!; done");
  for (pid_t pid : within) EXPECT_TRUE(ends_soon(pid));
  for (pid_t pid : beyond) EXPECT_TRUE(ends_soon(pid));
  EXPECT_NE(scope->take_notice().find("more than 4 live processes"), std::string::npos);
  EXPECT_EQ(scope->take_notice(), "");
}

// A descendant that left the group (setsid) ends with the command, on a time-out and on
// cancellation alike, and leaves no zombie of ours.
TEST(RunProcess, DescendantsInOtherSessionsEndWithTheCommand) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    ProcessSpec spec = bash("setsid sleep 1000 & echo $!; sleep 100");
    spec.timeout = cancel ? 30s : 300ms;
    CancellationToken token;
    std::atomic<pid_t> escaped{0};
    std::thread canceller;
    auto r = run_process(
        spec, token,
        [&](std::string l) {
          escaped = std::stoi(l);
          if (cancel) {
            canceller = std::thread([&] {
              std::this_thread::sleep_for(300ms);
              token.cancel();
            });
          }
        },
        nullptr);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(cancel ? r->cancelled : r->timed_out, true);
    ASSERT_GT(escaped.load(), 0);
    const auto start = Clock::now();
    while (testing::proc_running(escaped) && ms_since(start) < 5000)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(testing::proc_running(escaped)) << "the setsid descendant outlived the command";
    // Orphans come to this test process (a subreaper); it reaps what it was given.
    int status = 0;
    if (waitpid(escaped, &status, 0) == escaped) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
  }
}

// A command and its tree lead a session of their own, not this process's, with or without a
// scope for what they leave; the control group the tree ran in is gone soon after the call.
TEST(RunProcess, RunsTheTreeInASessionOfItsOwnAndRemovesItsGroupAfter) {
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "with a background scope" : "without a scope");
    // The shell's own session, from the sixth field of its stat line.
    ProcessSpec spec =
        bash("read -r -a stat < /proc/$$/stat; echo ${stat[5]}; cat /proc/self/cgroup");
    if (scoped) spec.background_scope = std::make_shared<ProcessScope>();
    std::vector<std::string> lines;
    auto child = ChildProcess::spawn(spec, CancellationToken::none(),
                                     [&](std::string line) { lines.push_back(std::move(line)); });
    ASSERT_TRUE(child.ok()) << child.error().display();
    const pid_t supervisor = (*child)->pid();
    EXPECT_EQ(::getsid(supervisor), supervisor);
    EXPECT_NE(::getsid(supervisor), ::getsid(0));
    ASSERT_TRUE((*child)->wait(CancellationToken::none(), deadline_after(20s)).ok());
    child->reset();  // every line delivered
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::to_string(supervisor)) << "the shell's session";
    std::string group;
    for (const std::string& line : lines) {
      if (line.rfind("0::", 0) == 0) group = line.substr(3);
    }
    ASSERT_FALSE(group.empty());
    if (internal::command_cgroup_base().empty()) continue;
    ASSERT_NE(group.find("/kelvra-code-"), std::string::npos) << group;
    const std::string folder = internal::command_cgroup_base() + group.substr(group.rfind('/'));
    const auto until = Clock::now() + 10s;
    while (std::filesystem::exists(folder) && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
}

TEST(RunProcess, RestoresDefaultSignalsInTheChild) {
  // An embedding interpreter ignores SIGPIPE; the child must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto r = run_process_collect(bash("yes | head -n1 >/dev/null; echo ${PIPESTATUS[0]}"));
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stdout_text, std::to_string(128 + SIGPIPE) + "\n");
}

TEST(RunProcess, ChildInheritsOnlyItsStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  ProcessSpec spec;
  spec.program = "ls";
  spec.args = {"/proc/self/fd"};
  auto r = run_process_collect(spec);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n3\n") << "3 is the directory ls itself reads";
}

TEST(RunProcess, ReportsStartFailuresAsErrors) {
  auto spec = [](std::string program, std::vector<std::string> args = {}) {
    ProcessSpec s;
    s.program = std::move(program);
    s.args = std::move(args);
    return s;
  };
  ProcessSpec bad_cwd = spec("true");
  bad_cwd.cwd = "/nonexistent-dir";
  ProcessSpec bad_env = spec("true");
  bad_env.env["A=B"] = "1";
  struct Case {
    ProcessSpec spec;
    std::string want;
  } cases[] = {
      {spec("kelvra-no-such-program"),
       "Failed to start process: Program not found: kelvra-no-such-program"},
      {spec("/nonexistent/tool"), "Failed to start process: Program not found: /nonexistent/tool"},
      {spec("/etc/passwd"), "Failed to start process: /etc/passwd: Permission denied"},
      {bad_cwd,
       "Failed to start process: Working directory /nonexistent-dir: No such file or directory"},
      {spec("true", {std::string("a\0b", 3)}),
       "Failed to start process: An argument contains a NUL byte"},
      {bad_env, "Failed to start process: Invalid environment variable name: \"A=B\""},
      {spec(""), "Failed to start process: The program name is empty"},
  };
  for (const auto& c : cases) {
    auto r = run_process_collect(c.spec);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST(RunProcess, SurvivesThrowingCallbacks) {
  int calls = 0;
  auto r = run_process(
      bash("echo a; echo b; echo c"), CancellationToken::none(),
      [&](std::string) {
        ++calls;
        throw std::runtime_error("callback failed");
      },
      nullptr);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ChildProcess, TalksLinesOverStdinAndStdout) {
  ProcessSpec spec;
  spec.program = "cat";
  spec.stdin_mode = StdinMode::kPipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error().display();
  auto& c = **child;
  auto deadline = deadline_after(10s);
  ASSERT_TRUE(c.write_stdin("{\"id\":1}\n").ok());
  auto line = c.read_line(CancellationToken::none(), deadline);
  ASSERT_TRUE(line.ok()) << line.error().display();
  EXPECT_EQ(*line, "{\"id\":1}");
  ASSERT_TRUE(c.write_stdin("a\nb\n").ok());
  EXPECT_EQ(*c.read_line(CancellationToken::none(), deadline), "a");
  EXPECT_EQ(*c.read_line(CancellationToken::none(), deadline), "b");
  EXPECT_FALSE(c.try_wait().has_value());
  c.close_stdin();
  auto end = c.read_line(CancellationToken::none(), deadline);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, std::nullopt) << "stdout ends when cat has seen end of input";
  auto result = c.wait(CancellationToken::none(), deadline);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_FALSE(c.write_stdin("late\n").ok());
}

TEST(ChildProcess, DeliversStderrToItsCallback) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errs;
  ProcessSpec spec = bash("echo starting >&2; read x; echo \"got $x\"; echo done >&2");
  spec.stdin_mode = StdinMode::kPipe;
  auto child = ChildProcess::spawn(spec, CancellationToken::none(), nullptr, [&](std::string l) {
    std::lock_guard lock(mu);
    errs.push_back(l);
    cv.notify_all();
  });
  ASSERT_TRUE(child.ok()) << child.error().display();
  ASSERT_TRUE((*child)->write_stdin("hello\n").ok());
  EXPECT_EQ(*(*child)->read_line(CancellationToken::none(), deadline_after(10s)), "got hello");
  auto result = (*child)->wait(CancellationToken::none(), deadline_after(10s));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(*(*child)->read_line(), std::nullopt);
  // The exit and the end of standard output can be seen before the I/O thread has handed the
  // last standard-error line to the callback.
  std::unique_lock lock(mu);
  cv.wait_for(lock, 10s, [&] { return errs.size() >= 2; });
  EXPECT_EQ(errs, (std::vector<std::string>{"starting", "done"}));
}

TEST(ChildProcess, WaitsEndOnDeadlineOrCancelWithoutKilling) {
  auto child = ChildProcess::spawn(bash("sleep 100"));
  ASSERT_TRUE(child.ok());
  auto& c = **child;

  auto start = Clock::now();
  auto line = c.read_line(CancellationToken::none(), deadline_after(100ms));
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().display(), "Timed out waiting for a line from the child process");
  EXPECT_EQ(line.error().kind(), ErrorKind::kTimedOut);
  EXPECT_LT(ms_since(start), 2000);

  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  start = Clock::now();
  auto result = c.wait(token);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Cancelled");
  EXPECT_EQ(result.error().kind(), ErrorKind::kCancelled);
  std::printf("a cancelled wait returned after %.1f ms\n", ms_since(start));
  EXPECT_LT(ms_since(start), 2000);
  EXPECT_FALSE(c.try_wait().has_value()) << "the child keeps running";

  // A wait whose deadline passes fails as a time-out, and the child keeps running too.
  result = c.wait(CancellationToken::none(), deadline_after(50ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Timed out waiting for the child process to end");
  EXPECT_EQ(result.error().kind(), ErrorKind::kTimedOut);
  EXPECT_FALSE(c.try_wait().has_value());

  c.kill();
  result = c.wait(CancellationToken::none(), deadline_after(10s));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->signal, SIGKILL);
  EXPECT_FALSE(result->cancelled || result->timed_out);
}

TEST(ChildProcess, SpawnTokenCancelKillsTheChild) {
  CancellationToken token;
  auto child = ChildProcess::spawn(bash("sleep 100"), token);
  ASSERT_TRUE(child.ok());
  auto start = Clock::now();
  token.cancel();
  auto result = (*child)->wait(CancellationToken::none(), deadline_after(10s));
  ASSERT_TRUE(result.ok());
  std::printf("cancel ended a long-lived child after %.1f ms\n", ms_since(start));
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(result->signal, SIGKILL);

  // A token cancelled before the start stops the child at once.
  start = Clock::now();
  auto r = run_process_collect(bash("sleep 100"), token);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->result.cancelled);
  EXPECT_LT(ms_since(start), 2000);
}

TEST(ChildProcess, DestroyingTheHandleKillsItsGroup) {
  pid_t pid, grandchild;
  {
    auto child = ChildProcess::spawn(bash("sleep 100 & echo $!; wait"));
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
    EXPECT_EQ(getpgid(pid), pid);
    auto line = (*child)->read_line(CancellationToken::none(), deadline_after(10s));
    ASSERT_TRUE(line.ok() && *line);
    grandchild = std::stoi(**line);
    EXPECT_EQ(getpgid(grandchild), pid);
  }
  expect_group_gone(pid, grandchild);
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFailsCleanly) {
  ProcessSpec spec;
  spec.program = "true";
  spec.stdin_mode = StdinMode::kPipe;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->wait(CancellationToken::none(), deadline_after(10s)).ok());
  auto s = (*child)->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "The child process closed its standard input");

  // A child that does not read: the write blocks until its deadline or its token.
  spec.program = "sleep";
  spec.args = {"100"};
  child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok());
  auto start = Clock::now();
  s = (*child)->write_stdin(std::string(1 << 20, 'x'), CancellationToken::none(),
                            deadline_after(200ms));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "Timed out writing to the child process");
  EXPECT_EQ(s.error().kind(), ErrorKind::kTimedOut);
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  s = (*child)->write_stdin(std::string(1 << 20, 'x'), token);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "Cancelled");
  EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(ms_since(start), 5000);
}

TEST(ChildProcess, SlowReaderLosesNothing) {
  // Far more output than is ever queued: the child waits for the reader instead.
  auto child = ChildProcess::spawn(bash("head -c 20000000 /dev/zero | tr '\\0' x | fold -w 999"));
  ASSERT_TRUE(child.ok());
  std::this_thread::sleep_for(500ms);  // let the queue fill up
  std::size_t lines = 0, bytes = 0;
  for (;;) {
    auto line = (*child)->read_line(CancellationToken::none(), deadline_after(30s));
    ASSERT_TRUE(line.ok()) << line.error().display();
    if (!*line) break;
    ++lines;
    bytes += (*line)->size();
  }
  EXPECT_EQ(bytes, 20000000u);
  EXPECT_EQ(lines, (20000000u + 998) / 999);
  auto result = (*child)->wait(CancellationToken::none(), deadline_after(10s));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->exit_code, 0);
}

TEST(ChildProcess, OutputLeftInThePipeWaitsForASlowReader) {
  // A little more than the queue takes (4 MiB): the child ends with the rest still in its pipe,
  // and a reader that comes back only after the drain would have ended still gets all of it.
  constexpr std::size_t kBytes = std::size_t{4} * 1024 * 1024 + std::size_t{60} * 1024;
  auto child = ChildProcess::spawn(
      bash("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x | fold -w 999"));
  ASSERT_TRUE(child.ok());
  // The pipe holds 64 KiB, room for the rest: the child ends before anything is read.
  ASSERT_TRUE((*child)->wait(CancellationToken::none(), deadline_after(10s)).ok());
  std::this_thread::sleep_for(2500ms);  // longer than the drain after the end may last
  std::size_t bytes = 0;
  for (;;) {
    auto line = (*child)->read_line(CancellationToken::none(), deadline_after(30s));
    ASSERT_TRUE(line.ok()) << line.error().display();
    if (!*line) break;
    bytes += (*line)->size();
  }
  EXPECT_EQ(bytes, kBytes);
}

}  // namespace
}  // namespace kelvra::platform
