#include "core/tools/builtin/bash.hpp"
#include "testing/proc_entries.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/tools/output_cap.hpp"
#include "platform/json/json.hpp"
#include "platform/process.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using ::kelvra::testing::proc_pids;
using ::kelvra::testing::proc_running;
using ::kelvra::testing::read_proc_file;
using ::kelvra::testing::TempDir;

class BashToolTest : public ::testing::Test {
 protected:
  platform::Result<ToolOutput> run(const json& args) {
    return tool_.execute(args, ctx_, platform::CancellationToken::none());
  }
  // What one streamed run gave: its result, and what its stream carried.
  struct Streamed {
    platform::Result<ToolOutput> out;
    std::string text;  // the deltas, joined
    std::size_t events = 0;
    std::size_t largest = 0;  // the longest delta
  };
  Streamed run_streamed(const json& args) {
    // As roomy as the agent loop's own: a smaller one only adds hand-offs between the threads.
    auto [tx, rx] = platform::bounded<ToolStreamEvent>(64);
    ctx_.event_tx = std::move(tx);
    std::string text;
    std::size_t events = 0;
    std::size_t largest = 0;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
      while (auto got = rx.recv()) {
        text += got.value->delta;
        ++events;
        largest = std::max(largest, got.value->delta.size());
      }
    });
    platform::Result<ToolOutput> out = run(args);
    ctx_.event_tx.reset();  // the last sender: the consumer sees the channel close
    consumer.join();
    return {std::move(out), std::move(text), events, largest};
  }
  TempDir dir_;
  ToolContext ctx_ = ToolContext::make(dir_.path());
  BashTool tool_;
};

// Whether `pid` still runs: gone, or a zombie waiting to be reaped, counts as ended. Waits up to
// three seconds for a killed process to get there.
bool process_alive(pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(3);
  do {
    if (!proc_running(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < until);
  return true;
}

TEST_F(BashToolTest, CompletedCommands) {
  struct Case {
    std::string command;
    std::string content;
    bool success;
    int exit_code;
  };
  const Case cases[] = {
      {"echo hi", "hi\n", true, 0},
      {"printf 'a\\r\\nb'", "a\nb\n", true, 0},
      {"exit 3", "", false, 3},
      {"kill -9 $$", "", false, -1},
      {"pwd", dir_.path().string() + "\n", true, 0},
      // Standard input is /dev/null, so a reader sees end of file at once.
      {"cat; echo done", "done\n", true, 0},
      // Invalid UTF-8 is replaced, and what follows it is still collected.
      {"printf 'a\\377b\\nnext\\n'",
       "a\xEF\xBF\xBD"
       "b\nnext\n",
       true, 0},
      {"echo out; sleep 0.2; echo err >&2; exit 1", "out\nerr\n", false, 1},
      // A last line without "\n" gets one; a line held open is ended where the other stream
      // speaks, and a line longer than 64 KiB is passed on in pieces.
      {"printf a; printf 'b\\n' >&2", "b\na\n", true, 0},
      {"python3 -c \"import sys, time; sys.stdout.write('a' * 100000); sys.stdout.flush(); "
       "time.sleep(0.1); sys.stderr.write('x\\n'); sys.stderr.flush(); time.sleep(0.1); "
       "print()\"",
       std::string(65536, 'a') + "\nx\n" + std::string(100000 - 65536, 'a') + "\n", true, 0},
  };
  auto bare = [](std::string text) {
    std::erase(text, '\n');
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Without a stream, and with one: the same result, and the stream carries every byte.
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "not streamed");
      Streamed ran = streamed ? run_streamed({{"command", c.command}})
                              : Streamed{run({{"command", c.command}}), {}};
      const platform::Result<ToolOutput>& out = ran.out;
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_EQ(out->content, c.content);
      EXPECT_EQ(out->success, c.success);
      ASSERT_TRUE(out->metadata.has_value());
      EXPECT_EQ(**out->metadata, json({{"exit_code", c.exit_code}}));
      if (streamed) {
        EXPECT_EQ(bare(ran.text), bare(c.content));
      }
    }
  }
}

