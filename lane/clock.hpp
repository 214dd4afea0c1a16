// The time source of a queue. Everything the queue times (retry delays, priority boosts, rate
// limits, time-outs, durations, timestamps) reads its platform::Clock, so tests drive a
// ManualClock instead of sleeping.
#pragma once

#include <chrono>

#include "platform/clock.hpp"
#include "platform/time.hpp"

namespace kelvra::lane {

using Clock = platform::Clock;
using ManualClock = platform::ManualClock;
using Instant = platform::Clock::time_point;
using UtcTime = platform::Clock::utc_point;

}  // namespace kelvra::lane
