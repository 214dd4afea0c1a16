// Cuts a server's output into its messages, one a line, without ever holding more than one
// message's limit of it: a line longer than that is not kept but measured, and the id of the
// request it answers is picked out of it as it passes, so that the request can fail at once
// instead of waiting its whole time-out for a reply that will never be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::core::mcp::transport::internal {

// Finds the "id" of the top-level object of a JSON text that is fed in pieces, keeping only a
// few bytes of it. An id that is not a whole number that fits 64 bits is not found.
class TopLevelIdScanner {
 public:
  void feed(std::string_view bytes);
  // The id, once it has come whole.
  std::optional<uint64_t> id() const;
  // Whether the object has a top-level "method": a message of the server's, not a reply.
  bool has_method() const { return has_method_; }

 private:
  enum class Expect { kKey, kColon, kValue, kAfterValue };
  void end_number();

  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool key_string_ = false;  // the string being read is a key of the top-level object
  Expect expect_ = Expect::kKey;
  std::string key_;  // a top-level key as it is read, no longer than "method"
  bool key_too_long_ = false;
  bool value_is_id_ = false;
  std::string number_;  // the digits of the id as they come
  std::optional<uint64_t> id_;
  bool id_done_ = false;
  bool has_method_ = false;
};

// One piece of output: a whole line (without its "\n", and a "\r" before it), or the measure of
// a line over the limit.
struct MessageLine {
  std::string text;            // empty for a line over the limit
  size_t oversized = 0;        // the length of a line over the limit; 0 for a kept one
  std::optional<uint64_t> id;  // of a line over the limit: the id it names, when it names one
  bool has_method = false;     // of a line over the limit: it is a message of the server's
};

class MessageLines {
 public:
  // Lines longer than `limit` bytes are measured, not kept; each line goes to `out` as it ends.
  MessageLines(size_t limit, std::function<void(MessageLine)> out)
      : limit_(limit), out_(std::move(out)) {}

  void feed(std::string_view bytes);
  // The output has ended: a last line without "\n" goes out too.
  void finish();

 private:
  void end_line();

  const size_t limit_;
  const std::function<void(MessageLine)> out_;
  std::string line_;
  bool over_ = false;  // the current line is past the limit: line_ is not kept
  size_t length_ = 0;  // of the current line, once over
  TopLevelIdScanner scanner_;
};

}  // namespace kelvra::core::mcp::transport::internal
