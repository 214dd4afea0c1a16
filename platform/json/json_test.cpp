/*
 * Checks the JSON layer from end to end: records read from text and from values, number layout,
 * free values, and the Writer driven directly. Small local records with mixed kinds of fields
 * serve as subjects, and error messages are compared in full, with line and column where they have
 * one. Several tests use one path as the reference for another: a value must match what its text
 * parses to, sorted text must match the dumped value, and a restarted writer must match a new one.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace kelvra::platform::json {
namespace {

// The field b has no omit_if_absent(), so an Inner without it is written with "b":null, unlike
// Outer's note, which is left out.
struct Inner {
  std::string a;
  std::optional<uint32_t> b;

  static const auto& json_description() {
    static const auto d = record<Inner>("Inner", field("a", &Inner::a), optional("b", &Inner::b));
    return d;
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::optional<std::string> note;
  // The initializer is 0 while the description's default is 0.8, so a test can tell that a missing
  // ratio was filled from the description.
  float ratio = 0;
  std::string kind;
  Value extra;

  static const auto& json_description() {
    // The order here is the order of keys in text and of positions in the array form, so moving a
    // field changes both. Optional and defaulted fields differ on null: a null note reads as
    // absent, a null ratio is an error.
    static const auto d = record<Outer>(
        "Outer", field("name", &Outer::name), field("items", &Outer::items),
        optional("note", &Outer::note).omit_if_absent(), defaulted("ratio", &Outer::ratio, 0.8f),
        defaulted("kind", &Outer::kind, "file"),
        defaulted("extra", &Outer::extra).omit_if_absent());
    return d;
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

struct ErrorCase {
  const char* input;
  const char* error;
};

// A case is named by its input, so that test names stay the same from one build to the next.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input; }

class OuterErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(OuterErrors, ReportsExactText) {
  auto r = from_text<Outer>(GetParam().input);
  ASSERT_FALSE(r.ok()) << GetParam().input;
  EXPECT_EQ(r.error().display(), GetParam().error) << GetParam().input;
}

// A missing field is placed at the record's closing brace: {"items":[]} ends at column 12. A value
// of the wrong type is placed at its last byte, a duplicate at the closing quote of the second
// key. Columns restart after a newline, so the stray x on the second line is at column 13. Values
// of unknown keys are still checked for syntax, as the zzz row shows.
INSTANTIATE_TEST_SUITE_P(
    Table, OuterErrors,
    testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"{}", "missing field `name` at line 1 column 2"},
        ErrorCase{R"({"items":[]})", "missing field `name` at line 1 column 12"},
        ErrorCase{R"({"name":"a","name":"b","items":[]})",
                  "duplicate field `name` at line 1 column 18"},
        ErrorCase{R"({"name":5,"items":[]})",
                  "invalid type: integer `5`, expected a string at line 1 column 9"},
        ErrorCase{R"({"name":"x","items":"hello"})",
                  "invalid type: string \"hello\", expected a sequence at line 1 column 27"},
        ErrorCase{R"({"name":null,"items":[]})",
                  "invalid type: null, expected a string at line 1 column 12"},
        ErrorCase{R"({"name":"x","items":[{"b":1}]})", "missing field `a` at line 1 column 28"},
        ErrorCase{R"({"name":"x","items":[{"a":"q","b":-1}]})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 36"},
        ErrorCase{R"({"name":"x","items":[{"a":"q","b":4294967296}]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
        ErrorCase{R"({"name":"x","items":[{"a":"q","b":1.5}]})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
        ErrorCase{R"({"name":"x","items":[],"ratio":null})",
                  "invalid type: null, expected f32 at line 1 column 35"},
        ErrorCase{"[\"x\"]",
                  "invalid length 1, expected struct Outer with 6 elements at line 1 column 5"},
        ErrorCase{"[\"x\",[],null,1,\"k\",null,7]", "trailing characters at line 1 column 25"},
        ErrorCase{"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
        ErrorCase{"{\"name\":\"x\",\n\"items\":[]} x", "trailing characters at line 2 column 13"},
        ErrorCase{"{\"name\":\"x\"", "EOF while parsing an object at line 1 column 11"},
        ErrorCase{"{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
        ErrorCase{"{\"name\" \"x\"}", "expected `:` at line 1 column 9"},
        ErrorCase{"{name:1}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
        ErrorCase{
            "{\"name\":\"a\x01\"}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        ErrorCase{R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
        ErrorCase{R"({"name":"\udc00"})",
                  "lone leading surrogate in hex escape at line 1 column 15"},
        ErrorCase{R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        ErrorCase{R"({"name":"x","items":[],"extra":01})", "invalid number at line 1 column 33"},
        ErrorCase{R"({"name":"x","items":[],"extra":1e400})",
                  "number out of range at line 1 column 36"},
        ErrorCase{R"({"name":"x","items":[],"zzz":[1,2,})", "expected value at line 1 column 35"}));

// Unknown keys are skipped with all that is in them, at the top (zzz) and inside the item (c). The
// items come before the name, so reading must not depend on key order.
TEST(Record, ReadsObjectFormWithDefaultsAndUnknownKeys) {
  auto r = from_text<Outer>(
      R"({"zzz":{"deep":[1,{"x":null}]},"items":[{"a":"q","b":null,"c":1}],"name":"n","note":null})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->name, "n");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0], (Inner{"q", std::nullopt}));
  EXPECT_FALSE(r->note.has_value());
  EXPECT_FLOAT_EQ(r->ratio, 0.8f);
  EXPECT_EQ(r->kind, "file");
  EXPECT_TRUE(r->extra.is_null());
  // Absent members are written in two ways: note and extra are dropped, while b stays as null
  // because its field is not marked to be omitted.
  EXPECT_EQ(to_text(*r), R"({"name":"n","items":[{"a":"q","b":null}],"ratio":0.8,"kind":"file"})");
}

TEST(Record, ReadsArrayForm) {
  // Positions follow the description: name, items, note, ratio. The null is needed to reach ratio,
  // since a position cannot be skipped. The two fields left over have defaults, so the array may
  // stop here.
  auto r = from_text<Outer>(R"(["n",[["q",7]],null,2])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->items[0], (Inner{"q", 7u}));
  EXPECT_FLOAT_EQ(r->ratio, 2.0f);
  EXPECT_EQ(r->kind, "file");
}

TEST(Record, ValueFormSortsKeysAndWidensFloats) {
  Outer o{"n", {}, std::nullopt, 0.8f, "k", Value(nlohmann::json{{"z", 1}, {"a", 1.5}})};
  // 0.8f is not exactly 0.8: widened to a double, its shortest text is 0.800000011920929. to_value
  // widens, whereas to_text writes 0.8 by default.
  EXPECT_EQ(
      dump(to_value(o)),
      R"({"extra":{"a":1.5,"z":1},"items":[],"kind":"k","name":"n","ratio":0.800000011920929})");
  auto back = from_value<Outer>(to_value(o));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->extra, o.extra);
}

// A value spelled out with the kind of every number and the bits of every float, so that values
// which compare equal but differ in kind (1, 1u, 1.0) or sign (0.0, -0.0) tell apart.
std::string typed(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_unsigned:
      return std::string("u").append(std::to_string(v.get<uint64_t>()));
    case T::number_integer:
      return std::string("i").append(std::to_string(v.get<int64_t>()));
    case T::number_float: {
      const double d = v.get<double>();
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return std::string("f").append(std::to_string(bits));
    }
    case T::array: {
      std::string out = "[";
      for (const auto& e : v) out.append(typed(e)).append(",");
      return out.append("]");
    }
    case T::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.items()) out.append("k").append(k).append(":").append(typed(e));
      return out.append("}");
    }
    // Null, booleans, strings and binary land here. nlohmann's dump() throws on a string that is
    // not valid UTF-8, so one left unrepaired in a tree would end the test with an exception.
    default:
      return v.dump();
  }
}

// Text does not carry all that a tree can hold: 0 does not say whether the number was signed, and
// broken bytes are repaired on writing. to_value has to settle these points as a trip through text
// would, and typed() shows differences that == would hide.
TEST(Record, ValueIsWhatItsTextReadsBackAs) {
  // to_value builds the value without text; it must be the value the text reads back as.
  const nlohmann::json tricky = {
      {"neg", -7},
      {"zero", 0},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"negzero", -0.0},
      {"third", 1.0 / 3},
      {"tiny", 1e-300},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"bad \xFF key", "bad \xC3 text"},
      {"nested", {{"a", nlohmann::json::array({nullptr, true, "é", nlohmann::json::object()})}}},
  };
  const std::vector<Outer> cases = {
      {"n", {}, std::nullopt, 0.8f, "file", Value()},
      {"\xFF\xFEname", {{"a\xC0", 7u}, {"", std::nullopt}}, "note \xE2\x82", 0.1f, "k", tricky},
      {"f", {}, "", std::numeric_limits<float>::quiet_NaN(), "", Value(nlohmann::json(-1.5e30))},
      {"g", {}, std::nullopt, -0.0f, "k", Value(nlohmann::json::array({1, -1, 2.5f}))},
  };
  for (const auto& o : cases) {
    // Widening is switched on because to_value does it. Without it 0.8f would be written as 0.8,
    // which parses to another double than the widened one.
    auto through_text = parse(to_text(o, {.widen_f32 = true}));
    ASSERT_TRUE(through_text.ok()) << through_text.error().display();
    EXPECT_EQ(typed(to_value(o).get()), typed(through_text->get())) << to_text(o);
  }
  // Without widening, a 32-bit float is the double its own shortest text reads as.
  for (float f : {0.8f, 0.1f, 3.0e38f, 1e-45f, -2.5f}) {
    // A Writer built on a json fills the tree, one built on a string writes text, and both get the
    // same calls. The signed 5 tests the integer kind: the tree must hold the kind that parse
    // picks for the text 5.
    nlohmann::json tree;
    Writer w(tree);
    w.begin_array();
    w.f32(f);
    w.i64(5);
    w.end_array();
    std::string text;
    Writer t(text);
    t.begin_array();
    t.f32(f);
    t.i64(5);
    t.end_array();
    EXPECT_EQ(typed(tree), typed(parse(text)->get())) << text;
  }
}

TEST(Record, FromValueErrorsHaveNoPosition) {
  auto v = parse(R"(["x",[],null,1,"k",null,7])");
  ASSERT_TRUE(v.ok());
  auto r = from_value<Outer>(*v);
  ASSERT_FALSE(r.ok());
  // The array has seven elements for six fields. As text this is "trailing characters" at a
  // column; a value has no columns, so the length is given instead.
  EXPECT_EQ(r.error().display(), "invalid length 7, expected fewer elements in array");
  auto m = from_value<Outer>(*parse(R"({"items":[]})"));
  EXPECT_EQ(m.error().display(), "missing field `name`");
}

TEST(Record, PrettyPrinting) {
  // The empty object in extra is not null, so it is written despite omit_if_absent(), and it stays
  // on one line as {} even in pretty output.
  Outer o{"n", {{"a", 1u}}, "x", 1.0f, "", Value(nlohmann::json::object())};
  EXPECT_EQ(
      to_text(o, {.pretty = true}),
      "{\n  \"name\": \"n\",\n  \"items\": [\n    {\n      \"a\": \"a\",\n      \"b\": 1\n"
      "    }\n  ],\n  \"note\": \"x\",\n  \"ratio\": 1.0,\n  \"kind\": \"\",\n  \"extra\": {}\n}");
}

}  // namespace
}  // namespace kelvra::platform::json

namespace kelvra::platform::json {
namespace {

// Doubles and floats change to exponent form at different sizes. A double is plain at 1e15 and has
// an exponent at 1e16; a float is plain at 1e12 and not at 1e13. At the small end a double is
// plain at 0.00001 and not at 1e-6, while a float is still plain at 1e-6 and changes at 1e-7.
// Plain whole numbers end in .0, which keeps them floats when read back.
TEST(Numbers, ShortestRoundTripLayout) {
  struct Case {
    double v;
    const char* text;
  } doubles[] = {{0.0, "0.0"},
                 {-0.0, "-0.0"},
                 {1.0, "1.0"},
                 {-2.5, "-2.5"},
                 {0.1, "0.1"},
                 {1e15, "1000000000000000.0"},
                 {1e16, "1e16"},
                 {1.5e16, "1.5e16"},
                 {0.0001, "0.0001"},
                 {0.00001, "0.00001"},
                 {0.000001, "1e-6"},
                 {1.25e-7, "1.25e-7"},
                 {123456.789, "123456.789"},
                 {5e-324, "5e-324"},
                 {1.7976931348623157e308, "1.7976931348623157e308"},
                 {static_cast<double>(0.8f), "0.800000011920929"}};
  for (const auto& c : doubles) {
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  struct FCase {
    float v;
    const char* text;
  } floats[] = {{0.8f, "0.8"},
                {1.0f, "1.0"},
                {12.5f, "12.5"},
                {1e13f, "1e13"},
                {1e12f, "1000000000000.0"},
                {0.00001f, "0.00001"},
                {1e-6f, "0.000001"},
                {1e-7f, "1e-7"}};
  // The digits come from the float itself: 0.8f gives 0.8 here, whereas the same number passed as
  // a double gave 0.800000011920929 above.
  for (const auto& c : floats) {
    std::string out;
    append_float(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// -0 loses its sign because it reads as an integer. 18446744073709551615 is the largest unsigned
// 64-bit integer; one more no longer fits and becomes a double. A number too small for a double,
// 1e-400, reads as 0.0, while the too large 1e400 is an error in the record table. Of the escapes
// in the string row, the written text keeps the one for the control character U+001F; the others
// come out as plain bytes.
TEST(FreeValues, ParseAndDumpRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":-3}})",
       R"({"a":[true,false,null],"b":1,"c":{"y":-3,"z":"x"}})"},
      {R"( [ 1.0 , 2e3, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808 ] )",
       R"([1.0,2000.0,0,18446744073709551615,1.8446744073709552e19,-9223372036854775808])"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"("\u00e9\ud83d\ude00\/\u001f\u007f")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\u001f\x7f\""},
      {R"({"":{}})", R"({"":{}})"},
      {"1e-400", "0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().display();
    EXPECT_EQ(dump(*v), c.out) << c.in;
  }
  EXPECT_EQ(dump(*parse(R"({"a":[1,{"b":[]}]})"), {.pretty = true}),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ]\n}");
}

TEST(FreeValues, IdenticalOnlyWhenWrittenAlikeDownToTheNumberKinds) {
  using J = nlohmann::json;
  // NaN is unequal to itself under ==, so the row that uses it needs a comparison by bits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    J a, b;
    bool same;
  } cases[] = {
      {J::parse(R"({"a":[1,"x",null,true],"b":{"c":0.5}})"),
       J::parse(R"({"b":{"c":0.5},"a":[1,"x",null,true]})"), true},
      {J(nan), J(nan), true},  // the same bits
      {J(1), J(1.0), false},   // equal by ==, written "1" and "1.0"
      {J(-0.0), J(0.0), false},
      {J(1), J(1u), false},  // kinds differ, though both write "1": told apart all the same
      {J::parse(R"({"a":1})"), J::parse(R"({"b":1})"), false},
      {J::parse(R"({"a":1})"), J::parse(R"({"a":1,"b":1})"), false},
      {J::parse("[1,2]"), J::parse("[2,1]"), false},
      {J::parse("[[]]"), J::parse("[{}]"), false},
      {J("a"), J("a "), false},
      {J(true), J(false), false},
  };
  for (const auto& c : cases) {
    // Both directions are checked: with {"a":1} against {"a":1,"b":1}, a comparison that walked
    // just the first object's members would find no difference one way round.
    EXPECT_EQ(identical(c.a, c.b), c.same) << c.a.dump() << " " << c.b.dump();
    EXPECT_EQ(identical(c.b, c.a), c.same) << c.b.dump() << " " << c.a.dump();
    EXPECT_TRUE(identical(Value(c.a), Value(c.a)));
  }
}

TEST(FreeValues, WritingRepairsBrokenUtf8AndEscapesControls) {
  // The literal is split after \xff because a hex escape takes in all the hex digits that follow,
  // and b is one.
  nlohmann::json v = std::string(
      "a\xff"
      "b\x01\xe2\x82");
  // The stray \xff and the cut-off pair \xe2\x82 each become one U+FFFD, whose UTF-8 bytes are EF
  // BF BD; the pair is not replaced byte by byte.
  EXPECT_EQ(dump(v),
            "\"a\xEF\xBF\xBD"
            "b\\u0001\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse(dump(v)).ok());
}

// Text written with sorted keys is the text of the value it reads back as: keys in byte order at
// every depth, a key given twice keeping its last value, repaired keys sorted as repaired.
TEST(Writer, SortedKeysWriteWhatTheValueWouldDump) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a function pointer, and the same calls can
    // run on two writers with different options.
    void (*write)(Writer&);
  };
  const Case cases[] = {
      {"nested and reversed",
       [](Writer& w) {
         w.begin_object();
         w.key("zeta");
         w.begin_array();
         w.begin_object();
         w.key("b");
         w.u64(1);
         w.key("a");
         w.begin_object();
         w.key("y");
         w.string("\"q\"\n");
         w.key("x");
         w.null();
         w.end_object();
         w.end_object();
         w.begin_object();
         w.end_object();
         w.end_array();
         w.key("alpha");
         w.f32(0.8f);
         // Uppercase letters have smaller byte values, so Alpha goes before alpha.
         w.key("Alpha");
         w.boolean(true);
         w.end_object();
       }},
      {"keys given twice",
       [](Writer& w) {
         // The later [3] replaces the 1, so the sorted text is {"a":2,"k":[3]}.
         w.begin_object();
         w.key("k");
         w.u64(1);
         w.key("a");
         w.u64(2);
         w.key("k");
         w.begin_array();
         w.u64(3);
         w.end_array();
         w.end_object();
       }},
      {"already sorted, and a twice-given key among them",
       [](Writer& w) {
         w.begin_object();
         // No member has to move here, so a writer that looked just for keys out of order would
         // miss that the first a must go.
         w.key("a");
         w.u64(1);
         w.key("a");
         w.u64(2);
         w.key("b");
         w.u64(3);
         w.end_object();
       }},
      {"broken and multi-byte keys",
       [](Writer& w) {
         w.begin_object();
         w.key("\xC3\xA9");
         w.u64(1);
         // This key is repaired to U+FFFD, bytes EF BF BD, which sorts just before the last key,
         // EF BF BE. Sorted by its raw byte FF it would come after it.
         w.key("\xFF");
         w.u64(2);
         w.key("e");
         w.u64(3);
         w.key("\xEF\xBF\xBE");
         w.u64(4);
         w.end_object();
       }},
  };
  for (const auto& c : cases) {
    std::string plain;
    Writer unsorted(plain, {.widen_f32 = true});
    c.write(unsorted);
    std::string sorted;
    Writer w(sorted, {.widen_f32 = true, .sort_keys = true});
    c.write(w);
    // The reference comes from the unsorted text: a Value orders its keys and keeps the last of
    // two equal ones. Both writers need the same float option, or 0.8f would differ between the
    // two texts.
    auto value = parse(plain);
    ASSERT_TRUE(value.ok()) << c.name;
    EXPECT_EQ(sorted, dump(*value)) << c.name;
  }
}

// A writer restarted between texts writes each as a new writer would: nothing of the text
// before it (an unsorted member, a splice, a loss, an open key) carries over.
TEST(Writer, ARestartedWriterWritesWhatANewOneWould) {
  using Write = void (*)(Writer&);
  // The first three texts leave something that a restart has to clear: members out of order, a
  // recorded loss, and a splice beside a broken key. Each text is followed by each, itself
  // included, which makes 16 pairs per option set.
  const Write texts[] = {
      [](Writer& w) {
        w.begin_object();
        w.key("b");
        w.u64(1);
        w.key("a");
        w.begin_array();
        w.string("x\n");
        w.end_array();
        w.end_object();
      },
      [](Writer& w) {
        w.begin_array();
        w.string("broken \xFF");
        w.f64(std::numeric_limits<double>::infinity());
        w.end_array();
      },
      [](Writer& w) {
        w.begin_object();
        w.key("\xFF");
        w.raw_elsewhere("[1]");
        w.key("c");
        w.null();
        w.end_object();
      },
      [](Writer& w) { w.string("alone"); },
  };
  for (const WriteOptions options : {WriteOptions{}, WriteOptions{.sort_keys = true}}) {
    for (const Write first : texts) {
      for (const Write second : texts) {
        std::string reused_text;
        Writer reused(reused_text, options);
        first(reused);
        // The writer keeps its output string, but the first text has to go from it, since the
        // string is compared with the second text alone.
        reused.restart();
        second(reused);
        std::string new_text;
        Writer fresh(new_text, options);
        second(fresh);
        EXPECT_EQ(reused_text, new_text);
        EXPECT_EQ(reused.first_loss(), fresh.first_loss()) << new_text;
        ASSERT_EQ(reused.splices().size(), fresh.splices().size()) << new_text;
        for (size_t i = 0; i < fresh.splices().size(); ++i) {
          EXPECT_EQ(reused.splices()[i].at, fresh.splices()[i].at);
          EXPECT_EQ(reused.splices()[i].text, fresh.splices()[i].text);
        }
      }
    }
  }
}

// With sorted keys the finished text is
// [1,2,{"a":1,"k":["kept"],"m":{"b":[{"k":1}],"y":true},"z":["z1",9,"z2"]},3]. A splice records an
// offset into the output, so when sorting moves a member, the offsets inside it have to move
// along.
TEST(Writer, TextPutElsewhereEndsUpWhereRawTextWould) {
  // Splices inside members that sorting moves, inside a member dropped for a key given twice,
  // nested, and outside any object; with pretty or tree output the text is copied instead.
  const auto write = [](Writer& w, bool elsewhere) {
    const auto put = [&](std::string_view text) {
      if (elsewhere) {
        w.raw_elsewhere(text);
      } else {
        w.raw(text);
      }
    };
    w.begin_array();
    put("1,2");
    w.begin_object();
    w.key("z");
    w.begin_array();
    put("\"z1\"");
    w.u64(9);
    put("\"z2\"");
    w.end_array();
    w.key("m");
    w.begin_object();
    w.key("y");
    put("true");
    w.key("b");
    w.begin_array();
    put("{\"k\":1}");
    w.end_array();
    w.end_object();
    w.key("k");
    // The later k supersedes this value. With sorted keys its splice has to vanish with the
    // member, or its text would be inserted into a neighbour.
    put("\"dropped\"");
    w.key("a");
    w.u64(1);
    w.key("k");
    w.begin_array();
    put("\"kept\"");
    w.end_array();
    w.end_object();
    put("3");
    w.end_array();
  };
  for (WriteOptions options : {WriteOptions{.sort_keys = true}, WriteOptions{}}) {
    std::string copied;
    Writer plain(copied, options);
    write(plain, false);
    std::string out;
    Writer w(out, options);
    write(w, true);
    // Without a splice the comparison below would prove nothing about them.
    ASSERT_FALSE(w.splices().empty());
    std::string put_in = out;
    // Goes from the last splice to the first, because the offsets count in the output without the
    // inserted text. Inserting from the front would shift the later offsets by the length put in.
    for (auto it = w.splices().rbegin(); it != w.splices().rend(); ++it) {
      ASSERT_LE(it->at, put_in.size());
      put_in.insert(it->at, it->text);
    }
    EXPECT_EQ(put_in, copied);
    // Inserting back to front depends on rising offsets. They rise strictly here, as the writer's
    // own text, a comma at least, stands between neighbouring splices.
    for (size_t i = 1; i < w.splices().size(); ++i) {
      EXPECT_LT(w.splices()[i - 1].at, w.splices()[i].at);
    }
  }
  std::string pretty;
  Writer p(pretty, {.pretty = true});
  write(p, true);
  EXPECT_TRUE(p.splices().empty());
  EXPECT_NE(pretty.find("\"z1\""), std::string::npos);
}

TEST(Writer, ReportsValuesItCannotWriteFaithfully) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    const char* loss;
  };
  const Case cases[] = {
      {"finite values",
       [](Writer& w) {
         w.begin_array();
         w.f64(1.5);
         w.f32(0.8f);
         w.string("\xc3\xa9");
         w.end_array();
       },
       ""},
      {"infinite double", [](Writer& w) { w.f64(std::numeric_limits<double>::infinity()); },
       "a float that is not finite"},
      {"NaN float", [](Writer& w) { w.f32(std::numeric_limits<float>::quiet_NaN()); },
       "a float that is not finite"},
      {"broken text", [](Writer& w) { w.string("a\xff"); }, "text that is not valid UTF-8"},
      {"broken key",
       [](Writer& w) {
         w.begin_object();
         w.key("\xff");
         w.null();
         w.end_object();
       },
       "a key that is not valid UTF-8"},
      {"first loss kept",
       [](Writer& w) {
         // Both values lose something; the NaN comes second and must not replace the message about
         // the string.
         w.begin_array();
         w.string("\xff");
         w.f64(NAN);
         w.end_array();
       },
       "text that is not valid UTF-8"},
  };

  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(w.faithful(), std::string(c.loss).empty()) << c.name;
    EXPECT_EQ(w.first_loss(), c.loss) << c.name;
    // Even a lossy text has to be valid JSON, so what cannot be written faithfully must be
    // replaced, not copied through.
    EXPECT_TRUE(parse(out).ok()) << c.name << ": " << out;
  }
}

TEST(FreeValues, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.ok());
  // The limit turns deep nesting into an error before it can exhaust the stack. It strikes at the
  // 128th bracket, hence the column.
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 128");
  // Skipped values cost no stack either.
  auto r = from_text<Inner>(R"({"a":"x","deep":)" + deep);
  ASSERT_FALSE(r.ok());
  // This nesting is under a key that Inner does not have, and the recursion limit does not apply:
  // the skip reads all 100000 brackets and fails at the end of input. The text before them has 16
  // bytes, hence column 100016.
  EXPECT_EQ(r.error().display(), "EOF while parsing a value at line 1 column 100016");
}

TEST(FreeValues, Literals) {
  // A literal that ends too early is told apart from a wrong one: nul is an EOF error at its last
  // byte, while nulx fails at the x. Unfinished numbers such as 1. are invalid numbers, not EOF
  // errors.
  const ErrorCase cases[] = {
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v.ok()) << c.input;
    EXPECT_EQ(v.error().display(), c.error) << c.input;
  }
}

enum class State { kUnknown, kActive, kPaused };
// An enum cannot hold a json_description() member as the records do, so its reading and writing
// are declared as free functions.
KELVRA_JSON_DECLARE(State);
KELVRA_JSON_DEFINE(State, string_enum<State>("State", {{"Unknown", State::kUnknown},
                                                       {"Active", State::kActive},
                                                       {"Paused", State::kPaused}}))

struct Holder {
  State state = State::kUnknown;
  std::map<std::string, int32_t> counts;
  int64_t delta = 0;

  static const auto& json_description() {
    // An empty counts is left out when writing, while delta is written even at its default of 0.
    static const auto d = record<Holder>("Holder", field("state", &Holder::state),
                                         defaulted("counts", &Holder::counts).omit_if_empty(),
                                         defaulted("delta", &Holder::delta));
    return d;
  }
};

TEST(StringEnum, ReadsNamesAndSingleKeyObjects) {
  EXPECT_EQ(from_text<State>(R"("Active")").value(), State::kActive);
  // In the object form the name is the key and null the content; other content is refused with
  // "expected unit", as the 1 below shows.
  EXPECT_EQ(from_text<State>(R"({"Paused":null})").value(), State::kPaused);
  const ErrorCase cases[] = {
      {R"("active")",
       "unknown variant `active`, expected one of `Unknown`, `Active`, `Paused` at line 1 column "
       "8"},
      {R"({"Paused":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = from_text<State>(c.input);
    ASSERT_FALSE(v.ok()) << c.input;
    EXPECT_EQ(v.error().display(), c.error) << c.input;
  }
  // From a value the message names the type that was found, whereas the 5 read from text above
  // gives just "expected value".
  auto from_null = from_value<Holder>(*parse(R"({"state":null})"));
  ASSERT_FALSE(from_null.ok());
  EXPECT_EQ(from_null.error().display(), "invalid type: null, expected string or map");
  EXPECT_EQ(to_text(Holder{State::kPaused, {}, -4}), R"({"state":"Paused","delta":-4})");
}

TEST(Record, IntegerRangesAndMaps) {
  // The two counts are the ends of the signed 32-bit range; the 2147483648 read below is one past
  // it.
  auto h = from_text<Holder>(R"({"state":"Active","counts":{"b":-2147483648,"a":2147483647}})");
  ASSERT_TRUE(h.ok()) << h.error().display();
  EXPECT_EQ(to_text(*h),
            R"({"state":"Active","counts":{"a":2147483647,"b":-2147483648},"delta":0})");
  auto wide = from_text<Holder>(R"({"state":"Active","counts":{"a":2147483648}})");
  EXPECT_EQ(wide.error().display(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 42");
  // The error is placed at the colon, column 27: the bracket after it has been looked at but not
  // consumed.
  auto map_type = from_text<Holder>(R"({"state":"Active","counts":[]})");
  EXPECT_EQ(map_type.error().display(),
            "invalid type: sequence, expected a map at line 1 column 27");
}

// A record whose array form may end early only where its fields have defaults.
struct Settings {
  std::string name;
  float threshold = 0;
  std::optional<std::string> parent;
  bool planning = false;

  static const auto& json_description() {
    static const auto d = record<Settings>("Settings", field("name", &Settings::name),
                                           defaulted("threshold", &Settings::threshold, 0.8f),
                                           optional("parent", &Settings::parent).omit_if_absent(),
                                           defaulted("planning", &Settings::planning));
    return d;
  }
};

TEST(Record, ArrayFormStopsAtFirstValueWithoutDefault) {
  // threshold takes its default at index 1, but parent, at index 2, has to be given in the array
  // form although the object form may omit it. The length reported is that index, 2, not the one
  // element present.
  auto r = from_text<Settings>(R"(["n"])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "invalid length 2, expected struct Settings with 4 elements at line 1 column 5");
  // Once parent is given, even as null, planning can come from its default.
  auto ok = from_text<Settings>(R"(["n",0.5,null])");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_FLOAT_EQ(ok->threshold, 0.5f);
  EXPECT_FALSE(ok->planning);
  EXPECT_EQ(to_text(*ok), R"({"name":"n","threshold":0.5,"planning":false})");
}

// A field read under a second key as well as its own.
struct Note {
  std::string id;
  std::string content;

  static const auto& json_description() {
    // Both keys fill the same member, so they share one duplicate check and one name in errors.
    static const auto d =
        record<Note>("Note", field("id", &Note::id),
                     field("content", &Note::content).also_read_as("description"));
    return d;
  }
};

TEST(Record, AlternativeKeyIsReadButNeverWritten) {
  struct Case {
    const char* input;
    const char* content;  // null: the read fails with `error`
    const char* error;
  };
  // A second key is a duplicate even when the two are spelled differently. The error uses the
  // field's own name, content, and is placed at the closing quote of the second key: in the first
  // such row description fills columns 25 to 37.
  const Case cases[] = {
      {R"({"id":"a","content":"c"})", "c", nullptr},
      {R"({"id":"a","description":"d"})", "d", nullptr},
      {R"({"description":"d","id":"a"})", "d", nullptr},
      {R"({"id":"a"})", nullptr, "missing field `content` at line 1 column 10"},
      {R"({"id":"a","content":"c","description":"d"})", nullptr,
       "duplicate field `content` at line 1 column 37"},
      {R"({"id":"a","description":"d","content":"c"})", nullptr,
       "duplicate field `content` at line 1 column 37"},
      {R"({"id":"a","description":"d","description":"e"})", nullptr,
       "duplicate field `content` at line 1 column 41"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Note>(c.input);
    if (c.content == nullptr) {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().display(), c.error) << c.input;
      // A failed read has no value to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().display();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(to_text(*r), std::string(R"({"id":"a","content":")") + c.content + "\"}");
  }
}

}  // namespace
}  // namespace kelvra::platform::json
