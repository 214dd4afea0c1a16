/*
 * Exercises McpClient against a fixture server run as a child process over stdio, then against an
 * in-memory transport with scripted replies, where exact request texts and error paths can be
 * pinned. The child process tests share sdk_server, which spawns the fixture with the flags and
 * environment a test needs; the client is initialized before it lists or calls tools. The OAuth
 * tests run the client credentials exchange against a local HTTP server and compare the forms it
 * received, the error texts and the growth in memory.
 */
#include "core/mcp/client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/oauth.hpp"
#include "core/mcp/testdata/fixture_servers.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "platform/log.hpp"
#include "testing/compressed_body.hpp"
#include "testing/local_http_server.hpp"

namespace kelvra::core::mcp {
namespace {

using platform::CancellationToken;
using transport::StdioTransport;

// Hands back a shared transport to the running fixture. A failed spawn records a test failure and
// returns null, since a fatal assertion cannot be used in a function that returns a value; callers
// therefore assert on the pointer before building a client on it.
std::shared_ptr<StdioTransport> sdk_server(std::vector<std::string> extra = {},
                                           std::map<std::string, std::string> env = {}) {
  auto [program, args] =
      testdata::sdk_command(testdata::fixture_server("sdk_server.py"), std::move(extra));
  auto t = StdioTransport::spawn_with_timeout(program, args, env, 30);
  EXPECT_TRUE(t.ok()) << t.error().display();
  return t.ok() ? std::shared_ptr<StdioTransport>(std::move(t).value()) : nullptr;
}

std::vector<std::string> names(const std::vector<McpTool>& tools) {
  std::vector<std::string> out;
  for (const McpTool& t : tools) out.push_back(t.name);
  return out;
}

const std::vector<std::string> kAllTools{"echo", "image",  "resource", "fail",
                                         "env",  "notify", "sleep"};

TEST(McpClient, TalksToAnSdkServer) {
  auto t = sdk_server({}, {{"KELVRA_MCP_FIXTURE", "from-env"}});
  ASSERT_TRUE(t);
  McpClient client("fixture", t);
  EXPECT_TRUE(client.get_cached_tools().empty());

  auto init = client.initialize();
  ASSERT_TRUE(init.ok()) << init.error().display();
  EXPECT_EQ(init->protocol_version, "2024-11-05");
  EXPECT_EQ(init->server_info.name, "fixture-server");
  ASSERT_TRUE(init->capabilities.tools);
  EXPECT_TRUE(client.initialized());
  EXPECT_TRUE(client.capabilities().tools);

  auto tools = client.list_tools();
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  EXPECT_EQ(names(*tools), kAllTools);
  EXPECT_EQ(names(client.get_cached_tools()), kAllTools);
  EXPECT_EQ((*tools)[0].description, "Echoes its text");
  EXPECT_EQ((*(*tools)[0].input_schema)["required"], nlohmann::json::array({"text"}));

  auto echo = client.call_tool("echo", nlohmann::json{{"text", "hé"}});
  ASSERT_TRUE(echo.ok()) << echo.error().display();
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(echo->content, std::vector<ToolContent>{{ToolContent::Text{"hé"}}});

  auto image = client.call_tool("image", nlohmann::json::object());
  ASSERT_TRUE(image.ok()) << image.error().display();
  EXPECT_EQ(image->content,
            (std::vector<ToolContent>{{ToolContent::Image{"iVBORw0KGgo=", "image/png"}}}));

  auto resource = client.call_tool("resource", nlohmann::json::object());
  ASSERT_TRUE(resource.ok()) << resource.error().display();
  const ResourceContent notes{"file:///notes.txt", "text/plain", "notes", std::nullopt};
  EXPECT_EQ(resource->content, (std::vector<ToolContent>{{ToolContent::Resource{notes}}}));

  // A tool that fails still yields a result: the call is ok and is_error carries the failure. The
  // unknown tool below is the other case, where the whole call becomes an error showing the
  // server's message and, in brackets, its code.
  auto failed = client.call_tool("fail", nlohmann::json::object());
  ASSERT_TRUE(failed.ok()) << failed.error().display();
  EXPECT_TRUE(failed->is_error);

  auto unknown = client.call_tool("nope", nlohmann::json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "MCP call_tool error: unknown tool nope (0)");

  // The environment entry reaches the child on top of what it inherits.
  auto env = client.call_tool("env", nlohmann::json{{"name", "KELVRA_MCP_FIXTURE"}});
  ASSERT_TRUE(env.ok()) << env.error().display();
  EXPECT_EQ(env->content, std::vector<ToolContent>{{ToolContent::Text{"from-env"}}});
  auto home = client.call_tool("env", nlohmann::json{{"name", "PATH"}});
  ASSERT_TRUE(home.ok());
  EXPECT_NE(home->content, std::vector<ToolContent>{{ToolContent::Text{"<unset>"}}});
}

TEST(McpClient, DecodesTheServersNotifications) {
  auto t = sdk_server();
  ASSERT_TRUE(t);
  auto rx = t->notifications();
  McpClient client("fixture", t);
  ASSERT_TRUE(client.initialize().ok());
  auto r = client.call_tool("notify", nlohmann::json::object());
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The deadline turns a notification that does not come into a failed check after ten seconds
  // instead of a hang. Each recv takes the next item, so the log message has to arrive before the
  // list change.
  auto log = rx.recv(CancellationToken::none(), platform::deadline_after(std::chrono::seconds(10)));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(
      log.value->value,
      (McpNotification{McpNotification::LogMessage{"warning", "fixture", nlohmann::json{{"n", 1}}}})
          .value);
  auto changed =
      rx.recv(CancellationToken::none(), platform::deadline_after(std::chrono::seconds(10)));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(changed.value->value));
}

// However many tools a server lists, and however long their texts, what is offered stays
// bounded: the first kMaxToolsPerServer tools, each within kMaxToolTextBytes.
TEST(McpClient, OffersABoundedToolList) {
  // With --big adding one more, the server lists 301 tools. In pages of 64 the 256 offered tools
  // fill four pages, and the client has to read on to the fifth to report 301 in its warning.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    std::string name = "t";  // appended: a "literal" + string sum trips a false warning in GCC 12
    name += std::to_string(i);
    many.push_back(std::move(name));
  }
  platform::LogCapture log(platform::Level::kWarn);
  auto t = sdk_server({"--named", many.dump(), "--big", "--page-size", "64"});
  ASSERT_TRUE(t);
  McpClient client("crowded", t);
  ASSERT_TRUE(client.initialize().ok());
  auto tools = client.list_tools();
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  ASSERT_EQ(tools->size(), kMaxToolsPerServer);
  EXPECT_EQ(tools->front().name, "t0");
  // Names count from t0, so the 256th tool is t255. The 44 named tools after it and the big one
  // make up the 45 left out.
  EXPECT_EQ(tools->back().name, "t255");
  EXPECT_EQ(client.get_cached_tools().size(), kMaxToolsPerServer);
  bool warned = false;
  for (const platform::LogRecord& r : log.records()) {
    warned = warned || r.message.find(
                           "'crowded' lists 301 tools; only the first 256 are offered, "
                           "45 left out") != std::string::npos;
  }
  EXPECT_TRUE(warned);

