/*
 * Turns flags, optional values, numbers and strings into the text that representations show. The
 * functions keep no state between calls and don't call one another; only debug_quote leans on the
 * two helpers here, one to decide whether a character may stand as it is and one to write it back
 * as UTF-8. Lengths and limits count bytes, not characters.
 */
#include "python/src/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::py {
namespace {

void append_code_point(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  // ICU sets `error` for a surrogate or a value above U+10FFFF; nothing is appended then.
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// Letters, marks, numbers, punctuation, symbols and the plain space; not controls, format
// characters, private-use or unassigned code points, or other separators.
bool is_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Other space separators, such as U+00A0, look like a plain space, so debug_quote escapes
      // them to keep them visible.
      return c == ' ';
    default:
      return true;
  }
}

}  // namespace

const char* flag_text(bool value) { return value ? "true" : "false"; }

std::string presence_text(bool present) { return present ? "Some(...)" : "None"; }

std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, in scientific form ("-1.25e-07"), laid out positionally.
  char buf[64];
  // The longest output, such as "-1.7976931348623157e+308", has 24 characters, so the buffer
  // always has room.
  auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  std::string out;
  // The sign is set aside so that only digits are laid out below; negative zero keeps it and gives
  // "-0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars takes a minus but no plus: with "+20" it would fail and leave the exponent at
  // 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the decimal point.
  long point = static_cast<long>(exponent) + 1;
  auto size = static_cast<long>(digits.size());
  // 1e-7 has digits "1" and point -6: "0.", six zeros, then "1".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= size) {
    // 1e20 has digits "1" and point 21, so 20 zeros follow.
    out += digits + std::string(static_cast<std::size_t>(point - size), '0');
  } else {
    // 123456.789 has nine digits and point 6, so the dot goes after the sixth.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of the limit, so the result can be up to max_bytes + 3 bytes long.
  return std::string(platform::prefix_on_char_boundary(text, max_bytes)) + "...";
}

std::string debug_quote(std::string_view text) {
  std::string repaired;
  if (!platform::is_valid_utf8(text)) {
    // `text` now views `repaired`, which therefore has to live to the end of the function. After
    // the repair, U8_NEXT meets no malformed sequence, for which it would give a negative `c`.
    repaired = platform::utf8_lossy(text);
    text = repaired;
  }
  std::string out = "\"";
  out.reserve(text.size() + 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
    switch (c) {
      case '\\':
        out += "\\\\";
        // Continues the while loop, not the switch, so an escaped character skips the printable
        // check below.
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    // Combining marks count as printable by category, but written raw they would merge with the
    // character or quote before them.
    if (!is_printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%" PRIx32 "}", static_cast<uint32_t>(c));
      out += buf;
    } else {
      append_code_point(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace kelvra::py
