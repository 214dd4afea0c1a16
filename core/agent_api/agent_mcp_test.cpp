// An agent whose configuration names MCP servers: they connect when it is made, their tools reach
// its sessions and the model, and they end with the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_api/agent.hpp"
#include "core/mcp/testdata/fixture_servers.hpp"
#include "core/mcp/testdata/http_peers.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "core/permissions/policy.hpp"
#include "core/store/session_store.hpp"
#include "platform/log.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::agent_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::text_reply;
using testing::tool_reply;

// Dumping the text as a JSON string adds the quotes and escapes what would end or break the
// literal, so a path can be spliced into HCL text: `a\b` comes out as `"a\\b"`. Text that is not
// valid UTF-8 makes dump() throw.
std::string quoted(const std::string& text) { return json(text).dump(); }

// An agent configuration with the scripted provider and no MCP servers.
std::string provider_only_config(const std::string& provider_url) {
  // Agent::create takes this as HCL text because it does not start with "~/" and, ending in "}\n",
  // has no hcl or json extension. The default model must match the provider name and model id
  // below it and the key must be set, or no agent is made.
  return "default_model = \"anthropic/m\"\n"
         "providers {\n"
         "  name = \"anthropic\"\n"
         "  api_key = \"sk-test\"\n"
         "  base_url = \"" +
         provider_url +
         "/v1\"\n"
         "  models { id = \"m\" }\n"
         "}\n";
}

// Adds four servers to the provider configuration: one over stdio, one over HTTP, one whose
// command does not exist, and one switched off. The names matter, since they become part of the
// tool names, as in `mcp__local__echo`.
std::string mcp_config(const std::string& provider_url, const std::string& remote_url) {
  const auto [program, args] =
      mcp::testdata::sdk_command(mcp::testdata::fixture_server("sdk_server.py"), {});
  std::string listed;
  // The separator goes before each argument but the first, so {a, b} becomes `"a", "b"` and an
  // empty list leaves `args = []`.
  for (const std::string& arg : args) listed += (listed.empty() ? "" : ", ") + quoted(arg);
  // "broken" and "off" have the same unusable command and differ only in `enabled`, so a
  // connection attempt on the disabled server would show up as a second warning.
  return provider_only_config(provider_url) +
         "mcp_servers {\n"
         "  name = \"local\"\n"
         "  transport = \"stdio\"\n"
         "  command = " +
         quoted(program) +
         "\n"
         "  args = [" +
         listed +
         "]\n"
         "}\n"
         "mcp_servers {\n"
         "  name = \"remote\"\n"
         "  transport {\n"
         "    type = \"streamable-http\"\n"
         "    url = " +
         quoted(remote_url) +
         "\n"
         "  }\n"
         "}\n"
         "mcp_servers {\n"
         "  name = \"broken\"\n"
         "  transport = \"stdio\"\n"
         "  command = \"/nonexistent/mcp-server\"\n"
         "}\n"
         "mcp_servers {\n"
         "  name = \"off\"\n"
         "  transport = \"stdio\"\n"
         "  command = \"/nonexistent/mcp-server\"\n"
         "  enabled = false\n"
         "}\n";
}

// The text of the tool result answering `id` in the request `body`.
std::string tool_result(const json& body, const std::string& id) {
  for (const json& message : body.at("messages")) {
    // A message's content may be a plain string, which holds no tool result; only arrays of blocks
    // are searched.
    if (!message.at("content").is_array()) continue;
    for (const json& block : message.at("content")) {
      // The defaults let blocks without these keys, such as text blocks, be passed over instead of
      // throwing.
      if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != id) {
        continue;
      }
      // A result's content is either one string or a list of items. The items' texts are joined
      // with nothing between them, and an item without text adds nothing.
      const json& content = block.at("content");
      if (content.is_string()) return content.get<std::string>();
      std::string text;
      for (const json& item : content) text += item.value("text", "");
      return text;
    }
  }
  // A marker instead of an exception, so that a failed comparison prints which call went
  // unanswered.
  return "<no result for " + id + ">";
}

