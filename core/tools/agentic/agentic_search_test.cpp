/*
 * Runs the agentic_search tool through the executor on a few small files and checks its reports
 * and metadata, often as whole strings. The cases cover the three modes, files and ignore files
 * that a policy withholds, empty results, a missing query, cancellation and values taken from the
 * settings. Where a policy or the settings matter, the test puts them in the fixture's context
 * before the call. One test formats hand-made evidence regions directly, to fix the spacing
 * without a scan.
 */
#include "core/tools/agentic/agentic_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config/sections.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/agentic/internal/tool_test_fixture.hpp"
#include "core/tools/agentic/register.hpp"
#include "core/tools/executor.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::agentic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SearchTool : public testing::ToolTest {
 protected:
  SearchTool() : ToolTest("agentic_search") {
    // Search needs no model, so the client may be null as long as the parse tool is left off.
    register_agentic_tools(*ws.executor().registry(), nullptr, true, false);
    put("src/auth.rs",
        "fn main() {}\n// token check\nfn validate_token(jwt: &str) {\n  check(jwt)\n}\n");
    put("docs/notes.md", "JWT token notes\n");
    put("unrelated.txt", "nothing here\n");
  }
};

TEST_F(SearchTool, FastModeRanksFilesAndShowsMatchesInContext) {
  const ToolResult result = ok({{"query", "JWT token"}, {"context_lines", 1}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output,
            "Found 2 file(s) matching \"JWT token\"\n\n"
            "\u2500\u2500\u2500 " +
                at("src/auth.rs") +
                " (code, relevance: 1.07) \u2500\u2500\u2500\n"
                "  fn main() {}\n"
                "\u25B6 L2: // token check\n"
                "  fn validate_token(jwt: &str) {\n"
                "\n"
                "  // token check\n"
                "\u25B6 L3: fn validate_token(jwt: &str) {\n"
                "    check(jwt)\n"
                "\n"
                "  fn validate_token(jwt: &str) {\n"
                "\u25B6 L4:   check(jwt)\n"
                "  }\n"
                "\n"
                "\n"
                "\u2500\u2500\u2500 " +
                at("docs/notes.md") +
                " (docs, relevance: 0.90) \u2500\u2500\u2500\n"
                "\u25B6 L1: JWT token notes\n"
                "\n");
  ASSERT_TRUE(result.metadata);
  // dump gives a stable text because nlohmann's json sorts its keys. The keywords are the whole
  // phrase and then its words in lower case.
  EXPECT_EQ(result.metadata->get().dump(),
            R"({"keywords":["JWT token","jwt","token"],"mode":"fast","result_count":2})");
}

TEST_F(SearchTool, EveryModeLeavesOutFilesADenyRuleKeepsFromBeingRead) {
  put(".env", "JWT token=secret\n");
  // Its name holds both keywords, so filename_only would have reason to list it if the rule
  // failed.
  put("src/jwt_token.env", "JWT token=secret\n");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  policy->add_deny("Read(**/*.env)");
  policy->add_deny("Read(.env)");
  // The guard goes into the context and not onto the executor, so the call itself runs and the
  // tool leaves the denied files out.
  context.add_read_guard(policy);
  for (const char* mode : {"fast", "deep", "filename_only"}) {
    const ToolResult result = ok({{"query", "JWT token"}, {"mode", mode}});
    EXPECT_EQ(result.exit_code, 0) << mode;
    EXPECT_EQ(result.output.find(".env"), std::string::npos) << mode << ": " << result.output;
    EXPECT_EQ(result.output.find("secret"), std::string::npos) << mode << ": " << result.output;
  }
  // The same files are found when no rule keeps them out.
  context.read_guards.clear();
  // The counter-check: without the guard .env does turn up, so its absence above is the policy's
  // doing.
  EXPECT_NE(ok({{"query", "JWT token"}}).output.find(".env"), std::string::npos);
}

// An ignore file the policy keeps from being read changes nothing of what is found, in every
// mode, and the result names it; one it allows still ignores.
TEST_F(SearchTool, IgnoreFilesThePolicyKeepsFromBeingReadHaveNoEffect) {
  put(".ignore", "*_hidden.py\n");
  put("jwt_hidden.py", "JWT token=1\n");
  put("jwt_plain.py", "JWT token=2\n");
  // The expectations follow deny: when the ignore file may be read it hides jwt_hidden.py and is
  // not mentioned; when it may not, the file is found and .ignore is named in the result.
  for (const bool deny : {false, true}) {
    auto policy = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    if (deny) policy->add_deny("Read(.ignore)");
    // Drops the guard of the previous round, so that one policy at a time is judged.
    context.read_guards.clear();
    context.add_read_guard(policy);
    for (const char* mode : {"fast", "deep", "filename_only"}) {
      const std::string row = std::string(mode) + (deny ? " denied" : " allowed");
      const ToolResult result = ok({{"query", "JWT token"}, {"mode", mode}});
      EXPECT_EQ(result.exit_code, 0) << row;
      EXPECT_NE(result.output.find("jwt_plain.py"), std::string::npos) << row << result.output;
      EXPECT_EQ(result.output.find("jwt_hidden.py") != std::string::npos, deny)
          << row << ": " << result.output;
      EXPECT_EQ(result.output.find("1 ignore file was left out (the permission policy keeps it "
                                   "from being read): .ignore") != std::string::npos,
                deny)
          << row << ": " << result.output;
    }
  }
}

// Seven matches against five shown leave "2 more". With no context lines a blank line still
// follows each match.
TEST_F(SearchTool, FastModeShowsFiveMatchesAndCountsTheRest) {
  put("many.py", "alpha\nalpha\nalpha\nalpha\nalpha\nalpha\nalpha\n");
  const ToolResult result = ok({{"query", "alpha"}, {"context_lines", 0}});
  EXPECT_EQ(result.output, "Found 1 file(s) matching \"alpha\"\n\n\u2500\u2500\u2500 " +
                               at("many.py") +
                               " (code, relevance: 3.17) \u2500\u2500\u2500\n"
                               "\u25B6 L1: alpha\n\n\u25B6 L2: alpha\n\n\u25B6 L3: alpha\n\n"
                               "\u25B6 L4: alpha\n\n\u25B6 L5: alpha\n\n  ... 2 more matches\n");
}

TEST_F(SearchTool, DeepModeReportsEvidenceRegionsFromALargerPool) {
  std::string text;
  for (int i = 1; i <= 60; ++i) {
    text += (i == 5 || i == 50) ? "the needle\n" : "hay " + std::to_string(i) + "\n";
  }
  put("deep.go", text);
  put("small.go", "needle\n");
  // Asking for 1 doubles the pool to 2, so both files are in it before one region is kept. The
  // capitals in DEEP are accepted.
  const ToolResult result = ok({{"query", "needle"}, {"mode", "DEEP"}, {"max_results", 1}});
  ASSERT_TRUE(result.metadata);
  EXPECT_EQ(result.metadata->get().dump(),
            R"({"initial_pool_size":2,"keywords":["needle"],"mode":"deep","result_count":1})");
  // The one-line file has the larger score; its one line is the match.
  EXPECT_EQ(result.output,
            "Deep search found 1 evidence region(s) for \"needle\"\n\n"
            "\u2501\u2501\u2501 " +
                at("small.go") +
                " (code, evidence: 1.200) \u2501\u2501\u2501\n"
                "\u25B6 L   1: needle\n\n");
  // Two matches far apart on 60 lines (sigma 4.33, radius 13) give two groups.
  const ToolResult both = ok({{"query", "needle"}, {"mode", "deep"}, {"include", "deep.*"}});
  EXPECT_NE(both.output.find("  L  18: hay 18\n\n  L  37: hay 37\n"), std::string::npos)
      << both.output;
  EXPECT_NE(both.output.find("\u25B6 L   5: the needle\n"), std::string::npos);
  EXPECT_EQ(both.output.find("L  19:"), std::string::npos);
}

TEST(FormatDeepResults, GapsOfMoreThanTwoLinesStartANewGroup) {
  EvidenceRegion region;
  region.file.path = "/w/a.rs";
  region.file.kind = FileKind::kCode;
  region.score = 0.12345f;
  for (uint64_t n : {4, 5, 7, 11}) {
    region.sampled_lines.push_back({"l" + std::to_string(n), n, n == 5 ? 0u : 1u, 1.0f});
  }
  region.sampled_lines.push_back({"wide", 12345, 1, 1.0f});
  EXPECT_EQ(format_deep_results({region, region}, "q"),
            "Deep search found 2 evidence region(s) for \"q\"\n\n"
            "\u2501\u2501\u2501 /w/a.rs (code, evidence: 0.123) \u2501\u2501\u2501\n"
            "  L   4: l4\n\u25B6 L   5: l5\n  L   7: l7\n\n  L  11: l11\n\n  L12345: wide\n\n\n"
            "\u2501\u2501\u2501 /w/a.rs (code, evidence: 0.123) \u2501\u2501\u2501\n"
            "  L   4: l4\n\u25B6 L   5: l5\n  L   7: l7\n\n  L  11: l11\n\n  L12345: wide\n\n");
}

TEST_F(SearchTool, FilenameModeListsPathsInWalkOrder) {
  // A path is listed when its name holds either word: notes.md for notes, auth.rs for auth. The
  // mode is given by its short alias, and the metadata reports the full name.
  const ToolResult result = ok({{"query", "auth notes"}, {"mode", "Filename"}});
  std::vector<std::string> lines;
  std::stringstream in(result.output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Sorted first, so the comparison holds whichever directory the walk enters first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{at("docs/notes.md"), at("src/auth.rs")}));
  EXPECT_EQ(result.metadata->get().dump(), R"({"mode":"filename_only","result_count":2})");
  // A limit of 0 still yields a path in this mode, unlike in the fast search, where it finds
  // nothing.
  EXPECT_EQ(ok({{"query", "auth"}, {"mode", "filename_only"}, {"max_results", 0}}).output,
            at("src/auth.rs"));
  const ToolResult none = ok({{"query", "zebra"}, {"mode", "filename"}});
  EXPECT_EQ(none.output, "No files found matching: zebra");
  EXPECT_FALSE(none.metadata);
}