  // The long texts of one tool, listed alone.
  auto alone = sdk_server({"--named", "[]", "--big"});
  ASSERT_TRUE(alone);
  McpClient single("long", alone);
  ASSERT_TRUE(single.initialize().ok());
  auto listed = single.list_tools();
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  const McpTool& big = listed->front();
  ASSERT_TRUE(big.description.has_value());
  // The marker counts towards the limit: the text is cut early enough that its beginning and the
  // marker together stay within kMaxToolTextBytes.
  EXPECT_LE(big.description->size(), kMaxToolTextBytes);
  EXPECT_TRUE(big.description->starts_with("Answers many characters. Long description. "));
  EXPECT_TRUE(big.description->ends_with("[description truncated]"));
  // The schema keeps what makes the tool callable: its arguments and their types.
  EXPECT_EQ(*big.input_schema, nlohmann::json::parse(R"({"type": "object",
      "properties": {"size": {"type": "integer"}, "unused": {"type": "object"}},
      "required": ["size"]})"));
  // Its answer is the server's whole; capping it is the tool wrapper's part.
  auto answer = single.call_tool("big", nlohmann::json{{"size", 5}});
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(answer->content, std::vector<ToolContent>{{ToolContent::Text{"xxxxx"}}});
}

TEST(McpClient, FollowsTheServersPagesAndRunsCallsConcurrently) {
  // Seven tools in pages of three come as 3, 3 and 1; the joined list has to match the unpaged
  // one, order included.
  auto t = sdk_server({"--page-size", "3"});
  ASSERT_TRUE(t);
  McpClient client("paged", t);
  ASSERT_TRUE(client.initialize().ok());
  auto tools = client.list_tools();
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  EXPECT_EQ(names(*tools), kAllTools);

  // Calls at once each get their own reply.
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // The vector is sized up front and each thread writes only its own element, so the threads need
  // no lock. The index is captured by value because the loop variable moves on while they run.
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = client.call_tool("echo", nlohmann::json{{"text", std::to_string(i)}});
      if (r.ok() && r->content.size() == 1) {
        got[i] = std::get<ToolContent::Text>(r->content[0].value).text;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// A transport that answers from a script and records what it was sent.
class ScriptedTransport final : public transport::McpTransport {
 public:
  std::vector<std::string> replies;  // result objects, or "!" for a failed notify
  std::vector<std::string> sent;

  // Answers strictly by arrival: the first request gets replies[0], the second replies[1],
  // whatever their method or id. Recording happens under the same lock, so the order of sent
  // matches the order in which replies are used up.
  platform::Result<JsonRpcResponse> request(JsonRpcRequest request,
                                            const CancellationToken&) override {
    std::lock_guard lock(mu_);
    sent.push_back(to_json_text(request));
    std::string reply = replies.at(next_++);
    return read_server_message(reply).response;
  }
  platform::Status notify(JsonRpcNotification notification, const CancellationToken&) override {
    std::lock_guard lock(mu_);
    sent.push_back(to_json_text(notification));
    if (fail_notify) return platform::Error("Failed to send notification");
    return platform::ok_status();
  }
  platform::Receiver<McpNotification> notifications() override {
    // The sending half goes away with the temporary pair, so this transport delivers no
    // notifications.
    return platform::bounded<McpNotification>(1).second;
  }
  platform::Status close() override { return platform::ok_status(); }
  bool is_connected() const override { return true; }

  bool fail_notify = false;

 private:
  std::mutex mu_;
  size_t next_ = 0;
};

// Takes the client through one scripted reply per case, then checks the texts it sent. Ids follow
// the requests: 1 for initialize, 2 and 3 for the two pages, 4 to 6 for the tool calls.
TEST(McpClient, ErrorsAndIds) {
  auto t = std::make_shared<ScriptedTransport>();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-01-01","capabilities":{},)"
      R"("serverInfo":{"name":"s","version":"1"}}})";
  // The fourth reply carries a result beside its error, and the error has to win. The fifth has a
  // null result, which counts as none, and the sixth a content item of an unfamiliar type.
  t->replies = {init,
                R"({"jsonrpc":"2.0","id":2,"result":{"tools":[],"nextCursor":"a"}})",
                R"({"jsonrpc":"2.0","id":3,"result":{"tools":[],"nextCursor":"a"}})",
                R"({"jsonrpc":"2.0","id":4,"result":{},"error":{"code":-32000,"message":"boom"}})",
                R"({"jsonrpc":"2.0","id":5,"result":null})",
                R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"video"}]}})"};
  McpClient client("s", t);
  ASSERT_TRUE(client.initialize().ok());
  // A cursor handed out twice ends the paging.
  ASSERT_TRUE(client.list_tools().ok());
  // If the repeated cursor were followed once more, that page request would use up the reply meant
  // for this call, and the expected error would not appear here.
  EXPECT_EQ(client.call_tool("x", nlohmann::json::object()).error().display(),
            "MCP call_tool error: boom (-32000)");
  EXPECT_EQ(client.call_tool("x", std::nullopt).error().display(), "No result");
  // An item of a kind the client does not read is kept as it came.
  auto video = client.call_tool("x", std::nullopt);
  ASSERT_TRUE(video.ok()) << video.error().display();
  ASSERT_EQ(video->content.size(), 1u);
  ASSERT_NE(std::get_if<ToolContent::Other>(&video->content[0].value), nullptr);
  // Six requests plus the notification after initialize. The notification has no id and uses up no
  // number, so the first page request still carries 2.
  ASSERT_EQ(t->sent.size(), 7u);
  EXPECT_EQ(t->sent[0].rfind(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)", 0), 0u);
  EXPECT_EQ(t->sent[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(t->sent[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(t->sent[3],
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"a"}})");
  // An empty arguments object is sent as such, while std::nullopt leaves the key out, as the next
  // text shows.
  EXPECT_EQ(
      t->sent[4],
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{},"name":"x"}})");
  EXPECT_EQ(t->sent[5], R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x"}})");

  auto t2 = std::make_shared<ScriptedTransport>();
  // The two entries serve two attempts on one client: the null result fails the first, and the
  // second gets a good reply but cannot send its notification. A client in that state must not
  // count as initialized.
  t2->replies = {R"({"jsonrpc":"2.0","id":1,"result":null})", init};
  McpClient second("s", t2);
  EXPECT_EQ(second.initialize().error().display(), "No result in response");
  t2->fail_notify = true;
  EXPECT_EQ(second.initialize().error().display(), "Failed to send notification");
  EXPECT_FALSE(second.initialized());
}

