#include "core/mcp/tools/tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/testdata/fixture_servers.hpp"

namespace kelvra::core::mcp::tools {
namespace {

using core::tools::ToolContext;
using core::tools::ToolOutput;
using platform::CancellationToken;

ToolOutput run(core::tools::Tool& tool, const nlohmann::json& args) {
  auto out = tool.execute(args, ToolContext::make("/"), CancellationToken::none());
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : ToolOutput{};
}

TEST(McpToolWrapper, OffersTheServersToolsAndReportsEveryOutcomeAsOutput) {
  auto manager = std::make_shared<McpManager>();
  // A server name holding "__" is reached all the same: its tools get names of their own, and
  // calls go by the names the wrapper was built from, not by splitting its full name.
  manager->register_server(testdata::stdio_server_config("my__fs"));
  ASSERT_TRUE(manager->connect("my__fs").ok());
  auto wrappers = create_mcp_tools("my__fs", manager->get_server_tools("my__fs"), manager);
  ASSERT_EQ(wrappers.size(), 7u);
  std::map<std::string, std::shared_ptr<core::tools::Tool>> by_name;
  for (auto& w : wrappers) by_name[w->name()] = w;
  const auto named = [](const char* tool) { return full_tool_name("my__fs", tool); };
  ASSERT_TRUE(by_name.count(named("echo")));
  EXPECT_TRUE(named("echo").starts_with("mcp__my_fs___echo_"));
  core::tools::Tool& echo = *by_name[named("echo")];
  EXPECT_EQ(echo.description(), "Echoes its text");
  EXPECT_EQ((*echo.parameters())["required"], nlohmann::json::array({"text"}));

  EXPECT_EQ(run(echo, {{"text", "hé"}}), ToolOutput::ok("hé"));
  EXPECT_EQ(run(*by_name[named("image")], nlohmann::json::object()),
            ToolOutput::ok("[Image: image/png]"));
  EXPECT_EQ(run(*by_name[named("fail")], nlohmann::json::object()), ToolOutput::error("it failed"));

  // A tool the server does not list (any more) is not called, and a server no longer connected.
  McpToolWrapper unknown("my__fs", McpTool{"nope", std::nullopt, platform::json::Value()}, manager);
  EXPECT_EQ(unknown.description(), "MCP tool");
  EXPECT_TRUE(unknown.parameters().is_null());
  EXPECT_EQ(run(unknown, nullptr),
            ToolOutput::error("MCP tool error: MCP server 'my__fs' no longer has the tool 'nope': "
                              "the server's tools changed"));
  ASSERT_TRUE(manager->disconnect("my__fs").ok());
  EXPECT_EQ(run(echo, {{"text", "x"}}),
            ToolOutput::error("MCP tool error: MCP server not connected: my__fs"));
  // The same wrappers reach the server again once it is connected again.
  ASSERT_TRUE(manager->connect("my__fs").ok());
  EXPECT_EQ(run(echo, {{"text", "again"}}), ToolOutput::ok("again"));
}

}  // namespace
}  // namespace kelvra::core::mcp::tools
