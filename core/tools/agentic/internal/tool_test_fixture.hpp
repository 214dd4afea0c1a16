// The fixture of the document tools' tests: a temporary workspace with an executor, one tool
// registered in it, and a context the test may adjust before calling.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/tools/builtin/test_workspace.hpp"

namespace kelvra::core::tools::agentic::testing {

class ToolTest : public ::testing::Test {
 protected:
  explicit ToolTest(std::string tool) : tool_(std::move(tool)) {}

  // Runs a call as the agent loop does: through the executor, with `context`.
  platform::Result<ToolResult> run(
      const nlohmann::json& args,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) {
    return ws.executor().execute_with_context(tool_, args, context, cancel);
  }
  // The same for a call expected to give a result rather than an error.
  ToolResult ok(const nlohmann::json& args) {
    auto result = run(args);
    EXPECT_TRUE(result.ok()) << result.error().display();
    return result.ok() ? *result : ToolResult{};
  }
  void put(const std::filesystem::path& relative, std::string_view bytes) const {
    ws.put(relative, bytes);
  }
  std::string at(const std::string& relative) const { return ws.at(relative); }

  builtin::testing::Workspace ws;
  ToolContext context = ws.context();

 private:
  std::string tool_;
};

}  // namespace kelvra::core::tools::agentic::testing
