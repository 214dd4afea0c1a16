// CodeError: the typed error of the engine's public operations, and the lock helpers that keep
// shared state usable after a holder failed.
//
// Internal operations fail with platform::Error (a chain of contexts); when such a chain reaches a
// public operation it becomes the Internal kind, displayed as the bare joined chain.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "platform/result.hpp"

namespace kelvra::core::error {

enum class CodeErrorKind {
  Config,
  Llm,
  Tool,
  Session,
  Security,
  Context,
  Mcp,
  Queue,
  Io,
  Serialization,
  Internal,
};

// An operating-system I/O failure: the errno value and its description.
struct IoFailure {
  int os_code = 0;
  std::string description;

  static IoFailure from_errno(int os_code);
  friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

class CodeError {
 public:
  static CodeError config(std::string message);
  static CodeError llm(std::string message);
  static CodeError tool(std::string tool, std::string message);
  static CodeError session(std::string message);
  static CodeError security(std::string message);
  static CodeError context(std::string message);
  static CodeError mcp(std::string message);
  static CodeError queue(std::string message);
  static CodeError io(IoFailure failure);
  static CodeError serialization(platform::Error json_failure);
  static CodeError internal(platform::Error chain);

  CodeErrorKind kind() const { return kind_; }

  // The kind's prefix followed by the payload's text ("Tool error: {tool}: {message}"); Internal
  // shows its chain joined by ": " with no prefix.
  std::string display() const;

  // The wrapped failure for Io, Serialization and Internal (the outermost error of the chain, which
  // still carries the rest); nothing for the kinds that only hold text.
  std::optional<platform::Error> source() const;

  // The message text of the text kinds (the tool kind's message, not its tool name).
  const std::string& message() const { return message_; }
  // The tool name of the Tool kind; empty for the others.
  const std::string& tool_name() const { return tool_; }
  const IoFailure* io_failure() const { return std::get_if<IoFailure>(&payload_); }
  const platform::Error* wrapped_error() const { return std::get_if<platform::Error>(&payload_); }
  // The wrapped failure's kind, for a caller that re-wraps this error as a platform::Error;
  // kOther for the kinds that hold no platform::Error.
  platform::ErrorKind wrapped_kind() const {
    const platform::Error* e = wrapped_error();
    return e != nullptr ? e->kind() : platform::ErrorKind::kOther;
  }

 private:
  CodeError(CodeErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  CodeErrorKind kind_;
  std::string message_;
  std::string tool_;
  std::variant<std::monostate, IoFailure, platform::Error> payload_;
};

template <typename T>
using CodeResult = platform::Result<T, CodeError>;

// Plain guards for the reader-writer locks that hold shared state such as a session's history.
// C++ locks are released by RAII when a holder throws, so the lock stays usable and whatever the
// holder wrote before failing stays visible; these helpers exist so that callers say so in one
// word.
inline std::shared_lock<std::shared_mutex> read_or_recover(std::shared_mutex& lock) {
  return std::shared_lock<std::shared_mutex>(lock);
}
inline std::unique_lock<std::shared_mutex> write_or_recover(std::shared_mutex& lock) {
  return std::unique_lock<std::shared_mutex>(lock);
}

}  // namespace kelvra::core::error
