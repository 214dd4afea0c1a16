// HTTP status codes in their standard display form ("429 Too Many Requests").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::platform {

// The standard reason phrase of `status`, or empty when it has none.
std::string_view reason_phrase(uint16_t status);

// "{code} {reason}", with "<unknown status code>" in place of a missing reason phrase.
std::string status_display(uint16_t status);

}  // namespace kelvra::platform
