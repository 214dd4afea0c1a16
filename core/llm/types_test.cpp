/*
 * Exercises the JSON forms of the conversation records and the helpers that build, query and check
 * them. Table-driven cases read text into a record and compare either the rewritten text or the
 * exact error with its line and column, so both the stored format and the wording of its errors
 * are pinned. Other tests build records directly and look at blocks, tool calls and encoded
 * images. A sweep cuts and alters a whole document to see that the reader gives either a usable
 * record or a positioned error. The last tests cover the rules applied around a request: which
 * conversations can be sent, which tool definitions must be added, and which replies count as a
 * text answer. The tests share no mutable state and can run in any order.
 */
#include "core/llm/types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::llm {
namespace {

namespace json = platform::json;

// Reading then writing again gives `written` (compact text, field order).
struct RoundTrip {
  const char* input;
  // Compared byte for byte, so key order, escapes and the choice between null and a missing key
  // all matter here.
  const char* written;
};

// A case is named by its input, so that test names stay the same from one build to the next.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.input; }

// Fixes RoundTrip as the parameter type. TEST_P supplies the check and INSTANTIATE_TEST_SUITE_P
// the rows, and the two are joined only by this class name.
class MessageRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Goes text to record to text to record. The text comparison pins the written form; the record
// comparison then shows that the normalised text still means the same, which matters where the
// input had extra keys, another key order or the array form.
TEST_P(MessageRoundTrip, WritesBackAsExpected) {
  auto m = message_from_json(GetParam().input);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run on
  // a failed read.
  ASSERT_TRUE(m.ok()) << GetParam().input << ": " << m.error().display();
  EXPECT_EQ(json::to_text(*m), GetParam().written);
  auto again = message_from_json(json::to_text(*m));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *m);
}

// The rows show how optional members differ on writing: a null reasoning_content disappears while
// an empty one stays as "", but a tool result without is_error gains "is_error":null. Members of a
// record come out in field order, whereas the keys of a tool call's input come out sorted:
// {"z":..,"a":{"y":..,"b":..}} is written with a before z and b before y. In array form a message
// may leave off its last element, as ["user", []] does.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageRoundTrip,
    testing::Values(
        RoundTrip{R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
        RoundTrip{R"({"role":"assistant","content":[],"reasoning_content":null})",
                  R"({"role":"assistant","content":[]})"},
        RoundTrip{R"({"role":"assistant","content":[],"reasoning_content":""})",
                  R"({"role":"assistant","content":[],"reasoning_content":""})"},
        RoundTrip{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]})",
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":null}]})"},
        RoundTrip{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":""}]})",
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"","is_error":null}]})"},
        RoundTrip{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[],"is_error":true}]})",
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[],"is_error":true}]})"},
        // The tag may come last; extra keys anywhere are skipped and not written back.
        RoundTrip{
            R"({"name":"x","content":[{"text":"hi","cache_control":{"type":"ephemeral"},"type":"text"}],"role":"user"})",
            R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
        RoundTrip{
            R"({"role":"assistant","content":[{"input":{"z":[1,2.5,null],"a":{"y":true,"b":"\u00e9\n"}},"name":"read","id":"tu_1","type":"tool_use"}]})",
            R"({"role":"assistant","content":[{"type":"tool_use","id":"tu_1","name":"read","input":{"a":{"b":"é\n","y":true},"z":[1,2.5,null]}}]})"},
        RoundTrip{
            R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n","input":null}]})",
            R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n","input":null}]})"},
        RoundTrip{
            R"({"role":"user","content":[{"type":"image","source":{"data":"QQ==","media_type":"image/png","type":"base64"}}]})",
            R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}}]})"},
        RoundTrip{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":false,"content":[{"type":"text","text":"a"},{"source":["base64","image/gif","R0"],"type":"image"}]}]})",
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}],"is_error":false}]})"},
        // Array forms: of the message, of blocks (tag first) and of items.
        RoundTrip{R"(["user", []])", R"({"role":"user","content":[]})"},
        RoundTrip{
            R"(["assistant", [["text","a"],["tool_use","i","n",{"k":1}]], "why"])",
            R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"i","name":"n","input":{"k":1}}],"reasoning_content":"why"})"},
        RoundTrip{
            R"(["user",[["tool_result","t",[["text","x"]],null]]])",
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"}],"is_error":null}]})"},
        // Escapes and characters beyond the BMP.
        RoundTrip{
            R"({"role":"user","content":[{"type":"text","text":"\"q\" \\ \/ \b\f\n\r\t \u0001 \ud83d\ude00 😀"}]})",
            "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\\\"q\\\" \\\\ / "
            "\\b\\f\\n\\r\\t \\u0001 \xF0\x9F\x98\x80 \xF0\x9F\x98\x80\"}]}"}));

