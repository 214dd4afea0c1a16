/*
 * Turns receive and send outcomes into fixed lower-case names, returned as string literals that
 * callers may keep and must not free.
 */
#include "platform/channel.hpp"

namespace kelvra::platform {

const char* to_string(RecvStatus status) {
  switch (status) {
    case RecvStatus::kValue:
      return "value";
    case RecvStatus::kEmpty:
      return "empty";
    case RecvStatus::kClosed:
      return "closed";
    case RecvStatus::kTimeout:
      return "timeout";
    case RecvStatus::kCancelled:
      return "cancelled";
    case RecvStatus::kLagged:
      return "lagged";
  }
  // Reached only by a value outside the enumerators; having no default label lets compilers warn
  // about an unhandled one.
  return "unknown";
}

const char* to_string(SendStatus status) {
  switch (status) {
    case SendStatus::kSent:
      return "sent";
    case SendStatus::kFull:
      return "full";
    case SendStatus::kClosed:
      return "closed";
    case SendStatus::kTimeout:
      return "timeout";
    case SendStatus::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

}  // namespace kelvra::platform
