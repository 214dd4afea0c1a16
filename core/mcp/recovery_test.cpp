// Servers that restart, fail at start, end between calls or take too long, played by the MCP
// SDK's own servers: what the calls see and what the status says.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/manager.hpp"
#include "core/mcp/testdata/fixture_servers.hpp"
#include "core/mcp/testdata/http_peers.hpp"
#include "core/mcp/transport/http_sse.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "platform/files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_name.hpp"

namespace kelvra::core::mcp {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using testdata::eventually;
using testdata::SdkHttpServer;

std::string text_of(const platform::Result<CallToolResult>& r) {
  return r.ok() ? tool_result_to_string(*r) : "error: " + r.error().message();
}

platform::Result<CallToolResult> echo(McpManager& manager, const std::string& server,
                                      const std::string& text) {
  return manager.call_server_tool(server, "echo", nlohmann::json{{"text", text}});
}

// `count` echo calls of `server` made at once: each one's outcome and how long it took.
struct Timed {
  platform::Result<CallToolResult> result = platform::Error("not run");
  double seconds = 0;
};
std::vector<Timed> echo_at_once(McpManager& manager, const std::string& server, int count) {
  std::vector<Timed> out(count);
  std::vector<std::thread> calls;
  for (int i = 0; i < count; ++i) {
    calls.emplace_back([&, i] {
      const auto start = Clock::now();
      out[i].result = echo(manager, server, "call " + std::to_string(i));
      out[i].seconds = testdata::seconds_since(start);
    });
  }
  for (auto& call : calls) call.join();
  return out;
}

McpServerConfig http_config(const std::string& url, bool streamable, uint64_t timeout_secs = 20) {
  McpServerConfig config;
  config.name = "web";
  if (streamable) {
    config.transport.value = McpTransportConfig::StreamableHttp{url, {}};
  } else {
    config.transport.value = McpTransportConfig::Http{url, {}};
  }
  config.tool_timeout_secs = timeout_secs;
  return config;
}

struct HttpCase {
  const char* name;
  std::vector<std::string> args;
  const char* path;
  bool streamable;
};

const std::vector<HttpCase>& http_cases() {
  static const std::vector<HttpCase> cases{
      {"sse", {"--transport", "sse"}, "/sse", false},
      {"streamable-events", {"--transport", "streamable"}, "/mcp", true},
      {"streamable-json", {"--transport", "streamable", "--json"}, "/mcp", true},
  };
  return cases;
}

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

using ::kelvra::testing::test_name;

class AnHttpServerThatRestarts : public ::testing::TestWithParam<HttpCase> {};

TEST_P(AnHttpServerThatRestarts, BetweenTwoCallsIsReconnected) {
  {
    const HttpCase& c = GetParam();
    auto server = std::make_unique<SdkHttpServer>(c.args);
    ASSERT_TRUE(server->ok());
    const std::string port = server->port();
    McpManager manager;
    manager.register_server(http_config(server->url(c.path), c.streamable));
    ASSERT_TRUE(manager.connect("web").ok());
    EXPECT_EQ(text_of(echo(manager, "web", "before")), "before");
    EXPECT_EQ(manager.get_status().at("web").state, McpServerState::kConnected);

    server->stop();
    if (!c.streamable) {
      // The event stream that held the session has ended: the status says so at once.
      ASSERT_TRUE(eventually(
          [&] { return manager.get_status().at("web").state == McpServerState::kReconnecting; }));
      EXPECT_TRUE(manager.get_status().at("web").error->starts_with(
          "The MCP server's SSE stream is down ("));
    }
    server = std::make_unique<SdkHttpServer>(with(c.args, {"--port", port}));
    ASSERT_TRUE(server->ok());

    EXPECT_EQ(text_of(echo(manager, "web", "after")), "after");
    const McpServerStatus status = manager.get_status().at("web");
    EXPECT_EQ(status.state, McpServerState::kConnected);
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.reconnects, 1u);
    EXPECT_EQ(status.tool_count, 7u);  // listed again
    ASSERT_TRUE(status.error && status.error_at);
    EXPECT_TRUE(status.error->starts_with(
        c.streamable ? "The MCP server no longer knows the session: " : "The MCP server's SSE s"))
        << *status.error;
    EXPECT_EQ(text_of(echo(manager, "web", "again")), "again");
    EXPECT_EQ(manager.get_status().at("web").reconnects, 1u);
  }
}

