#include "tovrin/transport/stdio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "tovrin/client.hpp"

namespace kelvra::tovrin {
namespace {

using nlohmann::json;

// A harness that takes two requests, then answers them in the opposite order around a line that
// is not UTF-8 and one longer than the message cap; it answers a third request, then waits for
// the end of its input. It creates the file named by its argument once it has read the first.
constexpr const char* kShuffler = R"(
import json, sys
read = lambda: json.loads(sys.stdin.readline())
a = read()
open(sys.argv[1], "w").close()
b = read()
out = sys.stdout.buffer
out.write(b'\xff\xfe not text\n')
out.write(json.dumps({"jsonrpc": "2.0", "id": b["id"], "result": {"n": 2}}).encode() + b'\n')
out.write(b'{"jsonrpc":"2.0","id":"' + a["id"].encode() + b'","result":"' + b'x' * (17 << 20) + b'"}\n')
out.write(json.dumps({"jsonrpc": "2.0", "id": a["id"], "result": {"n": 1}}).encode() + b'\n')
out.flush()
c = read()
sys.stderr.write("harness says hello\n")
out.write(json.dumps({"jsonrpc": "2.0", "id": c["id"], "result": {"n": 3}}).encode() + b'\n')
out.flush()
sys.stdin.read()
)";

TEST(StdioTransport, RepliesReachTheirOwnRequestsPastLinesThatAreNotReplies) {
  testing::TempDir dir;
  const std::filesystem::path got_first = dir.path() / "got-first";
  auto spawned = StdioTransport::spawn(KELVRA_PYTHON, {"-c", kShuffler, got_first.string()});
  ASSERT_TRUE(spawned.ok()) << spawned.error().display();
  std::shared_ptr<StdioTransport> transport = std::move(spawned).value();
  auto a = TovrinRequest::make(kMethodEvent, json{{"text", "line\nfeed"}});
  auto b = TovrinRequest::make(kMethodEvent, json::object());
  auto first = std::async(std::launch::async, [&] { return transport->send_request(a); });
  // `b` goes once the harness has read `a`, so that the harness takes them in this order.
  const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(got_first) && std::chrono::steady_clock::now() < read_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(got_first));
  auto second = std::async(std::launch::async, [&] { return transport->send_request(b); });
  auto ra = first.get();
  auto rb = second.get();
  ASSERT_TRUE(ra.ok()) << ra.error().display();
  ASSERT_TRUE(rb.ok()) << rb.error().display();
  EXPECT_EQ(ra->result->get(), (json{{"n", 1}}));
  EXPECT_EQ(rb->result->get(), (json{{"n", 2}}));
  auto c = transport->send_request(TovrinRequest::make(kMethodEvent, json::object()));
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->result->get(), (json{{"n", 3}}));
  EXPECT_TRUE(transport->close().ok());

  // Dropped, the transport ends the child's input; the child ends and is reaped, not left a
  // zombie.
  const pid_t pid = transport->pid();
  transport.reset();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(StdioTransport, AChildThatEndsFailsWaitingRequestsAtOnce) {
  // Reads one request and exits without answering.
  auto spawned = StdioTransport::spawn(KELVRA_PYTHON, {"-c", "import sys; sys.stdin.readline()"});
  ASSERT_TRUE(spawned.ok());
  auto transport = std::move(spawned).value();
  auto started = std::chrono::steady_clock::now();
  auto r = transport->send_request(TovrinRequest::make(kMethodEvent, json::object()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TovrinError::Kind::kConnectionClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  // Later requests fail too, by the closed reader or the closed pipe.
  auto again = transport->send_request(TovrinRequest::make(kMethodEvent, json::object()));
  ASSERT_FALSE(again.ok());
  auto note = transport->send_notification(TovrinNotification::make(kMethodEvent, json::object()));
  (void)note;
}

TEST(StdioTransport, AProgramThatDoesNotExistFailsToSpawn) {
  auto spawned = StdioTransport::spawn("/nonexistent/harness", {});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().kind(), TovrinError::Kind::kTransport);
  EXPECT_EQ(spawned.error().text().rfind("Failed to spawn process: ", 0), 0u);
}

}  // namespace
}  // namespace kelvra::tovrin