TEST_F(BashToolTest, MissingCommand) {
  for (const json& args : {json(nullptr), json::object(), json{{"command", 42}}}) {
    platform::Result<ToolOutput> out = run(args);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, ToolOutput::error("command parameter is required"));
  }
}

TEST_F(BashToolTest, CommandEnvironmentIsAdded) {
  ctx_.command_env = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"KELVRA_TEST_VAR", "a b;c"}, {"HOME", "/elsewhere"}});
  platform::Result<ToolOutput> out = run({{"command", "echo \"$KELVRA_TEST_VAR|$HOME\""}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content, "a b;c|/elsewhere\n");
}

TEST_F(BashToolTest, TimeOutKillsTheWholeGroupInMilliseconds) {
  const fs::path pid_file = dir_.path() / "bg.pid";
  const auto start = Clock::now();
  platform::Result<ToolOutput> out = run(
      {{"command", "sleep 100 & echo $! > bg.pid; echo started; sleep 100"}, {"timeout", 1500}});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, ToolOutput::error("started\n\n\n[Command timed out after 1500ms]"));
  // Counted in milliseconds: not rounded down to one second.
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 10.0);
  std::printf("time-out of 1500 ms returned after %.3f s\n", took);

  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ASSERT_GT(background, 0);
  EXPECT_FALSE(process_alive(background)) << "background child survived the time-out";
}

// A process that left the command's group and session is gone after a time-out too: the test
// counts the processes running its unique command line.
TEST_F(BashToolTest, TimeOutEndsDescendantsThatLeftTheGroup) {
  const std::string seconds = "1000." + std::to_string(::getpid());
  auto count = [&] {
    // Any listed process may end before its files are read; it then counts as gone.
    int n = 0;
    for (pid_t pid : proc_pids()) {
      const auto cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline != std::string("sleep") + '\0' + seconds + '\0') continue;
      if (proc_running(pid)) ++n;
    }
    return n;
  };
  platform::Result<ToolOutput> out =
      run({{"command", "setsid sleep " + seconds + " & sleep 100"}, {"timeout", 500}});
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->success);
  EXPECT_NE(out->content.find("[Command timed out after 500ms]"), std::string::npos)
      << out->content;
  const auto start = Clock::now();
  while (count() > 0 && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count(), 0) << "the setsid descendant outlived the call";
}

TEST_F(BashToolTest, NonIntegerTimeoutsTakeTheDefault) {
  // Each of these would kill the command if it were read as one second (or less). The commands
  // run side by side and end only once a real one-second time-out, started after all of them,
  // has fired: any of them read as one second would have been killed before that.
  const std::vector<json> timeouts = {json("1000"), json(1000.5), json(-1), json(1e3), json(true)};
  std::vector<std::optional<platform::Result<ToolOutput>>> outs(timeouts.size());
  std::vector<std::thread> runners;
  for (size_t i = 0; i < timeouts.size(); ++i) {
    runners.emplace_back([&, i] {
      const std::string command = "touch started" + std::to_string(i) +
                                  "; until [ -e released ]; do sleep 0.01; done; echo ok";
      outs[i] = run({{"command", command}, {"timeout", timeouts[i]}});
    });
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < timeouts.size(); ++i) {
    while (!fs::exists(dir_.path() / ("started" + std::to_string(i))) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  platform::Result<ToolOutput> killed = run({{"command", "sleep 1.3; echo ok"}, {"timeout", 1000}});
  std::ofstream(dir_.path() / "released").close();
  for (auto& runner : runners) runner.join();

  for (size_t i = 0; i < timeouts.size(); ++i) {
    SCOPED_TRACE(timeouts[i].dump());
    ASSERT_TRUE(outs[i].has_value() && outs[i]->ok());
    EXPECT_EQ((*outs[i])->content, "ok\n");
    EXPECT_TRUE((*outs[i])->success);
  }
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->content, "\n\n[Command timed out after 1000ms]");
  EXPECT_FALSE(killed->metadata.has_value());
}

TEST_F(BashToolTest, OutputIsCappedAndEveryLineStreamed) {
  // 2000 lines of 100 bytes, newline included: 200000 bytes.
  Streamed ran = run_streamed({{"command", "for i in $(seq 2000); do printf '%099d\\n' $i; done"}});
  const platform::Result<ToolOutput>& out = ran.out;
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success);
  // Whole lines up to the cap, then the closing line.
  const std::string notice = truncation_notice(102400, 200000, kRestOfCommand);
  ASSERT_EQ(out->content.size(), BashTool::kOutputCap + notice.size());
  EXPECT_EQ(out->content.substr(BashTool::kOutputCap), notice);
  EXPECT_EQ(out->content.substr(0, 100), std::string(99 - 1, '0') + "1\n");
  EXPECT_EQ(out->content.substr(BashTool::kOutputCap - 100, 100),
            std::string(99 - 4, '0') + "1024\n");
  // One event per line.
  EXPECT_EQ(ran.events, 2000u);
  EXPECT_EQ(ran.text.size(), 200000u);
  EXPECT_EQ(std::count(ran.text.begin(), ran.text.end(), '\n'), 2000);
}

