#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::platform {
namespace {

// Both ends, one case a row: what trimming keeps of each input, malformed bytes included.
TEST(TrimUnicode, KeepsEveryByteThatIsNotWhiteSpace) {
  struct Case {
    std::string in, start, end;
  } cases[] = {
      {"", "", ""},
      {"  \t\xE2\x80\x83question\xC2\xA0\n", "question\xC2\xA0\n", "  \t\xE2\x80\x83question"},
      {"\xE3\x80\x80", "", ""},                                 // ideographic space alone
      {"\xC2\x85x\xE1\x9A\x80", "x\xE1\x9A\x80", "\xC2\x85x"},  // next line, ogham space mark
      {"a\xFF ", "a\xFF ", "a\xFF"},                            // never-valid byte stays
      {" \x85 ", "\x85 ", " \x85"},                      // a stray continuation is not U+0085
      {" \xC0\xA0", "\xC0\xA0", " \xC0\xA0"},            // overlong form of a space is no space
      {"\xE2\x80 ", "\xE2\x80 ", "\xE2\x80"},            // truncated sequence before a space
      {" \xE2\x80", "\xE2\x80", " \xE2\x80"},            // truncated sequence at the end
      {"\xA0\xE2\x80\x83", "\xA0\xE2\x80\x83", "\xA0"},  // stray byte before an em space
      {"\x80\x80\x80\x80\xE2\x80\xA8", "\x80\x80\x80\x80\xE2\x80\xA8", "\x80\x80\x80\x80"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},  // 4-byte character kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_unicode_start(c.in), c.start);
    EXPECT_EQ(trim_unicode_end(c.in), c.end);
    EXPECT_EQ(trim_unicode(c.in), trim_unicode_end(trim_unicode_start(c.in)));
  }
  EXPECT_EQ(trim_unicode("\xC2\xA0 mid\xE2\x80\x83"
                         "dle \xE3\x80\x80"),
            "mid\xE2\x80\x83"
            "dle");
}

TEST(TrimAscii, TrimsTheGivenBlanksOnly) {
  EXPECT_EQ(trim_ascii(" \t\r\n\f\vvalue \v"), "value");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no Unicode blanks
  EXPECT_EQ(trim_ascii(" \tkey: v \r\n", " \t"), "key: v \r\n");
}

TEST(PrefixOnCharBoundary, NeverEndsInsideACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},  // é would be cut
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80!", 3, ""},  // inside a 4-byte character
      {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // stray continuations are characters
      {"a\xE2\x80", 2, "a\xE2"},                    // a truncated lead byte stands alone
      {"\xC0\xAF\xC0\xAF", 1, "\xC0"},              // overlong forms are single bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " max " + std::to_string(c.max));
    EXPECT_EQ(prefix_on_char_boundary(c.in, c.max), c.want);
  }
}

TEST(UnicodeWhiteSpaceAt, MeasuresOneCharacter) {
  const std::string text = "a\xE2\x80\xAF\t\xC2";
  EXPECT_EQ(unicode_white_space_at(text, 0), 0u);
  EXPECT_EQ(unicode_white_space_at(text, 1), 3u);  // narrow no-break space
  EXPECT_EQ(unicode_white_space_at(text, 4), 1u);
  EXPECT_EQ(unicode_white_space_at(text, 5), 0u);  // truncated
  EXPECT_EQ(unicode_white_space_at(text, 6), 0u);  // past the end
}

TEST(AsciiCase, LowersAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("PDF Ünïcode-X1"), "pdf Ünïcode-x1");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("Ü", "ü"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

}  // namespace
}  // namespace kelvra::platform

TEST(CharCount, CountsCodePointsNotBytes) {
  struct Case {
    std::string_view text;
    size_t chars;
    size_t take;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"h\xC3\xA9llo", 5, 2, "h\xC3\xA9"},
      {"\xE2\x94\x80\xF0\x9F\x98\x80x", 3, 1, "\xE2\x94\x80"},
      {"\xE2\x94\x80", 1, 0, ""},
      {"ab", 2, 9, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvra::platform::char_count(c.text), c.chars) << c.text;
    EXPECT_EQ(kelvra::platform::prefix_of_chars(c.text, c.take), c.prefix) << c.text;
  }
}