// The JSON form of streamable HTTP loses its session the same way as the event-stream form.
INSTANTIATE_TEST_SUITE_P(McpRecovery, AnHttpServerThatRestarts,
                         ::testing::Values(http_cases()[0], http_cases()[1]),
                         [](const auto& info) { return test_name(info.param.name); });

struct GoneCase {
  const char* name;
  const HttpCase* server;
  bool comes_back_broken;  // restarted refusing every initialize, else gone for good
  const char* error;       // the start of the call's error
};

const GoneCase kGoneCases[] = {
    {"sse_gone", &http_cases()[0], false,
     "MCP server 'web' restarted and could not be reconnected: The MCP server's SSE stream "
     "could not be opened again: "},
    {"streamable_broken", &http_cases()[1], true,
     "MCP server 'web' restarted and could not be reconnected: MCP server returned HTTP 503 "
     "Service Unavailable: "},
    {"streamable_gone", &http_cases()[1], false, "Streamable HTTP POST to "},
};

class AnHttpServerThatDoesNotComeBack : public ::testing::TestWithParam<GoneCase> {};

TEST_P(AnHttpServerThatDoesNotComeBack, FailsTheCallAndTheStatus) {
  {
    const GoneCase& c = GetParam();
    auto server = std::make_unique<SdkHttpServer>(c.server->args);
    ASSERT_TRUE(server->ok());
    const std::string port = server->port();
    McpManager manager;
    manager.register_server(http_config(server->url(c.server->path), c.server->streamable));
    ASSERT_TRUE(manager.connect("web").ok());
    ASSERT_EQ(text_of(echo(manager, "web", "before")), "before");
    server->stop();
    if (!c.server->streamable) {
      // Until the listener has seen the stream end, a call would still go to the old session.
      ASSERT_TRUE(eventually(
          [&] { return manager.get_status().at("web").state == McpServerState::kReconnecting; }));
    }
    if (c.comes_back_broken) {
      server = std::make_unique<SdkHttpServer>(
          with(c.server->args, {"--port", port, "--refuse-initialize"}));
      ASSERT_TRUE(server->ok());
    }

    const auto start = Clock::now();
    auto call = echo(manager, "web", "after");
    EXPECT_LT(testdata::seconds_since(start), 10);
    ASSERT_FALSE(call.ok());
    EXPECT_TRUE(call.error().message().starts_with(c.error)) << call.error().message();
    const McpServerStatus status = manager.get_status().at("web");
    EXPECT_EQ(status.state, McpServerState::kFailed);
    EXPECT_FALSE(status.connected);
    // With its causes: why the POST failed is beneath its outermost message.
    EXPECT_EQ(status.error, call.error().display());
    EXPECT_TRUE(status.error_at);
  }
}

