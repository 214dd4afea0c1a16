// Text helpers of the session API: white space as Unicode defines it, so that a prompt or
// question padded with no-break or ideographic spaces is read the way a person reads it.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace kelvra::core::agent_api::internal {

using platform::prefix_on_char_boundary;
using platform::trim_unicode;
using platform::trim_unicode_start;

// The non-empty pieces between runs of Unicode white space, joined by one space.
std::string collapse_unicode_whitespace(std::string_view text);

}  // namespace kelvra::core::agent_api::internal
