/*
 * Pulls typed values out of JSON text through one cursor, pos_, that moves forward as tokens are
 * consumed. Every read starts at peek, which skips whitespace and looks at the next byte; scalar
 * readers consume one token, while containers are walked with enter, next_key or next_element, the
 * value, end_map or end_seq, then leave. skip_value, check_value and parse_json handle a whole
 * value of any shape: dropped, checked within the depth limit, or built as a tree. Failures are
 * thrown as ReadError, with a byte offset that describe turns into line and column. Decoded keys
 * share scratch_, so a returned key lasts only until the next decode into it.
 */
#include "platform/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/internal/scan.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"

namespace kelvra::platform::json {
namespace {

using internal::plain_prefix;
using internal::utf8_sequence;

// These texts carry no position of their own; describe appends line and column when the error is
// reported.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// 0: plain; 1: quotation mark; 2: backslash; 3: control character; 4: start of a multi-byte
// sequence (or a stray byte).
constexpr auto kStringClass = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 3;
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 2;
  // Bytes 0x80 and up leave the plain path so that their UTF-8 form is checked before they are
  // accepted. 0x7F stays in class 0, since only bytes below 0x20 count as control characters here.
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 4;
  return t;
}();

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Returns -1 for a byte that is not a hex digit, so callers must test the sign before using the
// result.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::kSigned:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::kFloat: {
      std::string f;
      if (std::isfinite(n.f)) {
        append_double(f, n.f);
      } else {
        f = std::isnan(n.f) ? "NaN" : (n.f > 0 ? "inf" : "-inf");
      }
      return "floating point `" + f + "`";
    }
  }
  return {};
}

}  // namespace

Reader::Reader(std::string_view text, Source source)
    : text_(text), data_(text.data()), size_(text.size()), source_(source) {}

// --- errors --------------------------------------------------------------------------------

void Reader::fail(std::string message) { throw ReadError{std::move(message), 0, false}; }

// Keeps an offset that was already set, so the innermost position wins when an error passes
// through several handlers. While replay_ is above zero the cursor is not recorded and the message
// stays without a location.
void Reader::stamp(ReadError& e) const {
  if (e.positioned || replay_ > 0) return;
  e.offset = pos_;
  e.positioned = true;
}

std::string Reader::describe(const ReadError& e) const {
  if (!e.positioned || source_ == Source::kValue) return e.message;
  // The clamp keeps the scan below inside the text whatever offset the error carries.
  size_t off = std::min(e.offset, size_);
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < off; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.message, line, off - line_start);
}

void Reader::syntax_error(const char* message, size_t offset) const {
  // Marked as positioned at once, so a later stamp leaves this offset alone.
  throw ReadError{message, offset, true};
}

void Reader::syntax_error_here(const char* message) const { syntax_error(message, pos_); }

// Counts the peeked but unconsumed byte as read, so the column points at the offending byte
// itself. At the end of the text there is no such byte and the offset stays at size_.
void Reader::syntax_error_peek(const char* message) const {
  syntax_error(message, std::min(size_, pos_ + 1));
}

// Always throws, which is why callers need no return after it. A scalar is consumed first, so its
// value can be quoted and the offset falls just after it; a malformed scalar raises its own syntax
// error instead. Arrays and objects are named without being consumed, so the offset stays before
// the bracket.
void Reader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      expect_literal("ull");
      found = "null";
      break;
    case 't':
      eat();
      expect_literal("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      expect_literal("alse");
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      parse_string_body(s);
      found = "string " + debug_quoted(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        found = describe_number(parse_number_token());
      } else if (c < 0) {
        syntax_error_peek(kEofValue);
      } else {
        syntax_error_peek(kExpectedValue);
      }
  }
  ReadError e{fmt::format("invalid type: {}, expected {}", found, expected), 0, false};
  stamp(e);
  throw e;
}

