// "web_fetch": one web page by HTTP GET, as Markdown (the default), plain text or raw HTML.
//
// Only http and https addresses are fetched, and redirects are followed only to those schemes
// and only so far, so a page cannot lead the tool to a local file or another protocol. The time-
// out bounds the whole download and the body is read only up to its size limit, so neither a
// slow nor a huge (or hugely compressed) reply holds the call or its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

inline constexpr size_t kWebFetchMaxBytes = 5242880;
inline constexpr uint64_t kWebFetchDefaultTimeoutSecs = 30;
inline constexpr uint64_t kWebFetchMaxTimeoutSecs = 120;
inline constexpr long kWebFetchMaxRedirects = 10;
inline constexpr size_t kWebFetchTextWidth = 120;

class WebFetchTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
};

// `html` as plain text wrapped at 120 columns, or "[failed to parse HTML]".
std::string html_to_text(std::string_view html);

}  // namespace kelvra::core::tools::builtin
