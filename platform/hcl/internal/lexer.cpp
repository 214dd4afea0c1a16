/*
 * Splits HCL source into tokens on request and converts literals for the parser. The lexer keeps
 * no cursor: the caller passes scan() an offset and a limit, then continues from the returned
 * token's end, so it can rescan or switch to raw characters anywhere. Tokens are offset pairs into
 * a source view that the lexer does not own, so the source must outlive it. Malformed input is
 * reported by throwing SyntaxError with a byte offset, which position_of() turns into a line and
 * column. The free functions decode numbers, encode characters and locate broken UTF-8.
 */
#include "platform/hcl/internal/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace kelvra::platform::hcl::internal {

bool is_ident_start(unsigned char c) {
  // Any non-ASCII character may start a name: the input is known to be valid UTF-8, and being
  // generous here costs nothing while keeping names in other scripts usable.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool is_ident_continue(unsigned char c) {
  // Since '-' continues a name, "a-b" is one identifier; subtraction needs a space before the
  // sign, as in "a - b".
  return is_ident_start(c) || (c >= '0' && c <= '9') || c == '-';
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Lexer::Lexer(std::string_view src) : src_(src) {
  // The first line starts at 0 even in an empty source, so position_of() has an entry to land on.
  // Entries are added in ascending order, which its binary search relies on.
  line_starts_.push_back(0);
  for (size_t i = 0; i < src_.size(); ++i) {
    if (src_[i] == '\n') line_starts_.push_back(i + 1);
  }
}

// Offsets past the end are clamped, so an error at the end of the input still gets a position.
// Lines and columns both count from 1.
Position Lexer::position_of(size_t offset) const {
  offset = std::min(offset, src_.size());
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  size_t line = static_cast<size_t>(it - line_starts_.begin());  // 1-based
  size_t start = line_starts_[line - 1];
  // A byte order mark takes no column. The min keeps start from passing an offset that lies inside
  // the mark.
  if (start == 0 && src_.substr(0, 3) == "\xEF\xBB\xBF") start = std::min<size_t>(3, offset);
  int column = 1;
  for (size_t i = start; i < offset; ++i) {
    // Count characters, not bytes: continuation bytes do not start one.
    if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++column;
  }
  return Position{static_cast<int>(line), column};
}

size_t Lexer::skip_blank(size_t pos, size_t limit, bool skip_newlines) const {
  while (pos < limit) {
    char c = src_[pos];
    if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && skip_newlines)) {
      ++pos;
    } else if (c == '#' || (c == '/' && pos + 1 < limit && src_[pos + 1] == '/')) {
      // A line comment stops before its newline, which still ends an attribute.
      while (pos < limit && src_[pos] != '\n') ++pos;
    } else if (c == '/' && pos + 1 < limit && src_[pos + 1] == '*') {
      size_t close = src_.substr(0, limit).find("*/", pos + 2);
      if (close == std::string_view::npos) throw SyntaxError{pos, "unterminated comment"};
      pos = close + 2;
    } else {
      // A newline that matters, or a '/' that opens no comment, is left for scan() to turn into a
      // token.
      break;
    }
  }
  return pos;
}

