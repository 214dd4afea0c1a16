// "web_search": asks several public search engines at once and answers their merged, ranked
// results as text or JSON, with the errors of the engines that failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/tools/registry.hpp"
#include "core/tools/types.hpp"
#include "platform/time.hpp"
#include "search/engines/catalogue.hpp"

namespace kelvra::core::tools::web {

inline constexpr uint64_t kDefaultLimit = 10;
inline constexpr uint64_t kMaxLimit = 50;
inline constexpr uint64_t kDefaultTimeoutSecs = 10;
inline constexpr uint64_t kMaxTimeoutSecs = 60;
inline constexpr const char* kDefaultEngines = "ddg,wiki";

class WebSearchTool : public Tool {
 public:
  // The engines' pages come from `origins` (the public services unless a test says otherwise);
  // their time-outs run on `clock`.
  explicit WebSearchTool(
      search::engines::EngineOrigins origins = search::engines::EngineOrigins::public_services(),
      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady())
      : origins_(std::move(origins)), clock_(std::move(clock)) {}

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;

 private:
  search::engines::EngineOrigins origins_;
  std::shared_ptr<const platform::Clock> clock_;
};

// Registers web_search as a built-in of `registry`.
void register_web_search(ToolRegistry& registry);

}  // namespace kelvra::core::tools::web
