/*
 * Exercises the conversion from HCL text to JSON, along with the name helpers it relies on. Most
 * tests parse a small document through one shared helper and compare the resulting JSON, while the
 * name tests run tables of input and expected output. The environment test also changes process
 * variables and captures the log, so its setup has to come before the conversion.
 */
#include "core/config/hcl_json.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"

namespace kelvra::core::config {
namespace {

using nlohmann::json;

// A parse failure is recorded as a test failure and yields a JSON null, on which a later lookup by
// key in a const document throws. The streamed message is evaluated only when the check fails, so
// error() is not called on a good parse.
json convert(const char* text) {
  auto body = platform::hcl::parse(text);
  EXPECT_TRUE(body.ok()) << text << ": " << body.error().display();
  if (!body.ok()) return nullptr;
  return hcl_body_to_json_inner(*body, false).take();
}

TEST(SnakeToCamel, Table) {
  // The last row shows that only the character right after "_" changes: the first é is raised, the
  // second is not. It needs the C.UTF-8 locale on the machine, as to_upper otherwise returns é
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"default_model", "defaultModel"},
      {"max_tool_rounds", "maxToolRounds"},
      {"defaultModel", "defaultModel"},
      {"_leading", "Leading"},
      {"trailing_", "trailing"},
      {"a__b", "aB"},
      {"v_2", "v2"},
      {"", ""},
      {"__", ""},
      {"name_\xC3\xA9t\xC3\xA9", "name\xC3\x89t\xC3\xA9"},  // é after "_" becomes É
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(snake_to_camel(in), want) << in;
}

TEST(HclToJson, CamelCaseNamesTurnBackIntoTheDocumentsSpelling) {
  // A dot is copied like any other character, so a whole dotted path converts in one call.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"defaultModel", "default_model"},
      {"mcpServers.toolTimeoutSecs", "mcp_servers.tool_timeout_secs"},
      {"model", "model"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(camel_to_snake(in), want) << in;
}

TEST(HclToJson, NamesBlocksAndLists) {
  const json doc = convert(R"(
    default_model = "a/b"
    providers {
      name = "anthropic"
      api_key = "k"
      models {
        id = "m1"
        tool_call = false
      }
      models { id = "m2" }
    }
    providers "labelled" { name = "openai" }
    mcp_servers {
      transport = "stdio"
      tool_timeout_secs = 5
      env {
        API_TOKEN = "t"
        lower_case = 1
      }
    }
    search { timeout = 1 }
    search { timeout = 2 }
    agentic_search { max_results = 3 }
    headers_holder {
      headers {
        x_custom_header = "v"
        nested_block { inner_name = 1 }
      }
    }
    options = { snake_key = { deeper_key = 1 }, "quoted key" = 2 }
  )");
  EXPECT_EQ(doc["defaultModel"], "a/b");
  // Asserted, not just expected, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(doc["providers"].size(), 2u);
  EXPECT_EQ(doc["providers"][0]["apiKey"], "k");
  EXPECT_EQ(doc["providers"][0]["models"].size(), 2u);
  EXPECT_EQ(doc["providers"][0]["models"][0]["toolCall"], false);
  // Labels contribute nothing.
  EXPECT_EQ(doc["providers"][1], (json{{"name", "openai"}}));
  // mcp_servers is written once above, yet it is read through index 0: a repeatable block is a
  // list even when single.
  EXPECT_EQ(doc["mcpServers"][0]["toolTimeoutSecs"], 5);
  EXPECT_EQ(doc["mcpServers"][0]["env"], (json{{"API_TOKEN", "t"}, {"lower_case", 1}}));
  // "search" is not repeatable, so the second block replaces the first instead of joining it.
  EXPECT_EQ(doc["search"], (json{{"timeout", 2}}));
  EXPECT_EQ(doc["agenticSearch"]["maxResults"], 3);
  const json& headers = doc["headersHolder"]["headers"];
  EXPECT_EQ(headers["x_custom_header"], "v");
  // Verbatim reaches one level only: a block inside "headers" is named as written, its own
  // contents are converted again.
  EXPECT_EQ(headers["nested_block"], (json{{"innerName", 1}}));
  // Object keys stay as written at both levels, unlike the attribute names inside blocks.
  EXPECT_EQ(doc["options"], (json{{"snake_key", {{"deeper_key", 1}}}, {"quoted key", 2}}));
}

TEST(HclToJson, AttributesAndBlocksOfOneName) {
  // The later attribute wins; both spellings arrive under one key.
  EXPECT_EQ(convert("default_model = \"x\"\ndefaultModel = \"y\"\n")["defaultModel"], "y");
  // The same two lines swapped: position decides, not spelling.
  EXPECT_EQ(convert("defaultModel = \"y\"\ndefault_model = \"x\"\n")["defaultModel"], "x");
  // Blocks are appended to a list attribute, even one written after them.
  const json appended = convert(R"(
    providers { name = "b" }
    providers = [{ name = "a" }]
    providers { name = "c" }
  )");
  // The attribute pass runs first and puts "a" in the list, then the blocks follow in document
  // order, giving a, b, c although "b" was written first.
  EXPECT_EQ(appended["providers"],
            (json::array({{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}})));
  // An attribute that is not a list keeps its value; the blocks are dropped.
  EXPECT_EQ(convert("providers = { name = \"a\" }\nproviders { name = \"b\" }\n")["providers"],
            (json{{"name", "a"}}));
  // A block replaces an attribute of another repeated name.
  EXPECT_EQ(convert("search = 1\nsearch { timeout = 3 }\n")["search"], (json{{"timeout", 3}}));
}

TEST(HclToJson, Expressions) {
  const json doc = convert(R"(
    n = null
    t = true
    i = 42
    neg = -7
    f = 1.5
    big = 18446744073709551615
    s = "a\tb"
    tmpl = "pre ${var.x} post"
    heredoc = <<EOT
line ${x}
EOT
    list = [1, "two", [3]]
    call = file("x")
    variable = some_var
    op = 1 + 2
  )");
  EXPECT_TRUE(doc["n"].is_null());
  EXPECT_EQ(doc["t"], true);
  EXPECT_EQ(doc["i"], 42);
  // Must arrive as a number: a minus left as a unary operation would be rendered as text.
  EXPECT_EQ(doc["neg"], -7);
  EXPECT_EQ(doc["f"], 1.5);
  // One below 2^64 does not fit a signed 64-bit integer, so it is stored as a double, whose
  // nearest value is 2^64 itself.
  ASSERT_TRUE(doc["big"].is_number_float());
  EXPECT_EQ(doc["big"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(doc["s"], "a\tb");
  EXPECT_EQ(doc["tmpl"], "pre ${var.x} post");
  // The heredoc keeps its final newline, and the interpolation stays unevaluated.
  EXPECT_EQ(doc["heredoc"], "line ${x}\n");
  EXPECT_EQ(doc["list"], (json::array({1, "two", json::array({3})})));
  // The placeholder names the function and leaves out its argument.
  EXPECT_EQ(doc["call"], "file()");
  // Only the type is checked here and for "op", since the exact text is a debug rendering.
  EXPECT_TRUE(doc["variable"].is_string());
  EXPECT_TRUE(doc["op"].is_string());
}

TEST(EvalFuncCall, EnvLookups) {
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs in this test
  ::setenv("KELVRA_CONFIG_TEST_SET", "s3cret-value", 1);
  ::unsetenv("KELVRA_CONFIG_TEST_UNSET");
  // NOLINTEND(concurrency-mt-unsafe)
  platform::LogCapture capture;
  // env() is read while converting, so the variables are set before this point, and the capture
  // must already exist to see the records.
  const json doc = convert(R"(
    set = env("KELVRA_CONFIG_TEST_SET")
    unset = env("KELVRA_CONFIG_TEST_UNSET")
    none = env()
    number = env(5)
    two = env("KELVRA_CONFIG_TEST_SET", "ignored")
    tmpl = env("${x}")
    spaced = ns::env("KELVRA_CONFIG_TEST_SET")
  )");
  EXPECT_EQ(doc["set"], "s3cret-value");
  EXPECT_TRUE(doc["unset"].is_null());
  EXPECT_TRUE(doc["none"].is_null());
  EXPECT_TRUE(doc["number"].is_null());
  EXPECT_EQ(doc["two"], "s3cret-value");
  EXPECT_TRUE(doc["tmpl"].is_null());
  EXPECT_EQ(doc["spaced"], "s3cret-value");  // only the name is compared

  EXPECT_EQ(capture.records_with_message("env() called with no arguments").size(), 1u);
  EXPECT_EQ(
      capture.records_with_message("env(\"KELVRA_CONFIG_TEST_UNSET\") is not set, returning null")
          .size(),
      1u);
  // Two calls have a first argument that is not a plain string: env(5) is a number and env("${x}")
  // a template. The loop also checks that no record, whatever its level, contains the variable's
  // value.
  size_t type_warnings = 0;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.target, "kelvra_code_core::config");
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    if (r.message.rfind("env() expects a string argument, got: ", 0) == 0) ++type_warnings;
  }
  EXPECT_EQ(type_warnings, 2u);
}

}  // namespace
}  // namespace kelvra::core::config
