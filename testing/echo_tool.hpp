// A tool for runs that need one to call: it answers "echo: " followed by its "text" argument and
// counts its runs, so that a test sees whether (and how often) a call ran inside the engine.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "core/tools/types.hpp"

namespace kelvra::testing {

class EchoTool final : public core::tools::Tool {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Echoes its text."; }
  platform::json::Value parameters() const override {
    return nlohmann::json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  }
  platform::Result<core::tools::ToolOutput> execute(const platform::json::Value& args,
                                                    const core::tools::ToolContext&,
                                                    const platform::CancellationToken&) override {
    ++runs;
    return core::tools::ToolOutput::ok("echo: " + args->value("text", ""));
  }

  std::atomic<int> runs{0};
};

}  // namespace kelvra::testing
