// Text helpers of the session API: white space as Unicode defines it (the White_Space
// property), so that a prompt or question padded with no-break or ideographic spaces is read the
// way a person reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::core::agent_api::internal {

// `text` without Unicode white space at either end. Invalid UTF-8 bytes count as text.
std::string_view trim_unicode(std::string_view text);
// `text` without Unicode white space at its start.
std::string_view trim_unicode_start(std::string_view text);
// The non-empty pieces between runs of Unicode white space, joined by one space.
std::string collapse_unicode_whitespace(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_on_char_boundary(std::string_view text, size_t max_bytes);

}  // namespace kelvra::core::agent_api::internal