// Whatever a command prints, the result holds at most the cap and a closing line saying how
// much was left out, while every byte is still streamed.
// Every kind of huge output is capped, streamed whole in pieces, and gives the same result when
// nobody streams. One case per test: each moves megabytes through the stream.
struct HugeOutput {
  const char* name;
  std::string command;
  std::size_t streamed;      // bytes streamed
  std::string head;          // how the result begins
  std::string notice_total;  // the total in the closing line
};

class EveryKindOfHugeOutput : public BashToolTest,
                              public ::testing::WithParamInterface<HugeOutput> {};

TEST_P(EveryKindOfHugeOutput, IsCapped) {
  const HugeOutput& c = GetParam();
  Streamed ran = run_streamed({{"command", c.command}});
  const platform::Result<ToolOutput>& out = ran.out;
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success);
  EXPECT_LE(out->content.size(), kOutputCap + kClosingRoom);
  EXPECT_TRUE(out->content.starts_with(c.head));
  const std::size_t notice = out->content.rfind("\n[output truncated: ");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LE(notice, kOutputCap);
  EXPECT_NE(out->content.find(c.notice_total, notice), std::string::npos);
  EXPECT_TRUE(out->content.ends_with(std::string(kRestOfCommand) + "]"));
  EXPECT_EQ(ran.text.size(), c.streamed);
  // A long line is passed on in pieces, never held whole (a piece of bytes that are not UTF-8
  // grows by its replacement characters).
  EXPECT_LE(ran.largest, std::size_t{3} * 64 * 1024 + 4);
  // With nobody streaming, what is past the cap is only counted: the result is the same.
  platform::Result<ToolOutput> unstreamed = run({{"command", c.command}});
  ASSERT_TRUE(unstreamed.ok());
  EXPECT_EQ(unstreamed->content, out->content);
}

INSTANTIATE_TEST_SUITE_P(
    BashToolTest, EveryKindOfHugeOutput,
    ::testing::Values(
        HugeOutput{"one_4_MB_line", "python3 -c \"print('x'*4000000)\"", 4000001,
                   std::string(1000, 'x'), "of 4,000,001 characters"},
        HugeOutput{"ten_MB_of_short_lines", "yes abcdefghi | head -c 10000000", 10000000,
                   "abcdefghi\nabcdefghi\n", "of 10,000,000 characters"},
        // Each byte that is not UTF-8 reads as one U+FFFD: 3 bytes streamed per byte printed.
        HugeOutput{"binary_output", "head -c 3000000 /dev/zero | tr '\\0' '\\377'", 9000001,
                   "\xef\xbf\xbd\xef\xbf\xbd", "of 3,000,001 characters"}),
    [](const ::testing::TestParamInfo<HugeOutput>& info) { return std::string(info.param.name); });