INSTANTIATE_TEST_SUITE_P(McpRecovery, AnHttpServerThatDoesNotComeBack,
                         ::testing::ValuesIn(kGoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls that meet the session gone at once share the one new session being made: when its
// "initialize" is never answered, each ends at its own time-out, not one after another.
class AnHttpServerBackStuck : public ::testing::TestWithParam<HttpCase> {};

TEST_P(AnHttpServerBackStuck, FailsEveryWaitingCallAtItsOwnTimeOut) {
  const HttpCase& c = GetParam();
  auto server = std::make_unique<SdkHttpServer>(c.args);
  ASSERT_TRUE(server->ok());
  const std::string port = server->port();
  constexpr auto kTimeOut = 1200ms;
  transport::HttpTransportOptions http;
  http.timeout = kTimeOut;
  http.first_reconnect_delay = 20ms;
  McpManager manager(http);
  manager.register_server(http_config(server->url(c.path), c.streamable));
  ASSERT_TRUE(manager.connect("web").ok());
  ASSERT_EQ(text_of(echo(manager, "web", "before")), "before");
  server->stop();
  if (!c.streamable) {
    ASSERT_TRUE(eventually(
        [&] { return manager.get_status().at("web").state == McpServerState::kReconnecting; }));
  }
  server = std::make_unique<SdkHttpServer>(with(c.args, {"--port", port, "--hang-initialize"}));
  ASSERT_TRUE(server->ok());
  if (!c.streamable) {
    // The new stream is open: the calls find the session gone, not the server.
    auto* sse =
        dynamic_cast<transport::HttpSseTransport*>(manager.client("web")->transport().get());
    ASSERT_NE(sse, nullptr);
    ASSERT_TRUE(eventually([&] { return !sse->trouble().has_value(); }));
  }

  constexpr int kCalls = 6;
  const std::vector<Timed> calls = echo_at_once(manager, "web", kCalls);
  const double bound = 1.5 * std::chrono::duration<double>(kTimeOut).count();
  for (int i = 0; i < kCalls; ++i) {
    const auto& [result, took] = calls[i];
    ASSERT_FALSE(result.ok()) << i;
    // Over SSE a call sent while the handshake is under way is held by the transport itself,
    // which ends it at its time-out too (kTimedOut).
    EXPECT_TRUE(result.error().message().starts_with(
                    "MCP server 'web' restarted and could not be reconnected: ") ||
                (!c.streamable && result.error().is(platform::ErrorKind::kTimedOut)))
        << result.error().display();
    EXPECT_LT(took, bound) << "call " << i << ": " << result.error().display();
  }
  // The calls may end before the new session's stuck handshake gives up and the server is
  // marked failed.
  EXPECT_TRUE(eventually([&] {
    return manager.get_status().at("web").state == McpServerState::kFailed;
  })) << static_cast<int>(manager.get_status().at("web").state);
}

INSTANTIATE_TEST_SUITE_P(McpRecovery, AnHttpServerBackStuck,
                         ::testing::Values(http_cases()[0], http_cases()[1]),
                         [](const auto& info) { return test_name(info.param.name); });

// A server without sessions restarted between two calls, with a tool added, shows it by nothing:
// no request fails, no session is lost, and no stream need be open to end. The start of a run
// lists it anew once its list is as old as the relist interval, so the tool is offered from then
// on, in every run of the test.
TEST(McpRecovery, AStatelessServerRestartedBetweenCallsHasItsAddedToolListedAtARunsStart) {
  constexpr auto kInterval = 300ms;
  constexpr int kRuns = 20;
  const testing::TempDir dir;
  const std::string tools_file = (dir.path() / "tools.json").string();
  const std::vector<std::string> args = {"--transport", "streamable", "--stateless", "--tools-file",
                                         tools_file};
  int offered = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::filesystem::remove(tools_file);
    auto server = std::make_unique<SdkHttpServer>(args);
    ASSERT_TRUE(server->ok());
    transport::HttpTransportOptions http;
    http.relist_interval = kInterval;
    McpManager manager(http);
    manager.register_server(http_config(server->url("/mcp"), true));
    ASSERT_TRUE(manager.connect("web").ok());
    ASSERT_EQ(text_of(echo(manager, "web", "before")), "before");
    const auto listed_at = Clock::now();
    nlohmann::json names = nlohmann::json::array();
    for (const McpTool& tool : manager.get_server_tools("web")) names.push_back(tool.name);
    ASSERT_EQ(names.size(), 7u);
    ASSERT_TRUE(platform::atomic_write(
                    tools_file, nlohmann::json{{"tools", names}, {"named", {"fresh"}}}.dump())
                    .ok());
    const std::string port = server->port();
    server->stop();
    server = std::make_unique<SdkHttpServer>(with(args, {"--port", port}));
    ASSERT_TRUE(server->ok());

    // The rule's bound: the list is as old as the interval at the next run's start.
    std::this_thread::sleep_until(listed_at + kInterval);
    manager.relist_stale();
    if (manager.lists_tool("web", "fresh") == std::optional<bool>(true)) ++offered;
    EXPECT_EQ(text_of(echo(manager, "web", "after")), "after") << "run " << run;
    EXPECT_EQ(manager.get_status().at("web").tool_count, 8u) << "run " << run;
  }
  EXPECT_EQ(offered, kRuns);
}

TEST(McpRecovery, AStdioServerThatFailsAtStartShowsItsStderr) {
  McpManager manager;
  manager.register_server(testdata::sdk_server_config("fs", {"--import", "no_such_module_here"}));
  const auto outcome = manager.connect("fs");
  ASSERT_FALSE(outcome.ok());
  const std::string& error = outcome.error().message();
  EXPECT_TRUE(
      error.starts_with("MCP server closed its output: the process ended with code 1; "
                        "its last output on stderr: Traceback"))
      << error;
  EXPECT_TRUE(error.ends_with("ModuleNotFoundError: No module named 'no_such_module_here'"))
      << error;
  const McpServerStatus status = manager.get_status().at("fs");
  EXPECT_EQ(status.state, McpServerState::kFailed);
  EXPECT_EQ(status.error, error);
}

TEST(McpRecovery, AStdioServerThatWritesLotsToStderrKeepsItsLastLines) {
  // The server prints 20 KiB of numbered lines on stderr and exits 3 before it answers.
  const std::string script =
      "import sys\n"
      "for i in range(2000): sys.stderr.write('line %05d of the noise\\n' % i)\n"
      "sys.exit(3)\n";
  McpManager manager;
  McpServerConfig config = testdata::stdio_server_config("noisy", {"-c", script});
  manager.register_server(config);
  const auto outcome = manager.connect("noisy");
  ASSERT_FALSE(outcome.ok());
  const std::string& error = outcome.error().message();
  const std::string lead = "its last output on stderr: ";
  const size_t at = error.find(lead);
  ASSERT_NE(at, std::string::npos) << error;
  EXPECT_NE(error.find("the process ended with code 3"), std::string::npos);
  const std::string tail = error.substr(at + lead.size());
  EXPECT_LE(tail.size(), transport::kStderrTailBytes);
  EXPECT_GT(tail.size(), transport::kStderrTailBytes - 64);
  EXPECT_TRUE(tail.starts_with("line ")) << tail.substr(0, 40);  // from a line's start
  EXPECT_TRUE(tail.ends_with("line 01999 of the noise"));
}

TEST(McpRecovery, AStdioServerKilledBetweenTwoCallsIsStartedAgain) {
  McpManager manager;
  manager.register_server(testdata::stdio_server_config("fs"));
  ASSERT_TRUE(manager.connect("fs").ok());
  EXPECT_EQ(text_of(echo(manager, "fs", "first")), "first");
  auto pid_of = [&] {
    auto* stdio = dynamic_cast<transport::StdioTransport*>(manager.client("fs")->transport().get());
    return stdio != nullptr ? stdio->pid() : 0;
  };
  const pid_t first = pid_of();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(-first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !manager.get_status().at("fs").connected; }));
  McpServerStatus down = manager.get_status().at("fs");
  EXPECT_EQ(down.state, McpServerState::kFailed);
  EXPECT_TRUE(
      down.error->starts_with("MCP server closed its output: the process was killed by "
                              "signal 9"))
      << *down.error;

  EXPECT_EQ(text_of(echo(manager, "fs", "second")), "second");
  EXPECT_NE(pid_of(), first);
  const McpServerStatus up = manager.get_status().at("fs");
  EXPECT_EQ(up.state, McpServerState::kConnected);
  EXPECT_EQ(up.reconnects, 1u);
  EXPECT_TRUE(up.connected);
}

