// A tool for runs that need one to call: it answers "echo: " followed by its "text" argument and
// counts its runs, so that a test sees whether (and how often, and where) a call ran inside the
// engine.
#pragma once

#include <atomic>
#include <string>
#include <thread>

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
    ran_on = std::this_thread::get_id();
    return core::tools::ToolOutput::ok("echo: " + args->value("text", ""));
  }
  bool finishes_quickly() const override { return quick; }

  std::atomic<int> runs{0};
  std::atomic<std::thread::id> ran_on;  // the thread of the latest run
  bool quick = false;                   // whether it says it ends quickly
};

}  // namespace kelvra::testing