Token Lexer::scan(size_t pos, size_t limit, bool skip_newlines) const {
  pos = skip_blank(pos, limit, skip_newlines);
  // The end token is empty and sits at limit, which may lie before the end of the source when a
  // part of it is scanned.
  if (pos >= limit) return Token{Tok::kEof, limit, limit};
  // Lookahead past limit reads as '\0', which matches no test below, so the multi-character cases
  // need no bounds checks of their own.
  auto at = [&](size_t i) -> char { return i < limit ? src_[i] : '\0'; };
  auto tok = [&](Tok kind, size_t len) { return Token{kind, pos, pos + len}; };
  const char c = src_[pos];
  const auto uc = static_cast<unsigned char>(c);

  if (is_ident_start(uc)) {
    size_t end = pos + 1;
    while (end < limit && is_ident_continue(static_cast<unsigned char>(src_[end]))) ++end;
    return Token{Tok::kIdent, pos, end};
  }
  if (is_digit(c)) {
    size_t end = pos;
    while (is_digit(at(end))) ++end;
    // The dot belongs to the number only if a digit follows. "1.5" is one token, while "1.x" gives
    // the number 1, a dot and a name.
    if (at(end) == '.' && is_digit(at(end + 1))) {
      ++end;
      while (is_digit(at(end))) ++end;
    }
    // The exponent is taken only once a digit is seen, with e as a trial position. In "1e+" no
    // digit follows, so end stays put and the number is just "1".
    if (at(end) == 'e' || at(end) == 'E') {
      size_t e = end + 1;
      if (at(e) == '+' || at(e) == '-') ++e;
      if (is_digit(at(e))) {
        while (is_digit(at(e))) ++e;
        end = e;
      }
    }
    return Token{Tok::kNumber, pos, end};
  }
  switch (c) {
    case '\n':
      return tok(Tok::kNewline, 1);
    case '"':
      return tok(Tok::kQuote, 1);
    case '{':
      return tok(Tok::kLBrace, 1);
    case '}':
      return tok(Tok::kRBrace, 1);
    case '[':
      return tok(Tok::kLBrack, 1);
    case ']':
      return tok(Tok::kRBrack, 1);
    case '(':
      return tok(Tok::kLParen, 1);
    case ')':
      return tok(Tok::kRParen, 1);
    case ',':
      return tok(Tok::kComma, 1);
    case '?':
      return tok(Tok::kQuestion, 1);
    case '~':
      return tok(Tok::kTilde, 1);
    case '+':
      return tok(Tok::kPlus, 1);
    case '-':
      return tok(Tok::kMinus, 1);
    case '*':
      return tok(Tok::kStar, 1);
    case '/':
      return tok(Tok::kSlash, 1);
    case '%':
      return tok(Tok::kPercent, 1);
    case ':':
      return at(pos + 1) == ':' ? tok(Tok::kDoubleColon, 2) : tok(Tok::kColon, 1);
    case '.':
      if (at(pos + 1) == '.' && at(pos + 2) == '.') return tok(Tok::kEllipsis, 3);
      return tok(Tok::kDot, 1);
    case '=':
      if (at(pos + 1) == '=') return tok(Tok::kEq, 2);
      if (at(pos + 1) == '>') return tok(Tok::kFatArrow, 2);
      return tok(Tok::kAssign, 1);
    case '!':
      return at(pos + 1) == '=' ? tok(Tok::kNotEq, 2) : tok(Tok::kBang, 1);
    case '>':
      return at(pos + 1) == '=' ? tok(Tok::kGreaterEq, 2) : tok(Tok::kGreater, 1);
    case '&':
      // A single '&' or '|' is no operator; the break leads to the invalid character error after
      // the switch.
      if (at(pos + 1) == '&') return tok(Tok::kAnd, 2);
      break;
    case '|':
      if (at(pos + 1) == '|') return tok(Tok::kOr, 2);
      break;
    case '<': {
      size_t m = pos + 2;
      if (at(pos + 1) == '<') {
        // The optional '-' stays inside the token, so the token's text tells "<<-EOF" from
        // "<<EOF".
        if (at(m) == '-') ++m;
        if (is_ident_start(static_cast<unsigned char>(at(m)))) {
          while (m < limit && is_ident_continue(static_cast<unsigned char>(src_[m]))) ++m;
          return Token{Tok::kHeredoc, pos, m};
        }
        throw SyntaxError{pos, "expected a heredoc marker word after '<<'"};
      }
      return at(pos + 1) == '=' ? tok(Tok::kLessEq, 2) : tok(Tok::kLess, 1);
    }
    default:
      break;
  }
  if (uc < 0x20 || uc == 0x7F) {
    // Control characters are shown by code point because they would be unreadable in a message.
    // Bytes from 0x80 up do not get here, as they start identifiers.
    throw SyntaxError{pos, fmt::format("invalid character U+{:04X}", static_cast<unsigned>(uc))};
  }
  throw SyntaxError{pos, fmt::format("invalid character '{}'", c)};
}

// Tokens whose text would mislead get a fixed phrase: a quote or heredoc token covers just the
// opening of its literal, and the text of a newline or end token is not printable.
std::string Lexer::describe(const Token& t) const {
  switch (t.kind) {
    case Tok::kEof:
      return "the end of the input";
    case Tok::kNewline:
      return "a newline";
    case Tok::kQuote:
      return "a string";
    case Tok::kHeredoc:
      return "a heredoc";
    case Tok::kIdent:
      return fmt::format("'{}'", text(t));
    case Tok::kNumber:
      return fmt::format("the number {}", text(t));
    default:
      return fmt::format("'{}'", text(t));
  }
}

// Expects text in the shape scan() gives a number token: no sign in front, and digits after any
// exponent mark.
Number decode_number(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(first, last, u);
    // An integer too big for 64 bits fails here and is read again as a double, so
    // 18446744073709551616 becomes a floating-point value.
    if (ec == std::errc() && ptr == last) return Number{u};
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  // On a range error from_chars leaves d untouched, so the result has to be chosen here. For
  // "1e400" the magnitude is 1 and the sum 401, giving infinity; for "0.001e-400" it is -2 and the
  // sum -402, giving zero.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the first significant digit.
    size_t epos = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, epos);
    long long exponent = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = text.substr(epos + 1);
      bool negative = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
      for (char ch : e) {
        // The cap keeps a very long exponent from overflowing the integer.
        exponent = std::min<long long>(exponent * 10 + (ch - '0'), 1'000'000'000LL);
      }
      if (negative) exponent = -exponent;
    }
    size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    size_t first_nonzero = int_part.find_first_not_of('0');
    long long magnitude;
    if (first_nonzero != std::string_view::npos) {
      magnitude = static_cast<long long>(int_part.size() - first_nonzero);
    } else {
      std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
      size_t nz = frac.find_first_not_of('0');
      magnitude = nz == std::string_view::npos ? -1'000'000'000LL : -static_cast<long long>(nz);
    }
    d = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return Number{d};
}

// Each value is encoded on its own, so surrogate pairs must be combined by the caller. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t first_invalid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string_view::npos;
  // Rare path: find the exact offset by growing a valid prefix one character at a time.
  size_t i = 0;
  while (i < s.size()) {
    // The length is guessed from the lead byte alone. A stray continuation byte keeps length 1 and
    // then fails the validity check.
    size_t len = 1;
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 >= 0xF0) {
      len = 4;
    } else if (b0 >= 0xE0) {
      len = 3;
    } else if (b0 >= 0xC0) {
      len = 2;
    }
    // A sequence cut off by the end of the text counts as invalid. The offset returned is that of
    // its first byte, not of the byte where it breaks.
    if (i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace kelvra::platform::hcl::internal