void Reader::invalid_value_integer(const Number& n, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

// --- low level -----------------------------------------------------------------------------

int Reader::peek() {
  while (pos_ < size_ && is_ws(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
}

// For places where a value must follow: end of input becomes an error here, so callers can treat
// the result as a real byte.
int Reader::peek_value() {
  int c = peek();
  if (c < 0) syntax_error_peek(kEofValue);
  return c;
}

bool Reader::at_end() { return peek() < 0; }

// Call after the top-level value; trailing whitespace is accepted, anything else is an error.
void Reader::finish() {
  if (peek() >= 0) syntax_error_peek(kTrailingCharacters);
}

// Expects the cursor on the opening bracket, which it consumes. The level that would bring the
// counter to zero is refused, so a starting count of 4 permits 3 nested containers. Each
// successful enter must be matched by leave once the container is closed.
void Reader::enter() {
  if (--depth_left_ == 0) {
    // This level was not entered, so its decrement is undone before throwing.
    ++depth_left_;
    syntax_error_peek(kRecursionLimit);
  }
  eat();
}

// Returns false with the closing brace still unread; end_map consumes it. On true, the cursor
// stands after the key's closing quote and colon must come next. The caller starts with first set
// to true and passes the same variable each time, since it decides whether a comma is required.
bool Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c < 0) {
    syntax_error_peek(kEofObject);
  } else if (!first) {
    syntax_error_peek(kExpectedObjectCommaOrEnd);
  }
  first = false;
  if (c == '"') {
    eat();
    key = parse_key_or_ident();
    return true;
  }
  // A brace can reach this point only after a comma, because a brace seen at the start has already
  // returned false.
  if (c == '}') syntax_error_peek(kTrailingComma);
  if (c < 0) syntax_error_peek(kEofValue);
  syntax_error_peek(kKeyMustBeString);
}

void Reader::colon() {
  int c = peek();
  if (c == ':') return eat();
  syntax_error_peek(c < 0 ? kEofObject : kExpectedColon);
}

// Also catches a caller that stopped before the last member: a pending comma or other leftover
// byte is an error here.
void Reader::end_map() {
  int c = peek();
  if (c == '}') return eat();
  if (c == ',') syntax_error_peek(kTrailingComma);
  if (c < 0) syntax_error_peek(kEofObject);
  syntax_error_peek(kTrailingCharacters);
}

// Consumes the brace if it is next and otherwise leaves the cursor there without raising anything.
void Reader::end_map_quiet() {
  if (peek() == '}') eat();
}

// Leaves the cursor on the first byte of the element, or on the closing bracket when it returns
// false. As with next_key, first must start true and be kept between calls.
bool Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek();
  } else if (c < 0) {
    syntax_error_peek(kEofList);
  } else if (!first) {
    syntax_error_peek(kExpectedListCommaOrEnd);
  }
  first = false;
  if (c == ']') syntax_error_peek(kTrailingComma);
  if (c < 0) syntax_error_peek(kEofValue);
  return true;
}