TEST_F(BashToolTest, GoneStreamReceiverIsIgnored) {
  auto [tx, rx] = platform::bounded<ToolStreamEvent>(1);
  ctx_.event_tx = std::move(tx);
  { auto dropped = std::move(rx); }
  platform::Result<ToolOutput> out = run({{"command", "seq 100 | tail -n 1"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content, "100\n");
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// The pid a command writes to `file` (whole: written to a name beside it, then renamed), once
// the process runs; 0 if that takes more than 30 s.
pid_t wait_for_pid(const fs::path& file) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    const pid_t pid = read_pid(file);
    if (pid > 0 && proc_running(pid)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

TEST_F(BashToolTest, CancellationEndsTheCallAndTheGroup) {
  platform::CancellationToken cancel;
  std::atomic<pid_t> background{0};
  Clock::time_point cancelled_at{};
  // The cancel comes once the background process exists: before that there is none to end.
  std::thread canceller([&] {
    background = wait_for_pid(dir_.path() / "bg.pid");
    cancelled_at = Clock::now();
    cancel.cancel();
  });
  platform::Result<ToolOutput> out = tool_.execute(
      json{{"command", "sleep 100 & echo $! > bg.tmp && mv bg.tmp bg.pid; sleep 100"}}, ctx_,
      cancel);
  const auto returned = Clock::now();
  canceller.join();
  const double took = std::chrono::duration<double>(returned - cancelled_at).count();
  EXPECT_FALSE(out.ok());
  EXPECT_LT(took, 10.0) << "the call waited for its command";
  std::printf("cancelled call returned %.3f s after the cancel\n", took);
  ASSERT_GT(background.load(), 0);
  EXPECT_FALSE(process_alive(background));
}

// With the session's process scope, what a command starts in the background stays for the next
// command, however it detached itself, until the scope ends; without one it ends with the call.
TEST_F(BashToolTest, BackgroundProcessesLiveAsLongAsTheScope) {
  struct Case {
    const char* start;  // leaves one process in the background, its pid in bg.pid
    bool scoped;
    bool drop_scope;  // the last handle of the scope goes, instead of end()
  };
  const Case cases[] = {
      {"sleep 100 & echo $! > bg.pid; echo started", true, false},
      {"nohup sleep 100 >/dev/null 2>&1 & echo $! > bg.pid; echo started", true, true},
      {"setsid sleep 100 & echo $! > bg.pid; echo started", true, false},
      {"sleep 100 & echo $! > bg.pid; echo started", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ctx_.process_scope = c.scoped ? std::make_shared<platform::ProcessScope>() : nullptr;
    const auto start = Clock::now();
    platform::Result<ToolOutput> out = run({{"command", c.start}});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->content, "started\n");
    EXPECT_LT(took, 2.0);
    const pid_t background = read_pid(dir_.path() / "bg.pid");
    ASSERT_GT(background, 0);
    if (!c.scoped) {
      EXPECT_FALSE(process_alive(background)) << "it outlived its command";
      continue;
    }
    platform::Result<ToolOutput> next =
        run({{"command", "kill -0 " + std::to_string(background) + " && echo alive"}});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->content, "alive\n");
    if (c.drop_scope) {
      ctx_.process_scope.reset();
    } else {
      ctx_.process_scope->end();
    }
    EXPECT_FALSE(process_alive(background)) << "it outlived its scope";
  }
}

// A background process that keeps writing to the command's output does not hold the call: the
// call returns when the shell exits, with what was written up to then.
TEST_F(BashToolTest, ABackgroundWriterDoesNotHoldTheCall) {
  ctx_.process_scope = std::make_shared<platform::ProcessScope>();
  const auto start = Clock::now();
  platform::Result<ToolOutput> out = run(
      {{"command", "echo done; (while true; do echo tick; sleep 0.01; done) & echo $! > bg.pid"}});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(out.ok());
  // At most what the writer got out before the shell's exit comes with it.
  EXPECT_EQ(out->content.rfind("done\n", 0), 0u) << out->content;
  EXPECT_LT(out->content.size(), 100u) << out->content;
  EXPECT_LT(took, 1.0) << "the call waited for its background writer";
  const pid_t background = read_pid(dir_.path() / "bg.pid");
  ASSERT_GT(background, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it writes on, unread
  EXPECT_TRUE(proc_running(background));  // alive now (process_alive would watch it for 3 s)
  ctx_.process_scope->end();
  EXPECT_FALSE(process_alive(background));
}

// A background process that keeps the output open past the shell's end: what the shell wrote is
// still all there, its last line without "\n" included.
TEST_F(BashToolTest, TheLastLineOfAScopedCommandIsKeptWhileItsOutputStaysOpen) {
  ctx_.process_scope = std::make_shared<platform::ProcessScope>();
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "not streamed");
    const json args = {{"command", "sleep 5 & echo first; printf last"}};
    platform::Result<ToolOutput> out = streamed ? run_streamed(args).out : run(args);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->content, "first\nlast\n");
  }
  ctx_.process_scope->end();
}

// A time-out or a cancel ends the whole tree, background processes included, with a scope too.
TEST_F(BashToolTest, ATimeOutEndsTheBackgroundProcessesOfAScopedCommand) {
  ctx_.process_scope = std::make_shared<platform::ProcessScope>();
  platform::Result<ToolOutput> out =
      run({{"command", "setsid sleep 100 & echo $! > bg.pid; sleep 100"}, {"timeout", 300}});
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->success);
  EXPECT_FALSE(process_alive(read_pid(dir_.path() / "bg.pid")));
}