// A stdio server "fs" that runs the SDK's server at its first start and the Python lines `later`
// at each start after it; every start adds a line "start" to the file `starts`. Its files are the
// test's own: another run of it at the same time must not take them away.
McpServerConfig started_otherwise_again(const testing::TempDir& dir, const std::string& later,
                                        uint64_t timeout_secs, std::string& starts) {
  starts = (dir.path() / "starts").string();
  const std::string script =
      "import os, runpy, sys\n"
      "with open(sys.argv[1], 'a') as f:\n"
      "    f.write('start\\n')\n"
      "if os.path.getsize(sys.argv[1]) > len('start\\n'):\n" +
      later +
      "sys.argv = [sys.argv[2]]\n"
      "runpy.run_path(sys.argv[0], run_name='__main__')\n";
  const std::string script_file = (dir.path() / "otherwise_again.py").string();
  EXPECT_TRUE(platform::atomic_write(script_file, script).ok());
  McpServerConfig config;
  config.name = "fs";
  auto [program, args] =
      testdata::sdk_command(script_file, {starts, testdata::fixture_server("sdk_server.py")});
  config.transport.value = McpTransportConfig::Stdio{program, args};
  config.tool_timeout_secs = timeout_secs;
  return config;
}

// Connects the server, calls it once, kills its process and waits for the status to show it.
void connect_call_and_kill(McpManager& manager, const McpServerConfig& config) {
  manager.register_server(config);
  ASSERT_TRUE(manager.connect(config.name).ok());
  ASSERT_EQ(text_of(echo(manager, config.name, "first")), "first");
  auto* stdio =
      dynamic_cast<transport::StdioTransport*>(manager.client(config.name)->transport().get());
  ASSERT_NE(stdio, nullptr);
  ASSERT_EQ(::kill(-stdio->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !manager.get_status().at(config.name).connected; }));
}