// --- OAuth -------------------------------------------------------------------------------------

struct TokenEndpoint {
  testing::LocalHttpServer server;
  // The handler holds this while it records a request on a server thread; a test takes it before
  // reading what was recorded.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> content_types;
  int status = 200;
  std::string reply = R"({"access_token":"tok-123","token_type":"Bearer","expires_in":3600})";

  TokenEndpoint() {
    server.server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(req.body);
      content_types.push_back(req.get_header_value("Content-Type"));
      res.status = status;
      res.set_content(reply, "application/json");
    });
    server.start();
  }
  std::string url() const { return server.url("/token"); }
};

TEST(OAuth, ExchangesClientCredentialsAtAFormEndpoint) {
  TokenEndpoint endpoint;
  OAuthConfig config{"http://127.0.0.1:1/auth", endpoint.url(),          "my client", "s&cr=t",
                     {"read", "write:all"},     "http://127.0.0.1:1/cb", std::nullopt};
  auto token = exchange_client_credentials(config);
  ASSERT_TRUE(token.ok()) << token.error().display();
  EXPECT_EQ(token->access_token, "tok-123");
  EXPECT_EQ(token->expires_in, 3600u);

  // Without a secret or scopes both fields are still sent, with empty values, rather than left
  // out.
  config.client_secret.reset();
  config.scopes.clear();
  ASSERT_TRUE(exchange_client_credentials(config).ok());
  std::lock_guard lock(endpoint.mu);
  // Values are form-encoded: the space in the client id becomes +, and the & and = of the secret
  // become %26 and %3D so that they cannot split the field. The scopes are joined by a space,
  // again +, with : as %3A.
  EXPECT_EQ(endpoint.bodies,
            (std::vector<std::string>{
                "grant_type=client_credentials&client_id=my+client&client_secret=s%26cr%3Dt&"
                "scope=read+write%3Aall",
                "grant_type=client_credentials&client_id=my+client&client_secret=&scope="}));
  EXPECT_EQ(endpoint.content_types[0], "application/x-www-form-urlencoded");
}

