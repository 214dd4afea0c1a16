/*
 * Lower-cases UTF-8 text one code point at a time, from a constant table and without regard to
 * locale or neighbouring letters. The string function walks the bytes: ASCII is handled in place,
 * and any other byte goes through the decoder, then the table lookup, then is encoded again into
 * the result. Bytes that do not decode are copied unchanged, so malformed input never fails or
 * loses data. Nothing here keeps state between calls.
 */
#include "platform/unicode_case.hpp"

#include <cstdint>
#include <iterator>

#include "platform/utf8.hpp"

namespace kelvra::platform {

namespace {

// A run of upper-case letters: every code point of [first, last] maps by `delta`, or, for
// `alternating` runs, every other one starting at `first` maps to its successor (the layout of
// most Latin, Cyrillic and Coptic pairs).
struct CaseRun {
  char32_t first;
  // Inclusive. In an alternating run it may be the lower-case half of the last pair, as 0x012F is,
  // since the parity test leaves that one unchanged.
  char32_t last;
  // Added to the upper-case code point; negative where the lower-case letter lies below it, as for
  // U+0178, where 376 - 121 gives 255 (U+00FF).
  std::int32_t delta;
  // The lookup adds `delta` here too, so an alternating run must carry a delta of 1.
  bool alternating;
};

// The runs must stay ascending and must not overlap, because the lookup stops at the first run
// that begins above the code point. Gaps matter as well: U+00D7, the multiplication sign, sits
// between the first two runs and so stays as it is.
constexpr CaseRun kRuns[] = {
    {0x00C0, 0x00D6, 32, false},     {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012F, 1, true},       {0x0132, 0x0137, 1, true},
    {0x0139, 0x0148, 1, true},       {0x014A, 0x0177, 1, true},
    {0x0178, 0x0178, -121, false},   {0x0179, 0x017E, 1, true},
    {0x0181, 0x0181, 210, false},    {0x0182, 0x0185, 1, true},
    {0x0186, 0x0186, 206, false},    {0x0187, 0x0187, 1, false},
    {0x0189, 0x018A, 205, false},    {0x018B, 0x018B, 1, false},
    {0x018E, 0x018E, 79, false},     {0x018F, 0x018F, 202, false},
    {0x0190, 0x0190, 203, false},    {0x0191, 0x0191, 1, false},
    {0x0193, 0x0193, 205, false},    {0x0194, 0x0194, 207, false},
    {0x0196, 0x0196, 211, false},    {0x0197, 0x0197, 209, false},
    {0x0198, 0x0198, 1, false},      {0x019C, 0x019C, 211, false},
    {0x019D, 0x019D, 213, false},    {0x019F, 0x019F, 214, false},
    {0x01A0, 0x01A5, 1, true},       {0x01A6, 0x01A6, 218, false},
    {0x01A7, 0x01A7, 1, false},      {0x01A9, 0x01A9, 218, false},
    {0x01AC, 0x01AC, 1, false},      {0x01AE, 0x01AE, 218, false},
    {0x01AF, 0x01AF, 1, false},      {0x01B1, 0x01B2, 217, false},
    {0x01B3, 0x01B6, 1, true},       {0x01B7, 0x01B7, 219, false},
    {0x01B8, 0x01B8, 1, false},      {0x01BC, 0x01BC, 1, false},
    {0x01C4, 0x01C4, 2, false},      {0x01C5, 0x01C5, 1, false},
    {0x01C7, 0x01C7, 2, false},      {0x01C8, 0x01C8, 1, false},
    {0x01CA, 0x01CA, 2, false},      {0x01CB, 0x01DC, 1, true},
    {0x01DE, 0x01EF, 1, true},       {0x01F1, 0x01F1, 2, false},
    {0x01F2, 0x01F4, 1, true},       {0x01F6, 0x01F6, -97, false},
    {0x01F7, 0x01F7, -56, false},    {0x01F8, 0x021F, 1, true},
    {0x0220, 0x0220, -130, false},   {0x0222, 0x0233, 1, true},
    {0x023A, 0x023A, 10795, false},  {0x023B, 0x023B, 1, false},
    {0x023D, 0x023D, -163, false},   {0x023E, 0x023E, 10792, false},
    {0x0241, 0x0241, 1, false},      {0x0243, 0x0243, -195, false},
    {0x0244, 0x0244, 69, false},     {0x0245, 0x0245, 71, false},
    {0x0246, 0x024F, 1, true},       {0x0370, 0x0373, 1, true},
    {0x0376, 0x0376, 1, false},      {0x037F, 0x037F, 116, false},
    {0x0386, 0x0386, 38, false},     {0x0388, 0x038A, 37, false},
    {0x038C, 0x038C, 64, false},     {0x038E, 0x038F, 63, false},
    {0x0391, 0x03A1, 32, false},     {0x03A3, 0x03AB, 32, false},
    {0x03CF, 0x03CF, 8, false},      {0x03D8, 0x03EF, 1, true},
    {0x03F4, 0x03F4, -60, false},    {0x03F7, 0x03F7, 1, false},
    {0x03F9, 0x03F9, -7, false},     {0x03FA, 0x03FA, 1, false},
    {0x03FD, 0x03FF, -130, false},   {0x0400, 0x040F, 80, false},
    {0x0410, 0x042F, 32, false},     {0x0460, 0x0481, 1, true},
    {0x048A, 0x04BF, 1, true},       {0x04C0, 0x04C0, 15, false},
    {0x04C1, 0x04CE, 1, true},       {0x04D0, 0x052F, 1, true},
    {0x0531, 0x0556, 48, false},     {0x10A0, 0x10C5, 7264, false},
    {0x10C7, 0x10C7, 7264, false},   {0x10CD, 0x10CD, 7264, false},
    {0x13A0, 0x13EF, 38864, false},  {0x13F0, 0x13F5, 8, false},
    {0x1C90, 0x1CBA, -3008, false},  {0x1CBD, 0x1CBF, -3008, false},
    {0x1E00, 0x1E95, 1, true},       {0x1E9E, 0x1E9E, -7615, false},
    {0x1EA0, 0x1EFF, 1, true},       {0x1F08, 0x1F0F, -8, false},
    {0x1F18, 0x1F1D, -8, false},     {0x1F28, 0x1F2F, -8, false},
    {0x1F38, 0x1F3F, -8, false},     {0x1F48, 0x1F4D, -8, false},
    {0x1F59, 0x1F59, -8, false},     {0x1F5B, 0x1F5B, -8, false},
    {0x1F5D, 0x1F5D, -8, false},     {0x1F5F, 0x1F5F, -8, false},
    {0x1F68, 0x1F6F, -8, false},     {0x1F88, 0x1F8F, -8, false},
    {0x1F98, 0x1F9F, -8, false},     {0x1FA8, 0x1FAF, -8, false},
    {0x1FB8, 0x1FB9, -8, false},     {0x1FBA, 0x1FBB, -74, false},
    {0x1FBC, 0x1FBC, -9, false},     {0x1FC8, 0x1FCB, -86, false},
    {0x1FCC, 0x1FCC, -9, false},     {0x1FD8, 0x1FD9, -8, false},
    {0x1FDA, 0x1FDB, -100, false},   {0x1FE8, 0x1FE9, -8, false},
    {0x1FEA, 0x1FEB, -112, false},   {0x1FEC, 0x1FEC, -7, false},
    {0x1FF8, 0x1FF9, -128, false},   {0x1FFA, 0x1FFB, -126, false},
    {0x1FFC, 0x1FFC, -9, false},     {0x2126, 0x2126, -7517, false},
    {0x212A, 0x212A, -8383, false},  {0x212B, 0x212B, -8262, false},
    {0x2132, 0x2132, 28, false},     {0x2160, 0x216F, 16, false},
    {0x2183, 0x2183, 1, false},      {0x24B6, 0x24CF, 26, false},
    {0x2C00, 0x2C2F, 48, false},     {0x2C60, 0x2C60, 1, false},
    {0x2C62, 0x2C62, -10743, false}, {0x2C63, 0x2C63, -3814, false},
    {0x2C64, 0x2C64, -10727, false}, {0x2C67, 0x2C6C, 1, true},
    {0x2C6D, 0x2C6D, -10780, false}, {0x2C6E, 0x2C6E, -10749, false},
    {0x2C6F, 0x2C6F, -10783, false}, {0x2C70, 0x2C70, -10782, false},
    {0x2C72, 0x2C72, 1, false},      {0x2C75, 0x2C75, 1, false},
    {0x2C7E, 0x2C7F, -10815, false}, {0x2C80, 0x2CE3, 1, true},
    {0x2CEB, 0x2CEE, 1, true},       {0x2CF2, 0x2CF2, 1, false},
    {0xA640, 0xA66D, 1, true},       {0xA680, 0xA69B, 1, true},
    {0xA722, 0xA72F, 1, true},       {0xA732, 0xA76F, 1, true},
    {0xA779, 0xA77C, 1, true},       {0xA77D, 0xA77D, -35332, false},
    {0xA77E, 0xA787, 1, true},       {0xA78B, 0xA78B, 1, false},
    {0xA78D, 0xA78D, -42280, false}, {0xA790, 0xA793, 1, true},
    {0xA796, 0xA7A9, 1, true},       {0xFF21, 0xFF3A, 32, false},
    {0x10400, 0x10427, 40, false},   {0x104B0, 0x104D3, 40, false},
    {0x10C80, 0x10CB2, 64, false},   {0x118A0, 0x118BF, 32, false},
    {0x1E900, 0x1E921, 34, false},
};

// Decodes the well-formed sequence at `text[i]`, giving its length, or 0 when the bytes there
// are not one (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
  // The caller must pass an `i` inside the text. `c` may be written even when the result is 0, so
  // it means something only with a nonzero length.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t min = 0;
  // A lead of 0xC0 or 0xC1 could only begin an overlong form, so two-byte sequences start at 0xC2.
  // `min` is the smallest code point that needs the chosen length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 89, `c` starts as 3 and becomes (3 << 6) | 9,
    // which is 0xC9.
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800; ED A0 80 to
  // the surrogate 0xD800; F4 90 80 80 to 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

char32_t to_lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // One code point cannot hold the letter and its dot, so the dot is dropped here; utf8_to_lower
  // treats this letter itself and keeps it.
  if (c == 0x0130) return 'i';
  for (const CaseRun& run : kRuns) {
    if (c < run.first) break;  // the runs are in ascending order
    if (c > run.last) continue;
    // An odd distance from `first` is a letter already in lower case: U+0101 is one past U+0100
    // and comes back unchanged.
    if (run.alternating && (c - run.first) % 2 != 0) return c;
    // The sum is made in signed arithmetic because `delta` may be negative; a code point inside a
    // run is small enough for the cast.
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
  }
  return c;
}

// The result may differ in length from the input, so byte offsets do not carry over: U+023A grows
// from two bytes to three, and U+212A shrinks from three to the single byte of k.
std::string utf8_to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and pass them off as
    // ASCII below.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode(text, i, c);
    if (len == 0) {
      // Only one byte is passed over, so the next is examined afresh: in C3 41 the stray C3 is
      // copied and the A after it still becomes a.
      out += text[i];
      ++i;
      continue;
    }
    if (c == 0x0130) {
      // Capital I with dot above keeps its dot as a combining character.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, to_lower_code_point(c));
    }
    // Advances by the length read, not by what was written.
    i += len;
  }
  return out;
}

}  // namespace kelvra::platform
