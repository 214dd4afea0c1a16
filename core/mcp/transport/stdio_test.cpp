#include "core/mcp/transport/stdio.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/testdata/fixture_servers.hpp"
#include "platform/log.hpp"

namespace kelvra::core::mcp::transport {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;

using testdata::fixture_server;
using testdata::python;

std::unique_ptr<StdioTransport> fault_server(const char* mode, uint64_t timeout_secs = 20) {
  auto t = StdioTransport::spawn_with_timeout(python(), {fixture_server("fault_server.py"), mode},
                                              {}, timeout_secs);
  EXPECT_TRUE(t.ok()) << t.error().display();
  return t.ok() ? std::move(t).value() : nullptr;
}

// Whether `done` comes true within a generous bound.
template <typename Done>
bool eventually(Done done) {
  const auto until = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True once no process of the group led by `pid` is left, zombies included. Members other than
// the child itself are reaped by whoever inherits them, a moment after they were killed.
bool group_gone(pid_t pid) {
  return eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; });
}
bool process_gone(pid_t pid) {
  return eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

JsonRpcRequest ping(uint64_t id) { return JsonRpcRequest::create(id, "ping"); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(StdioTransport, RepliesReachTheirRequestsThroughFaultyOutput) {
  // Each mode puts something in the way of the replies; every request still gets its own.
  for (const char* mode : {"split", "method-id", "flood", "garbage", "stderr"}) {
    auto t = fault_server(mode);
    ASSERT_TRUE(t);
    for (uint64_t id : {1u, 2u}) {
      auto start = Clock::now();
      auto r = t->request(ping(id), CancellationToken::none());
      ASSERT_TRUE(r.ok()) << mode << ": " << r.error().display();
      EXPECT_EQ(r->id, id) << mode;
      ASSERT_TRUE(r->result) << mode;
      EXPECT_EQ((**r->result)["method"], "ping") << mode;
      EXPECT_LT(seconds_since(start), 15) << mode;
    }
    EXPECT_TRUE(t->is_connected()) << mode;
    const pid_t pid = t->pid();
    t.reset();
    EXPECT_TRUE(group_gone(pid)) << mode;
  }
}

TEST(StdioTransport, NotificationsAreQueuedAndDroppedWhenNobodyTakesThem) {
  auto t = fault_server("flood");
  ASSERT_TRUE(t);
  // 5000 notifications come before each reply; the queue keeps the first 100.
  ASSERT_TRUE(t->request(ping(1), CancellationToken::none()).ok());
  auto rx = t->notifications();
  size_t got = 0;
  while (rx.try_recv().ok()) ++got;
  EXPECT_EQ(got, kNotificationQueueCapacity);
  ASSERT_TRUE(t->request(ping(2), CancellationToken::none()).ok());
  auto n = rx.recv(CancellationToken::none(), platform::deadline_after(10s));
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(std::holds_alternative<McpNotification::Progress>(n.value->value));
  // Only the first call hands out the queue.
  auto again = t->notifications();
  EXPECT_EQ(again.recv(CancellationToken::none(), platform::deadline_after(10s)).status,
            platform::RecvStatus::kClosed);
}

TEST(StdioTransport, ServerRequestsWithAPendingIdAreNotRepliesAndAreAnswered) {
  auto t = fault_server("method-id");
  ASSERT_TRUE(t);
  auto r = t->request(ping(7), CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->result);  // the real reply, not the server's "ping" request with id 7
  // The server's "ping" is answered at once, as over HTTP, and is no notification of its own:
  // what comes is the server saying what it got.
  auto n = t->notifications().recv(CancellationToken::none(), platform::deadline_after(10s));
  ASSERT_TRUE(n.ok());
  const auto* other = std::get_if<McpNotification::Other>(&n.value->value);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->method, "notifications/answered");
  ASSERT_TRUE(other->params);
  EXPECT_EQ((**other->params)["answer"],
            nlohmann::json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
}

TEST(StdioTransport, ABadReplyNamingAnIdFailsThatRequestAtOnce) {
  auto t = fault_server("garbage");
  ASSERT_TRUE(t);
  platform::LogCapture capture;
  // The garbage holds a malformed reply with id 999999: a request waiting for that id fails
  // with the reader's message instead of timing out.
  auto start = Clock::now();
  auto r = t->request(ping(999999), CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid MCP response");
  EXPECT_NE(r.error().display().find("expected i32"), std::string::npos) << r.error().display();
  EXPECT_LT(seconds_since(start), 15);

  // Then the over-long line before the next reply is measured, not read: it names a request
  // nobody waits for, so it is skipped with its size, and the real reply is taken.
  auto next = t->request(ping(1), CancellationToken::none());
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next->id, 1u);
  EXPECT_FALSE(capture.records_with_message("Unknown MCP message: hello").empty());
  const size_t size =
      std::string(R"({"jsonrpc":"2.0","id":999998,"result":")").size() + (size_t{17} << 20) + 2;
  EXPECT_FALSE(capture
                   .records_with_message("The MCP server's message of " + std::to_string(size) +
                                         " bytes is over the limit of 16777216 bytes; skipped it")
                   .empty());
}

TEST(StdioTransport, AServerThatExitsFailsWaitingRequestsAtOnce) {
  auto t = fault_server("exit", 60);
  ASSERT_TRUE(t);
  auto start = Clock::now();
  auto r = t->request(ping(1), CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("MCP server closed its output"), std::string::npos)
      << r.error().display();
  EXPECT_LT(seconds_since(start), 20);
  EXPECT_FALSE(t->is_connected());
  auto later = t->request(ping(2), CancellationToken::none());
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().display().find("MCP server closed its output"), std::string::npos);
  const pid_t pid = t->pid();
  ASSERT_TRUE(t->close().ok());
  EXPECT_TRUE(process_gone(pid));
}

TEST(StdioTransport, TimeOutsAndCancellationLeaveTheTransportUsable) {
  auto t = fault_server("silent", 1);
  ASSERT_TRUE(t);
  auto start = Clock::now();
  auto r = t->request(ping(1), CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "MCP request timed out after 1s");
  EXPECT_TRUE(r.error().is(platform::ErrorKind::kTimedOut));
  EXPECT_LT(seconds_since(start), 10);

  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto cancelled = t->request(ping(2), token);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(platform::ErrorKind::kCancelled));
  EXPECT_TRUE(t->is_connected());

  auto zero = fault_server("silent", 0);
  ASSERT_TRUE(zero);
  auto at_once = zero->request(ping(1), CancellationToken::none());
  ASSERT_FALSE(at_once.ok());
  EXPECT_EQ(at_once.error().display(), "MCP request timed out after 0s");
}

