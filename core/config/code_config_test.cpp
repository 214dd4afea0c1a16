/*
 * Tests that load configuration text, JSON values or files and compare the record, or the full
 * error text, with what is expected. The HCL tests mostly go through load and load_error, which
 * turn a result into a plain record or message and report an unexpected outcome themselves. The
 * error-location tests check the loader in two ways: against a slow search that removes one member
 * at a time, and against a time bound on huge documents. The process environment is shared state:
 * env("...") is resolved during a load, so tests set or unset their variables first. The last
 * tests read files from a temporary directory and look up models in a loaded record.
 */
#include "core/config/code_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/config/hcl_json.hpp"
#include "platform/hcl/hcl.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::config {
namespace {

namespace json = platform::json;

// Loads text that is expected to be valid. A failure is recorded with the text and the error, but
// the caller still gets a default record, so its later checks run against empty values instead of
// ending the process.
CodeConfig load(const std::string& text) {
  auto c = CodeConfig::from_hcl(text);
  EXPECT_TRUE(c.ok()) << text << "\n" << (c.ok() ? "" : c.error().display());
  return c.ok() ? std::move(c).value() : CodeConfig{};
}

// The counterpart of load for text that must fail. It also checks that the error is of the Config
// kind, so the callers compare just the message. Text that loads gives an empty string, which then
// fails the caller's comparison too.
std::string load_error(const std::string& text) {
  auto c = CodeConfig::from_hcl(text);
  EXPECT_FALSE(c.ok()) << text;
  if (c.ok()) return "";
  EXPECT_EQ(c.error().kind(), error::CodeErrorKind::Config);
  return c.error().display();
}

TEST(CodeConfig, UnknownKeysAreKeptInTheDocumentsSpellingAndWarnedAbout) {
  // The capture has to exist before the load, because the warnings are logged while the document
  // is read.
  platform::LogCapture logs;
  const CodeConfig c = load(R"(
    modle = "a/b"
    providers {
      name = "a"
      base_uri = "x"
      models {
        id = "b"
        limit { outptu = 1 }
      }
    }
    mcp_servers {
      name = "s"
      transport = "stdio"
      command = "c"
      comand = "c"
    })");
  // In key order; an MCP server's keys count too, though its own reader reads them.
  EXPECT_EQ(c.ignored_keys,
            (std::vector<std::string>{"mcp_servers.comand", "modle", "providers.base_uri",
                                      "providers.models.limit.outptu"}));
  // The log message splits the path that ignored_keys holds in one piece:
  // "providers.models.limit.outptu" becomes the key `outptu` and the block
  // `providers.models.limit`. A key outside any block gets "at the top level" instead.
  const std::vector<std::string> messages = {
      "Unknown configuration key `comand` in block `mcp_servers` — ignored",
      "Unknown configuration key `modle` at the top level — ignored",
      "Unknown configuration key `base_uri` in block `providers` — ignored",
      "Unknown configuration key `outptu` in block `providers.models.limit` — ignored"};
  for (const std::string& message : messages) {
    const auto records = logs.records_with_message(message);
    // Exactly one record per key, so a key reported twice fails as well as one not reported. The
    // fatal form is needed because records[0] is read next.
    ASSERT_EQ(records.size(), 1u) << message;
    EXPECT_EQ(records[0].level, platform::Level::kWarn);
  }
  // A document of known keys leaves the list empty, so the list does not simply collect whatever
  // was written.
  EXPECT_TRUE(load("default_model = \"a/b\"").ignored_keys.empty());
}

TEST(CodeConfig, EmptyDocument) {
  const CodeConfig c = load("");
  EXPECT_FALSE(c.default_model);
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(c.storage_backend, StorageBackend::File);
  // Each operand is tested for presence, not for its value: an optional holding 0 would count as
  // set here and fail the check.
  EXPECT_FALSE(c.sessions_dir || c.storage_url || c.max_tool_rounds || c.thinking_budget);
  EXPECT_FALSE(c.memory || c.queue || c.search || c.agentic_search || c.agentic_parse ||
               c.default_parser);
  EXPECT_TRUE(c.skill_dirs.empty() && c.agent_dirs.empty() && c.mcp_servers.empty());
}

// One document that touches most sections at once. Several blocks are left partly filled on
// purpose of comparison: a key that is written must arrive, and its unwritten neighbours must keep
// their defaults.
TEST(CodeConfig, FullDocument) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs in this test
  ::setenv("KELVRA_CODE_CONFIG_TEST_KEY", "sk-test", 1);
  // The variable is set above because env() is replaced by its value during this call; setting it
  // afterwards would leave the provider without a key.
  const CodeConfig c = load(R"(
    default_model = "anthropic/claude-x"
    storage_backend = "memory"
    sessions_dir = "~/sessions"
    storage_url = "s3://bucket"
    skill_dirs = ["skills", "/abs/skills"]
    agent_dirs = ["agents"]
    max_tool_rounds = 0
    thinking_budget = 10000
    # the catalogue
    providers {
      name = "anthropic"
      api_key = env("KELVRA_CODE_CONFIG_TEST_KEY")
      models {
        id = "claude-x"
        name = "Claude X"
        family = "claude"
        reasoning = true
        tool_call = false
        release_date = "2025-01-01"
        modalities { input = ["text", "image"] }
        cost {
          input = 3
          cache_read = 0.3
        }
        limit {
          context = 200000
          output = 8192
        }
      }
    }
    memory {
      max_short_term = 5
      prune_policy { max_items = 7 }
    }
    queue { query_max_concurrency = 3 }
    search {
      timeout = 20
      health { max_failures = 1 }
      engine {
        duck_go { weight = 2 }
      }
      engine = { "360" = {} }
    }
    agentic_search { default_mode = "deep" }
    agentic_parse { max_chars = 10 }
    default_parser {
      max_file_size_mb = 5
      ocr {}
    }
    mcp_servers {
      name = "fs"
      transport = "stdio"
      command = "mcp-fs"
      args = ["--root", "/tmp"]
      env { FS_TOKEN = "x" }
      tool_timeout_secs = 30
    }
    mcp_servers {
      name = "web"
      transport {
        type = "http"
        url = "http://127.0.0.1:1/mcp"
        headers { X_Api_Key = "h" }
      }
      enabled = false
    }
  )");
  EXPECT_EQ(c.default_model, "anthropic/claude-x");
  EXPECT_EQ(c.storage_backend, StorageBackend::Memory);
  EXPECT_EQ(c.sessions_dir, std::filesystem::path("~/sessions"));  // not expanded here
  EXPECT_EQ(c.storage_url, "s3://bucket");
  EXPECT_EQ(c.skill_dirs.size(), 2u);
  EXPECT_EQ(c.agent_dirs, std::vector<std::filesystem::path>{"agents"});
  // Zero is kept as a present value. It must not collapse into "absent", which is what an unset
  // limit looks like.
  EXPECT_EQ(c.max_tool_rounds, 0u);
  EXPECT_EQ(c.thinking_budget, 10000u);

  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].api_key, "sk-test");
  ASSERT_EQ(c.providers[0].models.size(), 1u);
  const ModelConfig& m = c.providers[0].models[0];
  EXPECT_EQ(m.name, "Claude X");
  EXPECT_TRUE(m.reasoning);
  EXPECT_FALSE(m.tool_call);
  // The model block does not mention temperature, so this is the default, true. The two lines
  // before it show written values, one of them (tool_call) being false.
  EXPECT_TRUE(m.temperature);
  EXPECT_EQ(m.release_date, "2025-01-01");
  EXPECT_EQ(m.modalities.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(m.cost.input, 3.0);
  EXPECT_EQ(m.cost.cache_read, 0.3);
  EXPECT_EQ(m.limit.output, 8192u);

  ASSERT_TRUE(c.memory);
  EXPECT_EQ(c.memory->max_short_term, 5u);
  // The memory block sets max_short_term alone; max_working keeps its default of 10. The same
  // holds one level down, where prune_policy sets max_items to 7 and max_age_days stays 90.
  EXPECT_EQ(c.memory->max_working, 10u);
  ASSERT_TRUE(c.memory->prune_policy);
  EXPECT_EQ(c.memory->prune_policy->max_items, 7u);
  EXPECT_EQ(c.memory->prune_policy->max_age_days, 90u);
  ASSERT_TRUE(c.queue);
  EXPECT_EQ(c.queue->query_max_concurrency, 3u);

  ASSERT_TRUE(c.search);
  EXPECT_EQ(c.search->timeout, 20u);
  ASSERT_TRUE(c.search->health);
  EXPECT_EQ(c.search->health->max_failures, 1u);
  EXPECT_EQ(c.search->health->suspend_seconds, 60u);
  // The engine block replaced the attribute of the same name (blocks come last).
  ASSERT_EQ(c.search->engine.size(), 1u);
  // The block is written duck_go but stored under "duckGo": unquoted engine names are turned into
  // camelCase like other keys. The integer 2 in the document is accepted for a floating-point
  // weight.
  EXPECT_EQ(c.search->engine.at("duckGo").weight, 2.0);

  ASSERT_TRUE(c.agentic_search);
  EXPECT_EQ(c.agentic_search->default_mode, "deep");
  EXPECT_EQ(c.agentic_search->max_results, 10u);
  EXPECT_EQ(c.agentic_parse->max_chars, 10u);
  EXPECT_EQ(c.agentic_parse->default_strategy, "auto");
  ASSERT_TRUE(c.default_parser && c.default_parser->ocr);
  EXPECT_EQ(c.default_parser->max_file_size_mb, 5u);
  // An empty ocr block is not the same as no block: the optional is filled, and its content equals
  // the defaults.
  EXPECT_EQ(*c.default_parser->ocr, DefaultParserOcrConfig{});

  ASSERT_EQ(c.mcp_servers.size(), 2u);
  const auto& fs = c.mcp_servers[0];
  EXPECT_EQ(fs.name, "fs");
  // The first server writes its transport as a plain string, with command and args beside it in
  // the server block. They must end up inside the Stdio alternative of the variant.
  EXPECT_EQ(
      fs.transport.value,
      (decltype(fs.transport.value){mcp::McpTransportConfig::Stdio{"mcp-fs", {"--root", "/tmp"}}}));
  // The names in an env block are data, not configuration keys, so FS_TOKEN keeps its underscore
  // and capitals. The same is checked for the header X_Api_Key below.
  EXPECT_EQ(fs.env.at("FS_TOKEN"), "x");
  EXPECT_EQ(fs.tool_timeout_secs, 30u);
  const auto& web = c.mcp_servers[1];
  EXPECT_FALSE(web.enabled);
  // The second server uses the other spelling, a transport block with a type inside. get_if gives
  // null when the variant holds another alternative, so the pointer is asserted before its headers
  // are read.
  const auto* http = std::get_if<mcp::McpTransportConfig::Http>(&web.transport.value);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->headers.at("X_Api_Key"), "h");
  EXPECT_EQ(web.tool_timeout_secs, 60u);
}

