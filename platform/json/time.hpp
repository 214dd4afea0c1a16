// Date-times in records: RFC 3339 text in UTC ("2024-05-01T10:30:00.250Z"), with a fraction of
// the second only when it is not zero (3, 6 or 9 digits, the fewest that hold it). Reading
// accepts any offset and converts to UTC.
#pragma once

#include <chrono>
#include <string>

#include "platform/encoding.hpp"
#include "platform/json/record.hpp"

namespace kelvra::platform::json {

template <>
struct Codec<std::chrono::system_clock::time_point> {
  static void read(Reader& r, std::chrono::system_clock::time_point& out) {
    std::string text;
    r.read_string(text, "an RFC 3339 date-time string");
    auto parsed = parse_rfc3339(text);
    if (!parsed.ok()) Reader::fail(parsed.error().message());
    out = *parsed;
  }
  static void write(Writer& w, const std::chrono::system_clock::time_point& v) {
    w.string(format_rfc3339(v, FractionDigits::kAuto));
  }
};

}  // namespace kelvra::platform::json
