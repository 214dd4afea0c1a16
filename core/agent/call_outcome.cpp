// A tool call's result as the conversation holds it: the output, or the error text tagged
// transient or permanent.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/run.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/unicode_case.hpp"

namespace kelvra::core::agent {

using platform::Result;

CallOutcome call_outcome_of(const Result<tools::ToolResult>& result) {
  return call_outcome_of(Result<tools::ToolResult>(result));
}

CallOutcome call_outcome_of(Result<tools::ToolResult>&& result) {
  CallOutcome out;
  if (result.ok()) {
    out.content = std::move(result->output);
    out.exit_code = result->exit_code;
    out.is_error = result->exit_code != 0;
    out.metadata = result->metadata;
    out.images = result->images;
    return out;
  }
  static constexpr std::array<std::string_view, 13> kTransient = {
      "timeout",
      "timed out",
      "connection refused",
      "connection reset",
      "broken pipe",
      "temporarily unavailable",
      "resource temporarily unavailable",
      "os error 11",
      "os error 35",
      "rate limit",
      "too many requests",
      "service unavailable",
      "network unreachable"};
  // The message can come from outside (an MCP server's error text): held to the cap like a
  // tool's own output.
  std::string message = result.error().message();
  tools::cap_output(message);
  const std::string lower = platform::utf8_to_lower(message);
  const bool transient = std::any_of(kTransient.begin(), kTransient.end(), [&](std::string_view t) {
    return lower.find(t) != std::string::npos;
  });
  if (internal::is_lane_time_out(result.error())) {
    out.content = "Tool execution error: " + message;
  } else {
    out.content = "Tool execution error: " + message +
                  (transient ? " [transient — you may retry this tool call]"
                             : " [permanent — do not retry without changing the arguments]");
  }
  out.exit_code = 1;
  out.is_error = true;
  return out;
}

}  // namespace kelvra::core::agent