// Covers the string form of an HTTP transport, with url beside it, together with a nested oauth
// block. The snake_case keys must reach the record's fields, and the access_token that is not
// written must stay absent rather than become an empty string.
TEST(CodeConfig, McpOAuthBlockWrittenInHcl) {
  const CodeConfig c = load(R"(
    mcp_servers {
      name = "api"
      transport = "http"
      url = "http://127.0.0.1:1/mcp"
      oauth {
        auth_url = "http://127.0.0.1:1/auth"
        token_url = "http://127.0.0.1:1/token"
        client_id = "id"
        client_secret = "secret"
        scopes = ["a", "b"]
        redirect_uri = "http://127.0.0.1:1/cb"
      }
    }
  )");
  ASSERT_EQ(c.mcp_servers.size(), 1u);
  ASSERT_TRUE(c.mcp_servers[0].oauth);
  const mcp::OAuthConfig& oauth = *c.mcp_servers[0].oauth;
  EXPECT_EQ(oauth.token_url, "http://127.0.0.1:1/token");
  EXPECT_EQ(oauth.client_id, "id");
  EXPECT_EQ(oauth.client_secret, "secret");
  EXPECT_EQ(oauth.scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(oauth.redirect_uri, "http://127.0.0.1:1/cb");
  EXPECT_FALSE(oauth.access_token);
}

// A quoted engine name is taken literally: "360_search" is not turned into camelCase as the
// unquoted duck_go is. It also begins with a digit, which a bare HCL identifier cannot do.
TEST(CodeConfig, SearchEngineNamedByQuotedKey) {
  const CodeConfig c = load("search {\n  engine = { \"360_search\" = { enabled = false } }\n}\n");
  EXPECT_FALSE(c.search->engine.at("360_search").enabled);
}

TEST(CodeConfig, LoadErrors) {
  // Each pair is a document and its complete error text. Most fail while values are read, and end
  // with the key's path. The llm_timeouts zeros are well-formed u64 values, so they pass that
  // stage and fail a later check with different wording; -5 fails in the first stage. With
  // connect_ms and idle_ms both 0, connect_ms is named. The dpi value 4294967296 is 2^32, one more
  // than a u32 can hold.
  const std::pair<std::string, std::string> cases[] = {
      {"max_tool_rounds = -1",
       "Config error: Failed to deserialize HCL config: invalid value: integer `-1`, expected u64 "
       "(at `max_tool_rounds`)"},
      {"max_tool_rounds = 1.5",
       "Config error: Failed to deserialize HCL config: invalid type: floating point `1.5`, "
       "expected u64 (at `max_tool_rounds`)"},
      {"max_tool_rounds = \"10\"",
       "Config error: Failed to deserialize HCL config: invalid type: string \"10\", expected u64 "
       "(at `max_tool_rounds`)"},
      {"storage_backend = \"Memory\"",
       "Config error: Failed to deserialize HCL config: unknown variant `Memory`, expected one of "
       "`memory`, `file`, `custom` (at `storage_backend`)"},
      {"storage_backend = env(\"KELVRA_CODE_CONFIG_TEST_SURELY_UNSET\")",
       "Config error: Failed to deserialize HCL config: invalid type: null, expected string or "
       "map (at `storage_backend`)"},
      {"memory = \"x\"",
       "Config error: Failed to deserialize HCL config: invalid type: string \"x\", expected "
       "struct MemoryConfig (at `memory`)"},
      {"search = \"x\"",
       "Config error: Failed to deserialize HCL config: invalid type: string \"x\", expected "
       "struct SearchConfig (at `search`)"},
      {"skill_dirs = [1]",
       "Config error: Failed to deserialize HCL config: invalid type: integer `1`, expected path "
       "string (at `skill_dirs`)"},
      {"providers { api_key = \"k\" }",
       "Config error: Failed to deserialize HCL config: missing field `name` (at `providers`)"},
      {"providers {\n name = \"p\"\n models { name = \"m\" }\n}",
       "Config error: Failed to deserialize HCL config: missing field `id` (at "
       "`providers.models`)"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n reasoning = \"true\"\n}\n}",
       "Config error: Failed to deserialize HCL config: invalid type: string \"true\", expected a "
       "boolean (at `providers.models.reasoning`)"},
      {"providers = { name = \"a\" }",
       "Config error: Failed to deserialize HCL config: invalid type: map, expected a sequence (at "
       "`providers`)"},
      {"mcp_servers { name = \"x\" }",
       "Config error: Failed to deserialize HCL config: missing field `transport` (at "
       "`mcp_servers`)"},
      {"mcp_servers {\n name = \"x\"\n transport = 1\n}",
       "Config error: Failed to deserialize HCL config: transport must be a string or object (at "
       "`mcp_servers`)"},
      {"agentic_search { max_results = -1 }",
       "Config error: Failed to deserialize HCL config: invalid value: integer `-1`, expected u64 "
       "(at `agentic_search.max_results`)"},
      {"default_parser {\n ocr { dpi = 4294967296 }\n}",
       "Config error: Failed to deserialize HCL config: invalid value: integer `4294967296`, "
       "expected u32 (at `default_parser.ocr.dpi`)"},
      // A map's keys are named as written, an attribute's object and a block's labels alike.
      {"queue {\n lane_handlers = { Execute = { mode = \"internal\", timeout_ms = 1 } }\n}",
       "Config error: Failed to deserialize HCL config: unknown variant `internal`, expected one "
       "of `Internal`, `External`, `Hybrid` (at `queue.lane_handlers.Execute`)"},
      {"queue {\n lane_handlers {\n  Execute {\n   mode = \"internal\"\n   timeout_ms = 1\n  }\n "
       "}\n}",
       "Config error: Failed to deserialize HCL config: unknown variant `internal`, expected one "
       "of `Internal`, `External`, `Hybrid` (at `queue.lane_handlers.Execute`)"},
      {"search {\n engine = { myEngine = { enabled = \"x\" } }\n}",
       "Config error: Failed to deserialize HCL config: invalid type: string \"x\", expected a "
       "boolean (at `search.engine.myEngine.enabled`)"},
      {"providers {\n name = \"p\"\n models { id = \"m\" }\n models {\n id = \"n\"\n "
       "reasoning = \"true\"\n}\n}",
       "Config error: Failed to deserialize HCL config: invalid type: string \"true\", expected a "
       "boolean (at `providers.models.reasoning`)"},
      {"llm_timeouts { total_ms = 0 }",
       "Config error: Invalid configuration: `llm_timeouts.total_ms` must be more than 0"},
      {"llm_timeouts {\n connect_ms = 0\n idle_ms = 0\n}",
       "Config error: Invalid configuration: `llm_timeouts.connect_ms` must be more than 0"},
      {"llm_timeouts { idle_ms = 0 }",
       "Config error: Invalid configuration: `llm_timeouts.idle_ms` must be more than 0"},
      {"llm_timeouts { total_ms = -5 }",
       "Config error: Failed to deserialize HCL config: invalid value: integer `-5`, expected u64 "
       "(at `llm_timeouts.total_ms`)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(load_error(text), want) << text;

  // JSON object syntax is not an HCL body, so parsing stops at the first character, 1:1. rfind
  // with position 0 tests for a prefix; the parser's own wording after the position is left open.
  const std::string syntax = load_error("{\"default_model\": \"a/b\"}");
  EXPECT_EQ(syntax.rfind("Config error: Failed to parse HCL: 1:1: ", 0), 0u) << syntax;
}

// Where the document's error lies, found as the loader once did: every member of every level tried
// in turn, the document read again without it. Quadratic, and so only for small documents; for
// documents whose members do not depend on each other it is what the loader names.
std::string tried_member_by_member(const std::string& text) {
  auto body = platform::hcl::parse(text);
  // Text that does not parse has no members to try, so no location is given.
  if (!body.ok()) return "";
  nlohmann::json copy = *hcl_body_to_json_inner(*body, false);
  // Reads from the root each time, whatever level the search has reached. The lambda refers to
  // copy, so it sees the member that is currently taken out through node.
  auto reads = [&] { return json::from_value<CodeConfig>(json::Value(copy)).ok(); };
  // Points into copy at the level being searched. Going down changes just the children of this
  // node, so the pointer stays valid while they are erased and put back.
  nlohmann::json* node = &copy;
  std::vector<DocumentStep> steps;
  for (;;) {
    bool descended = false;
    if (node->is_object()) {
      // The names are collected first because the loop below erases and reinserts members, which
      // would invalidate an iteration over the object itself.
      std::vector<std::string> names;
      for (const auto& [name, value] : node->items()) names.push_back(name);
      for (const std::string& name : names) {
        // One member is taken out, the whole document is read, and the member is put back before
        // anything else happens. Thus each attempt differs from the original by a single member.
        nlohmann::json saved = std::move((*node)[name]);
        node->erase(name);
        const bool fixed = reads();
        (*node)[name] = std::move(saved);
        // Still failing without this member means the error is not, or not solely, inside it, so
        // the next one is tried.
        if (!fixed) continue;
        steps.emplace_back(name);
        // Looked up again after the member was restored, so the search goes on in the live tree
        // and not in the moved-from value.
        node = &(*node)[name];
        descended = true;
        break;
      }
    } else if (node->is_array()) {
      for (size_t i = 0; i < node->size(); ++i) {
        nlohmann::json saved = std::move((*node)[i]);
        node->erase(i);
        const bool fixed = reads();
        // Put back at its old index, so that later indexes and the recorded steps still match the
        // document. Inserting can move the elements, which is why node is taken from the array
        // afterwards.
        node->insert(node->begin() + static_cast<std::ptrdiff_t>(i), std::move(saved));
        if (!fixed) continue;
        steps.emplace_back(i);
        node = &(*node)[i];
        descended = true;
        break;
      }
    }
    // The search ends where no single removal helps. With skill_dirs = [7, 7], removing the list
    // helps but removing one entry leaves the other, so the path stops at the list. With
    // skill_dirs = [7] and max_tool_rounds = -1, neither removal helps at the top, and the path is
    // empty.
    if (!descended) return spelled_path(*body, steps);
  }
}

// Documents of lists and repeated blocks, small and over the size past which the loader no longer
// tries every member, with a few entries of the wrong kind wherever chance puts them: the loader
// names the member that the member-by-member search names.
TEST(CodeConfig, TheMemberAnErrorNamesIsTheOneWhoseRemovalLetsTheDocumentRead) {
  ::unsetenv("KELVRA_CONFIG_TEST_UNSET");
  // The seed is fixed, so a failing round comes back when the same build is run again.
  std::mt19937 random(20'261'217);
  // True in about percent of 100 calls: 0 can never succeed, since the remainder is at least 0.
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  int failing = 0;
  for (int round = 0; round < 300; ++round) {
    // Every third round has no random bad entries; the others use 0 to 5 percent. Low rates
    // matter, because with many faults nearly every document would fail in several places and name
    // nothing.
    const int bad_percent = round % 3 == 0 ? 0 : static_cast<int>(random() % 6);
    // Both bad forms are wrong for a path: an unset variable reads as null, and 7 is an integer.
    auto entry = [&]() -> std::string {
      if (!chance(bad_percent)) return "\"dir\"";
      return chance(50) ? "env(\"KELVRA_CONFIG_TEST_UNSET\")" : "7";
    };
    std::string text;
    for (const char* list : {"skill_dirs", "agent_dirs"}) {
      if (chance(30)) continue;
      // Either 1 to 8 entries or 1 to 90, which gives lists on both sides of the loader's size
      // limit.
      const size_t n = 1 + random() % (chance(50) ? 8 : 90);
      text += std::string(list) + " = [";
      for (size_t i = 0; i < n; ++i) text += (i > 0 ? ", " : "") + entry();
      text += "]\n";
    }
    const size_t providers = random() % (chance(50) ? 3 : 45);
    for (size_t p = 0; p < providers; ++p) {
      text += "providers {\n";
      // Leaves out a required field at half the rate, rounded down, so at 1 percent it does not
      // happen. Here the fault is something missing: removing a member of the provider cannot cure
      // it, but removing the provider can.
      if (!chance(bad_percent / 2)) text += "  name = \"p" + std::to_string(p) + "\"\n";
      for (size_t m = random() % 3; m > 0; --m) {
        text += "  models {\n    id = \"m\"\n    reasoning = ";
        text += chance(bad_percent) ? "\"yes\"" : "true";
        text += "\n  }\n";
      }
      text += "}\n";
    }
    // A fault at the top level, independent of bad_percent, so it can also occur in the rounds
    // without bad entries or together with other faults.
    if (chance(5)) text += "max_tool_rounds = -1\n";
    auto loaded = CodeConfig::from_hcl(text);
    if (loaded.ok()) continue;
    ++failing;
    const std::string shown = loaded.error().display();
    const std::string at = tried_member_by_member(text);
    // No single member is to blame, so the loader must not name one either.
    if (at.empty()) {
      EXPECT_EQ(shown.find(" (at `"), std::string::npos) << shown << "\n" << text;
    } else {
      // The location has to close the message, and the backquotes around it keep a longer path
      // with the same ending from matching.
      EXPECT_TRUE(shown.ends_with(" (at `" + at + "`)")) << shown << "\nwanted " << at << "\n"
                                                         << text;
    }
  }
  // Without this, a generator that produced mostly valid documents would let the test pass while
  // comparing almost nothing.
  EXPECT_GT(failing, 100);
}

TEST(CodeConfig, AHugeListOfUnsetVariablesFailsAtOnceWithTheSameError) {
  ::unsetenv("KELVRA_CONFIG_TEST_UNSET");
  struct Case {
    std::string text;
    std::string error;
  };
  std::string nulls = "skill_dirs = [";
  std::string one_bad = "skill_dirs = [";
  // Two opposite shapes of 100,000 entries: every entry is null, or a single null sits far inside
  // at index 61,234. In the first no single removal helps, in the second exactly one does, yet
  // both must name skill_dirs.
  for (int i = 0; i < 100'000; ++i) {
    nulls += "env(\"KELVRA_CONFIG_TEST_UNSET\"), ";
    one_bad += i == 61'234 ? "env(\"KELVRA_CONFIG_TEST_UNSET\"), " : "\"d\", ";
  }
  std::string models = "providers {\n  name = \"p\"\n";
  // The same with repeated blocks: 20,000 models under one provider, of which number 17,777 has a
  // string for a boolean.
  for (int i = 0; i < 20'000; ++i) {
    models += std::string("  models {\n    id = \"m\"\n    reasoning = ") +
              (i == 17'777 ? "\"yes\"" : "true") + "\n  }\n";
  }
  const Case cases[] = {
      {nulls + "]\n",
       "Config error: Failed to deserialize HCL config: invalid type: null, expected path string "
       "(at `skill_dirs`)"},
      {one_bad + "]\n",
       "Config error: Failed to deserialize HCL config: invalid type: null, expected path string "
       "(at `skill_dirs`)"},
      {models + "}\n",
       "Config error: Failed to deserialize HCL config: invalid type: string \"yes\", expected a "
       "boolean (at `providers.models.reasoning`)"},
  };
  // At once: well within a second, where a reading quadratic in the entries takes minutes. An
  // instrumented build reads many times slower, and is given ten.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr double kBound = 10.0;
#else
  constexpr double kBound = 1.0;
#endif
  for (const Case& c : cases) {
    // Just the load is timed, since the texts are built beforehand. The steady clock is not
    // affected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    auto loaded = CodeConfig::from_hcl(c.text);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), c.error);
    EXPECT_LT(took.count(), kBound) << c.error;
  }
}

TEST(CodeConfig, DeepNestingFailsCleanlyOrLoads) {
  // Nested as deep as the parser allows, under an unknown key, a server entry and a record.
  std::string deep;
  // Builds 250 objects inside each other around the number 1. Code that recurses per level meets
  // its deepest input here.
  for (int i = 0; i < 250; ++i) deep += "{a = ";
  deep += "1";
  for (int i = 0; i < 250; ++i) deep += "}";
  // An unknown key is ignored whatever its value, so the depth must not turn it into an error.
  EXPECT_TRUE(CodeConfig::from_hcl("unknown = " + deep).ok());
  for (const std::string& text :
       {"mcp_servers {\n name = \"n\"\n transport = \"stdio\"\n command = \"c\"\n x = " + deep +
            "\n}",
        "memory = " + deep}) {
    auto r = CodeConfig::from_hcl(text);
    // Under a server or a record either outcome is accepted, provided that a failure arrives as a
    // Config error and does not bring the process down.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), error::CodeErrorKind::Config);
    }
  }
}

TEST(CodeConfig, WebFetchAllowsPrivateAddressesOnlyWhenSaid) {
  EXPECT_FALSE(load("").web_fetch);
  // An empty block makes the section present with its defaults, whereas the empty document above
  // leaves it absent. The default denies private addresses, so writing webFetch alone does not
  // allow them.
  EXPECT_EQ(load("webFetch {}").web_fetch, WebFetchConfig{});
  EXPECT_FALSE(WebFetchConfig{}.allow_private_addresses);
  // The block and its key are accepted in camelCase and in snake_case.
  for (const char* text : {"webFetch { allowPrivateAddresses = true }",
                           "web_fetch { allow_private_addresses = true }"}) {
    const CodeConfig c = load(text);
    ASSERT_TRUE(c.web_fetch) << text;
    EXPECT_TRUE(c.web_fetch->allow_private_addresses) << text;
  }
}

// A written null and an unset variable both count as absent for optional fields. storage_backend
// is not optional, so in LoadErrors the same unset variable is an error there.
TEST(CodeConfig, NullSectionsAreAbsent) {
  const CodeConfig c = load(
      "memory = null\nqueue = null\nsearch = null\nagentic_search = null\n"
      "default_model = env(\"KELVRA_CODE_CONFIG_TEST_SURELY_UNSET\")\n");
  EXPECT_FALSE(c.memory || c.queue || c.search || c.agentic_search || c.default_model);
  // A top-level models block is no key of the record.
  EXPECT_TRUE(load("models { id = \"m\" }").providers.empty());
}

TEST(CodeConfig, ReadFromJsonDirectly) {
  // The two spellings are one field, so giving both is a duplicate even though the keys differ.
  // The error is the reader's own, without the "Config error" prefix that loading from HCL adds.
  auto dup = json::from_text<CodeConfig>(R"({"defaultModel":"a/b","default_model":"c/d"})",
                                         platform::json::Reader::Source::kValue);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "duplicate field `defaultModel`");

  auto empty = json::from_text<CodeConfig>("[]", platform::json::Reader::Source::kValue);
  ASSERT_FALSE(empty.ok());
  // Counted up to the sessions directory, the first value that must be there.
  EXPECT_EQ(empty.error().display(),
            "invalid length 3, expected struct CodeConfig with 18 elements");
  // A record can also be read from an array, by position. Three elements end just before
  // sessions_dir, so this fails with the same length as the empty array.
  auto three =
      json::from_text<CodeConfig>("[null,[],\"file\"]", platform::json::Reader::Source::kValue);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().display(),
            "invalid length 3, expected struct CodeConfig with 18 elements");

  // Adding one null for sessions_dir is enough: the remaining fourteen fields may be left off the
  // end.
  auto four = json::from_text<CodeConfig>("[null,[],\"file\",null]",
                                          platform::json::Reader::Source::kValue);
  ASSERT_TRUE(four.ok()) << four.error().display();
  EXPECT_EQ(four->storage_backend, StorageBackend::File);
  EXPECT_FALSE(four->sessions_dir);

  // The sixteen elements written before the time-out and web-fetch settings came still read.
  const std::string sixteen =
      "[null,[],\"file\",null,null,[],[],null,null,null,null,null,null,null,null,[]]";
  auto old = json::from_text<CodeConfig>(sixteen, platform::json::Reader::Source::kValue);
  ASSERT_TRUE(old.ok()) << old.error().display();
  EXPECT_FALSE(old->llm_timeouts);
  EXPECT_FALSE(old->web_fetch);
  // One element more than the eighteen fields. Too many elements is a different error from too
  // few.
  const std::string nineteen =
      "[null,[],\"file\",null,null,[],[],null,null,null,null,null,null,null,null,[],null,null,1]";
  auto too_long = json::from_text<CodeConfig>(nineteen, platform::json::Reader::Source::kValue);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().display(), "invalid length 19, expected fewer elements in array");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the content is on disk before
  // the path is returned. Binary mode writes the bytes unchanged, which the invalid UTF-8 test
  // relies on.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  ::kelvra::testing::TempDir tmp_{"kelvra-config-test"};
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // one takes its path from it.
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ConfigFileTest, LoadsHclAndJsonNamedFiles) {
  auto hcl = CodeConfig::from_file(write("a.hcl", "default_model = \"p/m\"\n"));
  ASSERT_TRUE(hcl.ok()) << hcl.error().display();
  EXPECT_EQ(hcl->default_model, "p/m");
  // A ".json" file is HCL too.
  auto json_named = CodeConfig::from_file(write("b.json", "default_model = \"p/n\"\n"));
  ASSERT_TRUE(json_named.ok()) << json_named.error().display();
  EXPECT_EQ(json_named->default_model, "p/n");
}