// Reads the registry as it is now, not the tool list recorded at assembly, so it also sees tools
// added to or removed from a live session. Names keep the registry's order, which some checks
// compare.
std::vector<std::string> mcp_tool_names(const AgentSession& session) {
  std::vector<std::string> names;
  for (const auto& def : session.tool_executor()->registry()->definitions()) {
    if (def.name.starts_with("mcp__")) names.push_back(def.name);
  }
  return names;
}

TEST(AgentMcp, ConfiguredServersServeTheSessionsAndEndWithTheAgent) {
  testing::ScriptedProviderServer provider;
  ASSERT_TRUE(provider.start().ok());
  mcp::testdata::SdkHttpServer remote({"--transport", "streamable"});
  ASSERT_TRUE(remote.ok());
  testing::TempDir ws;
  // Taken before the agent exists, to be compared with the count after it is gone.
  const int listeners_before = mcp::testdata::listener_threads();

  // The capture must be in place before create(), because that is when the configured servers are
  // connected.
  platform::LogCapture logs;
  auto made = Agent::create(mcp_config(provider.url(), remote.url("/mcp")));
  ASSERT_TRUE(made.ok()) << made.error().display();
  std::shared_ptr<Agent> agent = std::move(made).value();
  // A server that cannot be reached costs a warning, not the agent. One record means "broken" was
  // tried and "off" was not.
  const auto warnings = logs.records_with_message("Failed to connect to MCP server — skipping");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, platform::Level::kWarn);
  ASSERT_NE(warnings[0].field("server"), nullptr);
  EXPECT_EQ(warnings[0].field("server")->to_string(), "broken");
  ASSERT_TRUE(agent->mcp_manager());
  auto* stdio = dynamic_cast<mcp::transport::StdioTransport*>(
      agent->mcp_manager()->client("local")->transport().get());
  ASSERT_NE(stdio, nullptr);
  // Kept as a plain number because the transport is gone by the time the process is checked at the
  // end.
  const pid_t child = stdio->pid();

  // One MCP tool is denied; everything else is allowed.
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->add_deny("mcp__local__env");
  auto opened =
      agent->session(ws.path().string(), SessionOptions().with_permission_checker(policy));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  std::shared_ptr<AgentSession> session = std::move(opened).value();
  const std::vector<std::string> tools = mcp_tool_names(*session);
  // 7 tools from "local" and 7 from "remote". The deny rule acts on calls and leaves the tool
  // registered; "broken" adds nothing.
  EXPECT_EQ(tools.size(), 14u);
  EXPECT_TRUE(std::count(tools.begin(), tools.end(), "mcp__remote__echo"));

  // Replies are used up in order, one per model request: five tool calls and a closing text make
  // the six requests counted below.
  ASSERT_TRUE(provider.add_reply(tool_reply("t1", "mcp__local__echo", {{"text", "hi"}})).ok());
  ASSERT_TRUE(provider.add_reply(tool_reply("t2", "mcp__remote__echo", {{"text", "far"}})).ok());
  ASSERT_TRUE(provider.add_reply(tool_reply("t3", "mcp__local__fail", json::object())).ok());
  ASSERT_TRUE(provider.add_reply(tool_reply("t4", "mcp__local__env", {{"name", "PATH"}})).ok());
  ASSERT_TRUE(provider.add_reply(tool_reply("t5", "mcp__broken__echo", json::object())).ok());
  ASSERT_TRUE(provider.add_reply(text_reply("Done.")).ok());
  auto result = session->send("use the servers");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "Done.");
  ASSERT_EQ(provider.request_count(), 6u);
  // Each request repeats the conversation so far, so the last one, at index 5, holds all five tool
  // results.
  const json last = json::parse(provider.requests()[5].body);
  EXPECT_EQ(tool_result(last, "t1"), "hi");
  EXPECT_EQ(tool_result(last, "t2"), "far");
  EXPECT_EQ(tool_result(last, "t3"), "it failed");
  EXPECT_EQ(tool_result(last, "t4"),
            "Permission denied: Tool 'mcp__local__env' is blocked by permission policy. The deny "
            "rule `mcp__local__env` covers every call of `mcp__local__env`.");
  // A server that never connected has no tools in the registry, so the call is answered as an
  // unknown tool and the run still reaches its final text.
  EXPECT_NE(tool_result(last, "t5").find("Unknown tool"), std::string::npos)
      << tool_result(last, "t5");

  auto status = session->mcp_status();
  ASSERT_EQ(status.size(), 3u);  // the disabled server is not registered
  EXPECT_TRUE(status.at("local").connected);
  EXPECT_EQ(status.at("remote").tool_count, 7u);
  EXPECT_FALSE(status.at("broken").connected);
  EXPECT_TRUE(status.at("broken").error);

  // A server that went away: its tools stay, and their calls fail inside the result.
  ASSERT_TRUE(agent->mcp_manager()->disconnect("remote").ok());
  ASSERT_TRUE(provider.add_reply(tool_reply("t6", "mcp__remote__echo", {{"text", "x"}})).ok());
  ASSERT_TRUE(provider.add_reply(text_reply("Gone.")).ok());
  ASSERT_TRUE(session->send("again").ok());
  // The tool is still registered, so the call gets as far as the manager, which reports the lost
  // connection as the result's text.
  EXPECT_EQ(tool_result(json::parse(provider.requests().back().body), "t6"),
            "MCP tool error: MCP server not connected: remote");
  status = session->mcp_status();
  EXPECT_FALSE(status.at("remote").connected);
  // The status count follows the connection, while the session's registry keeps the tools.
  EXPECT_EQ(status.at("remote").tool_count, 0u);
  ASSERT_TRUE(agent->mcp_manager()->connect("remote").ok());

  // A session with servers of its own gets their tools beside the agent's; a resumed session
  // gets the agent's as a fresh one does.
  auto own = std::make_shared<mcp::McpManager>();
  // Only registered here; session() makes the connection.
  own->register_server(mcp::testdata::stdio_server_config("extra"));
  SessionOptions with_own;
  with_own.mcp_manager = own;
  auto store = std::make_shared<store::MemorySessionStore>();
  with_own.session_store = store;
  auto second = agent->session(ws.path().string(), std::move(with_own));
  ASSERT_TRUE(second.ok());
  // The agent's 14 tools plus 7 from "extra".
  EXPECT_EQ(mcp_tool_names(**second).size(), 21u);
  // With managers on both sides the session reports the agent's, although its own servers' tools
  // were added too.
  EXPECT_EQ((*second)->mcp_manager(), agent->mcp_manager());
  ASSERT_TRUE((*second)->save().ok());
  SessionOptions resume_options;
  resume_options.session_store = store;
  // The same store object must be passed, since the saved session lives in its memory. No MCP
  // manager is given, so the tools of "extra" do not come back and the count is 14 again.
  auto resumed = agent->resume_session((*second)->session_id(), std::move(resume_options));
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_EQ(mcp_tool_names(**resumed).size(), 14u);

  // Dropping the agent and its sessions ends every server process and listener.
  second->reset();
  resumed->reset();
  session.reset();
  agent.reset();
  // Signal 0 delivers nothing and only tests whether the process exists; ESRCH means it has gone
  // and been reaped. That takes a moment, hence the polling.
  EXPECT_TRUE(mcp::testdata::eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(mcp::testdata::listener_threads(), listeners_before);
}

