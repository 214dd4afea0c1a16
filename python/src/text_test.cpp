/*
 * Pins the exact text of each formatting function, mostly through tables of input and expected
 * output run in a loop. The rows sit on the edges where a branch changes: a limit that falls
 * inside a character, each kind of escape, and numbers whose decimal point lands before, within or
 * after the digits.
 */
#include "python/src/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace kelvra::py {
namespace {

TEST(CutText, KeepsTextUpToTheLimitAndCutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string sixty(60, 'a');
  // The rows with 77, 78 and 79 letters put the limit after the third, second and first byte of
  // the emoji, so it goes entirely; with 76 it ends exactly at byte 80 and stays.
  const Case cases[] = {
      {"", 60, ""},
      {sixty, 60, sixty},
      {sixty + "b", 60, sixty + "..."},
      // "é" is two bytes: ending exactly at the limit it stays; split by the cut it goes.
      {std::string(58, 'a') + "\xC3\xA9", 60, std::string(58, 'a') + "\xC3\xA9"},
      {std::string(58, 'a') + "\xC3\xA9x", 60, std::string(58, 'a') + "\xC3\xA9..."},
      {std::string(59, 'a') + "\xC3\xA9", 60, std::string(59, 'a') + "..."},
      // A four-byte character straddling the limit at each of its inner bytes.
      {std::string(77, 'a') + "\xF0\x9F\x98\x80z", 80, std::string(77, 'a') + "..."},
      {std::string(78, 'a') + "\xF0\x9F\x98\x80z", 80, std::string(78, 'a') + "..."},
      {std::string(79, 'a') + "\xF0\x9F\x98\x80z", 80, std::string(79, 'a') + "..."},
      {std::string(76, 'a') + "\xF0\x9F\x98\x80z", 80,
       std::string(76, 'a') + "\xF0\x9F\x98\x80..."},
  };
  for (const auto& c : cases) {
    // Reports sizes, since the long runs of one letter would be hard to tell apart.
    EXPECT_EQ(cut_text(c.text, c.max), c.want) << c.text.size() << " bytes, limit " << c.max;
  }
}

TEST(DebugQuote, EscapesAsTheRepresentationsWriteText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Raw strings hold the expected backslashes literally; rows that expect non-ASCII bytes use
  // ordinary strings, because \x is not interpreted in a raw one. The NUL row passes its length,
  // as the constructor would otherwise stop at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"./sessions", R"("./sessions")"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute accent
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},  // format character
      {"nb\xC2\xA0sp", R"("nb\u{a0}sp")"},                  // a space other than U+0020
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},         // emoji stand as they are
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                   // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.want) << c.want;
}

TEST(PlainNumber, WritesTheShortestPositionalDecimal) {
  struct Case {
    double value;
    std::string want;
  };
  // The two extreme rows check the zero counts: 1.5e300 has digits "15" and point 301, leaving 299
  // zeros to add, while 5e-324, the smallest positive double, has point -323 and so 323 zeros
  // after the dot.
  const Case cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1.5e300, "15" + std::string(299, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  // Comparing text tells "-0" from "0", which compare equal as doubles.
  for (const auto& c : cases) EXPECT_EQ(plain_number(c.value), c.want) << c.want;
}

TEST(OptionText, WritesNoneOrSome) {
  // The inner quotes come from this function; option_text adds only the Some(...) around its
  // result.
  auto quoted = [](const std::string& s) { return debug_quote(s); };
  EXPECT_EQ(option_text(std::optional<std::string>(), quoted), "None");
  EXPECT_EQ(option_text(std::optional<std::string>("gpt-4o"), quoted), R"(Some("gpt-4o"))");
  EXPECT_EQ(presence_text(true), "Some(...)");
  EXPECT_EQ(presence_text(false), "None");
  // Compares characters; EXPECT_EQ on two const char* would compare addresses.
  EXPECT_STREQ(flag_text(true), "true");
  EXPECT_STREQ(flag_text(false), "false");
}

}  // namespace
}  // namespace kelvra::py
