/*
 * Pins how server entries and token replies are read, mostly through tables of JSON texts with the
 * expected record or the exact error text. The server entry tests go through the read helper and
 * cover the errors that reject an entry, both ways of writing a transport, and the optional keys
 * that fall back to defaults. The last test checks token replies, which are read strictly.
 */
#include "core/mcp/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace kelvra::core::mcp {
namespace {

namespace json = platform::json;

// Reads the text as a value, so error texts come without a position and the table below can
// compare them whole. Token replies are read otherwise, and their errors do name the line.
platform::Result<McpServerConfig> read(const std::string& text) {
  return json::from_text<McpServerConfig>(text, json::Reader::Source::kValue);
}

using Stdio = McpTransportConfig::Stdio;
using Http = McpTransportConfig::Http;
using StreamableHttp = McpTransportConfig::StreamableHttp;

TEST(McpServerConfig, Errors) {
  // The order of checks shows in the rows: {} fails on the transport although the name is missing
  // too. Errors from a tagged transport come through unchanged, as with args "x", which the string
  // form would let pass.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid type: sequence, expected a map"},
      {"{}", "missing field `transport`"},
      {R"({"transport":"stdio","command":"c"})", "missing field `name`"},
      {R"({"transport":"stdio","command":"c","name":5})", "missing field `name`"},
      {R"({"transport":"stdio","command":5,"name":"n"})", "missing field `command`"},
      {R"({"transport":"http","name":"n"})", "missing field `url`"},
      {R"({"transport":"HTTP","name":"n"})",
       "unknown variant `HTTP`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"transport":null,"name":"n"})", "transport must be a string or object"},
      {R"({"transport":[],"name":"n"})", "transport must be a string or object"},
      {R"({"transport":{},"name":"n"})", "missing field `type`"},
      {R"({"transport":{"type":"streamable_http","url":"u"},"name":"n"})",
       "unknown variant `streamable_http`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"transport":{"type":"stdio","command":"c","args":"x"},"name":"n"})",
       "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), want) << text;
  }
}

TEST(McpServerConfig, TransportForms) {
  struct Case {
    const char* text;
    McpTransportConfig want;
  };
  // Rows with one unusable element, such as ["a",1], expect an empty list rather than the good
  // part of it. The last two rows put a second url or command beside a tagged transport, and the
  // inner one has to win.
  const Case cases[] = {
      {R"({"transport":"stdio","command":"c","args":"one","url":"ignored"})", {Stdio{"c", {}}}},
      {R"({"transport":"stdio","command":"c","args":["a",1]})", {Stdio{"c", {}}}},
      {R"({"transport":"stdio","command":"c","args":["a","b"]})", {Stdio{"c", {"a", "b"}}}},
      {R"({"transport":"http","url":"u","headers":{"a":"1","b":2}})", {Http{"u", {}}}},
      {R"({"transport":"http","url":"u","headers":{"a":"1"}})", {Http{"u", {{"a", "1"}}}}},
      {R"({"transport":"streamable_http","url":"u"})", {StreamableHttp{"u", {}}}},
      {R"({"transport":"streamable-http","url":"u"})", {StreamableHttp{"u", {}}}},
      {R"({"transport":{"type":"http","url":"t","headers":{"k":"v"}},"url":"outer"})",
       {Http{"t", {{"k", "v"}}}}},
      {R"({"transport":{"type":"stdio","command":"c"},"command":"outer"})", {Stdio{"c", {}}}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // Slips the name in before the closing brace, so that rows need not repeat it. The leading
    // comma requires each row to be an object with at least one key.
    text.insert(text.size() - 1, R"(,"name":"n")");
    auto r = read(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
    EXPECT_EQ(r->transport, c.want) << text;
  }
}

TEST(McpServerConfig, LenientOptionalKeys) {
  // Left without its closing brace; each use appends its extra keys and then the brace.
  const std::string base = R"({"name":"n","transport":"stdio","command":"c")";
  struct Case {
    const char* extra;
    uint64_t timeout;
  };
  // Zero is kept as given, while a fraction, an exponent, a negative number, a string and null all
  // end at 60. In the row with both spellings the unusable snake_case value still shuts out the
  // 45.
  const Case timeouts[] = {
      {"", 60},
      {R"(,"tool_timeout_secs":0)", 0},
      {R"(,"tool_timeout_secs":30.5)", 60},
      {R"(,"tool_timeout_secs":3e1)", 60},
      {R"(,"tool_timeout_secs":-5)", 60},
      {R"(,"tool_timeout_secs":"30")", 60},
      {R"(,"tool_timeout_secs":null)", 60},
      {R"(,"tool_timeout_secs":"30","toolTimeoutSecs":45)", 60},
      {R"(,"toolTimeoutSecs":45)", 45},
  };
  for (const Case& c : timeouts) {
    auto r = read(base + c.extra + "}");
    ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().display();
    EXPECT_EQ(r->tool_timeout_secs, c.timeout) << c.extra;
  }
  // Three malformed optional keys at once: enabled as a string stays true, the number in env
  // empties the whole map, and an incomplete oauth block is dropped.
  auto r = read(base + R"(,"enabled":"false","env":{"A":"1","B":2},"oauth":{"auth_url":"a"}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->enabled);
  EXPECT_TRUE(r->env.empty());
  EXPECT_FALSE(r->oauth);

  r = read(base + R"(,"enabled":false,"env":{"A":"1"},"oauth":{"auth_url":"a","token_url":"t",)"
                  R"("client_id":"c","redirect_uri":"r","scopes":["s"]}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->env.at("A"), "1");
  ASSERT_TRUE(r->oauth);
  EXPECT_EQ(r->oauth->scopes, std::vector<std::string>{"s"});
  EXPECT_FALSE(r->oauth->client_secret);
}

TEST(McpServerConfig, OAuthKeysInEitherCase) {
  const std::string base = R"({"name":"n","transport":"stdio","command":"c","oauth":)";
  for (const char* oauth : {
           R"({"auth_url":"a","token_url":"t","client_id":"c","client_secret":"s",)"
           R"("redirect_uri":"r","access_token":"k"})",
           R"({"authUrl":"a","tokenUrl":"t","clientId":"c","clientSecret":"s","redirectUri":"r",)"
           R"("accessToken":"k"})",
       }) {
    auto r = read(base + oauth + "}");
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->oauth) << oauth;
    // Both spellings must give the same record; scopes is absent from both and reads as an empty
    // list.
    EXPECT_EQ(*r->oauth, (OAuthConfig{"a", "t", "c", "s", {}, "r", "k"})) << oauth;
  }
}

TEST(TokenResponse, Reading) {
  // A null expires_in counts as absent, whereas the string "1" below is an error.
  auto ok = parse_token_response(R"({"access_token":"a","token_type":"bearer","expires_in":null})");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_FALSE(ok->expires_in || ok->refresh_token);
  auto bad = parse_token_response(R"({"access_token":"a","token_type":"b","expires_in":"1"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find("invalid type"), std::string::npos);
  EXPECT_NE(bad.error().display().find("line 1"), std::string::npos) << bad.error().display();
  auto missing = parse_token_response(R"({"token_type":"b"})");
  ASSERT_FALSE(missing.ok());
  // Compared as a prefix, because the position in the text follows the message.
  EXPECT_EQ(missing.error().display().rfind("missing field `access_token`", 0), 0u);
}

}  // namespace
}  // namespace kelvra::core::mcp