TEST(AgentMcp, ASessionsOwnServersServeItWhenTheAgentHasNone) {
  testing::ScriptedProviderServer provider;
  ASSERT_TRUE(provider.start().ok());
  testing::TempDir ws;
  auto agent = Agent::create(provider_only_config(provider.url()));
  ASSERT_TRUE(agent.ok()) << agent.error().display();
  EXPECT_FALSE((*agent)->mcp_manager());
  auto plain = (*agent)->session(ws.path().string());
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(mcp_tool_names(**plain).empty());
  EXPECT_TRUE((*plain)->mcp_status().empty());

  auto own = std::make_shared<mcp::McpManager>();
  own->register_server(mcp::testdata::stdio_server_config("own"));
  mcp::McpServerConfig broken = mcp::testdata::stdio_server_config("broken");
  // Only the command of a working configuration is changed, so the failure can come from nothing
  // else. std::get throws if the transport is not stdio.
  std::get<mcp::McpTransportConfig::Stdio>(broken.transport.value).command = "/nonexistent/mcp";
  own->register_server(broken);
  platform::LogCapture logs;
  SessionOptions options;
  options.mcp_manager = own;
  auto session = (*agent)->session(ws.path().string(), std::move(options));
  ASSERT_TRUE(session.ok());
  // All 7 come from "own"; the broken server is skipped without failing the session.
  EXPECT_EQ(mcp_tool_names(**session).size(), 7u);
  // With no manager in the agent, the session reports the one from its options.
  EXPECT_EQ((*session)->mcp_manager(), own);
  EXPECT_TRUE((*session)->mcp_status().at("own").connected);
  EXPECT_EQ(
      logs.records_with_message("Failed to connect session-level MCP server — skipping").size(),
      1u);
}

