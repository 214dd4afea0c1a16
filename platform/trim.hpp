// Giving freed memory back to the system after a burst.
//
//   AgentSession::~AgentSession() { ...; platform::memory_freed_in_bulk(); }
//
// The allocator keeps what is freed inside its heaps (one per busy thread) for the next
// allocation, and gives back only free space at the top of a heap: after a host drops two
// thousand sessions it holds a few megabytes but stays resident at hundreds. A little after
// something was let go in bulk, a thread of the pool looks at the heaps' free bytes: when they
// have grown by kTrimBurstBytes since the last trim, their free pages are handed back at once,
// however busy the pool (a host that is never idle would otherwise keep them for as long as its
// other sessions work); a smaller amount waits until nothing has been let go for a while and the
// pool is idle. At most one trim runs every kTrimAtMostEvery. Nothing of this runs on a hot path:
// the call marks a time, and arms one timer when none is armed.
#pragma once

#include <cstddef>

#include "platform/time.hpp"

namespace kelvra::platform {

// How long after the last bulk release the engine looks, and how much free memory inside the
// allocator's heaps is worth giving back.
inline constexpr Clock::duration kTrimAfterQuiet = std::chrono::seconds(2);
inline constexpr std::size_t kTrimWorthBytes = std::size_t{16} << 20;
// Free bytes that are given back whether or not the pool is busy, and how often at most.
inline constexpr std::size_t kTrimBurstBytes = std::size_t{64} << 20;
inline constexpr Clock::duration kTrimAtMostEvery = std::chrono::seconds(3);

// Notes that something large (a session, an agent) was just let go.
void memory_freed_in_bulk();

// Times the free memory was given back (for tests and statistics).
std::size_t memory_trims();

namespace internal {
// Shortens the quiet time for a test that watches the memory go back.
void set_trim_after_for_testing(Clock::duration after);
}  // namespace internal

}  // namespace kelvra::platform
