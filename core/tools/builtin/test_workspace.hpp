// A temporary workspace with an executor, for the built-in tools' tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/tools/executor.hpp"
#include "platform/json/json.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::builtin::testing {

namespace fs = std::filesystem;

// Gives a test its own directory on disk and a tool executor rooted there. Tests lay out files
// with `put`, run a tool through `call` or `direct`, then check the returned value or what `get`
// reads back. Both ways of running use the one executor and its registry, but build a new context
// from the root for each run.
class Workspace {
 public:
  Workspace() : root_(dir_.path()), executor_(std::make_unique<ToolExecutor>(root_)) {}
  const fs::path& root() const { return root_; }
  ToolExecutor& executor() { return *executor_; }
  ToolContext context() const { return ToolContext::make(root_); }

  void put(const fs::path& relative, std::string_view bytes) const {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    // Binary mode keeps bytes such as "\r\n" as given. An existing file is replaced, and the
    // temporary stream closes at the end of this statement, so a tool run next sees the whole
    // content.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string get(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened adds nothing here, so a missing file and an empty one both come
    // back as "".
    s << in.rdbuf();
    return s.str();
  }
  // The path as the tools show it.
  std::string at(const fs::path& relative) const { return (root_ / relative).string(); }

  // Runs a call the way the agent loop does: through the executor with a context.
  ToolResult call(std::string_view tool, std::string_view args_json) {
    auto args = platform::json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    // EXPECT does not stop the test: arguments that fail to parse are recorded as a failure, and
    // the call still runs with a default Value.
    auto result = executor_->execute_with_context(tool, args.ok() ? *args : platform::json::Value(),
                                                  context(), platform::CancellationToken::none());
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
    return result.ok() ? *result : ToolResult{};
  }
  // Runs the tool itself, without the executor's checks.
  ToolOutput direct(std::string_view tool, const platform::json::Value& args) {
    auto t = executor_->registry()->get(tool);
    EXPECT_NE(t, nullptr) << tool;
    auto out = t->execute(args, context(), platform::CancellationToken::none());
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : ToolOutput{};
  }
  ToolOutput direct(std::string_view tool, std::string_view args_json) {
    return direct(tool, *platform::json::parse(args_json));
  }

 private:
  ::kelvra::testing::TempDir dir_{"kelvra-ws"};
  // Declared after `dir_` and before `executor_` because members are initialised in this order and
  // each takes its value from the one above. Destruction runs in reverse, so the executor is gone
  // before `dir_`.
  fs::path root_;
  std::unique_ptr<ToolExecutor> executor_;
};

}  // namespace kelvra::core::tools::builtin::testing
