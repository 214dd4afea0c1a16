#include "core/agent_api/internal/text.hpp"

#include <cstdint>
#include <utility>

namespace kelvra::core::agent_api::internal {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point starting at `pos` and its length in bytes; a byte that does not start a valid
// sequence is one unit of its own (never white space).
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return {0xFFFFFFFFu, 1};
  }
  if (pos + len > s.size()) return {0xFFFFFFFFu, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) return {0xFFFFFFFFu, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

// The start of the code point that ends at `end` (exclusive).
size_t start_before(std::string_view s, size_t end) {
  size_t start = end - 1;
  size_t steps = 0;
  while (start > 0 && is_continuation(static_cast<unsigned char>(s[start])) && steps < 3) {
    --start;
    ++steps;
  }
  // Only a sequence that decodes to exactly this span counts as one character.
  auto [c, len] = decode_at(s, start);
  if (start + len != end) return end - 1;
  return start;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    auto [c, len] = decode_at(text, pos);
    if (!is_white_space(c)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_start(text);
  size_t end = text.size();
  while (end > 0) {
    const size_t start = start_before(text, end);
    auto [c, len] = decode_at(text, start);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string collapse_unicode_whitespace(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    auto [c, len] = decode_at(text, pos);
    if (is_white_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::string_view prefix_on_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

}  // namespace kelvra::core::agent_api::internal
