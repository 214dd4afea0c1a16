/*
 * Tests the YAML bounds with a table of texts, each meant to break one bound or none, comparing
 * the reported place and message. A second test checks that a place inside a slice is translated
 * to the whole text.
 */
#include "platform/yaml_bounds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvra::platform {
namespace {

// Nine levels of nine aliases: about 700 bytes that stand for 9^9 scalars.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level) {
    text += fmt::format("a{0}: &a{0} [*a{1}", level, level - 1);
    // The line above wrote the first alias of the level, so eight more make nine.
    for (int i = 1; i < 9; ++i) text += fmt::format(", *a{}", level - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlBounds, EachBoundFailsAtItsPlaceAndAPlainTextPasses) {
  // Small bounds keep the cases short. The alias text stays under both of them, so the alias is
  // what fails: only 14 nodes come before it.
  const YamlBounds bounds{.max_bytes = 4096, .max_nodes = 50};
  std::string many = "list:\n";
  for (int i = 0; i < 60; ++i) many += "  - item\n";
  struct Case {
    std::string text;
    bool ok;
    std::size_t line;
    std::size_t column;
    std::string message;
  } cases[] = {
      {"name: plain\nlist: [a, b]\nanchored: &x kept\n", true, 0, 0, ""},
      {alias_bomb(), false, 2, 10, "an alias is not allowed here"},
      {"a: &x 1\nb: *x\n", false, 2, 4, "an alias is not allowed here"},
      {many, false, 49, 5, "more than 50 nodes, the limit"},
      {std::string(5000, '#'), false, 1, 1, "5000 bytes, more than the limit of 4096 bytes"},
      {"a: b: c\n", false, 1, 5, "illegal map value"},
      {std::string(100'000, '['), false, 0, 0, ""},  // too deep: the parser's own guard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    YamlPlace place;
    const Status checked = check_yaml_bounds(c.text, bounds, &place);
    ASSERT_EQ(checked.ok(), c.ok) << (checked.ok() ? "" : checked.error().display());
    if (c.ok || c.line == 0) continue;
    EXPECT_EQ(place.line, c.line);
    EXPECT_EQ(place.column, c.column);
    EXPECT_EQ(place.message, c.message);
  }
}

TEST(YamlBounds, APlaceInAPartIsTheFilesOwn) {
  const std::string text = "\n\n---\n  name: x\nbad: line\n---\nbody\n";
  const std::string_view part = std::string_view(text).substr(text.find("name"), 20);
  EXPECT_EQ(place_in(text, part, 1, 1).line, 4u);
  EXPECT_EQ(place_in(text, part, 1, 1).column, 3u);
  // The second line of the slice starts at a real line start, so its column stays 4.
  EXPECT_EQ(place_in(text, part, 2, 4).line, 5u);
  EXPECT_EQ(place_in(text, part, 2, 4).column, 4u);
}

}  // namespace
}  // namespace kelvra::platform
