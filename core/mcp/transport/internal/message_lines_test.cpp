/*
 * Checks the scanner alone on a table of JSON texts, then the line cutter on one stream that mixes
 * kept, oversized, empty and unterminated lines. Both tests cut their input at awkward places,
 * because the state carried from one feed() to the next is what is easiest to break.
 */
#include "core/mcp/transport/internal/message_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvra::core::mcp::transport::internal {
namespace {

struct IdCase {
  const char* text;
  std::optional<uint64_t> id;
  bool has_method;
};

TEST(TopLevelIdScanner, FindsTheIdOfTheTopLevelObjectOnly) {
  const IdCase cases[] = {
      {R"({"jsonrpc":"2.0","id":42,"result":{}})", 42, false},
      {R"({"result":{"id":7,"content":[{"id":8}]},"id": 9 })", 9, false},
      {R"({"error":{"message":"x\"id\":3"},"id":18446744073709551615})", 18446744073709551615u,
       false},
      {R"({"id":18446744073709551616})", std::nullopt, false},  // does not fit
      {R"({"id":"abc","result":1})", std::nullopt, false},
      {R"({"id":-1})", std::nullopt, false},
      {R"({"id":null})", std::nullopt, false},
      {R"({"method":"notifications/x","params":{"id":4}})", std::nullopt, true},
      {R"({"method":"ping","id":5})", 5, true},
      {R"({"i\u0064":6,"ids":7,"xid":8})", std::nullopt, false},
      {R"([{"id":1}])", std::nullopt, false},
      {R"({"id":12)", std::nullopt, false},  // cut off: the number may go on
      {R"({"a":[1,{"b":"}"}],"id":3})", 3, false},
  };
  for (const IdCase& c : cases) {
    const std::string text = c.text;
    // Whole, and byte by byte: where the pieces are cut does not matter.
    TopLevelIdScanner whole;
    whole.feed(text);
    TopLevelIdScanner pieces;
    // Single bytes put a cut inside each key, escape and number, so state held only within one
    // feed() call would show up here.
    for (char ch : text) pieces.feed(std::string_view(&ch, 1));
    EXPECT_EQ(whole.id(), c.id) << text;
    EXPECT_EQ(pieces.id(), c.id) << text;
    EXPECT_EQ(whole.has_method(), c.has_method) << text;
  }
}

TEST(MessageLines, KeepsLinesUpToTheLimitAndMeasuresLongerOnes) {
  std::vector<MessageLine> out;
  MessageLines lines(16, [&](MessageLine line) { out.push_back(std::move(line)); });
  // 120 bytes in all, with the id near the start, before the limit of 16 is passed.
  const std::string big = R"({"id":5,"result":")" + std::string(100, 'x') + R"("})";
  // Fed in uneven pieces, the long line across several.
  const std::string all = "{\"id\":1}\r\n" + big + "\n\n" + std::string(16, 'y') + "\nlast";
  // The long line passes the limit with its third piece, when 11 bytes of it are held: the id is
  // among those, so it is found only if the held part is scanned too.
  for (size_t at = 0; at < all.size(); at += 7) lines.feed(all.substr(at, 7));
  lines.finish();
  // Four lines end in a newline; the fifth, "last", comes from finish(). A wrong count stops the
  // test before out is indexed.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].text, "{\"id\":1}");
  EXPECT_EQ(out[0].oversized, 0u);
  EXPECT_EQ(out[1].text, "");
  EXPECT_EQ(out[1].oversized, big.size());
  EXPECT_EQ(out[1].id, 5u);
  EXPECT_EQ(out[2].text, "");  // an empty line
  // The text is empty for an oversized line too; the zero here is what tells the two apart.
  EXPECT_EQ(out[2].oversized, 0u);
  EXPECT_EQ(out[3].text, std::string(16, 'y'));  // exactly the limit is kept
  EXPECT_EQ(out[4].text, "last");
}

}  // namespace
}  // namespace kelvra::core::mcp::transport::internal
