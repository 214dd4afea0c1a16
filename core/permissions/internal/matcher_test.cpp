#include "core/permissions/internal/matcher.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/permissions/policy.hpp"

namespace kelvra::core::permissions::internal {
namespace {

using namespace std::string_literals;

// What the glob's expression says of `value`, backslashes read as "/" first.
bool by_expression(const std::string& pattern, std::string value) {
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  return Regex(glob_to_regex(pattern)).full_match(value);
}

// What the "/"-only expression says of `value` as it stands.
bool by_posix_expression(const std::string& pattern, const std::string& value) {
  return Regex(glob_to_regex(pattern, Separators::kSlash)).full_match(value);
}

// Whether `bytes` is one UTF-8 character of more than one byte (loosely: a lead byte and as many
// continuation bytes as it says).
bool one_utf8_character(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const size_t want = lead >= 0xc2 && lead <= 0xdf   ? 2
                      : lead >= 0xe0 && lead <= 0xef ? 3
                      : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                     : 0;
  if (want != bytes.size()) return false;
  for (size_t k = 1; k < bytes.size(); ++k) {
    if ((static_cast<unsigned char>(bytes[k]) & 0xc0) != 0x80) return false;
  }
  return true;
}

// The glob read byte by byte, written plainly: "**" (and a "/" after it) any bytes, "*" any bytes
// but "/", "?" one byte but "/" or one UTF-8 character, every other byte itself. `value` is taken
// as it stands (the both-separator reading turns its backslashes first).
bool by_bytes(std::string_view pattern, std::string_view value) {
  // reach[j]: the pattern read so far can end after value[0..j).
  std::vector<char> reach(value.size() + 1, 0);
  reach[0] = 1;
  for (size_t i = 0; i < pattern.size(); ++i) {
    std::vector<char> next(value.size() + 1, 0);
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
      bool any = false;
      for (size_t j = 0; j <= value.size(); ++j) next[j] = any = any || reach[j];
    } else if (c == '*') {
      for (size_t j = 0; j <= value.size(); ++j) {
        next[j] = reach[j] || (j > 0 && next[j - 1] && value[j - 1] != '/');
      }
    } else {
      for (size_t j = 1; j <= value.size(); ++j) {
        next[j] = reach[j - 1] && (c == '?' ? value[j - 1] != '/' : value[j - 1] == c);
      }
      for (size_t j = 2; c == '?' && j <= value.size(); ++j) {
        for (size_t n = 2; n <= 4 && n <= j; ++n) {
          if (reach[j - n] && one_utf8_character(value.substr(j - n, n))) next[j] = 1;
        }
      }
    }
    reach = std::move(next);
  }
  return reach[value.size()] != 0;
}

std::string slashed(std::string value) {
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  return value;
}

// Whether the glob, its expression and the bytewise reading give one answer for `value`, in both
// readings; the failure names the glob, the value and the readings.
::testing::AssertionResult agrees(const std::string& pattern, const Glob& glob,
                                  const std::string& value) {
  const bool want = by_bytes(pattern, slashed(value));
  const bool want_posix = by_bytes(pattern, value);
  const bool fast = glob.matches(value), regex = by_expression(pattern, value);
  const bool fast_posix = glob.matches_as_posix(value);
  const bool regex_posix = by_posix_expression(pattern, value);
  if (fast == want && regex == want && fast_posix == want_posix && regex_posix == want_posix) {
    return ::testing::AssertionSuccess();
  }
  std::string shown;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7f) {
      shown.push_back(static_cast<char>(c));
    } else {
      static const char* kHex = "0123456789abcdef";
      shown += "\\x"s + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return ::testing::AssertionFailure()
         << "'" << pattern << "' vs '" << shown << "': glob " << fast << ", expression " << regex
         << ", bytes " << want << "; as it stands: glob " << fast_posix << ", expression "
         << regex_posix << ", bytes " << want_posix;
}

// The bytes a name may hold that the readings could tell apart: separators, a line feed (inside
// and at the end of a name and of a folder), a carriage return, a tab, other control bytes,
// bytes that are not UTF-8 and UTF-8 itself.
const std::vector<std::string>& odd_values() {
  static const std::vector<std::string> values = {
      "",
      ".env",
      "a/.env",
      "a/b/.env",
      "my.env",
      ".env/x",
      "secret",
      "secret/",
      "secret/a",
      "x/secret/y",
      "k.pem",
      "d/k.pem",
      "src/a",
      "src/a/b",
      "ab",
      "a/b",
      "aXb",
      "a/x/b",
      "aba",
      "a",
      "aa",
      "abcba",
      "axbxc",
      "a/b/c",
      "xzy",
      "(a)+[b]",
      "\\.env",
      "a\\b\\.env",
      "a\n.env",
      "\xc3\xa9.pem",
      "\xff/.env",
      "q/$HOME/r",
      "secret/a\nb",
      "secret/a\nb.txt",
      "secret/sub\n/k",
      "secret/sub\n",
      "secret\n/k",
      "a\nb/.env",
      "x\ny/.env",
      ".env\n",
      "secret/\xff",
      "secret/\xff.txt",
      "x\x80y/.env",
      "\xff.pem",
      "k\x80.pem",
      "secret/\r",
      "secret/a\rb/c",
      "secret/\t.txt",
      "\t/.env",
      "secret/\x01\x1f\x7f",
      "secret/caf\xc3\xa9",
      "\xe2\x82\xac/.env",
      "secret//k",
      "a//.env",
      "//",
      "secret/a\\b.txt",
      "k\\x.pem",
      "config/n\\ew.yml",
      "secret\\k",
      "x?y",
      "x\ny",
      "x\xffy",
      "x/y",
      "x\\y",
  };
  return values;
}

// Globs matched by their runs of text must answer as their expression does, and both as the glob
// read byte by byte: the table holds the shapes rules take and the values that tell them apart (a
// run found twice, runs meeting, "/" where one star stops, odd bytes of every kind).
TEST(Glob, MatchesByItsRunsAsItsExpressionDoes) {
  const std::vector<std::string> patterns = {"**/.env",
                                             "secret/**",
                                             "**/secret/**",
                                             "*.pem",
                                             "**/*.pem",
                                             "src/*",
                                             "a*b",
                                             "a**b",
                                             "**",
                                             "*",
                                             "",
                                             ".env",
                                             "a/**/b",
                                             "**/",
                                             "***",
                                             "a**b**a",
                                             "**a**a",
                                             "*/**",
                                             "a*b*c",
                                             "x?y",
                                             "(a)+[b]",
                                             "**/$HOME/**",
                                             "secret/*",
                                             "config/*",
                                             "x\ny",
                                             "x\xffy",
                                             "secret/\xff",
                                             "caf\xc3\xa9",
                                             "secret/?",
                                             "secret/*/k",
                                             "*/.env",
                                             "*\n",
                                             "?\n*",
                                             "\xe2\x82\xac/**"};
  for (const auto& p : patterns) {
    const Glob glob(p);
    for (const auto& v : odd_values()) EXPECT_TRUE(agrees(p, glob, v));
  }
}

// The names the rules of the table must cover whatever bytes they hold.
TEST(Glob, EveryWildcardSpansEveryByteButTheSeparator) {
  struct Row {
    std::string pattern;
    std::string value;
    bool covered;
    bool covered_as_it_stands;
  };
  const std::vector<Row> rows = {
      {"secret/**", "secret/a\nb", true, true},
      {"secret/**", "secret/sub\n/k", true, true},
      {"secret/**", "secret/\xff", true, true},
      {"**/.env", "a\nb/.env", true, true},
      {"**/.env", "x\x80y/.env", true, true},
      {"secret/*", "secret/\xff", true, true},
      {"*.pem", "\xff.pem", true, true},
      {"*.pem", "k\x80.pem", true, true},
      {"secret/*", "secret/a\nb.txt", true, true},
      {"secret/?", "secret/\n", true, true},
      {"secret/?", "secret/\xff", true, true},
      {"secret/*", "secret/\r\t", true, true},
      {"secret/*", "secret/a\\b.txt", false, true},
      {"*.pem", "k\\x.pem", false, true},
      {"config/*", "config/n\\ew.yml", false, true},
      {"secret/*", "secret/a/b.txt", false, false},
      {"caf\xc3\xa9/*", "caf\xc3\xa9/x", true, true},
      {"caf\xc3\xa9/*", "cafe/x", false, false},
      // "?" stands for a character of a name's text as well as for a byte.
      {"caf?", "caf\xc3\xa9", true, true},
      {"?.txt", "\xe2\x82\xac.txt", true, true},
      {"??.txt", "\xc3\xa9.txt", true, true},
      {"?", "\xc3\xa9\xc3\xa9", false, false},
  };
  for (const Row& r : rows) {
    const Glob glob(r.pattern);
    EXPECT_EQ(glob.matches(r.value), r.covered) << r.pattern << " vs " << r.value;
    EXPECT_EQ(glob.matches_as_posix(r.value), r.covered_as_it_stands) << r.pattern;
  }
}

// The same over a million random names made of the bytes that matter, against random globs.
TEST(Glob, RandomGlobsAgreeWithTheirExpressionsOnAMillionNames) {
  std::mt19937 random(20261217);
  const std::string pattern_chars = "ab*/.?*\\\n\xff"s;
  const std::string value_chars = "ab/./\\\n\r\t\x01\x80\xff\xc3\xa9\xe2"s;
  auto text = [&](const std::string& from, size_t most) {
    std::string out(random() % (most + 1), ' ');
    for (char& c : out) c = from[random() % from.size()];
    return out;
  };
  constexpr int kGlobs = 4000;
  constexpr int kNamesEach = 250;  // a million names in all
  for (int i = 0; i < kGlobs; ++i) {
    const std::string p = text(pattern_chars, 8);
    const Glob glob(p);
    const Regex re(glob_to_regex(p));
    const Regex posix(glob_to_regex(p, Separators::kSlash));
    ASSERT_TRUE(re.ok() && posix.ok()) << p;
    for (int j = 0; j < kNamesEach; ++j) {
      const std::string v = text(value_chars, 10);
      const std::string s = slashed(v);
      const bool fast = glob.matches(v);
      const bool fast_posix = glob.matches_as_posix(v);
      // The expressions read the same value; only a disagreement is looked at closely.
      if (fast != re.full_match(s) || fast_posix != posix.full_match(v) || fast != by_bytes(p, s) ||
          fast_posix != by_bytes(p, v)) {
        ASSERT_TRUE(agrees(p, glob, v));
      }
    }
  }
}

// Whether the relative name lies at or below `base` ("." the workspace itself).
bool below(const std::string& name, const std::string& base) {
  return base == "." || name == base || (name.starts_with(base) && name[base.size()] == '/');
}

// The patterns below go in parts, each a test of its own: each draws the whole sequence of
// patterns and names, and judges the stretch of patterns that is its own.
constexpr int kPatterns = 20000;
constexpr int kCoverParts = 4;

class RuleMatcherParts : public ::testing::TestWithParam<int> {};

// Every name of the workspace that a rule covers lies at or below the rule's base, whatever its
// bytes and wherever the pattern starts (relative, absolute inside the workspace or above it):
// the survey of a rule's files, made below its base, misses none.
TEST_P(RuleMatcherParts, EveryNameARuleCoversLiesBelowItsBase) {
  const int first = GetParam() * (kPatterns / kCoverParts);
  const int last = first + kPatterns / kCoverParts;
  const std::string workspace = "/home/u/proj";
  std::mt19937 random(1217);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  const std::vector<std::string> lead = {
      "",     "/home/u/proj/",  "/",  "/home/",        "/home/*/proj/",
      "/**/", "/home/u/proj//", "./", "/home/u/pro*/", "/home/u/proj/./"};
  const std::vector<std::string> parts = {"secret", "a",    "*",     "**",  "?",  ".env", "s\\t",
                                          "x\ny",   "\xff", "*.pem", "a*b", "..", "."};
  const std::vector<std::string> name_parts = {"secret", "a",    "b",     ".env", "s\\t",
                                               "x\ny",   "\xff", "k.pem", "ab",   "s",
                                               "t",      "a\\b", "\n",    "proj", "\r"};
  int covered = 0;
  for (int i = 0; i < last; ++i) {
    std::string pattern = pick(lead);
    const int n = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < n; ++k) {
      if (k > 0) pattern.push_back('/');
      pattern.append(pick(parts));
    }
    std::vector<std::string> names(30);
    for (std::string& name : names) {
      const int m = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < m; ++k) {
        if (k > 0) name.push_back('/');
        name.append(pick(name_parts));
      }
    }
    if (i < first) continue;  // drawn to keep the sequence, judged by another part
    const PermissionRule rule = PermissionRule::parse("Read(" + pattern + ")");
    const RuleMatcher matcher("Read", pattern);
    const std::optional<PatternBase> base = matcher.base(workspace);
    for (const std::string& name : names) {
      if (!rule.covers_path({PathAccess::kRead, name}, workspace)) continue;
      ++covered;
      ASSERT_TRUE(base.has_value()) << "'" << pattern << "' covers '" << name << "'";
      // A name with a backslash is covered as it stands or with its backslashes read as "/";
      // the base holds it in the reading that covers it.
      EXPECT_TRUE(below(name, base->base) || below(slashed(name), base->base))
          << "'" << pattern << "' covers '" << name << "' outside '" << base->base << "'";
    }
  }
  std::printf("patterns %d to %d cover %d names\n", first, last, covered);
  EXPECT_GT(covered, 10000 / kCoverParts);
}

