/*
 * Builds error values by kind and turns them back into text or an underlying cause. Each CodeError
 * factory fixes a kind and a message, and those given a failure or another error also store that
 * object as payload. Later, display() chooses its wording from the kind, while source() looks for
 * a wrapped cause.
 */
#include "core/error/error.hpp"

#include "platform/os_error.hpp"

namespace kelvra::core::error {

IoFailure IoFailure::from_errno(int os_code) {
  return IoFailure{os_code, platform::errno_message(os_code)};
}

CodeError CodeError::config(std::string message) {
  return CodeError(CodeErrorKind::Config, std::move(message));
}
CodeError CodeError::llm(std::string message) {
  return CodeError(CodeErrorKind::Llm, std::move(message));
}
CodeError CodeError::tool(std::string tool, std::string message) {
  CodeError e(CodeErrorKind::Tool, std::move(message));
  // The tool name is kept apart from the message so that display() can join them.
  e.tool_ = std::move(tool);
  return e;
}
CodeError CodeError::session(std::string message) {
  return CodeError(CodeErrorKind::Session, std::move(message));
}
CodeError CodeError::security(std::string message) {
  return CodeError(CodeErrorKind::Security, std::move(message));
}
CodeError CodeError::context(std::string message) {
  return CodeError(CodeErrorKind::Context, std::move(message));
}
CodeError CodeError::mcp(std::string message) {
  return CodeError(CodeErrorKind::Mcp, std::move(message));
}
CodeError CodeError::queue(std::string message) {
  return CodeError(CodeErrorKind::Queue, std::move(message));
}
CodeError CodeError::io(IoFailure failure) {
  // The description must be read before failure is moved into the payload below.
  CodeError e(CodeErrorKind::Io, failure.description);
  e.payload_ = std::move(failure);
  return e;
}
CodeError CodeError::serialization(platform::Error json_failure) {
  CodeError e(CodeErrorKind::Serialization, json_failure.display());
  e.payload_ = std::move(json_failure);
  return e;
}
CodeError CodeError::internal(platform::Error chain) {
  // The chain's text is captured here, so display() needs only message_ and not the payload.
  CodeError e(CodeErrorKind::Internal, chain.display());
  e.payload_ = std::move(chain);
  return e;
}

std::string CodeError::display() const {
  switch (kind_) {
    case CodeErrorKind::Config:
      return "Config error: " + message_;
    case CodeErrorKind::Llm:
      return "LLM error: " + message_;
    case CodeErrorKind::Tool:
      // Tool "grep" with message "no match" gives "Tool error: grep: no match".
      return "Tool error: " + tool_ + ": " + message_;
    case CodeErrorKind::Session:
      return "Session error: " + message_;
    case CodeErrorKind::Security:
      return "Security error: " + message_;
    case CodeErrorKind::Context:
      return "Context error: " + message_;
    case CodeErrorKind::Mcp:
      return "MCP error: " + message_;
    case CodeErrorKind::Queue:
      return "Queue error: " + message_;
    case CodeErrorKind::Io:
      return "IO error: " + message_;
    case CodeErrorKind::Serialization:
      return "Serialization error: " + message_;
    case CodeErrorKind::Internal:
      // No prefix here: the wrapped error's own text stands alone.
      return message_;
  }
  // Reached only if kind_ matches no case above, since every case returns.
  return message_;
}

std::optional<platform::Error> CodeError::source() const {
  // An I/O failure is not a platform::Error, so one is built from its description alone; os_code
  // is not passed on.
  if (const auto* io = io_failure()) return platform::Error(io->description);
  if (const auto* e = wrapped_error()) return *e;
  return std::nullopt;
}

}  // namespace kelvra::core::error