TEST_F(SearchTool, NothingFoundIsASuccessWithoutMetadata) {
  for (const char* mode : {"fast", "deep"}) {
    for (const char* query : {"", "zebra"}) {
      const ToolResult result = ok({{"query", query}, {"mode", mode}});
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.output, std::string("No results found for: ") + query +
                                   "\n\nTry broader keywords or check the search path.");
      EXPECT_FALSE(result.metadata);
    }
  }
  EXPECT_EQ(ok({{"query", ""}, {"mode", "filename_only"}}).output, "No files found matching: ");
  // The word token is in two of the files, so it is the limit of 0 that makes this result empty.
  EXPECT_EQ(ok({{"query", "token"}, {"max_results", 0}}).output,
            "No results found for: token\n\nTry broader keywords or check the search path.");
}

TEST_F(SearchTool, AMissingQueryIsAnError) {
  // A missing member, one that is not a string, and arguments that are no object at all lead to
  // the same message.
  for (const json& args : {json::object(), json{{"query", 5}}, json::array()}) {
    auto result = run(args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "query parameter is required");
  }
}

// The token is cancelled before the call, yet the prefix shows that the error comes from the
// search itself and which scan it was.
TEST_F(SearchTool, ACancelledSearchIsAnErrorInEveryMode) {
  const platform::CancellationToken cancel;
  cancel.cancel();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fast", "Search task failed: "},
      {"deep", "Search task failed: "},
      {"filename_only", "File search task failed: "}};
  for (const auto& [mode, prefix] : cases) {
    auto result = run({{"query", "token"}, {"mode", mode}}, cancel);
    ASSERT_FALSE(result.ok()) << mode;
    EXPECT_EQ(result.error().kind(), platform::ErrorKind::kCancelled);
    EXPECT_EQ(result.error().message().rfind(prefix, 0), 0u) << result.error().message();
  }
}

