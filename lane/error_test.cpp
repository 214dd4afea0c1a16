/*
 * Pins the exact wording of lane errors and durations. Both tests walk a table of inputs and
 * expected strings, so a new kind or unit boundary is covered by adding a row.
 */
#include "lane/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelvra::lane {
namespace {

using namespace std::chrono_literals;

// Each factory appears at least once, the time-out twice: with a whole and with a fractional
// number of seconds.
TEST(LaneError, DisplayAndDebugTexts) {
  struct Case {
    LaneError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {LaneError::lane_not_found("query"), "Lane not found: query", "LaneNotFound(\"query\")"},
      {LaneError::queue_error("full"), "Queue error: full", "QueueError(\"full\")"},
      {LaneError::config_error("bad"), "Configuration error: bad", "ConfigError(\"bad\")"},
      {LaneError::command_error("boom"), "Command execution error: boom", "CommandError(\"boom\")"},
      {LaneError::timeout(30s), "Command timed out after 30s", "Timeout(30s)"},
      {LaneError::timeout(1500ms), "Command timed out after 1.5s", "Timeout(1.5s)"},
      {LaneError::shutdown_in_progress(), "Queue is shutting down, not accepting new commands",
       "ShutdownInProgress"},
      {LaneError::other("Failed to write commands file: x"), "Failed to write commands file: x",
       "Other(\"Failed to write commands file: x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The conversion to an engine error must keep the display text unchanged.
    EXPECT_EQ(c.error.to_error().display(), c.message);
  }
}

// Some rows sit at the edges: 999ns is just too small for µs, 1001us needs the zeros after its
// point, and 3600s shows that no unit above seconds is used.
TEST(FormatDuration, LargestUnitWithExactFraction) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {30s, "30s"},        {1500ms, "1.5s"},    {250ms, "250ms"},
      {10us, "10\u00b5s"}, {0ns, "0ns"},        {1ns, "1ns"},
      {999ns, "999ns"},    {1001us, "1.001ms"}, {1234567891ns, "1.234567891s"},
      {3600s, "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace kelvra::lane
