// The pull reader under every JSON record: a tokenizer over UTF-8 text that tracks where it is,
// plus the handful of value operations (string, number, boolean, sequence, free value) that the
// record descriptions in "platform/json/record.hpp" are built from.
//
// Errors are thrown as ReadError inside this layer and turned into platform::Error at its public
// entry points ("platform/json/json.hpp"). An error raised by a record rule (missing field,
// duplicate field, ...) carries no position of its own: it takes the position the reader has when
// the innermost value operation around it finishes, after that operation has consumed its closing
// bracket, exactly as a streaming reader reports "where it was" when it gave up.
//
// Objects whose shape is decided by one of their keys (tagged unions) or by trying alternatives
// (untagged unions) are first scanned whole, then read again from their start in "replay" mode.
// Errors met during a replay carry no position either; the reader is put back at the end of the
// scanned value and the enclosing operation stamps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvra::platform::json {

class Value;

// An error thrown while reading. `offset` is a byte offset into the text when `positioned`.
struct ReadError {
  std::string message;
  size_t offset = 0;
  bool positioned = false;
};

// A number as it stands in the text: the narrowest of the three kinds that holds it exactly.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  // Where the text came from. Text read from a JSON value that was already in memory has no
  // positions, and a too-long array is reported by its length rather than as trailing text.
  enum class Source { kText, kValue };

  explicit Reader(std::string_view text, Source source = Source::kText);

  // Maximum nesting of arrays and objects.
  static constexpr int kMaxDepth = 128;

  // --- errors --------------------------------------------------------------------------------
  // A record-rule error without a position of its own.
  [[noreturn]] static void fail(std::string message);
  // Gives `e` the current position unless it has one, or unless positions are suppressed.
  void stamp(ReadError& e) const;
  // Builds the final message ("... at line L column C" for text).
  std::string describe(const ReadError& e) const;
  // "invalid type: <what is next>, expected <expected>": consumes the scalar that is next.
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] static void invalid_value_integer(const Number& n, std::string_view expected);

  // Syntax errors: at the current position, or including the byte that is next.
  [[noreturn]] void syntax_error_here(const char* message) const;
  [[noreturn]] void syntax_error_peek(const char* message) const;

  // --- low level -----------------------------------------------------------------------------
  // A place to come back to: the offset and the nesting depth there.
  struct Mark {
    size_t pos;
    int depth_left;
  };
  Mark mark() const { return {pos_, depth_left_}; }
  void reset(Mark m) {
    pos_ = m.pos;
    depth_left_ = m.depth_left;
  }
  Source source() const { return source_; }

  // Skips white space and returns the next byte, or -1 at the end.
  int peek();
  // Like peek(), but the end of the text is an error ("EOF while parsing a value").
  int peek_value();
  void eat() { ++pos_; }
  size_t offset() const { return pos_; }
  void seek(size_t offset) { pos_ = offset; }
  bool at_end();
  // Fails with "trailing characters" unless only white space remains.
  void finish();

  // Nesting bookkeeping around '[' and '{'; enter() consumes the bracket.
  void enter();
  void leave() { ++depth_left_; }

  // Objects. next_key() reads the next key (or returns false at '}') and leaves the reader before
  // the colon; colon() consumes it. The key view stays valid until the next read.
  bool next_key(bool& first, std::string_view& key);
  void colon();
  // Consumes the closing '}'. In the quiet form used while an error unwinds, nothing is thrown.
  void end_map();
  void end_map_quiet();

  // Arrays. next_element() returns false at ']'; otherwise the reader stands before the element.
  bool next_element(bool& first);
  // After a record read `consumed` elements (`first` as next_element() left it): the array must
  // end there.
  void end_record_seq(size_t consumed, bool first);
  void end_seq();
  void end_seq_quiet();

  // Replay of a scanned value: errors get no positions while the count is above zero.
  void begin_replay() { ++replay_; }
  void end_replay() { --replay_; }

  // --- values --------------------------------------------------------------------------------
  // Each of these is one value operation: an error inside it without a position gets the
  // position the reader has when the operation ends.
  void read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool();
  Number read_number(std::string_view expected);
  uint64_t read_unsigned(uint64_t max, std::string_view expected);
  int64_t read_signed(int64_t min, int64_t max, std::string_view expected);
  double read_double(std::string_view expected);
  void read_value(Value& out);
  // For optional values: consumes a null and returns true, or returns false before anything else.
  bool read_null();
  // Reads `null` for a unit value.
  void read_unit();
  // Skips one value of any kind, checking its syntax (as unknown keys are skipped).
  void skip_value();
  // Checks one value of any kind as a full read of it would, building nothing (as values are
  // checked when a union takes them in whole).
  void check_value();
  // Reads a string that names a variant (for tags): the view stays valid until the next read.
  std::string_view read_identifier();

  // The text read.
  std::string_view text() const { return text_; }

 private:
  void parse_json(nlohmann::json& out);

  [[noreturn]] void syntax_error(const char* message, size_t offset) const;
  void parse_string_body(std::string& out);
  std::string_view parse_key_or_ident();
  void skip_string_body();
  Number parse_number_token();
  void expect_literal(std::string_view rest);

  std::string_view text_;
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  int replay_ = 0;
  Source source_;
  std::string scratch_;
};

}  // namespace kelvra::platform::json
