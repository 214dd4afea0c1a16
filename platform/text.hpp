// Trimming and cutting text. White space is what Unicode calls white space (the White_Space
// property), so that text padded with no-break or ideographic spaces is read the way a person
// reads it; ASCII trimming is there for formats that define their own blanks.
//
// Text is walked one character at a time by `utf8_char_length`: a byte that does not begin a
// well-formed UTF-8 sequence (a stray continuation, a truncated, overlong or surrogate form) is a
// character of its own and never white space. So no helper here ever drops or splits bytes that are
// not white space, whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::platform {

// The blanks of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\r\f\v";

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The length in bytes of the white-space character at `text[at]`, or 0 when the character there
// is not white space (or `at` is past the end).
size_t unicode_white_space_at(std::string_view text, size_t at);

// `text` without Unicode white space at its start, at its end, or at both ends.
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
std::string_view trim_unicode(std::string_view text);

// `text` without the bytes of `blanks` at either end.
std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiWhiteSpace);

// `text` with the ASCII letters lowercased; every other byte stays.
std::string ascii_lowercase(std::string_view text);
// Equal when ASCII letter case is ignored.
bool ascii_iequals(std::string_view a, std::string_view b);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view prefix_on_char_boundary(std::string_view text, size_t max_bytes);

// The number of characters (code points) of UTF-8 text: the bytes that do not continue one.
size_t char_count(std::string_view text);
// `n` in decimal with its digits grouped by thousands: "12,345".
std::string grouped_digits(uint64_t n);
// The first `max_chars` characters of UTF-8 text (all of it when it is shorter).
std::string_view prefix_of_chars(std::string_view text, size_t max_chars);

}  // namespace kelvra::platform
