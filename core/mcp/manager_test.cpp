/*
 * Tests the manager from two sides: helpers for tool names, result text and headers run over
 * tables of cases, and live connects run against child processes and local HTTP servers. The live
 * tests register configs, connect by name, then read outcomes, the status map and tool results.
 * Time-outs are tested with servers that accept but hold back their reply behind a gate. Counts of
 * listener threads, taken before and after, show that listeners end with their client.
 */
#include "core/mcp/manager.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/testdata/fixture_servers.hpp"
#include "core/mcp/testdata/http_peers.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "testing/local_http_server.hpp"

namespace kelvra::core::mcp {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

McpServerConfig stdio_server(std::string name, std::vector<std::string> args = {}) {
  return testdata::stdio_server_config(std::move(name), std::move(args));
}

// "streamable" selects which of the two HTTP transports the config holds. The time-out is in whole
// seconds, and although it is stored as the tool time-out it bounds connecting as well, which the
// time-out tests below rely on.
McpServerConfig http_server(std::string name, std::string url, bool streamable,
                            uint64_t timeout_secs = 30) {
  McpServerConfig config;
  config.name = std::move(name);
  if (streamable) {
    config.transport.value = McpTransportConfig::StreamableHttp{std::move(url), {}};
  } else {
    config.transport.value = McpTransportConfig::Http{std::move(url), {}};
  }
  config.tool_timeout_secs = timeout_secs;
  return config;
}

// The status of an enabled server that has had no error.
McpServerStatus healthy(std::string name, bool connected, uint64_t tools, McpServerState state) {
  McpServerStatus status;
  status.name = std::move(name);
  status.connected = connected;
  status.tool_count = tools;
  status.state = state;
  return status;
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the error itself.
std::string text_of(const platform::Result<CallToolResult>& r) {
  return r.ok() ? tool_result_to_string(*r) : "error: " + r.error().display();
}

// The server name ends at the first double underscore after the "mcp__" prefix, and the rest,
// further double underscores included, is the tool: "mcp__fs__read__all" gives "fs" and
// "read__all". The two error texts tell a missing prefix from a missing second separator.
TEST(McpManager, ParsesFullToolNames) {
  struct Case {
    const char* full;
    std::optional<std::pair<std::string, std::string>> parts;
    const char* error;
  };
  const std::vector<Case> cases{
      {"mcp__fs__read", std::pair<std::string, std::string>{"fs", "read"}, ""},
      {"mcp__fs__read__all", std::pair<std::string, std::string>{"fs", "read__all"}, ""},
      {"mcp____x", std::pair<std::string, std::string>{"", "x"}, ""},
      {"mcp__fs", std::nullopt, "Invalid MCP tool name format: mcp__fs"},
      {"fs__read", std::nullopt, "Invalid MCP tool name: fs__read"},
      {"mcp_x__y", std::nullopt, "Invalid MCP tool name: mcp_x__y"},
  };
  for (const Case& c : cases) {
    auto parsed = McpManager::parse_tool_name(c.full);
    if (c.parts) {
      ASSERT_TRUE(parsed.ok()) << c.full;
      EXPECT_EQ(*parsed, *c.parts) << c.full;
      // An empty server name does not split back: its tools get names of their own.
      if (!parsed->first.empty()) {
        EXPECT_EQ(full_tool_name(parsed->first, parsed->second), c.full);
      }
    } else {
      ASSERT_FALSE(parsed.ok()) << c.full;
      EXPECT_EQ(parsed.error().display(), c.error);
    }
  }
}

// Names offered to providers: joined as they are where that is valid and splits back, else
// valid, stable and apart from every other tool's, with the real names still reachable.
TEST(McpManager, FullToolNamesAreValidStableAndUnique) {
  const std::string long_tool(200, 'x');
  struct Case {
    std::string server;
    std::string tool;
    std::string name;  // the name, or its start before the 12 hex digits of the hash
  };
  // Names that cannot be used as joined get a fixed shape: cleaned server, three underscores,
  // cleaned tool, one underscore and 12 hex digits. For the long tool that is 10 characters of
  // "mcp__fs___", 41 of the tool and 13 for the underscore and digits, 64 together. A part with
  // nothing usable left, such as "..", becomes "x", and the server of 60 characters is cut to 16.
  const std::vector<Case> cases{
      {"fs", "read", "mcp__fs__read"},
      {"fs", "read__all", "mcp__fs__read__all"},
      {"my-fs_1", "Read-2", "mcp__my-fs_1__Read-2"},
      {"fs", "a/b", "mcp__fs___a_b_"},
      {"fs", "..", "mcp__fs___x_"},
      {"fs", "has space", "mcp__fs___has_space_"},
      {"fs", long_tool, "mcp__fs___" + std::string(64 - 10 - 13, 'x') + "_"},
      {"a__b", "c", "mcp__a_b___c_"},
      {"a", "b__c", "mcp__a__b__c"},
      {"a_", "b", "mcp__a___b_"},
      {"a", "_b", "mcp__a___b_"},
      {"", "x", "mcp__x___x_"},
      {"srv", "", "mcp__srv___x_"},
      {"ümlaut server", "tool", "mcp__mlaut_server___tool_"},
      {std::string(40, 's'), "t", "mcp__" + std::string(40, 's') + "__t"},
      {std::string(60, 's'), "t", "mcp__" + std::string(16, 's') + "___t_"},
  };
  // "a_" with "b" and "a" with "_b" both join to "mcp__a___b", so the table expects the hashed
  // form for both. Their visible start is the same, and only the hash digits keep them apart in
  // this set.
  std::set<std::string> names;
  for (const Case& c : cases) {
    const std::string name = full_tool_name(c.server, c.tool);
    SCOPED_TRACE(c.server + " / " + c.tool + " -> " + name);
    EXPECT_TRUE(is_valid_tool_name(name));
    EXPECT_EQ(full_tool_name(c.server, c.tool), name);  // stable
    EXPECT_TRUE(names.insert(name).second);             // unique
    // A trailing underscore in the table marks a start only: "mcp__fs___a_b_" has 14 characters,
    // so the full name must have 26, the last 12 of them lowercase hex.
    if (c.name.ends_with("_")) {
      ASSERT_EQ(name.size(), c.name.size() + 12);
      EXPECT_EQ(name.substr(0, c.name.size()), c.name);
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", c.name.size()), std::string::npos);
    } else {
      EXPECT_EQ(name, c.name);
    }
  }
  EXPECT_FALSE(is_valid_tool_name(""));
  EXPECT_FALSE(is_valid_tool_name(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_tool_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_tool_name("a.b"));
}

// Items are joined by one line break, and white space is cut only from the end of the whole text,
// so the blanks after the first "a" stay when "b" follows. The cut knows Unicode blanks too, hence
// the case with U+00A0 and U+3000. A resource shows its text if it has one, else its uri in
// brackets.
TEST(McpManager, FlattensToolResultsToText) {
  using Text = ToolContent::Text;
  using Image = ToolContent::Image;
  using Resource = ToolContent::Resource;
  struct Case {
    std::vector<ToolContent> content;
    const char* text;
    std::optional<platform::json::Value> structured = std::nullopt;
  };
  const std::vector<Case> cases{
      {{{Text{"a"}}, {Image{"AAAA", "image/png"}}}, "a\n[Image: image/png]"},
      {{}, ""},
      {{{Text{"a  \n"}}, {Text{"b \n\n"}}}, "a  \n\nb"},
      {{{Resource{{"file:///n", std::nullopt, "notes", std::nullopt}}},
        {Resource{{"file:///b", std::nullopt, std::nullopt, "AAAA"}}}},
       "notes\n[Resource: file:///b]"},
      {{{Text{"x\u00A0\u3000"}}}, "x"},
      // Structured content is the text only where there are no items to show.
      {{}, R"({"a":[1,"b"]})", nlohmann::json{{"a", {1, "b"}}}},
      {{{Text{"shown"}}}, "shown", nlohmann::json{{"a", 1}}},
      {{}, "", nlohmann::json(nullptr)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_result_to_string(CallToolResult{c.content, false, c.structured}), c.text);
  }
}

// Header names ignore case in HTTP but are distinct keys in this map, so both spellings must go
// before the bearer value is added; otherwise a request would carry several authorization headers.
TEST(McpManager, ABearerTokenReplacesAConfiguredAuthorizationWhateverItsCase) {
  const std::map<std::string, std::string> configured{
      {"authorization", "Basic old"}, {"AUTHORIZATION", "x"}, {"X-Key", "k"}};
  EXPECT_EQ(headers_with_bearer(configured, std::nullopt), configured);
  EXPECT_EQ(headers_with_bearer(configured, "t0k"),
            (std::map<std::string, std::string>{{"Authorization", "Bearer t0k"}, {"X-Key", "k"}}));
}

// Takes one manager through several outcomes at once: three servers that work, then a bad command,
// a disabled server, an unreachable token endpoint and a name that was never registered. One
// failure must not keep the others from connecting.
TEST(McpManager, ConnectsListsCallsAndDisconnectsServersOfEveryKind) {
  testdata::SdkHttpServer streamable({"--transport", "streamable"});
  testdata::SdkHttpServer sse({"--transport", "sse"});
  ASSERT_TRUE(streamable.ok() && sse.ok());
  auto manager = std::make_shared<McpManager>();
  manager->register_server(stdio_server("local"));
  manager->register_server(http_server("remote", streamable.url("/mcp"), true));
  manager->register_server(http_server("events", sse.url(""), false));
  McpServerConfig broken = stdio_server("broken");
  std::get<McpTransportConfig::Stdio>(broken.transport.value).command = "/nonexistent/mcp";
  manager->register_server(broken);
  McpServerConfig off = stdio_server("off");
  off.enabled = false;
  manager->register_server(off);
  // OAuth applies to a child process too: a token endpoint that cannot be reached fails it.
  McpServerConfig guarded = stdio_server("guarded");
  guarded.oauth = OAuthConfig{};
  guarded.oauth->token_url = "http://127.0.0.1:1/token";
  guarded.oauth->client_id = "c";
  manager->register_server(guarded);

  const std::vector<std::string> names{"local", "remote",  "events", "broken",
                                       "off",   "guarded", "ghost"};
  // The outcomes come back in the order of the names, not in the order of finishing, which is why
  // the fixed indexes below work.
  const std::vector<platform::Status> outcomes = manager->connect_all(names);
  ASSERT_EQ(outcomes.size(), names.size());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(outcomes[i].ok()) << names[i] << ": " << outcomes[i].error().display();
  EXPECT_TRUE(outcomes[3].error().message().starts_with("Failed to spawn MCP server"));
  EXPECT_EQ(outcomes[4].error().display(), "MCP server is disabled: off");
  EXPECT_TRUE(outcomes[5].error().display().starts_with("OAuth token request to "))
      << outcomes[5].error().display();
  EXPECT_EQ(outcomes[6].error().display(), "MCP server not found: ghost");

  const auto status = manager->get_status();
  EXPECT_EQ(status.size(), 6u);  // "ghost" has an error but no config
  EXPECT_EQ(status.at("local"), healthy("local", true, 7, McpServerState::kConnected));
  EXPECT_EQ(status.at("remote").tool_count, 7u);
  EXPECT_TRUE(status.at("events").connected);
  EXPECT_FALSE(status.at("broken").connected);
  EXPECT_TRUE(status.at("broken").error->starts_with("Failed to spawn MCP server"));
  const McpServerStatus& disabled = status.at("off");
  EXPECT_EQ(disabled.error, "MCP server is disabled: off");
  EXPECT_EQ(disabled.state, McpServerState::kFailed);
  EXPECT_TRUE(disabled.error_at && *disabled.error_at <= std::chrono::system_clock::now());
  EXPECT_FALSE(disabled.connected || disabled.enabled);
  EXPECT_EQ(manager->get_all_tools().size(), 21u);
  EXPECT_EQ(manager->get_server_tools("broken").size(), 0u);

  // The three servers offer the same tool, so only the server part of the full name picks the one
  // to call.
  for (const char* full : {"mcp__local__echo", "mcp__remote__echo", "mcp__events__echo"}) {
    EXPECT_EQ(text_of(manager->call_tool(full, nlohmann::json{{"text", "hi"}})), "hi") << full;
  }
  EXPECT_EQ(text_of(manager->call_tool("mcp__broken__echo", nlohmann::json::object())),
            "error: MCP server not connected: broken");
  EXPECT_EQ(text_of(manager->call_tool("mcp__local", nlohmann::json::object())),
            "error: Invalid MCP tool name format: mcp__local");

  // A failed reconnect keeps the client it had, still callable.
  McpServerConfig moved = stdio_server("local");
  std::get<McpTransportConfig::Stdio>(moved.transport.value).command = "/nonexistent/mcp";
  // Registering under a name in use replaces the config but leaves the live client alone; only the
  // connect that follows tries the new command. The status then shows both sides: still connected,
  // yet with the error of the last attempt.
  manager->register_server(moved);
  EXPECT_FALSE(manager->connect("local").ok());
  EXPECT_TRUE(manager->get_status().at("local").connected);
  EXPECT_TRUE(manager->get_status().at("local").error);
  EXPECT_EQ(text_of(manager->call_tool("mcp__local__echo", nlohmann::json{{"text", "still"}})),
            "still");

  EXPECT_TRUE(manager->disconnect("remote").ok());
  // The second call finds nothing to end and still succeeds, so a caller may disconnect without
  // checking first.
  EXPECT_TRUE(manager->disconnect("remote").ok());
  EXPECT_EQ(text_of(manager->call_tool("mcp__remote__echo", nlohmann::json::object())),
            "error: MCP server not connected: remote");
  EXPECT_EQ(manager->get_status().at("remote"),
            healthy("remote", false, 0, McpServerState::kDisconnected));
  ASSERT_TRUE(manager->connect("remote").ok());
  EXPECT_EQ(text_of(manager->call_tool("mcp__remote__echo", nlohmann::json{{"text", "back"}})),
            "back");
}

TEST(McpManager, ServersConnectAtOnceEachWithinItsOwnTimeOut) {
  // Each server accepts and never answers: its health probe and its initialize would each wait
  // for the whole time-out. The bounds are on a clock only the test moves.
  testing::LocalHttpServer http;
  testdata::Gate gate;
  std::mutex mu;
  // Written by the HTTP server's worker threads and read by the test thread, hence the lock. As a
  // set of paths it counts a server once, however often it is probed.
  std::set<std::string> probed;
  http.server.Get(".*", [&](const httplib::Request& req, httplib::Response&) {
    if (req.path.ends_with("/health")) {
      std::lock_guard lock(mu);
      probed.insert(req.path);
    }
    gate.wait();
  });
  http.server.Post(".*", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  http.start();
  auto clock = std::make_shared<platform::ManualClock>();
  transport::HttpTransportOptions options;
  options.clock = clock;
  McpManager manager(options);
  const std::vector<std::string> names = {"a", "b", "c"};
  for (size_t i = 0; i < names.size(); ++i) {
    manager.register_server(http_server(names[i], http.url("/" + names[i]), false, 10 * (i + 1)));
  }
  const int before = testdata::listener_threads();
  std::vector<platform::Status> outcomes;
  // connect_all() returns only when every server is settled, so it runs on a thread of its own
  // while this one moves the clock. "outcomes" belongs to that thread until the join; meanwhile
  // failures are read through get_status().
  std::thread connecting([&] { outcomes = manager.connect_all(names); });
  // At once: every server is reached while the clock stands still. One after the other, the
  // second would be reached only once the first had used up its 10 s.
  EXPECT_TRUE(testdata::eventually([&] {
    std::lock_guard lock(mu);
    return probed.size() == names.size();
  }));
  auto failed = [&](const std::string& name) {
    return manager.get_status().at(name).error.has_value();
  };
  // Each ends when its own time is up, and not before.
  for (size_t i = 0; i < names.size(); ++i) {
    // The steps add up over the loop: the clock stands at 9.999 s and then 10 s for "a", 19.999 s
    // and 20 s for "b", 29.999 s and 30 s for "c".
    clock->advance(std::chrono::seconds(10) - 1ms);
    EXPECT_FALSE(failed(names[i])) << names[i];
    clock->advance(1ms);
    EXPECT_TRUE(testdata::eventually([&] { return failed(names[i]); })) << names[i];
    for (size_t later = i + 1; later < names.size(); ++later) {
      EXPECT_FALSE(failed(names[later])) << names[later];
    }
  }
  connecting.join();
  ASSERT_EQ(outcomes.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_FALSE(outcomes[i].ok());
    EXPECT_EQ(outcomes[i].error().display(), "MCP server '" + names[i] +
                                                 "' did not connect within " +
                                                 std::to_string(10 * (i + 1)) + "s");
    EXPECT_EQ(manager.get_status().at(names[i]).error, outcomes[i].error().message());
  }
  // What the attempts made is gone with them.
  EXPECT_TRUE(testdata::eventually([&] { return testdata::listener_threads() == before; }));
  // Lets the handlers that are still waiting return; they would not do so on their own.
  gate.open();
}

// The manager's own HTTP time-out, in milliseconds, bounds a connect in place of the server's.
TEST(McpManager, TheManagersHttpTimeOutBoundsAConnect) {
  testing::LocalHttpServer http;
  testdata::Gate gate;
  http.server.Get(".*", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  http.server.Post(".*", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  http.start();
  transport::HttpTransportOptions quick;
  // Real time is measured in this test, so the limit is kept short. The lower bound on "took"
  // shows that the connect waited out the limit and did not fail for some quicker reason.
  quick.timeout = 150ms;
  McpManager manager(quick);
  manager.register_server(http_server("slow", http.url(""), false, 30));
  const auto start = Clock::now();
  const auto outcomes = manager.connect_all({"slow"});
  const double took = testdata::seconds_since(start);
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 10);  // the server's 30 s did not count
  ASSERT_FALSE(outcomes[0].ok());
  EXPECT_EQ(outcomes[0].error().display(), "MCP server 'slow' did not connect within 150ms");
  gate.open();
}

TEST(McpManager, DroppingTheManagerEndsEveryServerProcessAndListener) {
  testdata::SdkHttpServer sse({"--transport", "sse"});
  ASSERT_TRUE(sse.ok());
  const int before = testdata::listener_threads();
  pid_t child = 0;
  {
    auto manager = std::make_shared<McpManager>();
    manager->register_server(http_server("events", sse.url(""), false));
    manager->register_server(stdio_server("local"));
    const auto outcomes = manager->connect_all({"local", "events"});
    ASSERT_TRUE(outcomes[0].ok() && outcomes[1].ok());
    // The pid is read through the concrete transport while the client is alive, and must be copied
    // out before the block ends, because the check on the process comes after the manager is gone.
    auto* stdio =
        dynamic_cast<transport::StdioTransport*>(manager->client("local")->transport().get());
    ASSERT_NE(stdio, nullptr);
    child = stdio->pid();
    // One more listener for two connected servers: the event stream has one, the child process
    // adds none to this count.
    EXPECT_EQ(testdata::listener_threads(), before + 1);
    // A replaced client goes as well once nothing holds it.
    ASSERT_TRUE(manager->connect("events").ok());
    // The old and the new listener may both run for a moment, so the count is polled until it is
    // back to one extra.
    EXPECT_TRUE(testdata::eventually([&] { return testdata::listener_threads() == before + 1; }));
  }
  EXPECT_TRUE(testdata::listener_threads_come_to(before));
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that has
  // not been waited for still exists in that sense, so ESRCH shows that it was reaped too.
  EXPECT_TRUE(testdata::eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
}  // namespace kelvra::core::mcp