TEST(McpRecovery, AStdioServerThatDiesAgainAtStartFailsTheCallWithItsStderr) {
  const testing::TempDir dir;
  std::string starts;
  McpManager manager;
  ASSERT_NO_FATAL_FAILURE(connect_call_and_kill(
      manager, started_otherwise_again(dir,
                                       "    sys.stderr.write('KeyError: the second start finds "
                                       "no key\\n')\n"
                                       "    sys.exit(1)\n",
                                       30, starts)));

  auto call = echo(manager, "fs", "second");
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().message(),
            "MCP server 'fs' could not be started again: MCP server closed its output: the "
            "process ended with code 1; its last output on stderr: KeyError: the second start "
            "finds no key");
  const McpServerStatus status = manager.get_status().at("fs");
  EXPECT_EQ(status.state, McpServerState::kFailed);
  EXPECT_EQ(status.error, call.error().message());
}

// Calls that meet a server started again whose "initialize" is never answered share that one
// start: each ends at its own time-out, not after the failures of those before it, and no call
// starts a process of its own.
TEST(McpRecovery, CallsMeetingAStdioServerBackStuckEachEndAtTheirOwnTimeOut) {
  const testing::TempDir dir;
  std::string starts;
  McpManager manager;
  ASSERT_NO_FATAL_FAILURE(connect_call_and_kill(
      manager, started_otherwise_again(dir, "    import time\n    time.sleep(3600)\n", 2, starts)));

  constexpr int kCalls = 5;
  const std::vector<Timed> calls = echo_at_once(manager, "fs", kCalls);
  const double bound = 1.5 * 2.0;
  for (int i = 0; i < kCalls; ++i) {
    const auto& [result, took] = calls[i];
    ASSERT_FALSE(result.ok()) << i;
    EXPECT_TRUE(
        result.error().message().starts_with("MCP server 'fs' could not be started again: "))
        << result.error().display();
    EXPECT_LT(took, bound) << "call " << i << ": " << result.error().display();
  }
  ASSERT_TRUE(
      eventually([&] { return manager.get_status().at("fs").state == McpServerState::kFailed; }));
  auto started = platform::read_file(starts);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, "start\nstart\n");  // the first process, and one started again
}