TEST(AgentMcp, ServersAddedToALiveSessionOfferTheirToolsUntilRemoved) {
  testing::ScriptedProviderServer provider;
  ASSERT_TRUE(provider.start().ok());
  testing::TempDir ws;
  auto agent = Agent::create(provider_only_config(provider.url()));
  ASSERT_TRUE(agent.ok()) << agent.error().display();
  auto session = (*agent)->session(ws.path().string());
  ASSERT_TRUE(session.ok());
  AgentSession& live = **session;
  // Makes a server that offers just the named tools, so "echo,sleep" gives two.
  auto listing = [](std::string name, std::string tools) {
    return mcp::testdata::sdk_server_config(std::move(name), {"--tools", std::move(tools)});
  };

  platform::LogCapture logs;
  // The value returned is the number of tools of the server just added, not the session's total.
  ASSERT_EQ(live.add_mcp_server(listing("fs", "echo,sleep")).value(), 2u);
  ASSERT_EQ(live.add_mcp_server(listing("fs__x", "echo")).value(), 1u);
  EXPECT_EQ(logs.records_with_message("MCP server added to live session").size(), 2u);
  // Added again with fewer tools: the one it no longer lists goes.
  ASSERT_EQ(live.add_mcp_server(listing("fs", "echo")).value(), 1u);
  // "fs__x" does not split back from a joined name: its tool gets a name of its own.
  const std::string x_echo = mcp::full_tool_name("fs__x", "echo");
  // Plain joining would give `mcp__fs__x__echo`, which could also mean tool `x__echo` of server
  // `fs`. Only the start of the replacement name is checked.
  EXPECT_TRUE(x_echo.starts_with("mcp__fs_x___echo_")) << x_echo;
  EXPECT_EQ(mcp_tool_names(live), (std::vector<std::string>{"mcp__fs__echo", x_echo}));

  // Removing fs leaves the server whose name merely begins with it.
  ASSERT_TRUE(live.remove_mcp_server("fs").ok());
  EXPECT_EQ(mcp_tool_names(live), std::vector<std::string>{x_echo});
  auto status = live.mcp_status();
  // A removed server stays in the status, disconnected and with no tools.
  EXPECT_FALSE(status.at("fs").connected);
  EXPECT_EQ(status.at("fs").tool_count, 0u);
  EXPECT_TRUE(status.at("fs__x").connected);
  // Removing a server twice, or one that was never added, succeeds and changes nothing.
  EXPECT_TRUE(live.remove_mcp_server("fs").ok());
  EXPECT_TRUE(live.remove_mcp_server("never-added").ok());

  mcp::McpServerConfig broken = mcp::testdata::stdio_server_config("bad");
  std::get<mcp::McpTransportConfig::Stdio>(broken.transport.value).command = "/nonexistent/mcp";
  auto failed = live.add_mcp_server(broken);
  ASSERT_FALSE(failed.ok());
  // The error names the server first; what follows the colon is left open.
  EXPECT_TRUE(
      failed.error().display().starts_with("Tool error: bad: Failed to connect MCP server: "))
      << failed.error().display();
  // The failed server stays listed with its error, and the tools already offered are untouched.
  EXPECT_TRUE(live.mcp_status().at("bad").error.has_value());
  EXPECT_EQ(mcp_tool_names(live), std::vector<std::string>{x_echo});
}

}  // namespace
}  // namespace kelvra::core::agent_api