// A text that must be refused, paired with the whole error expected for it. The token usage
// failures further down reuse it as a plain struct outside the parameterised suite.
struct Failure {
  const char* input;
  // The full display() text, including the " at line L column C" ending, so a change of position
  // fails the case just as a change of wording does.
  const char* error;
};

// Google Test finds this through the parameter's namespace. Without it the printer would fall back
// on the struct's raw bytes, here two pointers whose values can differ from run to run.
void PrintTo(const Failure& c, std::ostream* os) { *os << c.input; }

// A second fixture is needed because a parameterised class has a single parameter type, and these
// rows are Failure, not RoundTrip.
class MessageFailure : public testing::TestWithParam<Failure> {};

TEST_P(MessageFailure, FailsWithExactText) {
  auto m = message_from_json(GetParam().input);
  ASSERT_FALSE(m.ok()) << GetParam().input;
  EXPECT_EQ(m.error().display(), GetParam().error) << GetParam().input;
}

// Columns count from 1 and name the last character read. In {"role":"user","role":... the first
// member and its comma take 15 characters and the second key ends at 21, so the duplicate is
// reported before its value is read. For a wrong value inside a block the position is later: with
// {"text":1,...} the 1 stands at column 35, but the error names column 51, the comma after the
// block. Syntax errors such as a trailing comma keep their own place.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageFailure,
    testing::Values(
        Failure{R"({})", "missing field `role` at line 1 column 2"},
        Failure{R"({"role":"user"})", "missing field `content` at line 1 column 15"},
        Failure{R"({"role":"user","content":"hello"})",
                "invalid type: string \"hello\", expected a sequence at line 1 column 32"},
        Failure{R"({"role":"user","role":"user","content":[]})",
                "duplicate field `role` at line 1 column 21"},
        Failure{R"({"role":"user","content":[{"type":"thinking","thinking":"x"}]})",
                "unknown variant `thinking`, expected one of `text`, `image`, `tool_use`, "
                "`tool_result` at line 1 column 44"},
        Failure{R"({"role":"user","content":[{"text":"x"}]})",
                "missing field `type` at line 1 column 38"},
        Failure{R"({"role":"user","content":[{"type":"text","type":"text","text":"x"}]})",
                "duplicate field `type` at line 1 column 47"},
        Failure{R"({"role":"user","content":[{"type":5}]})",
                "invalid type: integer `5`, expected variant identifier at line 1 column 35"},
        Failure{
            R"({"role":"user","content":["text"]})",
            "invalid type: string \"text\", expected internally tagged enum ContentBlock at line "
            "1 column 32"},
        // Errors inside a block are placed where the reader stands after the block's list.
        Failure{R"({"role":"user","content":[{"type":"text"}]})",
                "missing field `text` at line 1 column 42"},
        Failure{
            R"({"role":"user","content":[{"text":1,"type":"text"},{"type":"text","text":"b"}]})",
            "invalid type: integer `1`, expected a string at line 1 column 51"},
        Failure{R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})",
                "duplicate field `text` at line 1 column 64"},
        Failure{R"({"role":"user","content":[{"type":"tool_use","id":"i","name":"n"}]})",
                "missing field `input` at line 1 column 66"},
        Failure{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":5}]})",
            "data did not match any variant of untagged enum ToolResultContentField at line 1 "
            "column 79"},
        Failure{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"file"}]}]})",
            "data did not match any variant of untagged enum ToolResultContentField at line 1 "
            "column 95"},
        Failure{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":"no"}]})",
            "invalid type: string \"no\", expected a boolean at line 1 column 97"},
        Failure{
            R"({"role":"user","content":[{"type":"image","source":{"type":"base64","data":"x"}}]})",
            "missing field `media_type` at line 1 column 81"},
        // Broken JSON inside a block is reported as such, where it is.
        Failure{R"({"role":"user","content":[{"type":"text","text":"a",}]})",
                "trailing comma at line 1 column 53"},
        Failure{
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[1,]}]})",
            "trailing comma at line 1 column 80"},
        // Array forms.
        Failure{R"(["user"])",
                "invalid length 1, expected struct Message with 3 elements at line 1 column 8"},
        Failure{R"(["user",[],null,1])", "trailing characters at line 1 column 17"},
        Failure{
            R"(["user",[["text"]]])",
            "invalid length 0, expected struct variant ContentBlock::Text with 1 element at line 1 "
            "column 18"},
        Failure{R"(["user",[["text","a","b"]]])",
                "invalid length 2, expected 1 element in sequence at line 1 column 26"},
        Failure{R"(["user",[[]]])", "missing field `type` at line 1 column 11"},
        Failure{
            R"(["user",[["tool_result","t","x"]]])",
            "invalid length 2, expected struct variant ContentBlock::ToolResult with 3 elements "
            "at line 1 column 33"},
        Failure{"{\"role\":\"user\",\n \"content\": [\n  {\"type\": \"text\", \"text\": 7}\n ]\n}",
                "invalid type: integer `7`, expected a string at line 4 column 2"}));

