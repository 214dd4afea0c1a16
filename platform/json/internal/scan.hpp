// Byte scanning shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvra::platform::json::internal {

// The number of bytes at the start of [p, end) that need no attention inside a JSON string:
// ASCII other than control characters, the quotation mark and the backslash. Eight at a time.
inline size_t plain_prefix(const unsigned char* p, const unsigned char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const unsigned char* start = p;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t control = (x - kOnes * 0x20) & ~x;
    uint64_t q = x ^ (kOnes * '"');
    uint64_t quote = (q - kOnes) & ~q;
    uint64_t b = x ^ (kOnes * '\\');
    uint64_t backslash = (b - kOnes) & ~b;
    if (((control | quote | backslash | x) & kHighs) != 0) break;
    p += 8;
  }
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return static_cast<size_t>(p - start);
}

// Length of the well-formed UTF-8 sequence at p (p < end, *p >= 0x80), or 0 when it is
// ill-formed (overlong, surrogate, above U+10FFFF, truncated or a stray byte).
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < need; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return need;
}

}  // namespace kelvra::platform::json::internal
