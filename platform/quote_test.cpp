/*
 * Compares escaped output with literal strings: a table takes append_escaped through the three
 * control forms and both quote settings, and debug_quoted is checked with mixed and empty text.
 */
#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::platform {
namespace {

TEST(AppendEscaped, WritesEachControlInTheChosenForm) {
  using F = ControlEscape;
  // Inputs with a leading NUL pass their length, 3, since construction from the pointer alone
  // would stop there and give an empty string.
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
    // Starts non-empty so that overwriting instead of appending fails.
    std::string out = "<";
    append_escaped(out, c.in, c.form, c.quotes);
    EXPECT_EQ(out, "<" + c.want);
  }
}

TEST(DebugQuoted, QuotesInTheBracedForm) {
  EXPECT_EQ(debug_quoted("say \"hi\"\n\x01"), "\"say \\\"hi\\\"\\n\\u{1}\"");
  EXPECT_EQ(debug_quoted(""), "\"\"");
}

}  // namespace
}  // namespace kelvra::platform
