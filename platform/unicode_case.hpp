// Unicode lower-casing of UTF-8 text, for case-insensitive matching without a locale.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::platform {

// The text with every character replaced by its lower-case mapping: ASCII, Latin-1 and the Latin
// extensions, Greek, Cyrillic, Armenian, Georgian, Cherokee, Glagolitic, Coptic, the fullwidth
// forms and the Deseret and Osage scripts. "İ" becomes "i̇" (two characters), the only mapping
// that grows; "ß" and characters without a lower-case form stay as they are. Invalid UTF-8
// bytes are copied unchanged, so the function never fails.
std::string utf8_to_lower(std::string_view text);

// The lower-case mapping of one code point, for the mappings that give a single code point.
char32_t to_lower_code_point(char32_t c);

}  // namespace kelvra::platform
