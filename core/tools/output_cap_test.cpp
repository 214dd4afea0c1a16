#include "core/tools/output_cap.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools {
namespace {

std::string lines_of(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(width - 1, 'a') + "\n";
  return out;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  bool cut;            // whether anything is left out
  std::string shown;   // the text before the notice, when cut
  std::string notice;  // the notice, when cut
};

std::vector<Case> cases() {
  const std::string long_line(4000001, 'x');
  const std::string short_lines = lines_of(100000, 100);  // 10 MB
  // Two-byte characters, so that the cap falls inside one.
  // Appended: a "literal" + string sum trips a false warning in GCC 12.
  std::string accents = ".";
  accents += repeated("\xc3\xa9", 120000);
  const std::string accents_head(platform::prefix_on_char_boundary(accents, kOutputCap));
  return {
      {"short", "hello\n", false, "", ""},
      {"just within the closing room", std::string(kOutputCap + kClosingRoom, 'y'), false, "", ""},
      {"one long line", long_line, true, std::string(kOutputCap, 'x') + "\n",
       std::string("[output truncated: 102,400 of 4,000,001 characters shown; ") +
           std::string(kRestOfTool) + "]"},
      {"short lines end whole", short_lines, true, lines_of(1024, 100),
       std::string("[output truncated: 102,400 of 10,000,000 characters shown; ") +
           std::string(kRestOfTool) + "]"},
      {"cut between characters", accents, true, accents_head + "\n",
       std::string("[output truncated: 51,200 of 120,001 characters shown; ") +
           std::string(kRestOfTool) + "]"},
  };
}

TEST(OutputCap, CutsOnceOnACharacterBoundaryAndSaysWhatWasLeftOut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string whole = c.text;
    cap_output(whole);
    // The same text given in pieces of odd sizes, splitting characters, comes out the same.
    CappedText pieces;
    for (std::size_t at = 0; at < c.text.size(); at += 7777) {
      pieces.append(std::string_view(c.text).substr(at, 7777));
    }
    EXPECT_EQ(pieces.over(), c.cut);
    EXPECT_EQ(pieces.total_bytes(), c.text.size());
    const std::string streamed = std::move(pieces).finish();
    EXPECT_EQ(streamed, whole);
    // Once nothing more is kept, handing over only the size of the rest comes out the same too.
    CappedText counted;
    std::string_view rest = c.text;
    while (!rest.empty() && !counted.full()) {
      const std::string_view piece = rest.substr(0, 7777);
      counted.append(piece);
      rest.remove_prefix(piece.size());
    }
    counted.count(rest.size(), platform::char_count(rest));
    EXPECT_EQ(std::move(counted).finish(), whole);
    if (!c.cut) {
      EXPECT_EQ(whole, c.text);
      continue;
    }
    EXPECT_LE(whole.size(), kOutputCap + kClosingRoom);
    EXPECT_TRUE(platform::is_valid_utf8(whole));
    EXPECT_EQ(whole, c.shown + c.notice);
    // Capping again changes nothing.
    std::string again = whole;
    cap_output(again);
    EXPECT_EQ(again, whole);
  }
}

TEST(OutputCap, NoticeGroupsThousandsAndNamesTheWayToTheRest) {
  EXPECT_EQ(truncation_notice(0, 7, kRestOfFile),
            "[output truncated: 0 of 7 characters shown; read the file with offset/limit]");
  EXPECT_EQ(truncation_notice(1000, 1234567890, "x"),
            "[output truncated: 1,000 of 1,234,567,890 characters shown; x]");
}

}  // namespace
}  // namespace kelvra::core::tools
