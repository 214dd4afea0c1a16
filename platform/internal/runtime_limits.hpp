// The shared runtime's limits as the runtime's own tests see and set them.
#pragma once

#include <chrono>
#include <cstddef>

namespace kelvra::platform::internal {

// The most threads the pool starts (its core set and the extra threads it may add).
std::size_t pool_max_threads();

// Sets the most threads the pool starts, and how long a job may wait for a thread before the
// pool logs that it is full, for a test that fills the pool.
void set_pool_limits_for_testing(std::size_t max_threads, std::chrono::milliseconds warn_after);

}  // namespace kelvra::platform::internal
