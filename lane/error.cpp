/*
 * Builds lane errors and turns them into text. Each factory fills only the value its kind carries,
 * and message() and debug() pick their wording from the kind, so a new kind needs a case in both.
 * Time-outs in either form go through format_duration(), which keeps the exact value rather than
 * rounding it.
 */
#include "lane/error.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace kelvra::lane {

LaneError LaneError::lane_not_found(std::string lane_id) {
  return {Kind::kLaneNotFound, std::move(lane_id), {}};
}
LaneError LaneError::queue_error(std::string text) {
  return {Kind::kQueueError, std::move(text), {}};
}
LaneError LaneError::config_error(std::string text) {
  return {Kind::kConfigError, std::move(text), {}};
}
LaneError LaneError::command_error(std::string text) {
  return {Kind::kCommandError, std::move(text), {}};
}
// The text stays empty; the duration is formatted only when a text is asked for.
LaneError LaneError::timeout(std::chrono::nanoseconds after) { return {Kind::kTimeout, {}, after}; }
LaneError LaneError::shutdown_in_progress() { return {Kind::kShutdownInProgress, {}, {}}; }
LaneError LaneError::other(std::string text) { return {Kind::kOther, std::move(text), {}}; }

std::string LaneError::message() const {
  switch (kind_) {
    case Kind::kLaneNotFound:
      return "Lane not found: " + text_;
    case Kind::kQueueError:
      return "Queue error: " + text_;
    case Kind::kConfigError:
      return "Configuration error: " + text_;
    case Kind::kCommandError:
      return "Command execution error: " + text_;
    case Kind::kTimeout:
      return "Command timed out after " + format_duration(duration_);
    case Kind::kShutdownInProgress:
      return "Queue is shutting down, not accepting new commands";
    case Kind::kOther:
      return text_;
  }
  // The switch has no default, so compilers can warn of a kind without a case; this return serves
  // values outside the enumeration.
  return text_;
}

std::string LaneError::debug() const {
  switch (kind_) {
    case Kind::kLaneNotFound:
      return "LaneNotFound(" + platform::debug_quoted(text_) + ")";
    case Kind::kQueueError:
      return "QueueError(" + platform::debug_quoted(text_) + ")";
    case Kind::kConfigError:
      return "ConfigError(" + platform::debug_quoted(text_) + ")";
    case Kind::kCommandError:
      return "CommandError(" + platform::debug_quoted(text_) + ")";
    case Kind::kTimeout:
      return "Timeout(" + format_duration(duration_) + ")";
    case Kind::kShutdownInProgress:
      return "ShutdownInProgress";
    case Kind::kOther:
      return "Other(" + platform::debug_quoted(text_) + ")";
  }
  return text_;
}

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t nanos;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  // A negative duration is shown as 0ns.
  const std::int64_t n = d.count() < 0 ? 0 : d.count();
  for (const Unit& u : kUnits) {
    // Takes the first unit that fits; the ns row is never skipped, so 0 ends there.
    if (n < u.nanos && u.nanos != 1) continue;
    std::string out = std::to_string(n / u.nanos);
    if (std::int64_t frac = n % u.nanos; frac != 0) {
      // Padding to the unit's width keeps each digit's place: 1001 µs is 1 ms and 1000 ns, padded
      // to 001000 and trimmed to 001, giving 1.001ms.
      std::string digits = fmt::format("{:0{}}", frac, u.digits);
      // The fraction is not zero here, so a digit other than 0 is found.
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace kelvra::lane
