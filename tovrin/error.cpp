/*
 * Turns an error into one line of log text: a prefix chosen by kind, then the stored message,
 * except for timeouts, closed connections and kOther.
 */
#include "tovrin/error.hpp"

namespace kelvra::tovrin {

std::string TovrinError::display() const {
  switch (kind_) {
    case Kind::kTransport:
      return "Transport error: " + text_;
    case Kind::kProtocol:
      return "Protocol error: " + text_;
    case Kind::kAuthentication:
      return "Authentication failed: " + text_;
    case Kind::kTimeout:
      return "Timeout after " + std::to_string(timeout_ms_) + "ms";
    case Kind::kInvalidEventType:
      return "Invalid event type: " + text_;
    case Kind::kInvalidDecision:
      return "Invalid decision: " + text_;
    case Kind::kSerialization:
      return "Serialization error: " + text_;
    case Kind::kIo:
      return "IO error: " + text_;
    case Kind::kConnectionClosed:
      return "Connection closed";
    case Kind::kCapabilityNotSupported:
      return "Capability not supported: " + text_;
    case Kind::kOther:
      return text_;
  }
  // Reached only if `kind_` holds no listed enumerator; it keeps the function from ending without
  // a return value.
  return text_;
}

}  // namespace kelvra::tovrin