// Argument text that is not JSON comes back to the model as an error it can act on, never the
// whole text: a 10^6-deep nesting is repeated only in part.
TEST(MalformedToolArguments, RepeatAtMostAnExcerptOfTheText) {
  // One million opening brackets fail to parse whether the reader stops at a depth limit or at the
  // end of the text, and are large enough that an unshortened repeat would be obvious.
  const std::string deep(1'000'000, '[');
  auto parsed = json::parse(deep);
  ASSERT_FALSE(parsed.ok());
  const json::Value marker = malformed_tool_arguments(parsed.error().display(), deep);
  // The marker is an object with the text under kParseErrorKey. Dereferencing the Value gives the
  // underlying nlohmann object, whose at() throws if the key is missing and so fails the test.
  const std::string text = (*marker).at(std::string(kParseErrorKey)).get<std::string>();
  EXPECT_TRUE(text.starts_with("Malformed tool arguments: ")) << text.substr(0, 300);
  EXPECT_NE(text.find(". Raw input: [[["), std::string::npos);
  // The excerpt states the full length of what it shortens, so the model can tell that the rest
  // was left out.
  EXPECT_NE(text.find("(1000000 characters)"), std::string::npos);
  // Bounds the whole message, the fixed words, the parser's error and the excerpt together,
  // against an input of 1,000,000 bytes.
  EXPECT_LT(text.size(), 700u);
  const std::string short_text =
      (*malformed_tool_arguments("bad", "{bad")).at(std::string(kParseErrorKey)).get<std::string>();
  // Short texts are repeated whole, without quotes or a length note.
  EXPECT_EQ(short_text, "Malformed tool arguments: bad. Raw input: {bad");
}

TEST(TokenUsage, CacheCountsAbsentAreWrittenAsNull) {
  auto u = token_usage_from_json(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})");
  ASSERT_TRUE(u.ok()) << u.error().display();
  EXPECT_FALSE(u->cache_read_tokens.has_value());
  EXPECT_FALSE(u->cache_write_tokens.has_value());
  // All five keys are written even when the cache counts are absent, unlike LlmResponseMeta, which
  // leaves absent keys out.
  EXPECT_EQ(
      json::to_text(*u),
      R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"cache_write_tokens":null})");
  // A cache read count of 0 next to an absent write count: the first must come back as 0 and the
  // second as absent, so null and 0 may not be merged on either side.
  TokenUsage zero{1, 2, 3, 0, std::nullopt};
  EXPECT_EQ(*token_usage_from_json(json::to_text(zero)), zero);
}

