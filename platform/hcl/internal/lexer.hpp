// Token scanning for the HCL parser. The parser drives it position by position, because the text
// switches between expression tokens and raw template characters (quoted strings, heredocs) as it
// goes, and newlines matter in some places (bodies, objects) but not in others (brackets,
// parentheses, interpolations).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hcl/hcl.hpp"

namespace kelvra::platform::hcl::internal {

// Thrown inside the parser for malformed input and turned into an Error at parse()'s boundary.
struct SyntaxError {
  size_t offset;
  std::string what;
};

enum class Tok {
  kEof,
  kNewline,
  kIdent,
  kNumber,
  kQuote,    // the opening '"' of a quoted template
  kHeredoc,  // "<<EOF" or "<<-EOF"; the template's lines follow the next newline
  kLBrace,
  kRBrace,
  kLBrack,
  kRBrack,
  kLParen,
  kRParen,
  kAssign,
  kColon,
  kDoubleColon,
  kComma,
  kDot,
  kEllipsis,
  kQuestion,
  kFatArrow,
  kTilde,
  kBang,
  kMinus,
  kPlus,
  kStar,
  kSlash,
  kPercent,
  kEq,
  kNotEq,
  kLess,
  kLessEq,
  kGreater,
  kGreaterEq,
  kAnd,
  kOr,
};

struct Token {
  Tok kind = Tok::kEof;
  size_t begin = 0;
  size_t end = 0;
};

bool is_ident_start(unsigned char c);
bool is_ident_continue(unsigned char c);

class Lexer {
 public:
  explicit Lexer(std::string_view src);

  std::string_view src() const { return src_; }

  // Scans the token at or after `pos`, not going past `limit`. Spaces, tabs, carriage returns and
  // comments are skipped, and so are newlines when `skip_newlines` is set.
  Token scan(size_t pos, size_t limit, bool skip_newlines) const;

  std::string_view text(const Token& t) const { return src_.substr(t.begin, t.end - t.begin); }
  // Describes a token for an error message ("'{'", "a newline", "the end of the input").
  std::string describe(const Token& t) const;

  Position position_of(size_t offset) const;

 private:
  size_t skip_blank(size_t pos, size_t limit, bool skip_newlines) const;

  std::string_view src_;
  std::vector<size_t> line_starts_;
};

// Decodes a numeric literal: an integer that fits 64 bits stays unsigned, anything else becomes a
// double (infinite when it overflows).
Number decode_number(std::string_view text);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t first_invalid_utf8(std::string_view s);

}  // namespace kelvra::platform::hcl::internal
