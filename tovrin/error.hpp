// The error of every supervision client operation.
//
// Each case formats itself as the text callers log ("Timeout after 10000ms", "Connection closed");
// `kind` is what code branches on, never the text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace kelvra::tovrin {

class TovrinError {
 public:
  enum class Kind {
    kTransport,
    kProtocol,
    kAuthentication,
    kTimeout,
    kInvalidEventType,
    kInvalidDecision,
    kSerialization,
    kIo,
    kConnectionClosed,
    kCapabilityNotSupported,
    kOther,
  };

  static TovrinError transport(std::string text) { return {Kind::kTransport, std::move(text)}; }
  static TovrinError protocol(std::string text) { return {Kind::kProtocol, std::move(text)}; }
  static TovrinError authentication(std::string text) {
    return {Kind::kAuthentication, std::move(text)};
  }
  static TovrinError timeout(uint64_t ms) { return {Kind::kTimeout, {}, ms}; }
  // `text` is the JSON reader's or writer's description.
  static TovrinError serialization(std::string text) {
    return {Kind::kSerialization, std::move(text)};
  }
  // `text` is the operating system's description.
  static TovrinError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  static TovrinError connection_closed() { return {Kind::kConnectionClosed, {}}; }
  static TovrinError capability_not_supported(std::string text) {
    return {Kind::kCapabilityNotSupported, std::move(text)};
  }
  static TovrinError other(std::string text) { return {Kind::kOther, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload: the message, or for kTimeout empty (see timeout_ms()).
  const std::string& text() const { return text_; }
  uint64_t timeout_ms() const { return timeout_ms_; }

  // "Transport error: ...", "Timeout after 10000ms", "Connection closed", ...
  std::string display() const;

  friend bool operator==(const TovrinError&, const TovrinError&) = default;

 private:
  TovrinError(Kind kind, std::string text, uint64_t ms = 0)
      : kind_(kind), text_(std::move(text)), timeout_ms_(ms) {}

  Kind kind_;
  std::string text_;
  uint64_t timeout_ms_;
};

template <typename T>
using TovrinResult = platform::Result<T, TovrinError>;

}  // namespace kelvra::tovrin
