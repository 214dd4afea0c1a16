/*
 * Checks lower-casing at two levels, whole UTF-8 strings including malformed ones and single code
 * points, by comparing results with bytes and values written out by hand.
 */
#include "platform/unicode_case.hpp"

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

TEST(Utf8ToLower, MapsLettersOfManyScripts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},  // Äpfel
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},                                                     // ß has no lower case of its own
      {"\xCE\x91\xCE\x92\xCE\x93", "\xCE\xB1\xCE\xB2\xCE\xB3"},  // ΑΒΓ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ
      {"\xC5\x81\xC3\x93\xC5\xB9", "\xC5\x82\xC3\xB3\xC5\xBA"},  // ŁÓŹ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ grows to two characters
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
      {"already lower \xC3\xA4", "already lower \xC3\xA4"},
  };
  // Both columns are C strings, so a row cannot contain a NUL byte; the streamed input tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(utf8_to_lower(c.in), c.out) << c.in;
}

TEST(Utf8ToLower, CopiesInvalidBytesUnchanged) {
  // The literal is split because B is a hex digit and would otherwise extend the \xFF escape. The
  // final C3 is a two-byte lead with nothing after it.
  const std::string bad =
      "A\xFF"
      "B\xC3";
  EXPECT_EQ(utf8_to_lower(bad),
            "a\xFF"
            "b\xC3");
  // ED A0 80 would decode to U+D800; the Z shows that mapping resumes after the bad bytes.
  EXPECT_EQ(utf8_to_lower("\xED\xA0\x80Z"), "\xED\xA0\x80z");  // a surrogate is not a character
}

TEST(ToLowerCodePoint, AlternatingRunsMapOnlyTheirCapitals) {
  EXPECT_EQ(to_lower_code_point(0x0100), 0x0101u);
  EXPECT_EQ(to_lower_code_point(0x0101), 0x0101u);
  // Here capitals are odd, whereas at 0x0100 they are even, so one parity test cannot serve both
  // runs.
  EXPECT_EQ(to_lower_code_point(0x0139), 0x013Au);
  EXPECT_EQ(to_lower_code_point(0x013A), 0x013Au);
  // The lower case of this capital lies back in Latin-1, not at the next code point.
  EXPECT_EQ(to_lower_code_point(0x0178), 0x00FFu);
  EXPECT_EQ(to_lower_code_point(0x4E2D), 0x4E2Du);
}

}  // namespace
}  // namespace kelvra::platform