TEST(StdioTransport, CloseFailsWaitersAndKillsTheWholeGroup) {
  auto t = fault_server("silent", 60);
  ASSERT_TRUE(t);
  const pid_t pid = t->pid();
  std::thread waiter([&] {
    auto r = t->request(ping(1), CancellationToken::none());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), kNotConnected);
  });
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  ASSERT_TRUE(t->close().ok());
  waiter.join();
  EXPECT_LT(seconds_since(start), 10);
  EXPECT_FALSE(t->is_connected());
  EXPECT_TRUE(group_gone(pid));
  ASSERT_TRUE(t->close().ok());
  EXPECT_EQ(t->request(ping(2), CancellationToken::none()).error().display(), kNotConnected);
  EXPECT_EQ(
      t->notify(JsonRpcNotification::create("n"), CancellationToken::none()).error().display(),
      kNotConnected);

  // A process the server started in a session of its own goes too.
  auto g = fault_server("group");
  ASSERT_TRUE(g);
  auto r = g->request(ping(1), CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().display();
  const pid_t background = (**r->result)["pid"].get<pid_t>();
  EXPECT_EQ(::kill(background, 0), 0);
  g.reset();
  EXPECT_TRUE(process_gone(background));
}

// The server leads a session of its own (under its supervisor), as the MCP SDK's client starts
// one: it never had a terminal, and the kernel weighs its time apart from this process's.
TEST(StdioTransport, TheServerRunsInASessionOfItsOwn) {
  auto t = fault_server("silent");
  ASSERT_TRUE(t);
  const pid_t pid = t->pid();
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  const std::string children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  pid_t server = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream list(children);
    return static_cast<bool>(list >> server);
  }));
  EXPECT_EQ(::getsid(server), pid);
}

TEST(StdioTransport, SpawnFailureNamesTheCommand) {
  auto t = StdioTransport::spawn_with_timeout("/nonexistent/mcp-server", {"--a", "b c"}, {}, 5);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            R"(Failed to spawn MCP server: /nonexistent/mcp-server ["--a", "b c"])");
}

}  // namespace
}  // namespace kelvra::core::mcp::transport