TEST(McpRecovery, AStdioServerAskingAThousandThingsAtOnceHasEveryOneAnswered) {
  McpManager manager;
  manager.register_server(testdata::sdk_server_config("fs"));
  ASSERT_TRUE(manager.connect("fs").ok());
  // Each of the server's requests gives up after a few seconds: one left unanswered shows in the
  // count rather than in a long wait.
  auto call =
      manager.client("fs")->call_tool("flood", nlohmann::json{{"count", 1000}, {"wait", 4}});
  EXPECT_EQ(text_of(call), "ping: 1000 of 1000 | roots/list: 1000 of 1000");
  EXPECT_EQ(text_of(echo(manager, "fs", "after")), "after");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct SlowCase {
  const char* name;
  std::vector<std::string> http_args;  // empty: stdio
  const char* path;
  bool streamable;
};

// A stdio server's handshake is bound by the same time-out, which an interpreter starting on a
// loaded machine may miss: its call is cancelled by the caller instead.
const SlowCase kSlowCases[] = {
    {"StdioCancelled", {}, "", false},
    {"Sse", {"--transport", "sse"}, "/sse", false},
    {"StreamableEvents", {"--transport", "streamable"}, "/mcp", true},
    {"StreamableJson", {"--transport", "streamable", "--json"}, "/mcp", true},
};

// The HTTP servers' time-out, and when the caller gives up on the stdio server's call.
constexpr std::chrono::milliseconds kGiveUp{600};

class ASlowTool : public ::testing::TestWithParam<SlowCase> {};

TEST_P(ASlowTool, PastItsTimeOutOrCancelledIsCancelledAtTheServer) {
  const SlowCase& c = GetParam();
  const bool by_caller = c.http_args.empty();
  const testing::TempDir dir;
  const std::string record = (dir.path() / "cancel_record").string();
  std::unique_ptr<SdkHttpServer> server;
  McpServerConfig config;
  if (by_caller) {
    config = testdata::sdk_server_config("slow", {"--record", record});
  } else {
    server = std::make_unique<SdkHttpServer>(with(c.http_args, {"--record", record}));
    ASSERT_TRUE(server->ok());
    config = http_config(server->url(c.path), c.streamable);
  }
  config.name = "slow";
  transport::HttpTransportOptions http;
  http.timeout = kGiveUp;
  McpManager manager(http);
  manager.register_server(config);
  ASSERT_TRUE(manager.connect("slow").ok());
  platform::CancellationToken token;
  std::thread canceller;
  // Taken before the canceller starts its wait, so the call can only end after the cancel.
  const auto start = Clock::now();
  if (by_caller) {
    canceller = std::thread([token] {
      std::this_thread::sleep_for(kGiveUp);
      token.cancel();
    });
  }
  auto call = manager.call_server_tool("slow", "sleep", nlohmann::json{{"seconds", 30}}, token);
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(
      call.error().is(by_caller ? platform::ErrorKind::kCancelled : platform::ErrorKind::kTimedOut))
      << call.error().display();
  EXPECT_GE(Clock::now() - start, kGiveUp);
  EXPECT_LT(testdata::seconds_since(start), 8);
  EXPECT_TRUE(eventually([&] { return read_file(record) == "cancelled\n"; })) << read_file(record);
  // Giving up on a call says nothing about the server: it is still connected and answers.
  EXPECT_EQ(manager.get_status().at("slow").state, McpServerState::kConnected);
  EXPECT_EQ(text_of(echo(manager, "slow", "still here")), "still here");
}

INSTANTIATE_TEST_SUITE_P(McpRecovery, ASlowTool, ::testing::ValuesIn(kSlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(McpRecovery, TheSseListenerComesBackOnItsOwnWithItsConfiguredBackOff) {
  auto server = std::make_unique<SdkHttpServer>(std::vector<std::string>{"--transport", "sse"});
  ASSERT_TRUE(server->ok());
  const std::string port = server->port();
  transport::HttpTransportOptions options;
  options.first_reconnect_delay = 20ms;
  auto t = transport::HttpSseTransport::connect_with_timeout(server->url(""), {}, 20, options);
  ASSERT_TRUE(t.ok()) << t.error().display();
  McpClient client("web", std::move(t).value());
  ASSERT_TRUE(client.initialize().ok());
  ASSERT_TRUE(client.list_tools().ok());
  server->stop();
  ASSERT_TRUE(eventually([&] { return client.transport()->trouble().has_value(); }));
  const uint64_t attempts =
      dynamic_cast<transport::HttpSseTransport&>(*client.transport()).listener_attempts();
  server = std::make_unique<SdkHttpServer>(
      std::vector<std::string>{"--transport", "sse", "--port", port});
  ASSERT_TRUE(server->ok());
  // With a 20 ms first wait the listener has tried many times while the server was away, and
  // finds it back without a call asking.
  ASSERT_TRUE(eventually([&] { return !client.transport()->trouble().has_value(); }));
  EXPECT_GT(dynamic_cast<transport::HttpSseTransport&>(*client.transport()).listener_attempts(),
            attempts);
  auto call = client.call_tool("echo", nlohmann::json{{"text", "back"}});
  ASSERT_TRUE(call.ok()) << call.error().display();
  EXPECT_EQ(tool_result_to_string(*call), "back");
  EXPECT_EQ(client.health()->view().reconnects, 1u);
}

}  // namespace
}  // namespace kelvra::core::mcp
