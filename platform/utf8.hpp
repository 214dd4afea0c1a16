// UTF-8 validation with lossy repair, and encoding of code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::platform {

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (truncated sequences, overlong forms, surrogates and code points above
// U+10FFFF included), so that decoding never stops early on bad input.
std::string utf8_lossy(std::string_view bytes);

// How many characters utf8_lossy(bytes) has, found without making it.
size_t utf8_lossy_char_count(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Where a character cut off at the end of `bytes` begins (bytes.size() when the end is not inside
// one). Holding those bytes back until the next chunk arrives decodes a stream exactly as if it
// had come in one piece.
size_t utf8_incomplete_tail(std::string_view bytes);

// The length of the character that starts at `bytes[at]` (at < bytes.size()): the length of the
// well-formed sequence there, or 1 when the byte does not begin one. Every text helper walks text
// by this rule, so a malformed byte is always a character of its own and well-formed text is
// never cut inside a character.
size_t utf8_char_length(std::string_view bytes, size_t at);
// Appends the UTF-8 form of `code_point`; a surrogate or a value above U+10FFFF gives U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kelvra::platform