// A comma here means the caller stopped reading early or the list ends badly, so the byte after it
// is examined to choose the message: "1,]" gives a trailing comma, "1,2]" gives trailing
// characters.
void Reader::end_seq() {
  int c = peek();
  if (c == ']') return eat();
  if (c == ',') {
    eat();
    syntax_error_peek(peek() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  syntax_error_peek(c < 0 ? kEofList : kExpectedListCommaOrEnd);
}

void Reader::end_seq_quiet() {
  int c = peek();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek();
  }
}

// Closes an array read as a fixed-length record, where consumed elements were taken. Plain text
// reports leftovers through end_seq; in replay, or with a kValue source, the rest is counted so
// the message can give the true length. In replay, 2 consumed and 1 left over gives "invalid
// length 3, expected 2 elements in sequence".
void Reader::end_record_seq(size_t consumed, bool first) {
  if (replay_ == 0 && source_ == Source::kText) return end_seq();
  size_t extra = 0;
  while (next_element(first)) {
    skip_value();
    ++extra;
  }
  // next_element returned false, so the byte under the cursor is the closing bracket.
  eat();
  if (extra == 0) return;
  if (replay_ > 0) {
    fail(fmt::format("invalid length {}, expected {} element{} in sequence", consumed + extra,
                     consumed, consumed == 1 ? "" : "s"));
  }
  fail(fmt::format("invalid length {}, expected fewer elements in array", consumed + extra));
}

// The caller has already eaten the first letter. The cursor moves before the comparison, so a
// mismatch is reported with the wrong byte counted.
void Reader::expect_literal(std::string_view rest) {
  for (char ch : rest) {
    if (pos_ >= size_) syntax_error(kEofValue, pos_);
    if (data_[pos_++] != ch) syntax_error(kExpectedIdent, pos_);
  }
}

// --- strings -------------------------------------------------------------------------------

void Reader::parse_string_body(std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  // The cursor must be just past the opening quote. run marks the first byte not yet copied to
  // out; unescaped bytes are appended in one piece when an escape or the closing quote is met.
  // Existing content of out is kept.
  size_t run = pos_;
  for (;;) {
    pos_ += plain_prefix(p + pos_, p + size_);
    if (pos_ >= size_) syntax_error(kEofString, size_);
    switch (kStringClass.v[p[pos_]]) {
      case 1:
        out.append(data_ + run, pos_ - run);
        ++pos_;
        return;
      case 2: {
        out.append(data_ + run, pos_ - run);
        ++pos_;
        if (pos_ >= size_) syntax_error(kEofString, size_);
        char ch = data_[pos_++];
        switch (ch) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            // Reads four hex digits at the cursor. With fewer than four bytes left it reports end
            // of string, even if one of those bytes is not a hex digit.
            auto hex4 = [&]() -> uint32_t {
              if (pos_ + 4 > size_) {
                pos_ = size_;
                syntax_error(kEofString, size_);
              }
              uint32_t v = 0;
              for (int k = 0; k < 4; ++k) {
                int d = hex_digit(p[pos_++]);
                if (d < 0) syntax_error(kInvalidEscape, pos_);
                v = v * 16 + static_cast<uint32_t>(d);
              }
              return v;
            };
            uint32_t cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) syntax_error(kLoneSurrogate, pos_);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ >= size_) syntax_error(kEofString, size_);
              if (data_[pos_] != '\\') syntax_error(kEndOfHexEscape, pos_);
              ++pos_;
              if (pos_ >= size_) syntax_error(kEofString, size_);
              if (data_[pos_] != 'u') syntax_error(kEndOfHexEscape, pos_);
              ++pos_;
              uint32_t lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) syntax_error(kLoneSurrogate, pos_);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            syntax_error(kInvalidEscape, pos_);
        }
        // Restart after the escape, so its raw spelling is not copied along with the next plain
        // bytes.
        run = pos_;
        break;
      }
      case 3:
        ++pos_;
        syntax_error(kControlChar, pos_);
      default: {
        // A result of 0 means malformed UTF-8. A valid sequence is only stepped over: it stays
        // part of the current run and is copied with it.
        size_t n = utf8_sequence(p + pos_, p + size_);
        if (n == 0) syntax_error(kInvalidCodePoint, pos_ + 1);
        pos_ += n;
      }
    }
  }
}

