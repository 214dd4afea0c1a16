/*
 * Pins down how the catalogue and OCR records are read from JSON, in the object form and the array
 * form. Accepted input goes through `read`, which parses the text to a value and converts that to
 * the record; repeated keys are tried on the text directly. Rejected input stands in tables of
 * text and message, which `expect_errors` runs. The messages are compared whole, so rewording one
 * in the reader fails these tests.
 */
#include "core/config/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::config {
namespace {

namespace json = platform::json;

// The text must be valid JSON. A parse failure is reported here with the text, while the result
// returned carries the outcome of the conversion, which is what the error tables examine.
template <typename T>
platform::Result<T> read(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return json::from_value<T>(*v);
}

struct ErrorCase {
  const char* input;
  const char* error;
};

template <typename T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = read<T>(c.input);
    // Accepted input has no error to read, so this leaves the helper and skips the later cases,
    // while a wrong message is recorded and the loop goes on. The calling test continues either
    // way.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

TEST(ProviderConfig, ArrayFormTakesDefaultsForMissingTrailingValues) {
  auto one = read<ProviderConfig>(R"(["anthropic"])");
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_EQ(*one, (ProviderConfig{"anthropic", std::nullopt, std::nullopt, {}}));

  // Null stands for no value in the place of an optional member, here the key, which lets a later
  // value be given without it.
  auto four = read<ProviderConfig>(R"(["openai",null,"https://api.example",[]])");
  ASSERT_TRUE(four.ok()) << four.error().display();
  EXPECT_FALSE(four->api_key);
  EXPECT_EQ(four->base_url, "https://api.example");
  EXPECT_TRUE(four->models.empty());

  // The two forms may be mixed within one list: the first model is an array holding just its id,
  // the second an object.
  auto models = read<ProviderConfig>(R"(["p","k",null,[["m1"],{"id":"m2","reasoning":true}]])");
  ASSERT_TRUE(models.ok()) << models.error().display();
  ASSERT_EQ(models->models.size(), 2u);
  EXPECT_EQ(models->models[0].id, "m1");
  EXPECT_TRUE(models->models[1].reasoning);

  // Five values are one too many for four members, and none is too few because the name has no
  // default. In the last case the provider itself is complete: the inner empty array is a model
  // without an id, so the message names ModelConfig.
  expect_errors<ProviderConfig>({
      {R"(["p",null,null,[],1])", "invalid length 5, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct ProviderConfig with 4 elements"},
      {"[null]", "invalid type: null, expected a string"},
      {"[5]", "invalid type: integer `5`, expected a string"},
      {R"(["p",null,null,null])", "invalid type: null, expected a sequence"},
      {R"(["p",null,null,"m"])", "invalid type: string \"m\", expected a sequence"},
      {R"(["p",1])", "invalid type: integer `1`, expected a string"},
      {R"(["p",null,null,[[]]])", "invalid length 0, expected struct ModelConfig with 13 elements"},
  });
}

TEST(ProviderConfig, ObjectForm) {
  // The unknown key "other" is passed over without an error, and a null baseUrl counts as none.
  auto p = read<ProviderConfig>(
      R"({"name":"zhipu","apiKey":"k","baseUrl":null,"other":[1],"models":[{"id":"glm"}]})");
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->name, "zhipu");
  EXPECT_EQ(p->api_key, "k");
  EXPECT_FALSE(p->base_url);
  ASSERT_EQ(p->models.size(), 1u);
  EXPECT_TRUE(read<ProviderConfig>(R"({"name":"x"})")->models.empty());
  // A default stands in for an absent key, not for a null one: "models" may be left out but not be
  // null.
  expect_errors<ProviderConfig>({
      {R"({"apiKey":"k"})", "missing field `name`"},
      {R"({"name":"a","models":[{"name":"m"}]})", "missing field `id`"},
      {R"({"name":"a","models":null})", "invalid type: null, expected a sequence"},
  });
}

// A JSON value holds each key once; text given to the reader directly may repeat one.
TEST(ConfigRecords, RepeatedKeysInTextFail) {
  // The column is that of the closing quote of the second key: `{"name":"a",` takes 12 characters
  // and `"name"` 6 more, which makes 18.
  auto p = json::from_text<ProviderConfig>(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "duplicate field `name` at line 1 column 18");
  auto o = json::from_text<DefaultParserOcrConfig>(R"({"enabled":true,"enabled":false})");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().display(), "duplicate field `enabled` at line 1 column 25");
}

