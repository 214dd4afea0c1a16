// How the module's representations write values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::py {

// "true" / "false".
const char* flag_text(bool value);

// `text` whole when it is at most `max_bytes` bytes of UTF-8, otherwise its longest prefix of at
// most `max_bytes` bytes that ends on a character boundary, followed by "...".
std::string cut_text(std::string_view text, std::size_t max_bytes);

// Between double quotes; backslash, double quote, line feed, carriage return, tab and NUL as
// \\ \" \n \r \t \0; other non-printable characters and combining marks as \u{hex}; a single
// quote as it is. A byte sequence that is not UTF-8 is written as U+FFFD.
std::string debug_quote(std::string_view text);

// "None", or "Some(" + inner(value) + ")".
template <typename T, typename F>
std::string option_text(const std::optional<T>& value, F&& inner) {
  if (!value) return "None";
  return "Some(" + inner(*value) + ")";
}

// The shortest decimal that reads back as `value`, without exponent or trailing ".0": 1 for 1.0,
// 0.5, 0.0000001 for 1e-7; NaN, inf and -inf for the non-finite values.
std::string plain_number(double value);

// "Some(...)" or "None": whether a value is set, not what it is.
std::string presence_text(bool present);

}  // namespace kelvra::py