TEST(TokenUsage, Failures) {
  // Counts must be integers from 0 to 2^64 - 1. The value 1.0 is refused although it is whole, and
  // 18446744073709551616, one past the maximum, is read as a floating point number and refused for
  // its type rather than wrapped to 0. In array form all five elements are required, so
  // [1,2,3,null] fails, although the object form may omit both cache counts.
  const Failure cases[] = {
      {R"({"completion_tokens":2})", "missing field `prompt_tokens` at line 1 column 23"},
      {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})",
       "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"prompt_tokens":1.0,"completion_tokens":2,"total_tokens":3})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {R"({"prompt_tokens":18446744073709551616,"completion_tokens":2,"total_tokens":3})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
      {R"([1,2,3,null])",
       "invalid length 4, expected struct TokenUsage with 5 elements at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto u = token_usage_from_json(c.input);
    ASSERT_FALSE(u.ok()) << c.input;
    EXPECT_EQ(u.error().display(), c.error);
  }
  // The largest value that fits, given in array form, where position decides the field: the fourth
  // element is the cache read count and the fifth the cache write count.
  auto big = token_usage_from_json(R"([18446744073709551615,0,0,null,5])");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->prompt_tokens, UINT64_MAX);
  EXPECT_EQ(big->cache_write_tokens, 5u);
}

// The fields are set in a different order from the one they are declared in: duration_ms first,
// then provider and first_token_ms. The output still follows the declaration, which shows that the
// order of assignment has no influence.
TEST(LlmResponseMeta, WritesOnlyPresentKeys) {
  LlmResponseMeta meta;
  EXPECT_EQ(json::to_text(meta), "{}");
  meta.duration_ms = 42;
  EXPECT_EQ(json::to_text(meta), R"({"duration_ms":42})");
  meta.provider = "anthropic";
  meta.first_token_ms = 7;
  EXPECT_EQ(json::to_text(meta), R"({"provider":"anthropic","first_token_ms":7,"duration_ms":42})");
}

TEST(Messages, ListReadsAndWritesCompact) {
  std::vector<Message> list{Message::user("hi"), Message::tool_result("t1", "out", false)};
  std::string text = messages_to_json(list);
  // The text is one line with no spaces between tokens. A plain text result is written as a string
  // under "content", not as a list of one item.
  EXPECT_EQ(
      text,
      R"([{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out","is_error":false}]}])");
  auto back = messages_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
  // A failure anywhere fails the whole list.
  auto bad = messages_from_json(R"([{"role":"user","content":[]},{"role":"user"}])");
  ASSERT_FALSE(bad.ok());
  // The position counts from the start of the list, not of the failing message: the bracket, the
  // first message of 28 characters and the comma take 30, and the closing brace of the
  // 15-character second message is column 45.
  EXPECT_EQ(bad.error().display(), "missing field `content` at line 1 column 45");
}

TEST(Messages, PrettyFormForSessionFiles) {
  Message m = Message::tool_result("t", "x", true);
  // Two spaces per level and one space after each colon, with the same keys in the same order as
  // the compact form. The read below shows that white space carries no meaning.
  EXPECT_EQ(json::to_text(m, {.pretty = true}),
            "{\n  \"role\": \"user\",\n  \"content\": [\n    {\n      \"type\": \"tool_result\",\n"
            "      \"tool_use_id\": \"t\",\n      \"content\": \"x\",\n      \"is_error\": true\n"
            "    }\n  ]\n}");
  auto back = message_from_json(json::to_text(m, {.pretty = true}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

// The first rows cover each remainder of a length divided by 3: one byte over gives two padding
// signs, two bytes give one, three give none. The last row holds bytes that are not text. Its ff
// fe 00 becomes "//4A", where the slash shows the standard alphabet instead of the URL one, and
// the remaining x becomes "eA==".
TEST(Attachment, Base64Padding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  } cases[] = {{"", ""},
               {"M", "TQ=="},
               {"Ma", "TWE="},
               {"Man", "TWFu"},
               {std::string("\xff\xfe\x00x", 4), "//4AeA=="}};
  // The length passed for the last row is needed, since a string built from the bare literal would
  // stop at its zero byte and hold only two bytes.
  for (const auto& c : cases) {
    Attachment a{c.bytes, "image/png"};
    auto block = a.to_content_block();
    const auto* img = block.as<ContentBlock::Image>();
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->source, (ImageSource{"base64", "image/png", c.encoded}));
  }
}

TEST(Message, Constructors) {
  std::vector<Attachment> two{{"a", "image/png"}, {"bc", "image/jpeg"}};
  Message m = Message::user_with_attachments("look", two);
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_NE(m.content[0].as<ContentBlock::Image>(), nullptr);
  EXPECT_NE(m.content[1].as<ContentBlock::Image>(), nullptr);
  EXPECT_EQ(m.content[2], ContentBlock::text("look"));
  // Without attachments the result equals the plain constructor's, so a caller need not treat an
  // empty list as a special case.
  EXPECT_EQ(Message::user_with_attachments("x", {}), Message::user("x"));

  // An empty text with one image still gives two items, the empty text item first, so code that
  // reads the list can count on the text being at index 0.
  Message r = Message::tool_result_with_images("id", "", {{"abc", "image/gif"}}, true);
  const auto* tr = r.content.at(0).as<ContentBlock::ToolResult>();
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->is_error, true);
  ASSERT_NE(tr->content.as_list(), nullptr);
  EXPECT_EQ(
      *tr->content.as_list(),
      (ToolResultContentField::List{ToolResultContent::text(""),
                                    ToolResultContent::image({"base64", "image/gif", "YWJj"})}));
  EXPECT_EQ(
      json::to_text(Message::tool_result("id", "x", false)),
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"id","content":"x","is_error":false}]})");
}

