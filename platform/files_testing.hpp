// Fault injection for tests of atomic_write: failures that cannot be provoked from outside
// (a full disk, an I/O error) are simulated at the step where they would happen.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/result.hpp"

namespace kelvra::platform::internal {

enum class AtomicWriteStep {
  kTempCreated,  // the temporary file exists, nothing written yet
  kWritten,      // every byte written to the temporary
  kSynced,       // the temporary flushed and closed, about to be renamed over the target
};

// Called by atomic_write on this thread at each step with the temporary's path; an error returned
// makes the write fail there as a failing system call would.
using AtomicWriteHook = std::function<Status(AtomicWriteStep step, const std::filesystem::path&)>;

// Installs `hook` for atomic writes made on the calling thread; an empty hook removes it.
void set_atomic_write_hook_for_testing(AtomicWriteHook hook);

// Makes remove_stale_temporaries_once sweep every folder again, as a new process would.
void forget_swept_folders_for_testing();

}  // namespace kelvra::platform::internal
