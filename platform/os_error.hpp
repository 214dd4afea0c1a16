// Errors from system calls, described by the system's own text for errno.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace kelvra::platform {

// The system's description of an errno value ("No such file or directory"). Thread-safe.
std::string errno_message(int err);

// The system's text for an errno value as a message shows it: "<description> (os error <n>)".
std::string os_error_text(int err);

// The kind of error an errno value stands for (ENOENT: not found, EACCES: permission denied, ...;
// any other failure of the system: io).
ErrorKind errno_kind(int err);

// An Error whose message is errno_message(err) and whose kind is errno_kind(err); callers add
// what they were doing as context.
Error errno_error(int err);

}  // namespace kelvra::platform