// The tool call between the two texts adds neither text nor a separator, and the reasoning
// content, the third member here, stays out of the joined text. A message without blocks gives an
// empty string.
TEST(Message, TextJoinsTextBlocksOnly) {
  Message m{"assistant",
            {ContentBlock::text("a"), ContentBlock::tool_use("i", "n", nlohmann::json::object()),
             ContentBlock::text("b")},
            "thinking"};
  EXPECT_EQ(m.text(), "ab");
  EXPECT_EQ(Message{}.text(), "");
}

TEST(LlmResponse, ToolCallsInBlockOrder) {
  LlmResponse none{Message{"assistant", {ContentBlock::text("x")}, std::nullopt}, {}, {}, {}};
  EXPECT_TRUE(none.tool_calls().empty());
  EXPECT_EQ(none.text(), "x");

  // Stands for a call whose argument text could not be parsed. It must still appear among the
  // calls with its marker intact, because the code that runs tools can only report the error if it
  // receives the call.
  nlohmann::json bad_args = {{"__parse_error", "unexpected end"}};
  LlmResponse two{
      Message{"assistant",
              {ContentBlock::tool_use("1", "read", nlohmann::json{{"path", "a"}}),
               ContentBlock::text("mid"), ContentBlock::tool_use("2", "write", bad_args)},
              std::nullopt},
      {},
      "tool_use",
      {}};
  // The text block between the two tool_use blocks is skipped, so the calls are numbered by their
  // order among tool calls and not by block index: "write" is block 2 but call 1.
  auto calls = two.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ToolCall{"1", "read", nlohmann::json{{"path", "a"}}}));
  EXPECT_EQ(calls[1].name, "write");
  EXPECT_TRUE(calls[1].args->contains("__parse_error"));
}

