#include "platform/text.hpp"

#include "platform/utf8.hpp"

namespace kelvra::platform {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of the well-formed sequence `text[at, at + len)`.
char32_t decode(std::string_view text, size_t at, size_t len) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (len == 1) return b0;
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

// Where the character that ends just before `end` begins. A well-formed sequence is at most four
// bytes, lead byte first, so only the nearest non-continuation byte within three bytes back can
// begin it; otherwise the last byte stands alone.
size_t char_start_before(std::string_view text, size_t end) {
  const size_t stop = end >= 4 ? end - 4 : 0;
  for (size_t i = end; i > stop; --i) {
    if (is_continuation(text[i - 1])) continue;
    const size_t start = i - 1;
    const size_t len = utf8_char_length(text, start);
    return start + len == end ? start : end - 1;
  }
  return end - 1;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t unicode_white_space_at(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const size_t len = utf8_char_length(text, at);
  // A malformed byte is a character of length 1 but decodes to nothing; only ASCII is 1 byte.
  if (len == 1 && static_cast<unsigned char>(text[at]) >= 0x80) return 0;
  return is_unicode_white_space(decode(text, at, len)) ? len : 0;
}

std::string_view trim_unicode_start(std::string_view text) {
  size_t pos = 0;
  while (size_t len = unicode_white_space_at(text, pos)) pos += len;
  return text.substr(pos);
}

std::string_view trim_unicode_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = char_start_before(text, end);
    if (unicode_white_space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

std::string_view prefix_on_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const size_t stop = max_bytes >= 3 ? max_bytes - 3 : 0;
  for (size_t i = max_bytes; i > stop; --i) {
    if (is_continuation(text[i - 1])) continue;
    // The nearest lead byte: cut before it when its character reaches past the limit.
    const size_t start = i - 1;
    return text.substr(0, start + utf8_char_length(text, start) > max_bytes ? start : max_bytes);
  }
  return text.substr(0, max_bytes);
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

std::string grouped_digits(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string_view prefix_of_chars(std::string_view text, size_t max_chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == max_chars) return text.substr(0, i);
    ++seen;
  }
  return text;
}

namespace {
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace kelvra::platform