TEST_F(BashToolTest, ShellThatCannotStartIsAnErrorValue) {
  ctx_.workspace = dir_.path() / "missing";
  platform::Result<ToolOutput> out = run({{"command", "echo hi"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display().rfind("Failed to spawn shell: ", 0), 0u) << out.error().display();
}

class RecordingSandbox : public BashSandbox {
 public:
  platform::Result<SandboxOutput> exec_command(std::string_view command,
                                               std::string_view working_directory,
                                               const platform::CancellationToken&) override {
    seen = std::string(command) + " @ " + std::string(working_directory);
    if (fail) return platform::Error(platform::ErrorKind::kIo, "no capacity");
    return SandboxOutput{"out", "err", 2};
  }
  std::string seen;
  bool fail = false;
};

TEST_F(BashToolTest, SandboxAnswersInsteadOfTheHostShell) {
  auto sandbox = std::make_shared<RecordingSandbox>();
  ctx_.sandbox = sandbox;
  auto [tx, rx] = platform::bounded<ToolStreamEvent>(4);
  ctx_.event_tx = std::move(tx);
  platform::Result<ToolOutput> out = run({{"command", "touch here"}, {"timeout", 0}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content, "outerr");
  EXPECT_FALSE(out->success);
  EXPECT_EQ(**out->metadata, json({{"exit_code", 2}}));
  EXPECT_EQ(sandbox->seen, "touch here @ /workspace");
  EXPECT_FALSE(fs::exists(dir_.path() / "here"));
  EXPECT_EQ(rx.try_recv().status, platform::RecvStatus::kEmpty);

  sandbox->fail = true;
  platform::Result<ToolOutput> failed = run({{"command", "true"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Sandbox bash execution failed: no capacity");
  // The sandbox's kind survives the wrapping text, for a caller that branches on it.
  EXPECT_EQ(failed.error().kind(), platform::ErrorKind::kIo);
}

TEST_F(BashToolTest, Schema) {
  const json schema = *tool_.parameters();
  EXPECT_EQ(platform::json::dump(schema["properties"]),
            R"({"command":{"description":"Required. The exact shell command to execute. Always )"
            R"(provide this exact field name: 'command'.","type":"string"},"timeout":)"
            R"({"description":"Optional. Timeout in milliseconds. Default: 120000.","type":)"
            R"("integer"}})");
  EXPECT_EQ(schema["required"], json::array({"command"}));
  EXPECT_EQ(schema["examples"][1], json({{"command", "npm test"}, {"timeout", 300000}}));
  EXPECT_EQ(schema["additionalProperties"], false);
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