TEST(OAuth, FailuresSayWhereAndNeverShowTheSecret) {
  TokenEndpoint endpoint;
  OAuthConfig config{"a", endpoint.url(), "id", "very-secret", {}, "r", std::nullopt};
  endpoint.status = 400;
  endpoint.reply = "bad";
  auto rejected = exchange_client_credentials(config);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().display(),
            "OAuth token exchange failed at " + endpoint.url() + " (HTTP 400 Bad Request): bad");

  endpoint.status = 200;
  // A 200 reply can fail too: token_type is required, so this body does not parse. message() gives
  // the outer line, while display() also holds the cause that names the field.
  endpoint.reply = R"({"access_token":"tok"})";
  auto unparsed = exchange_client_credentials(config);
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error().message(), "Failed to parse OAuth token response");
  EXPECT_NE(unparsed.error().display().find("missing field `token_type`"), std::string::npos);

  // Nothing is expected to listen on port 1 of the loopback address. Only the beginning of the
  // message is compared, which leaves the wording of the connection error open.
  config.token_url = "http://127.0.0.1:1/token";
  auto unreachable = exchange_client_credentials(config);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message().rfind("OAuth token request to http://127.0.0.1:1/token "
                                                "failed: ",
                                                0),
            0u)
      << unreachable.error().display();
  for (const auto* e : {&rejected, &unparsed, &unreachable}) {
    EXPECT_EQ(e->error().display().find("very-secret"), std::string::npos);
  }
}