// The cursor must be just past the opening quote. The view points into the input text, or into
// scratch_ when decoding was needed; the latter is overwritten by the next key or skipped string
// that needs decoding, so copy it to keep it longer.
std::string_view Reader::parse_key_or_ident() {
  // Most keys hold no escape: they are returned in place.
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  size_t start = pos_;
  size_t i = pos_ + plain_prefix(p + pos_, p + size_);
  if (i < size_ && p[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  // pos_ has not moved yet, so the decoder starts again from the first byte of the key.
  scratch_.clear();
  parse_string_body(scratch_);
  return scratch_;
}

// Applies the same checks as parse_string_body but copies nothing until an escape appears.
void Reader::skip_string_body() {
  const auto* p = reinterpret_cast<const unsigned char*>(data_);
  for (;;) {
    pos_ += plain_prefix(p + pos_, p + size_);
    if (pos_ >= size_) syntax_error(kEofString, size_);
    unsigned char cls = kStringClass.v[p[pos_]];
    if (cls == 1) {
      ++pos_;
      return;
    }
    if (cls == 4) {
      size_t n = utf8_sequence(p + pos_, p + size_);
      if (n == 0) syntax_error(kInvalidCodePoint, pos_ + 1);
      pos_ += n;
      continue;
    }
    if (cls == 3) {
      ++pos_;
      syntax_error(kControlChar, pos_);
    }
    // An escape: the rest of the string goes through the full decoder, which checks it.
    scratch_.clear();
    // Decoding starts at the backslash, so scratch_ receives only the tail of the string and is of
    // no use to the caller. It also replaces any key still held there.
    parse_string_body(scratch_);
    return;
  }
}

// --- numbers -------------------------------------------------------------------------------

Number Reader::parse_number_token() {
  // The caller must have peeked a minus sign or a digit, since the first byte is read without a
  // bounds check. Plain integers become kUnsigned, or kSigned after a minus sign; a fraction, an
  // exponent or a magnitude that does not fit makes the token kFloat.
  const size_t start = pos_;
  bool neg = false;
  if (data_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  auto digit_at = [&](size_t i) { return i < size_ && data_[i] >= '0' && data_[i] <= '9'; };
  if (!digit_at(pos_)) {
    if (pos_ < size_) ++pos_;
    syntax_error(kInvalidNumber, pos_);
  }
  uint64_t mant = 0;
  bool overflow = false;
  if (data_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (digit_at(pos_)) syntax_error_peek(kInvalidNumber);
  } else {
    while (digit_at(pos_)) {
      uint64_t d = static_cast<uint64_t>(data_[pos_] - '0');
      // Tests before multiplying whether mant * 10 + d would exceed UINT64_MAX. With mant
      // 1844674407370955161, a digit 5 just fits, while 6 lowers the limit to 1844674407370955160
      // and sets the flag. The wrapped mant is then ignored, because the token is converted as
      // floating point.
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      mant = mant * 10 + d;
      ++pos_;
    }
  }
  bool is_float = overflow;
  bool negative_exp = false;
  if (pos_ < size_ && data_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit_at(pos_)) syntax_error_peek(kInvalidNumber);
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) {
      negative_exp = data_[pos_] == '-';
      ++pos_;
    }
    if (!digit_at(pos_)) {
      if (pos_ < size_) ++pos_;
      syntax_error(kInvalidNumber, pos_);
    }
    while (digit_at(pos_)) ++pos_;
  }
  Number n;
  if (!is_float) {
    if (!neg) {
      n.kind = Number::Kind::kUnsigned;
      n.u = mant;
      return n;
    }
    // The negative range reaches one further than the positive. For 2^63, 0 - mant wraps to the
    // same bits, which convert to INT64_MIN; negating a signed value would overflow. Larger
    // magnitudes fall through to floating point.
    if (mant <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::kSigned;
      n.i = static_cast<int64_t>(0 - mant);
      return n;
    }
  }
  n.kind = Number::Kind::kFloat;
  // Converts the whole token again from its text, sign included, rather than from mant. from_chars
  // ignores the locale, so the decimal point is always a dot.
  auto res = std::from_chars(data_ + start, data_ + pos_, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is an error.
    bool tiny = negative_exp || (data_[start + (neg ? 1 : 0)] == '0');
    if (!tiny) syntax_error(kNumberOutOfRange, pos_);
    n.f = neg ? -0.0 : 0.0;
  } else if (!std::isfinite(n.f)) {
    syntax_error(kNumberOutOfRange, pos_);
  }
  return n;
}

// --- values --------------------------------------------------------------------------------

void Reader::read_string(std::string& out, std::string_view expected) {
  int c = peek_value();
  if (c != '"') invalid_type(expected);
  eat();
  // parse_string_body appends, so earlier content has to go first.
  out.clear();
  parse_string_body(out);
}

bool Reader::read_bool() {
  int c = peek_value();
  if (c == 't') {
    eat();
    expect_literal("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    expect_literal("alse");
    return false;
  }
  invalid_type("a boolean");
}

Number Reader::read_number(std::string_view expected) {
  int c = peek_value();
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number_token();
  invalid_type(expected);
}

// Range and type errors arise after the number is consumed and are thrown without a position, so
// the handler stamps them with the offset just past the number. A float is refused even when its
// value is whole, such as 1.0.
uint64_t Reader::read_unsigned(uint64_t max, std::string_view expected) {
  Number n = read_number(expected);
  try {
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        if (n.u > max) invalid_value_integer(n, expected);
        return n.u;
      case Number::Kind::kSigned:
        invalid_value_integer(n, expected);
      case Number::Kind::kFloat:
        fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
    }
  } catch (ReadError& e) {
    stamp(e);
    throw;
  }
  return 0;
}

// Only kSigned values are compared with min, so min must not be above zero; max must not be
// negative, or its cast to unsigned would admit huge values. With the range -128 to 127, 200 fails
// the first case and -129 the second.
int64_t Reader::read_signed(int64_t min, int64_t max, std::string_view expected) {
  Number n = read_number(expected);
  try {
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        if (n.u > static_cast<uint64_t>(max)) invalid_value_integer(n, expected);
        return static_cast<int64_t>(n.u);
      case Number::Kind::kSigned:
        if (n.i < min || n.i > max) invalid_value_integer(n, expected);
        return n.i;
      case Number::Kind::kFloat:
        fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
    }
  } catch (ReadError& e) {
    stamp(e);
    throw;
  }
  return 0;
}

