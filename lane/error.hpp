// The lane library's error. Its display texts are part of the interface: they reach a queued
// command's submitter and are kept as the error of dead letters.
#pragma once

#include <chrono>
#include <string>

#include "platform/error.hpp"
#include "platform/result.hpp"

namespace kelvra::lane {

class LaneError {
 public:
  enum class Kind {
    kLaneNotFound,        // "Lane not found: {}"
    kQueueError,          // "Queue error: {}"
    kConfigError,         // "Configuration error: {}"
    kCommandError,        // "Command execution error: {}"
    kTimeout,             // "Command timed out after {}" with the duration (30s, 1.5s, 250ms)
    kShutdownInProgress,  // "Queue is shutting down, not accepting new commands"
    kOther,               // the text alone
  };

  static LaneError lane_not_found(std::string lane_id);
  static LaneError queue_error(std::string text);
  static LaneError config_error(std::string text);
  static LaneError command_error(std::string text);
  static LaneError timeout(std::chrono::nanoseconds after);
  static LaneError shutdown_in_progress();
  static LaneError other(std::string text);

  Kind kind() const { return kind_; }
  // The text the variant carries (the lane id, the message); empty for a time-out and a shutdown.
  const std::string& text() const { return text_; }
  // The duration of a time-out; zero for the other kinds.
  std::chrono::nanoseconds duration() const { return duration_; }

  // The display text, e.g. "Lane not found: query".
  std::string message() const;
  // The variant name with its value in parentheses: LaneNotFound("query"), Timeout(30s),
  // ShutdownInProgress.
  std::string debug() const;
  // The same message as an engine error, for callers outside the library.
  platform::Error to_error() const { return platform::Error(message()); }

  friend bool operator==(const LaneError&, const LaneError&) = default;

 private:
  LaneError(Kind kind, std::string text, std::chrono::nanoseconds duration)
      : kind_(kind), text_(std::move(text)), duration_(duration) {}

  Kind kind_;
  std::string text_;
  std::chrono::nanoseconds duration_{0};
};

template <typename T>
using LaneResult = platform::Result<T, LaneError>;

// A duration in the largest of the units s, ms, µs and ns in which it is at least 1, with its
// exact fraction and no trailing zeros: 30s, 1.5s, 250ms, 10µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace kelvra::lane