TEST(ModelConfig, DefaultsAndValueRules) {
  auto m = read<ModelConfig>(R"({"id":"claude"})");
  ASSERT_TRUE(m.ok()) << m.error().display();
  ModelConfig expected;
  expected.id = "claude";
  // The comparison covers all members, so a default changed in the reader but not in the struct,
  // or the other way round, fails here.
  EXPECT_EQ(*m, expected);
  EXPECT_TRUE(m->name.empty() && m->family.empty());
  EXPECT_FALSE(m->attachment || m->reasoning);
  EXPECT_TRUE(m->tool_call && m->temperature);
  EXPECT_TRUE(m->modalities.input.empty() && m->modalities.output.empty());
  EXPECT_EQ(m->cost, ModelCost{});
  EXPECT_EQ(m->limit, ModelLimit{});

  auto full = read<ModelConfig>(
      R"({"id":"m","name":"M","family":"f","apiKey":"k","baseUrl":"u","attachment":true,)"
      R"("reasoning":true,"toolCall":false,"temperature":false,"releaseDate":"2025-01-01",)"
      R"("modalities":{"input":["text","image"],"output":["text"]},)"
      R"("cost":{"input":3,"output":15.5,"cacheRead":0.3,"cacheWrite":3.75},)"
      R"("limit":{"context":200000,"output":64000}})");
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(full->release_date, "2025-01-01");
  EXPECT_EQ(full->modalities.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_DOUBLE_EQ(full->cost.output, 15.5);
  // Written as the integer 3 in the text: a price need not have a fraction.
  EXPECT_DOUBLE_EQ(full->cost.input, 3.0);
  EXPECT_EQ(full->limit.output, 64000u);
  // Both default to true, so a key that went unread would show here.
  EXPECT_FALSE(full->tool_call || full->temperature);
  // Values are matched by place alone. Attachment is the sixth member, so the key and the URL
  // before it need their nulls.
  EXPECT_EQ(read<ModelConfig>(R"(["m","n","f",null,null,true])")->attachment, true);
  EXPECT_EQ(read<ModelLimit>("[1]")->context, 1u);
  EXPECT_EQ(read<ModelCost>("[1,2]")->output, 2.0);

  // Numbers are checked against the range, not wrapped: 4294967296 is one more than 32 bits hold.
  // A fraction is refused as a type and not rounded, and strings such as "true" or "1" are not
  // converted.
  expect_errors<ModelConfig>({
      {R"({"id":"m","limit":{"output":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"m","limit":{"output":1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"m","limit":{"output":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","toolCall":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"m","cost":{"input":"1"}})", "invalid type: string \"1\", expected f64"},
      {R"({"id":"m","modalities":{"input":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"m"})", "missing field `id`"},
  });
}

TEST(DefaultParserOcrConfig, ArrayAndObjectForms) {
  // Spelled out rather than default-constructed, so that the numbers themselves are fixed. The
  // empty array, the empty object and the member initialisers must then agree with them.
  const DefaultParserOcrConfig defaults{true, std::nullopt, std::nullopt, 8, 144};
  EXPECT_EQ(read<DefaultParserOcrConfig>("[]").value(), defaults);
  EXPECT_EQ(read<DefaultParserOcrConfig>("{}").value(), defaults);
  EXPECT_EQ(DefaultParserOcrConfig{}, defaults);

  auto two = read<DefaultParserOcrConfig>("[false,null,null,2]");
  ASSERT_TRUE(two.ok()) << two.error().display();
  EXPECT_EQ(*two, (DefaultParserOcrConfig{false, std::nullopt, std::nullopt, 2, 144}));

  // Zero images is kept as given and does not fall back to 8, and the dpi is the largest that fits
  // in 32 bits. The document's JSON keys are camelCase, so "max_images" is an unknown key and its
  // 3 does not replace the 0.
  auto obj = read<DefaultParserOcrConfig>(
      R"({"model":"ocr-1","prompt":"Read it","maxImages":0,"dpi":4294967295,"max_images":3})");
  ASSERT_TRUE(obj.ok()) << obj.error().display();
  EXPECT_EQ(*obj, (DefaultParserOcrConfig{true, "ocr-1", "Read it", 0, 4294967295u}));

  // Null is refused for enabled, maxImages and dpi, which are not optional, unlike the model and
  // prompt beside them. The dpi 4294967296 is one past the value accepted above.
  expect_errors<DefaultParserOcrConfig>({
      {R"([true,null,null,8,144,1])", "invalid length 6, expected fewer elements in array"},
      {"[null]", "invalid type: null, expected a boolean"},
      {"[1]", "invalid type: integer `1`, expected a boolean"},
      {R"([true,null,null,null])", "invalid type: null, expected u64"},
      {R"([true,null,null,-1])", "invalid value: integer `-1`, expected u64"},
      {R"([true,null,null,1.5])", "invalid type: floating point `1.5`, expected u64"},
      {R"({"dpi":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"dpi":null})", "invalid type: null, expected u32"},
      {R"({"dpi":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"dpi":72.5})", "invalid type: floating point `72.5`, expected u32"},
      {R"({"model":1})", "invalid type: integer `1`, expected a string"},
  });
}

}  // namespace
}  // namespace kelvra::core::config