// A token reply that decodes to far more than a token reply may hold is refused once the cap is
// passed, compressed or not, and is never decoded whole.
TEST(OAuth, AReplyPastTheCapIsRefusedWithoutDecodingItWhole) {
  testing::LocalHttpServer server;
  // Built before the baseline is taken, so the compressed bytes do not count as growth during the
  // exchanges.
  const std::string bomb = testing::gzip_zeros(1024);  // 1 GiB of zeros in some 1 MiB
  server.server.Post("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, bomb, "application/json", "gzip");
  });
  // Plain spaces, one byte past the cap: with the 1048576 bytes the error text names, the body is
  // 1048577 long.
  server.server.Post("/over", [](const httplib::Request&, httplib::Response& res) {
    testing::serve_raw(res, std::string(kMaxTokenResponseBytes + 1, ' '), "application/json");
  });
  server.server.Post("/failed-bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    testing::serve_raw(res, bomb, "text/plain", "gzip");
  });
  server.start();
  // A peak only rises, so the difference at the end is what the three exchanges added, including
  // the server's share, as it runs in this process.
  const size_t peak_before = testing::peak_rss_bytes();

  for (const char* path : {"/bomb", "/over"}) {
    const std::string url = server.url(path);
    OAuthConfig config{"a", url, "id", "secret", {}, "r", std::nullopt};
    auto token = exchange_client_credentials(config);
    ASSERT_FALSE(token.ok()) << path;
    EXPECT_EQ(token.error().display(),
              "OAuth token request to " + url + " failed: the reply is larger than 1048576 bytes");
  }
  const std::string url = server.url("/failed-bomb");
  OAuthConfig config{"a", url, "id", "secret", {}, "r", std::nullopt};
  auto rejected = exchange_client_credentials(config);
  ASSERT_FALSE(rejected.ok());
  // Under an error status the oversized body leaves nothing after the colon, and the status is
  // what gets reported. In the two cases above the size itself is the error.
  EXPECT_EQ(rejected.error().display(),
            "OAuth token exchange failed at " + url + " (HTTP 400 Bad Request): ");

  // The figure handed in is 256 MiB, a quarter of what one bomb decodes to, so that holding a
  // decoded body whole stands out against ordinary allocations.
  EXPECT_LT(testing::peak_rss_bytes() - peak_before, testing::rss_growth_bound(size_t{256} << 20));
}

}  // namespace
}  // namespace kelvra::core::mcp