TEST_F(ConfigFileTest, SourceIsAFileOnlyByItsExtension) {
  const auto file = write("c.hcl", "default_model = \"from/file\"\n");
  auto from_file = CodeConfig::from_source(file.string());
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  EXPECT_EQ(from_file->default_model, "from/file");
  // This text has no "hcl" or "json" extension, so it is parsed as it stands and no file is looked
  // for.
  auto inline_text = CodeConfig::from_source("default_model = \"in/line\"");
  ASSERT_TRUE(inline_text.ok()) << inline_text.error().display();
  EXPECT_EQ(inline_text->default_model, "in/line");
  // The extension alone decides. A path that does not exist is still treated as a file and gives a
  // read error, not a syntax error about its text.
  auto missing = CodeConfig::from_source((dir_ / "nope.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("Config error: Failed to read config file ", 0), 0u);
}

TEST_F(ConfigFileTest, FileErrors) {
  const auto missing = dir_ / "missing.hcl";
  auto r = CodeConfig::from_file(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Config error: Failed to read config file " + missing.string() +
                                     ": No such file or directory");

  // The byte 0xff cannot occur in UTF-8, so the file is refused while it is read and the error
  // speaks of reading, not of parsing.
  const auto bad_utf8 = write("bad.hcl", "x = \"\xff\"\n");
  r = CodeConfig::from_file(bad_utf8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Config error: Failed to read config file " + bad_utf8.string() +
                                     ": stream did not contain valid UTF-8");

  // A failure in the content is wrapped: the outer message names the file, and the complete
  // message of from_hcl follows, so "Config error" appears twice.
  const auto json_syntax = write("c.json", "{\"default_model\": \"a/b\"}");
  r = CodeConfig::from_file(json_syntax);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().display().rfind("Config error: Failed to parse HCL config " + json_syntax.string() +
                                    ": Config error: Failed to parse HCL: 1:1: ",
                                0),
      0u)
      << r.error().display();

  const auto bad_value = write("d.hcl", "max_tool_rounds = -1\n");
  r = CodeConfig::from_file(bad_value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Config error: Failed to parse HCL config " + bad_value.string() +
                                     ": Config error: Failed to deserialize HCL config: invalid "
                                     "value: integer `-1`, expected u64 (at `max_tool_rounds`)");
}

TEST(CodeConfig, ModelLookups) {
  // The catalogue holds the awkward cases: an id containing "/", a provider with an empty name, a
  // second provider named "a", and one without models.
  const CodeConfig c = load(R"(
    providers {
      name = "a"
      models { id = "b/c" }
      models { id = "x" }
    }
    providers {
      name = ""
      models { id = "e" }
    }
    providers {
      name = "a"
      models { id = "only-second" }
    }
    providers { name = "empty" }
  )");
  struct Case {
    std::optional<std::string> default_model;
    const char* provider;  // nullptr: none expected
    const char* model;
  };
  // The split is at the first "/": "a/b/c" is provider "a" and id "b/c", and "/e" is the provider
  // with the empty name. "a/only-second" finds nothing, because the search stops at the first
  // provider named "a". "a/" asks for an empty id, which no model has.
  const Case cases[] = {
      {"a/b/c", "a", "b/c"},
      {"a/x", "a", "x"},
      {"/e", "", "e"},
      {std::nullopt, nullptr, nullptr},
      {"ax", nullptr, nullptr},   // no "/"
      {"A/x", nullptr, nullptr},  // case-sensitive
      {"a/only-second", nullptr, nullptr},
      {"empty/x", nullptr, nullptr},
      {"a/", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    // Each case works on its own copy, so changing default_model leaves the shared catalogue as
    // loaded.
    CodeConfig copy = c;
    copy.default_model = k.default_model;
    auto found = copy.default_model_config();
    const std::string label = k.default_model.value_or("<absent>");
    if (k.provider == nullptr) {
      EXPECT_FALSE(found) << label;
      continue;
    }
    ASSERT_TRUE(found) << label;
    EXPECT_EQ(found->first->name, k.provider) << label;
    EXPECT_EQ(found->second->id, k.model) << label;
    // Compares addresses, not contents: the result must point into copy, at its first or second
    // provider. A pointer into c, or to a temporary, would have equal names and still fail here.
    EXPECT_EQ(found->first, &copy.providers[found->first == &copy.providers[0] ? 0 : 1]);
  }
}

}  // namespace
}  // namespace kelvra::core::config
