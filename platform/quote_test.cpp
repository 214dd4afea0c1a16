#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ShownValue, MasksOnlyWhatLooksLikeASecret) {
  struct Case {
    std::string text;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"sonnet-model", false},
      {"ab", false},
      {"claude-sonnet-4-20250514", false},
      {"gpt-4o-mini-2024-07-18", false},
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", false},
      {"Qwen2.5-Coder-32B-Instruct-Turbo-Preview", false},
      {"accounts/x/models/Zk3u9QpL2mV8rT4wXy7B1cD6", false},  // a path, not a key
      {"sk-ant-api03-abcdefghijklmnop", true},
      {"ghp_aaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"Zk3u9QpL2mV8rT4wXy7B1cD6eF0gH5jN", true},          // random letters and digits
      {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", true},  // hexadecimal digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
    EXPECT_EQ(shown_value(c.text), c.secret ? masked_value(c.text) : echo_excerpt(c.text))
        << c.text;
  }
  EXPECT_EQ(shown_value(std::string(300, 'm')), echo_excerpt(std::string(300, 'm')));
}

}  // namespace
}  // namespace kelvra::platform