INSTANTIATE_TEST_SUITE_P(RuleMatcher, RuleMatcherParts, ::testing::Range(0, kCoverParts),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "part" + std::to_string(info.param + 1);
                         });

// The bases of absolute patterns that start above the workspace.
TEST(RuleMatcher, AnAbsolutePatternAboveTheWorkspaceIsSurveyedFromItsRoot) {
  const std::string workspace = "/home/u/proj";
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"/**/.env", "."},
      {"/home/*/proj/secret/**", "."},
      {"/home/u/proj/secret/**", "secret"},
      {"/home/u/proj/**", "."},
      {"/home/u/**", "."},
      {"/home/u/project/**", std::nullopt},
      {"/other/**", std::nullopt},
      {"/home/v/*", std::nullopt},
      {"secret/**", "secret"},
      {"secret\\k/**", "."},
      {"../**", std::nullopt},
  };
  for (const auto& [pattern, want] : rows) {
    const RuleMatcher matcher("Read", pattern);
    const auto base = matcher.base(workspace);
    ASSERT_EQ(base.has_value(), want.has_value()) << pattern;
    if (base) {
      EXPECT_EQ(base->base, *want) << pattern;
    }
  }
}

// The folders of absolute patterns that lie outside the workspace, neither in it nor above it:
// surveyed from the file system's root for second names inside the workspace.
TEST(RuleMatcher, AnAbsolutePatternBesideTheWorkspaceIsSurveyedWhereItLies) {
  const std::string workspace = "/home/u/proj";
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"/other/**", "other"},
      {"/home/u/project/**", "home/u/project"},
      {"/home/v/*", "home/v"},
      {"/home/u/proj/../keys/*.pem", "home/u/keys"},
      {"/home/u/proj/secret/**", std::nullopt},
      {"/home/u/**", std::nullopt},
      {"/**/.env", std::nullopt},
      {"secret/**", std::nullopt},
      {"../**", std::nullopt},
  };
  for (const auto& [pattern, want] : rows) {
    const RuleMatcher matcher("Read", pattern);
    EXPECT_EQ(matcher.outside_base(workspace), want) << pattern;
  }
  EXPECT_EQ(RuleMatcher("Read", "/other/**").outside_base(""), std::nullopt);
}

}  // namespace
}  // namespace kelvra::core::permissions::internal
