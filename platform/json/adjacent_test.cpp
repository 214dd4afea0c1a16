// Adjacently tagged unions: {"kind": name, "data": content}.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::platform::json {
namespace {

// Both members are required fields, whatever their initializers say: content of {"x":1} fails for
// want of y instead of keeping the 0.
struct Point {
  int32_t x = 0;
  int32_t y = 0;

  static const auto& json_description() {
    static const auto d = record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
    return d;
  }
  friend bool operator==(const Point&, const Point&) = default;
};

// A missing or null note reads as absent. The field has no omit_if_absent(), so an absent note is
// still written, as null.
struct Label {
  std::string text;
  std::optional<std::string> note;

  static const auto& json_description() {
    static const auto d =
        record<Label>("Label", field("text", &Label::text), optional("note", &Label::note));
    return d;
  }
  friend bool operator==(const Label&, const Label&) = default;
};

// The content need not be a record: any type with a codec will do.
struct Shape {
  std::variant<Point, Label, std::vector<uint8_t>> value;

  static const auto& json_description() {
    // The names pair with the variant's alternatives by position: index 0, Point, is "point", and
    // index 2, the bytes, is "bytes". Reordering one list means reordering the other. The unknown
    // variant error lists the names in this order too.
    static const auto d = adjacently_tagged<Shape>("Shape", "kind", "data", &Shape::value,
                                                   {"point", "label", "bytes"});
    return d;
  }
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Puts Shape in a list inside a record, so that its codec runs on a reader and a writer that are
// already partway through a text.
struct Drawing {
  std::string name;
  std::vector<Shape> shapes;

  static const auto& json_description() {
    static const auto d = record<Drawing>("Drawing", field("name", &Drawing::name),
                                          field("shapes", &Drawing::shapes));
    return d;
  }
  friend bool operator==(const Drawing&, const Drawing&) = default;
};

TEST(AdjacentlyTagged, WritesTagThenContent) {
  EXPECT_EQ(to_text(Shape{Point{1, -2}}), R"({"kind":"point","data":{"x":1,"y":-2}})");
  EXPECT_EQ(to_text(Shape{Label{"a", std::nullopt}}),
            R"({"kind":"label","data":{"text":"a","note":null}})");
  // The vector has no record description, yet it serves as content: it is written as an array of
  // numbers, the form the "bytes" reading cases use.
  EXPECT_EQ(to_text(Shape{std::vector<uint8_t>{1, 2}}), R"({"kind":"bytes","data":[1,2]})");
}

TEST(AdjacentlyTagged, ReadsEveryAcceptedForm) {
  struct Case {
    const char* input;
    Shape expected;
  };
  // In ["label",["t","n"]] the array form is used at two levels: the outer array is tag and
  // content, the inner one Label's fields in the order of its description.
  const Case cases[] = {
      {R"({"kind":"point","data":{"x":1,"y":2}})", {Point{1, 2}}},
      // The content may come first; other keys are skipped wherever they stand.
      {R"({"data":{"y":4,"x":3},"kind":"point"})", {Point{3, 4}}},
      {R"({"extra":[1,{"a":null}],"data":{"text":"t"},"more":"x","kind":"label"})",
       {Label{"t", std::nullopt}}},
      {R"({"kind":"bytes","data":[]})", {std::vector<uint8_t>{}}},
      // The array form: [tag, content].
      {R"(["point",{"x":5,"y":6}])", {Point{5, 6}}},
      {R"(["label",["t","n"]])", {Label{"t", "n"}}},
  };
  for (const auto& c : cases) {
    auto r = from_text<Shape>(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.input;
  }
}

TEST(AdjacentlyTagged, ReportsExactErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // An unknown tag is placed at its closing quote: in {"kind":"circle" the tag fills columns 9 to
  // 16. A duplicate is placed at the closing quote of the second key, column 22 for kind, before
  // its value is read.
  const Case cases[] = {
      {R"({"data":{"x":1,"y":2}})", "missing field `kind` at line 1 column 22"},
      {R"({"kind":"point"})", "missing field `data` at line 1 column 16"},
      {R"({"kind":"point","kind":"point","data":{}})",
       "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"point","data":{"x":1,"y":2},"data":{}})",
       "duplicate field `data` at line 1 column 43"},
      {R"({"kind":"circle","data":{}})",
       "unknown variant `circle`, expected one of `point`, `label`, `bytes` at line 1 column 16"},
      // Content read straight after its tag is placed where it failed.
      {R"({"kind":"point","data":{"x":1}})", "missing field `y` at line 1 column 30"},
      // Content read after a later tag is placed at the end of the whole value, as for the
      // other unions that take a value in whole before reading it.
      {R"({"data":{"x":1},"kind":"point"})", "missing field `y` at line 1 column 31"},
      {R"({"data":{"x":1,},"kind":"point"})", "trailing comma at line 1 column 16"},
      {R"({"kind":"bytes","data":[300]})",
       "invalid value: integer `300`, expected u8 at line 1 column 27"},
      {R"(7)",
       "invalid type: integer `7`, expected adjacently tagged enum Shape at line 1 column 1"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Shape at line 1 column 2"},
      {R"(["point"])",
       "invalid length 1, expected adjacently tagged enum Shape at line 1 column 9"},
      {R"(["point",{"x":1,"y":2},3])", "trailing characters at line 1 column 24"},
      {R"({"kind":"point","data":{"x":1,"y":2})",
       "EOF while parsing an object at line 1 column 36"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Shape>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

TEST(AdjacentlyTagged, NestedInsideRecordsAndFromValues) {
  Drawing d{"d", {Shape{Point{1, 2}}, Shape{Label{"x", "y"}}}};
  const std::string text = to_text(d);
  EXPECT_EQ(text, R"({"name":"d","shapes":[{"kind":"point","data":{"x":1,"y":2}},)"
                  R"({"kind":"label","data":{"text":"x","note":"y"}}]})");
  auto back = from_text<Drawing>(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, d);

  // A Value keeps object members sorted, so data now stands before kind. This trip therefore takes
  // the path where the content is held until its tag is known, while the text above, tag first,
  // took the direct one.
  Value v = to_value(d);
  auto from_v = from_value<Drawing>(v);
  ASSERT_TRUE(from_v.ok()) << from_v.error().display();
  EXPECT_EQ(*from_v, d);

  // A content failure later in a list fails the whole record; from values, without position.
  auto bad = from_value<Drawing>(
      Value(nlohmann::json::parse(R"({"name":"d","shapes":[{"kind":"point","data":{"x":1,"y":2}},)"
                                  R"({"data":{"x":1},"kind":"point"}]})")));
  ASSERT_FALSE(bad.ok());
  // The second shape lacks y. from_value dumps the value and reads that text with
  // Reader::Source::kValue, so the message carries no line and column.
  EXPECT_EQ(bad.error().display(), "missing field `y`");
  auto too_long = from_value<Shape>(Value(nlohmann::json::parse(R"(["point",{"x":1,"y":2},3])")));
  ASSERT_FALSE(too_long.ok());
  // Read as text, the same array fails at its third element with "trailing characters"; read from
  // a value, the error gives the array's length, 3.
  EXPECT_EQ(too_long.error().display(), "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace kelvra::platform::json
