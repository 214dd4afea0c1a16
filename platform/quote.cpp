#include "platform/quote.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace kelvra::platform {

void append_escaped(std::string& out, std::string_view text, ControlEscape form,
                    bool escape_quotes) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '"':
      case '\\':
        if (escape_quotes) out += '\\';
        out += ch;
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (form) {
      case ControlEscape::kBraced:
        out += c == 0 ? std::string("\\0") : fmt::format("\\u{{{:x}}}", c);
        break;
      case ControlEscape::kFourHex:
        out += fmt::format("\\u{:04X}", c);
        break;
      case ControlEscape::kHexByte:
        out += fmt::format("\\x{:02x}", c);
        break;
    }
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, ControlEscape::kBraced);
  out += '"';
  return out;
}

std::string echo_excerpt(std::string_view text) {
  const std::string_view kept = prefix_of_chars(text, kMaxEchoedChars);
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{}\u2026 ({} characters)", kept, char_count(text));
}

std::string masked_value(std::string_view text) {
  const size_t chars = char_count(text);
  if (chars <= 4) return fmt::format("({} characters)", chars);
  return fmt::format("{}\u2026 ({} characters)", prefix_of_chars(text, 4), chars);
}

}  // namespace kelvra::platform
