#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kelvra::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when s[i] starts an ill-formed one;
// in that case *bad_len is the length of its maximal ill-formed subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* bad_len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  *bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need;
}

// Skips ASCII from `i`, 32 and then eight bytes at a time: most text the engine checks is ASCII.
size_t skip_ascii(std::string_view s, size_t i) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 32 <= s.size()) {
    uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    i += 32;
  }
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

size_t utf8_incomplete_tail(std::string_view s) {
  size_t n = s.size();
  size_t stop = n >= 3 ? n - 3 : 0;
  for (size_t i = n; i > stop; --i) {
    auto b = static_cast<unsigned char>(s[i - 1]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for its lead
    size_t need = lead_length(b);
    return (need != 0 && n - (i - 1) < need) ? i - 1 : n;
  }
  return n;
}

size_t utf8_char_length(std::string_view bytes, size_t at) {
  size_t bad = 0;
  const size_t len = sequence_length(bytes, at, &bad);
  return len == 0 ? 1 : len;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of ASCII quickly: they dominate tool output.
    size_t run = skip_ascii(bytes, i);
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i >= bytes.size()) break;
    size_t bad = 0;
    size_t len = sequence_length(bytes, i, &bad);
    if (len > 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

size_t utf8_lossy_char_count(std::string_view bytes) {
  // Most output is ASCII: a block of it counts by its size, found by one pass the compiler makes
  // wide. A block that is not is walked character by character.
  constexpr size_t kBlock = 256;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t count = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= kBlock) {
      unsigned char any = 0;
      for (size_t k = 0; k < kBlock; ++k) any |= p[i + k];
      if (any < 0x80) {
        count += kBlock;
        i += kBlock;
        continue;
      }
    }
    const size_t stop = std::min(bytes.size(), i + kBlock);
    while (i < stop) {
      const size_t run = skip_ascii(bytes, i);
      count += run - i;
      i = run;
      if (i >= bytes.size()) break;
      size_t bad = 0;
      const size_t len = sequence_length(bytes, i, &bad);
      i += len > 0 ? len : bad;
      ++count;
    }
  }
  return count;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    size_t bad = 0;
    size_t len = sequence_length(bytes, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kelvra::platform