// Accepts integers as well as floats; integers beyond 2^53 may be rounded.
double Reader::read_double(std::string_view expected) {
  Number n = read_number(expected);
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return static_cast<double>(n.u);
    case Number::Kind::kSigned:
      return static_cast<double>(n.i);
    case Number::Kind::kFloat:
      return n.f;
  }
  return 0;
}

// Returns false, with only whitespace skipped, if the next byte is not 'n', so the caller can go
// on to read another kind of value. Once 'n' is seen, a misspelt literal throws.
bool Reader::read_null() {
  if (peek() != 'n') return false;
  eat();
  expect_literal("ull");
  return true;
}

void Reader::read_unit() {
  if (peek_value() != 'n') invalid_type("unit");
  eat();
  expect_literal("ull");
}

// The result has the short lifetime described at parse_key_or_ident.
std::string_view Reader::read_identifier() {
  if (peek_value() != '"') invalid_type("variant identifier");
  eat();
  return parse_key_or_ident();
}

void Reader::skip_value() {
  // Iterative, so that deep nesting in skipped input costs no stack.
  std::string open;
  for (;;) {
    int c = peek_value();
    switch (c) {
      case 'n':
        eat();
        expect_literal("ull");
        break;
      case 't':
        eat();
        expect_literal("rue");
        break;
      case 'f':
        eat();
        expect_literal("alse");
        break;
      case '"':
        eat();
        skip_string_body();
        break;
      case '[':
        eat();
        if (peek() == ']') {
          eat();
          break;
        }
        open.push_back('[');
        // Goes back for the first element, whereas break leaves the switch with a finished value
        // and enters the closing loop below.
        continue;
      case '{': {
        eat();
        int k = peek();
        if (k == '}') {
          eat();
          break;
        }
        if (k != '"') syntax_error_peek(k < 0 ? kEofObject : kKeyMustBeString);
        eat();
        skip_string_body();
        // The key and colon are consumed here and after each comma, so the outer loop always
        // starts at a value.
        colon();
        open.push_back('{');
        continue;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number_token();
          break;
        }
        syntax_error_peek(kExpectedValue);
    }
    // After a value: close what ends here, or move on to the next element or member.
    for (;;) {
      if (open.empty()) return;
      int k = peek();
      if (open.back() == '[') {
        if (k == ']') {
          eat();
          open.pop_back();
          continue;
        }
        if (k == ',') {
          eat();
          // Leaves only the inner loop. A closing bracket straight after this comma is therefore
          // met as a value and reported as "expected value", not as a trailing comma.
          break;
        }
        syntax_error_peek(k < 0 ? kEofList : kExpectedListCommaOrEnd);
      }
      if (k == '}') {
        eat();
        open.pop_back();
        continue;
      }
      if (k == ',') {
        eat();
        int q = peek();
        if (q != '"') {
          syntax_error_peek(q < 0 ? kEofObject : kKeyMustBeString);
        }
        eat();
        skip_string_body();
        colon();
        break;
      }
      syntax_error_peek(k < 0 ? kEofObject : kExpectedObjectCommaOrEnd);
    }
  }
}

