#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvra::platform::json {
namespace {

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
  float ratio = 0;
  std::string kind;
  Value extra;

  static const auto& json_description() {
    static const auto d = record<Outer>(
        "Outer", field("name", &Outer::name), field("items", &Outer::items),
        optional("note", &Outer::note).omit_if_absent(),
        defaulted("ratio", &Outer::ratio, 0.8f), defaulted("kind", &Outer::kind, "file"),
        defaulted("extra", &Outer::extra).omit_if_absent());
    return d;
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

struct ErrorCase {
  const char* input;
  const char* error;
};

class OuterErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(OuterErrors, ReportsExactText) {
  auto r = from_text<Outer>(GetParam().input);
  ASSERT_FALSE(r.ok()) << GetParam().input;
  EXPECT_EQ(r.error().display(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OuterErrors,
    testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"{}", "missing field `name` at line 1 column 2"},
        ErrorCase{R"({"items":[]})", "missing field `name` at line 1 column 12"},
        ErrorCase{R"({"name":"a","name":"b","items":[]})", "duplicate field `name` at line 1 column 18"},
        ErrorCase{R"({"name":5,"items":[]})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        ErrorCase{R"({"name":"x","items":"hello"})",
                  "invalid type: string \"hello\", expected a sequence at line 1 column 27"},
        ErrorCase{R"({"name":null,"items":[]})", "invalid type: null, expected a string at line 1 column 12"},
        ErrorCase{R"({"name":"x","items":[{"b":1}]})", "missing field `a` at line 1 column 28"},
        ErrorCase{R"({"name":"x","items":[{"a":"q","b":-1}]})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 36"},
        ErrorCase{R"({"name":"x","items":[{"a":"q","b":4294967296}]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
        ErrorCase{R"({"name":"x","items":[{"a":"q","b":1.5}]})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
        ErrorCase{R"({"name":"x","items":[],"ratio":null})",
                  "invalid type: null, expected f32 at line 1 column 35"},
        ErrorCase{"[\"x\"]", "invalid length 1, expected struct Outer with 6 elements at line 1 column 5"},
        ErrorCase{"[\"x\",[],null,1,\"k\",null,7]", "trailing characters at line 1 column 25"},
        ErrorCase{"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
        ErrorCase{"{\"name\":\"x\",\n\"items\":[]} x", "trailing characters at line 2 column 13"},
        ErrorCase{"{\"name\":\"x\"", "EOF while parsing an object at line 1 column 11"},
        ErrorCase{"{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
        ErrorCase{"{\"name\" \"x\"}", "expected `:` at line 1 column 9"},
        ErrorCase{"{name:1}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
        ErrorCase{"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        ErrorCase{R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
        ErrorCase{R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        ErrorCase{R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        ErrorCase{R"({"name":"x","items":[],"extra":01})", "invalid number at line 1 column 33"},
        ErrorCase{R"({"name":"x","items":[],"extra":1e400})", "number out of range at line 1 column 36"},
        ErrorCase{R"({"name":"x","items":[],"zzz":[1,2,})", "expected value at line 1 column 35"}));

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
  EXPECT_EQ(to_text(*r), R"({"name":"n","items":[{"a":"q","b":null}],"ratio":0.8,"kind":"file"})");
}

TEST(Record, ReadsArrayForm) {
  auto r = from_text<Outer>(R"(["n",[["q",7]],null,2])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->items[0], (Inner{"q", 7u}));
  EXPECT_FLOAT_EQ(r->ratio, 2.0f);
  EXPECT_EQ(r->kind, "file");
}

TEST(Record, ValueFormSortsKeysAndWidensFloats) {
  Outer o{"n", {}, std::nullopt, 0.8f, "k", Value(nlohmann::json{{"z", 1}, {"a", 1.5}})};
  EXPECT_EQ(dump(to_value(o)),
            R"({"extra":{"a":1.5,"z":1},"items":[],"kind":"k","name":"n","ratio":0.800000011920929})");
  auto back = from_value<Outer>(to_value(o));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->extra, o.extra);
}

TEST(Record, FromValueErrorsHaveNoPosition) {
  auto v = parse(R"(["x",[],null,1,"k",null,7])");
  ASSERT_TRUE(v.ok());
  auto r = from_value<Outer>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid length 7, expected fewer elements in array");
  auto m = from_value<Outer>(*parse(R"({"items":[]})"));
  EXPECT_EQ(m.error().display(), "missing field `name`");
}

TEST(Record, PrettyPrinting) {
  Outer o{"n", {{"a", 1u}}, "x", 1.0f, "", Value(nlohmann::json::object())};
  EXPECT_EQ(to_text(o, {.pretty = true}),
            "{\n  \"name\": \"n\",\n  \"items\": [\n    {\n      \"a\": \"a\",\n      \"b\": 1\n"
            "    }\n  ],\n  \"note\": \"x\",\n  \"ratio\": 1.0,\n  \"kind\": \"\",\n  \"extra\": {}\n}");
}

}  // namespace
}  // namespace kelvra::platform::json