TEST_F(SearchTool, MalformedNumbersAndModesFallBackToTheSettings) {
  auto config = std::make_shared<config::AgenticSearchConfig>();
  config->max_results = 1;
  config->default_mode = "filename";
  context.agentic_search_config = config;
  // None of these is an unsigned integer. Two files hold the word, so a count of 1 shows that the
  // setting was used and not the default of 10.
  for (const json& limit : {json(-1), json(2.5), json("10")}) {
    const ToolResult result = ok({{"query", "token"}, {"mode", "fast"}, {"max_results", limit}});
    EXPECT_EQ(result.metadata->get().at("result_count"), 1) << limit.dump();
  }
  // A mode that is not a string means the configured one; an unknown name means fast.
  EXPECT_EQ(ok({{"query", "auth"}, {"mode", 3}}).metadata->get().at("mode"), "filename_only");
  EXPECT_EQ(ok({{"query", "token"}, {"mode", "regex"}}).metadata->get().at("mode"), "fast");
  EXPECT_EQ(search_mode_from_str(""), SearchMode::kFast);
}

TEST_F(SearchTool, SchemaListsTheArgumentsInKeyOrder) {
  const json schema = *AgenticSearchTool().parameters();
  EXPECT_EQ(schema.at("required"), json::array({"query"}));
  EXPECT_EQ(schema.at("properties").at("mode").at("enum"),
            json::array({"fast", "deep", "filename_only"}));
  // Forty characters reach to the end of the second key, enough to show the sorted order at the
  // start.
  EXPECT_EQ(schema.dump().substr(0, 40), R"({"additionalProperties":false,"examples")");
  EXPECT_FALSE(schema.at("properties").at("max_results").contains("default"));
}

}  // namespace
}  // namespace kelvra::core::tools::agentic