// Validates one value without building it. Unlike skip_value it recurses through enter, so input
// nested too deeply is refused.
void Reader::check_value() {
  int c = peek_value();
  switch (c) {
    case 'n':
      eat();
      return expect_literal("ull");
    case 't':
      eat();
      return expect_literal("rue");
    case 'f':
      eat();
      return expect_literal("alse");
    case '"':
      eat();
      return skip_string_body();
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) check_value();
      end_seq();
      return leave();
    }
    case '{': {
      enter();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        colon();
        check_value();
      }
      end_map();
      return leave();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        parse_number_token();
        return;
      }
      syntax_error_peek(kExpectedValue);
  }
}

// Replaces whatever out held. If an error is thrown midway, out is left partly built.
void Reader::parse_json(nlohmann::json& out) {
  int c = peek_value();
  switch (c) {
    case 'n':
      eat();
      expect_literal("ull");
      out = nullptr;
      return;
    case 't':
      eat();
      expect_literal("rue");
      out = true;
      return;
    case 'f':
      eat();
      expect_literal("alse");
      out = false;
      return;
    case '"': {
      eat();
      // Makes out an empty string first, so the text is decoded straight into its storage.
      out = nlohmann::json::string_t();
      parse_string_body(out.get_ref<nlohmann::json::string_t&>());
      return;
    }
    case '[': {
      enter();
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      while (next_element(first)) {
        // Adds a null element and fills it in place. The nested call changes only that element, so
        // arr is not resized while the reference is in use.
        arr.emplace_back();
        parse_json(arr.back());
      }
      end_seq();
      leave();
      return;
    }
    case '{': {
      enter();
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        // A key given twice keeps its last value.
        auto& slot = obj[std::string(key)];
        // The key was copied into the object before this point, because parsing the value may
        // overwrite scratch_.
        colon();
        parse_json(slot);
      }
      end_map();
      leave();
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = parse_number_token();
        switch (n.kind) {
          case Number::Kind::kUnsigned:
            // The number's kind is kept, so large unsigned integers are stored exactly instead of
            // passing through a double.
            out = n.u;
            break;
          case Number::Kind::kSigned:
            out = n.i;
            break;
          case Number::Kind::kFloat:
            out = n.f;
            break;
        }
        return;
      }
      syntax_error_peek(kExpectedValue);
  }
}

void Reader::read_value(Value& out) {
  // Parsing into a local means out keeps its old value if parse_json throws.
  nlohmann::json v;
  parse_json(v);
  out = Value(std::move(v));
}

}  // namespace kelvra::platform::json