// The in-memory value uses nlohmann's default object, which keeps its keys sorted, so "content"
// precedes "role" here while to_text() writes "role" first. Code that needs the stored field order
// must write from the record and not dump this value. Reading back works from either order.
TEST(Records, InMemoryValueHasSortedKeys) {
  Message m = Message::tool_result("t", "x", false);
  EXPECT_EQ(
      json::dump(json::to_value(m)),
      R"({"content":[{"content":"x","is_error":false,"tool_use_id":"t","type":"tool_result"}],"role":"user"})");
  auto back = json::from_value<Message>(json::to_value(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace kelvra::core::llm

namespace kelvra::core::llm {
namespace {

// Every prefix and many single-byte changes of a real document either read or fail with a
// positioned message; nothing crashes, hangs or half-succeeds.
TEST(Robustness, TruncatedAndMutatedDocumentsFailCleanly) {
  // Covers each block kind, array and null values inside a tool input, a quote and a newline that
  // need escapes, and a two-byte character, so that some cuts and changes fall in the middle of an
  // escape or of a UTF-8 sequence.
  std::vector<Message> list{
      Message::user_with_attachments("héllo \"w\"\n", {{"abc", "image/png"}}),
      Message{"assistant",
              {ContentBlock::text("ok"),
               ContentBlock::tool_use("t1", "grep", nlohmann::json{{"q", {1, 2.5, nullptr}}})},
              "why"},
      Message::tool_result_with_images("t1", "found", {{"xy", "image/gif"}}, false)};
  const std::string text = messages_to_json(list);
  for (size_t n = 0; n < text.size(); ++n) {
    auto r = messages_from_json(text.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos);
  }
  // Structural characters, starts of a number and of null, the escape sign, a space, a plain
  // letter, and 0x80, which is not valid UTF-8 on its own.
  const char bytes[] = {'"', '{', '}', '[', ']', ',', ':', '0', 'n', '\\', '\x80', ' ', 'x'};
  // Counts the changed documents that still read. Many do, for instance when a letter inside a
  // text becomes x, or when a byte is replaced by itself, as '[' at index 0 is.
  size_t ok = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    for (char b : bytes) {
      std::string mutated = text;
      mutated[i] = b;
      auto r = messages_from_json(mutated);
      if (r.ok()) {
        ++ok;
        // What was read writes out as readable text again.
        EXPECT_TRUE(messages_from_json(messages_to_json(*r)).ok());
      } else {
        EXPECT_NE(r.error().display().find(" at line "), std::string::npos) << mutated;
      }
    }
  }
  EXPECT_GT(ok, 0u);
  ASSERT_TRUE(messages_from_json(text).ok());
  // The unchanged document must give back equal records, which shows that the failures above came
  // from the cuts and changes and not from the document.
  EXPECT_EQ(*messages_from_json(text), list);
}

// The faults a provider refuses in a conversation, and what the error says: the index of the
// message at fault and what is wrong with it. Blank messages are left out of requests, so they
// neither answer nor break anything.
TEST(CheckConversation, Table) {
  const Message go = Message::user("Go");
  const Message blank_user = Message::user(" \n ");
  auto assistant = [](std::string text) {
    Message m;
    m.role = "assistant";
    m.content.push_back(ContentBlock::text(std::move(text)));
    return m;
  };
  // One assistant message holding a call per id. The tool name is the same throughout, because
  // calls and answers are matched by id.
  auto calls = [](std::vector<std::string> ids) {
    Message m;
    m.role = "assistant";
    for (auto& id : ids)
      m.content.push_back(ContentBlock::tool_use(id, "ls", nlohmann::json::object()));
    return m;
  };
  // Each answer is a user message of its own, so two calls made in one assistant turn are answered
  // over two messages.
  auto answer = [](std::string id) { return Message::tool_result(std::move(id), "a", false); };
  // The expected texts count messages from 0 in the list as given, blanks included: with a blank
  // user message at 0, the assistant's is called message 1 although it is the first with content.
  // A call is used up by its answer, so a second result for "a" is reported as one that was not
  // called. A blank assistant message does not end the turn, so a call before it can still be
  // answered after it.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool user_first;
    std::string error;  // empty: sendable
  } cases[] = {
      {"a plain turn", {go, assistant("Hi"), go}, true, ""},
      {"calls answered one message each",
       {go, calls({"a", "b"}), answer("a"), answer("b"), go},
       true,
       ""},
      {"answers out of order", {go, calls({"a", "b"}), answer("b"), answer("a")}, true, ""},
      {"a blank message between a call and its answer",
       {go, calls({"a"}), assistant(" "), answer("a")},
       true,
       ""},
      {"an assistant first is fine where the provider allows it", {assistant("Hi"), go}, false, ""},
      {"a blank assistant before the user's first", {assistant("\n"), go}, true, ""},
      {"a dangling call at the end",
       {go, calls({"a"})},
       true,
       "The conversation cannot be sent: message 1 calls tool_use \"a\" that no tool_result "
       "answers"},
      {"a dangling call before the next turn",
       {go, calls({"a", "b"}), answer("a"), assistant("x")},
       true,
       "The conversation cannot be sent: message 1 calls tool_use \"b\" that no tool_result "
       "answers"},
      {"an orphan result",
       {go, assistant("x"), answer("z")},
       false,
       "The conversation cannot be sent: message 2 holds a tool_result for \"z\" that the "
       "assistant turn before it did not call"},
      {"a result answered twice",
       {go, calls({"a"}), answer("a"), answer("a")},
       false,
       "The conversation cannot be sent: message 3 holds a tool_result for \"a\" that the "
       "assistant turn before it did not call"},
      {"the assistant first",
       {blank_user, assistant("Hi"), go},
       true,
       "The conversation cannot be sent: message 1 is the first and not the user's (role "
       "\"assistant\")"},
      {"nothing but blanks",
       {blank_user, assistant("\t")},
       false,
       "The conversation cannot be sent: it has no message with content"},
      {"nothing at all",
       {},
       false,
       "The conversation cannot be sent: it has no message with content"},
  };
  for (const auto& c : cases) {
    platform::Status status = check_conversation(c.messages, c.user_first);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().display();
    } else {
      // Stops before error() is read from a status that holds none.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().display(), c.error) << c.name;
      EXPECT_EQ(status.error().kind(), platform::ErrorKind::kInvalidArgument) << c.name;
    }
  }
}

TEST(MissingDefinitions, NamedToolsNotOfferedComeFromTheKnownOrMinimal) {
  // The extra "x" member and the description set these definitions apart from a minimal one, so
  // the comparisons below can tell which source was used.
  auto def = [](std::string name) {
    return ToolDefinition{std::move(name), "d", nlohmann::json{{"type", "object"}, {"x", 1}}};
  };
  Message calls;
  calls.role = "assistant";
  // One name for each path: "read" is offered and so not missing, "gone" is in neither list,
  // "bash" is only in the known list, and the second "gone" must not add another definition.
  for (const char* name : {"read", "gone", "bash", "gone"}) {
    calls.content.push_back(ContentBlock::tool_use(name, name, nlohmann::json::object()));
  }
  const std::vector<Message> messages = {Message::user("Go"), calls};
  const std::vector<ToolDefinition> offered = {def("read")};
  const std::vector<ToolDefinition> known = {def("read"), def("bash")};
  const auto missing = missing_definitions(messages, offered, known);
  ASSERT_EQ(missing.size(), 2u);
  // The result follows the order of first use, so "gone" comes before "bash" although only "bash"
  // was found in the known list.
  EXPECT_EQ(missing[0], (ToolDefinition{"gone", "", nlohmann::json{{"type", "object"}}}));
  EXPECT_EQ(missing[1], def("bash"));
  // Completing the offered list and asking again must find nothing. No known list is passed here,
  // so the definition added for "bash" need only carry its name to count as present.
  EXPECT_TRUE(missing_definitions(messages, definitions_for(messages, offered)).empty());
  EXPECT_TRUE(missing_definitions({Message::user("Go")}, {}).empty());
}

TEST(TextAnswerStatus, RefusalsAndEmptyRepliesAreNoAnswer) {
  LlmResponse reply;
  reply.message.role = "assistant";
  // With no stop reason set, the lack of text alone makes this an error.
  EXPECT_EQ(text_answer_status(reply).error().display(), "The model's reply has no text");
  reply.message.content.push_back(ContentBlock::text("Sure."));
  EXPECT_TRUE(text_answer_status(reply).ok());
  reply.stop_reason = std::string(kStopRefusal);
  // The same text that was an answer a moment ago becomes the wording of the refusal once the stop
  // reason says so. The stop reason therefore takes precedence over the presence of text.
  EXPECT_EQ(text_answer_status(reply).error().display(), "The model refused to answer: Sure.");
  reply.message.content.clear();
  // A refusal without wording is still reported as a refusal and not as a reply without text, and
  // the message then ends without a colon.
  EXPECT_EQ(text_answer_status(reply).error().display(), "The model refused to answer");
  // The start of an answer is no answer, in either provider's words.
  reply.message.content.push_back(ContentBlock::text("Reading"));
  // Both spellings must lead to the same error, even though the reply holds text, so a caller
  // never takes half an answer for a whole one.
  for (std::string_view stop : {kStopMaxTokens, kStopLength}) {
    reply.stop_reason = std::string(stop);
    EXPECT_EQ(text_answer_status(reply).error().display(),
              "The model's reply was cut off at the output limit");
  }
}

}  // namespace
}  // namespace kelvra::core::llm
