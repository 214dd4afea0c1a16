#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::platform {
namespace {

TEST(AppendEscaped, WritesEachControlInTheChosenForm) {
  using F = ControlEscape;
  struct Case {
    std::string in;
    F form;
    bool quotes;
    std::string want;
  } cases[] = {
      {"a\"b\\c", F::kBraced, true, "a\\\"b\\\\c"},
      {"a\"b\\c", F::kHexByte, false, "a\"b\\c"},
      {"l1\nl2\r\t", F::kFourHex, true, "l1\\nl2\\r\\t"},
      {std::string("\0\x1b\x7f", 3), F::kBraced, true, "\\0\\u{1b}\\u{7f}"},
      {std::string("\0\x1b\x7f", 3), F::kFourHex, true, "\\u0000\\u001B\\u007F"},
      {std::string("\0\x1b\x7f", 3), F::kHexByte, true, "\\x00\\x1b\\x7f"},
      {"caf\xC3\xA9 \xFF", F::kBraced, true, "caf\xC3\xA9 \xFF"},  // bytes above ASCII copied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string out = "<";
    append_escaped(out, c.in, c.form, c.quotes);
    EXPECT_EQ(out, "<" + c.want);
  }
}

TEST(DebugQuoted, QuotesInTheBracedForm) {
  EXPECT_EQ(debug_quoted("say \"hi\"\n\x01"), "\"say \\\"hi\\\"\\n\\u{1}\"");
  EXPECT_EQ(debug_quoted(""), "\"\"");
}

TEST(EchoExcerpt, RepeatsAtMostTwoHundredCharactersAndTellsTheLength) {
  EXPECT_EQ(echo_excerpt("short"), "short");
  EXPECT_EQ(echo_excerpt(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(echo_excerpt(std::string(2'000'000, '[')),
            std::string(200, '[') + "\u2026 (2000000 characters)");
  // Characters, not bytes, and never half of one.
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\u00e9";
  EXPECT_EQ(echo_excerpt(accents), accents.substr(0, 400) + "\u2026 (201 characters)");
}

TEST(MaskedValue, ShowsFourCharactersAndTheLength) {
  EXPECT_EQ(masked_value("sk-ant-api03-abcdefghijklmnop"), "sk-a\u2026 (29 characters)");
  EXPECT_EQ(masked_value("abcd"), "(4 characters)");
  EXPECT_EQ(masked_value(""), "(0 characters)");
}

}  // namespace
}  // namespace kelvra::platform
