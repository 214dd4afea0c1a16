#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace kelvra::platform {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // 2- and 4-byte forms kept
      {"a\xFF"
       "b",
       std::string("a") + R + "b"},  // never-valid byte
      {"\xC3", R},                   // truncated at the end
      {"\xE2\x82"
       "x",
       std::string(R) + "x"},                            // truncated 3-byte, one U+FFFD
      {"\xC0\xAF", std::string(R) + R},                  // overlong 2-byte
      {"\xE0\x80\xAF", std::string(R) + R + R},          // overlong 3-byte
      {"\xED\xA0\x80", std::string(R) + R + R},          // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {"\x80\x80", std::string(R) + R},                  // stray continuations
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << "input bytes: " << c.in.size();
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    EXPECT_EQ(utf8_lossy_char_count(c.in), char_count(c.want)) << "input bytes: " << c.in.size();
  }
}

}  // namespace
}  // namespace kelvra::platform

namespace kelvra::platform {
namespace {

TEST(Utf8IncompleteTail, HoldsBackOnlyACharacterCutOffAtTheEnd) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},              // lead of a 2-byte character
      {"a\xE2\x82", 1},          // 2 of 3 bytes
      {"a\xF0\x9F\x98", 1},      // 3 of 4 bytes
      {"a\xF0\x9F\x98\x80", 5},  // complete
      {"a\x80", 2},              // stray continuation: nothing to wait for
      {"a\xFF", 2},              // never valid: nothing to wait for
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_incomplete_tail(c.in), c.want) << c.in.size();
}

TEST(Utf8Lossy, LongAsciiRunsWithCharactersBetween) {
  std::string s(1000, 'a');
  s += "\xC3\xA9";
  s += std::string(17, 'b');
  s += "\xFF";
  EXPECT_EQ(utf8_lossy(s), s.substr(0, s.size() - 1) + "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8(s.substr(0, s.size() - 1)));
  EXPECT_FALSE(is_valid_utf8(s));
  EXPECT_EQ(utf8_lossy_char_count(s), 1000u + 1 + 17 + 1);
}

TEST(AppendUtf8, EncodesEachCodePointAndReplacesWhatIsNone) {
  struct Case {
    char32_t code_point;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x24, "\x24"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates and values past the last code point are none
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out = "a";
    append_utf8(out, c.code_point);
    std::string expected = "a";
    expected.append(c.bytes);
    EXPECT_EQ(out, expected) << static_cast<uint32_t>(c.code_point);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace kelvra::platform
