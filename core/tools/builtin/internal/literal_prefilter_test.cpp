/*
 * Tests the literal prefilter in three steps that build on each other. A table fixes which
 * literals are taken from an expression, random strings compare contains_literal with
 * std::string::find, and RE2 itself confirms that ASCII-only case folding is enough for the
 * letters the prefilter keeps.
 */
#include "core/tools/builtin/internal/literal_prefilter.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace kelvra::core::tools::builtin::internal {
namespace {

TEST(LiteralPrefilterTest, LiteralsEveryMatchMustContain) {
  struct Case {
    std::string expression;
    // nullopt means that make must give no prefilter at all, which is different from an empty
    // list.
    std::optional<std::vector<std::string>> literals;
    bool fold = false;
  };
  using L = std::vector<std::string>;
  // For colou?r_name the optional u ends the run "colo", and "r_name" wins with 6 characters
  // against 4. For (?i)Mask_List the runs are "ma", "_li" and "t", and "_li" just reaches the
  // minimum of 3.
  const Case cases[] = {
      {"ERR_TIMEOUT", L{"ERR_TIMEOUT"}},
      {"foo_handler|bar_manager", L{"foo_handler", "bar_manager"}},
      {"(?i)Deadline Reached", L{"deadline reached"}, true},
      {"(?i)Mask_List", L{"_li"}, true},  // "s" and "k" fold beyond ASCII
      {"(?i)fn\\s+main", L{"main"}, true},
      {"fn main\\(\\)", L{"fn main()"}},
      {"abc*defg", L{"defg"}},
      {"colou?r_name", L{"r_name"}},
      {"a.b.cde", L{"cde"}},
      {"^impl Foo$", L{"impl Foo"}},
      {"(?m)(?s)x+yzw", L{"yzw"}},
      {"caf\xC3\xA9s", L{"caf\xC3\xA9s"}},
      {"(?i)caf\xC3\xA9", L{"caf"}, true},  // a non-ASCII character ends a folded run
      {"abc|x", std::nullopt},             // the second alternative is too short to filter
      {"abc|", std::nullopt},              // an empty alternative matches everything
      {"(abc)", std::nullopt},
      {"[abc]def", std::nullopt},
      {"abc{2}", std::nullopt},
      {"\\pLabc", std::nullopt},
      {"(?-m)abc", std::nullopt},
      {"(?i:abc)", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    std::optional<LiteralPrefilter> p = LiteralPrefilter::make(c.expression);
    // Both sides must agree on having a value before either is dereferenced below.
    ASSERT_EQ(p.has_value(), c.literals.has_value());
    if (!p) continue;
    EXPECT_EQ(p->literals(), *c.literals);
    EXPECT_EQ(p->fold_case(), c.fold);
  }
}

TEST(LiteralPrefilterTest, ContainsAgreesWithPlainSearch) {
  std::mt19937 rng(99);
  const char alphabet[] = "abAB_\n";
  for (int round = 0; round < 3000; ++round) {
    std::string hay, needle;
    // Lengths run from 0 to 69, so both the sixteen-byte steps and the one-by-one tail get used.
    // With SSE2, 69 bytes and a needle of 4 take blocks at 0, 16, 32 and 48, then single positions
    // 64 and 65.
    const int n = static_cast<int>(rng() % 70);
    for (int i = 0; i < n; ++i) hay += alphabet[rng() % (sizeof(alphabet) - 1)];
    const int k = 1 + static_cast<int>(rng() % 4);
    // The needle has lower-case letters only, as contains_literal requires when folding; the
    // upper-case ones occur just in the text.
    for (int i = 0; i < k; ++i) needle += "ab_"[rng() % 3];
    std::string lowered = hay;
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(contains_literal(hay, needle, false), hay.find(needle) != std::string::npos)
        << hay << " / " << needle;
    EXPECT_EQ(contains_literal(hay, needle, true), lowered.find(needle) != std::string::npos)
        << hay << " / " << needle;
  }
}

// Encodes a code point below 0x10000 in one to three bytes; there is no four-byte form. For
// example, 0x17F becomes C5 BF and 0x212A becomes E2 84 AA.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The folded comparison treats ASCII letters as matching their ASCII partner only; that holds
// for every letter the prefilter keeps, as the regex engine itself decides.
TEST(LiteralPrefilterTest, KeptLettersHaveOnlyAsciiCasePartners) {
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    if (letter == 'k' || letter == 's') continue;
    re2::RE2 re(std::string("(?i)") + letter);
    for (char32_t c = 0x80; c < 0x10000; ++c) {
      // Surrogates are not characters and have no valid UTF-8 encoding.
      if (c >= 0xD800 && c < 0xE000) continue;
      EXPECT_FALSE(re2::RE2::FullMatch(utf8(c), re)) << letter << " folds to U+" << std::hex
                                                      << static_cast<uint32_t>(c);
    }
  }
  // The two that are left out do have such partners.
  EXPECT_TRUE(re2::RE2::FullMatch(utf8(0x212A), re2::RE2("(?i)k")));
  EXPECT_TRUE(re2::RE2::FullMatch(utf8(0x17F), re2::RE2("(?i)s")));
}

}  // namespace
}  // namespace kelvra::core::tools::builtin::internal
