/*
 * Runs the agentic_parse tool through the executor on files in a workspace, then checks the
 * functions behind it one at a time. In the tool tests a scripted client plays the model: a test
 * queues a reply, makes the call, and reads back the recorded request next to the report and its
 * metadata. The later tests call strategy detection, rendering, the structural summary and the
 * parser description directly, on documents built in memory, so that limits and fallbacks can be
 * met exactly. The last one checks what registration demands.
 */
#include "core/tools/agentic/agentic_parse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config/records.hpp"
#include "core/config/sections.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/agentic/internal/tool_test_fixture.hpp"
#include "core/tools/agentic/register.hpp"
#include "core/tools/executor.hpp"
#include "testing/scripted_llm_client.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::agentic {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ScriptedLlmClient;
using nlohmann::json;

class ParseTool : public testing::ToolTest {
 protected:
  ParseTool() : ToolTest("agentic_parse") {
    // The default initialiser of llm runs before this body, so the registry gets the very client
    // that the tests script. The flags leave the search tool off and switch the parse tool on.
    register_agentic_tools(*ws.executor().registry(), llm, false, true);
  }

  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
};

TEST_F(ParseTool, AQuestionSendsTheRenderedDocumentAndReportsTheAnswer) {
  put("notes.md", "# Title\n\nSome text here.\n");
  llm->push_reply(ScriptedLlmClient::text("Forty-two."));
  const ToolResult result = ok({{"path", "notes.md"}, {"query", "What?"}});
  EXPECT_EQ(result.exit_code, 0);
  // Three lines, because the blank one counts and the final newline opens no fourth; five words,
  // because the lone # is one. The summary leaves the blank line out, while the prompt below keeps
  // it.
  EXPECT_EQ(result.output, "# Agentic Parse: `" + at("notes.md") +
                               "`\n\n- **Strategy**: `narrative`\n- **Default Parser**: `unset`\n"
                               "- **Blocks**: 1 (non-empty: 1)\n- **Lines**: 3\n- **Words**: 5\n"
                               "\n## Structural Summary\n\n### Raw Content\n\n> # Title\n"
                               "> Some text here.\n\n"
                               "\n## Query Answer\n\nForty-two.\n");
  const auto requests = llm->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].system,
            "You are a document analysis assistant. The user will provide document content and "
            "ask you to extract information from it. Answer based solely on the provided "
            "content. Be concise.");
  EXPECT_TRUE(requests[0].tools.empty());
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].text(),
            "Document: `" + at("notes.md") +
                "`\nParse strategy: narrative\n\n--- DOCUMENT ---\n## Block 1: raw\n# Title\n\n"
                "Some text here.\n\n\n--- END DOCUMENT ---\n\nQuery: What?");
  // The whole object is compared, so an added or dropped key fails here. default_parser is null
  // because this test sets no parser settings.
  json expected = {{"blocks", 1},      {"default_parser", nullptr}, {"file", at("notes.md")},
                   {"lines", 3},       {"llm_blocks_included", 1},  {"llm_input_truncated", false},
                   {"llm_used", true}, {"non_empty_blocks", 1},     {"strategy", "narrative"},
                   {"words", 5}};
  EXPECT_EQ(result.metadata->get(), expected);
}

// The start of an answer, cut off at the output limit (in either provider's words), is not shown
// as the answer.
TEST_F(ParseTool, AnAnswerCutOffAtTheOutputLimitIsNoAnswer) {
  put("notes.md", "# Title\n\nSome text here.\n");
  for (const char* stop : {"max_tokens", "length"}) {
    llm::LlmResponse cut = ScriptedLlmClient::text("Reading");
    cut.stop_reason = stop;
    llm->push_reply(cut);
    // A cut-off reply does not fail the call: ok() still gets a report, with the reason in the
    // answer section. Each call uses up one scripted reply, so one is queued per round.
    const ToolResult result = ok({{"path", "notes.md"}, {"query", "What?"}});
    EXPECT_NE(result.output.find("\n## Query Answer\n\n[LLM extraction failed: The model's reply "
                                 "was cut off at the output limit]\n"),
              std::string::npos)
        << result.output;
  }
}

// With a budget of 0 the document part of the prompt is empty, yet the request still goes out,
// which is how the scripted failure reaches the report. The empty query counts as a question too;
// leaving the argument out is what skips the model, as the next test shows.
TEST_F(ParseTool, ABudgetOfZeroSendsNothingAndSaysSo) {
  put("empty.txt", "");
  llm->push(ScriptedLlmClient::fail("provider down"));
  auto config = std::make_shared<config::DefaultParserConfig>();
  context.default_parser_config = config;
  const ToolResult result = ok({{"path", "empty.txt"}, {"query", ""}, {"max_chars", 0}});
  EXPECT_NE(result.output.find("- **Default Parser**: `enabled=true, max_file_size_mb=50, "
                               "ocr=unset`\n- **Blocks**: 1 (non-empty: 0)\n- **Lines**: 0\n"
                               "- **Words**: 0\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("\n## Query Answer\n\n[LLM extraction failed: provider down]\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(llm->requests().at(0).messages[0].text().find(
                "--- DOCUMENT ---\n\n--- END DOCUMENT ---\nLLM input was truncated to 0 chars "
                "across 0 block(s).\n\nQuery: "),
            std::string::npos);
  // llm_used tells that the model was asked, not that it answered. The input counts as truncated
  // although the file has no text to lose.
  EXPECT_EQ(result.metadata->get().at("llm_used"), true);
  EXPECT_EQ(result.metadata->get().at("llm_input_truncated"), true);
  EXPECT_EQ(result.metadata->get().at("strategy"), "narrative");
  EXPECT_EQ(result.metadata->get().at("default_parser"),
            (json{{"enabled", true}, {"max_file_size_mb", 50}, {"ocr", nullptr}}));
}

TEST_F(ParseTool, WithoutAQuestionTheModelIsNotAsked) {
  put("main.rs", "pub fn main() {}\nstruct A;\n");
  const ToolResult result = ok({{"path", at("main.rs")}, {"strategy", "CODE"}});
  EXPECT_TRUE(llm->requests().empty());
  EXPECT_NE(result.output.find("### Symbols\n\n- `pub fn main() {}`\n- `struct A;`\n"),
            std::string::npos);
  EXPECT_EQ(result.output.find("Query Answer"), std::string::npos);
  EXPECT_EQ(result.metadata->get().at("llm_used"), false);
}

// Two kinds of failure are told apart. A path that is missing, cannot be resolved or leaves the
// workspace is an error of the call; a file that is found but refused as binary or too large is a
// normal result with exit code 1 and an explanation.
TEST_F(ParseTool, FailuresOfThePathAndTheRead) {
  auto missing = run(json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "path parameter is required");
  auto absent = run({{"path", "nope.txt"}});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message().rfind("Failed to resolve path: ", 0), 0u);
  kelvra::testing::TempDir outside("kelvra-agentic-outside");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the call.
  std::ofstream(outside.path() / "x.txt") << "secret";
  // The path is a declared read: the executor's boundary check stops it before the tool runs.
  auto escape = run({{"path", (outside.path() / "x.txt").string()}});
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().message().rfind("Workspace boundary violation: ", 0), 0u)
      << escape.error().message();

  // The length is passed because the bytes include a zero: without it the string would end after
  // two of the four.
  put("blob.bin", std::string("\xFF\xFE\x00\x01", 4));
  const ToolResult binary = ok({{"path", "blob.bin"}});
  EXPECT_EQ(binary.exit_code, 1);
  EXPECT_EQ(binary.output, "Cannot read `" + at("blob.bin") +
                               "` \u2014 it appears to be a binary file with no registered "
                               "parser. Register a DocumentParser for this format via "
                               "SessionOptions.");
  EXPECT_FALSE(binary.metadata);
  // The text read is bounded: a huge file is refused rather than read whole.
  put("huge.log", std::string(docs::PlainTextParser::kMaxFileSize + 1, 'a'));
  const ToolResult huge = ok({{"path", "huge.log"}});
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_NE(huge.output.find("larger than the 1048576 bytes"), std::string::npos);
}

TEST_F(ParseTool, AReadRuleOnThePathStopsTheParse) {
  put(".env", "TOKEN=1\n");
  auto policy =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy::permissive());
  // The base policy is permissive, so this one rule is what blocks the call. The policy is set on
  // the executor, which refuses with an error, and no report is made.
  policy->add_deny("Read(.env)");
  ws.executor().set_guard_policy(policy);
  auto refused = run({{"path", ".env"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Defense-in-depth: Tool 'agentic_parse' is blocked by guard permission policy");
}

TEST_F(ParseTool, AParserThatFailsFallsBackToTheText) {
  // The plain-text parser refuses files over its limit; the default registry's has 1 MiB, and a
  // registry parser for ".md" that fails leaves the file to the text read.
  class Failing : public docs::DocumentParser {
   public:
    std::string name() const override { return "failing"; }
    std::vector<std::string> supported_extensions() const override { return {"md"}; }
    platform::Result<std::string> parse(const fs::path&) const override {
      return platform::Error("broken");
    }
    // The 12 bytes of a.md are under this limit, so size is no reason to pass the parser over and
    // its own error is what the tool has to deal with.
    uint64_t max_file_size() const override { return 1024; }
  };
  auto registry = docs::DocumentParserRegistry::empty();
  registry->register_parser(std::make_shared<Failing>());
  context.document_parsers = registry;
  put("a.md", "plain words\n");
  const ToolResult result = ok({{"path", "a.md"}});
  EXPECT_EQ(result.exit_code, 0);
  // Two words counted show that the text was read after the parser's error.
  EXPECT_EQ(result.metadata->get().at("words"), 2);
}

TEST_F(ParseTool, DocumentsComeFromTheRegistryParsers) {
  context.document_parsers = docs::DocumentParserRegistry::create();
  put("page.html",
      "<html><head><title>Guide</title></head><body><h1>Intro</h1><p>Hello there.</p>"
      "<h2>Usage</h2><p>Run it.</p></body></html>");
  const ToolResult result = ok({{"path", "page.html"}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_GE(result.metadata->get().at("blocks").get<int>(), 2) << result.output;
  EXPECT_NE(result.output.find("### Heading\n\n> Intro\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("> Hello there."), std::string::npos) << result.output;
}

// The second thread waits until the request is recorded before it cancels, so the token fires
// while the model's reply is pending. The query is essential: without one no request goes out and
// that loop would never end.
TEST_F(ParseTool, ACancelledQuestionEndsTheCall) {
  put("a.txt", "text\n");
  llm->push(ScriptedLlmClient::hang());
  const platform::CancellationToken cancel;
  std::thread canceller([&] {
    while (llm->requests().empty()) std::this_thread::yield();
    cancel.cancel();
  });
  auto result = run({{"path", "a.txt"}, {"query", "q"}}, cancel);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), platform::ErrorKind::kCancelled);
}

// A known extension decides first, whatever its letter case; the text matters for the names here
// that have none. Two comma lines out of three make a table, one out of two does not.
TEST(ParseStrategyDetection, ByExtensionThenByCommas) {
  const std::vector<std::tuple<std::string, std::string, ParseStrategy>> cases = {
      {"data.JSON", "", ParseStrategy::kStructured},
      {"a.graphql", "", ParseStrategy::kCode},
      {"a.TSV", "", ParseStrategy::kTabular},
      {"notes", "a,b,c\nx,y,z\nplain\n", ParseStrategy::kTabular},
      {"notes", "a,b,c\nplain\n", ParseStrategy::kNarrative},
      {".csv", "plain", ParseStrategy::kNarrative},  // a leading dot is no extension
      {"empty", "", ParseStrategy::kNarrative},
  };
  for (const auto& [name, text, expected] : cases) {
    EXPECT_EQ(detect_parse_strategy(name, text), expected) << name;
  }
  EXPECT_EQ(parse_strategy_from_str("CODE"), ParseStrategy::kCode);
  // Names are matched in any letter case but not trimmed, so the leading space turns a known name
  // into kAuto.
  EXPECT_EQ(parse_strategy_from_str(" code"), ParseStrategy::kAuto);
  EXPECT_EQ(parse_strategy_from_str("auto"), ParseStrategy::kAuto);
}

docs::DocumentBlock block(docs::DocumentBlockKind kind, std::string text,
                          std::optional<std::string> label = std::nullopt) {
  docs::DocumentBlock b;
  b.kind = kind;
  b.text = std::move(text);
  b.label = std::move(label);
  return b;
}

// The budget counts characters of the rendered text and not the marker, which comes on top. With
// 35, the first block takes 29 and the remaining 6 hold "## Blo" of the second, which is cut and
// so not counted as included.
TEST(RenderDocument, CutsAtTheBudgetInCharacters) {
  docs::ParsedDocument doc;
  doc.blocks = {block(docs::DocumentBlockKind::kParagraph, " first "),
                block(docs::DocumentBlockKind::kParagraph, "second block text")};
  const std::string first = "## Block 1: paragraph\nfirst\n\n";  // 29 characters
  RenderedDocument r = render_document_for_llm(doc, 35);
  EXPECT_EQ(r.text, first + "## Blo\n\u2026 [truncated]");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.blocks_included, 1u);

  doc.blocks.resize(1);
  r = render_document_for_llm(doc, 29);  // an exact fit is no cut
  EXPECT_EQ(r.text, first);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.blocks_included, 1u);
  // One character short: the cut text already ends in a newline, so the marker follows without
  // another one, unlike in the first case.
  r = render_document_for_llm(doc, 29 - 1);
  EXPECT_EQ(r.text, first.substr(0, 28) + "\u2026 [truncated]");

  doc.title = " \u00C9t\u00E9 ";
  doc.blocks[0].label = "Cap";
  // The fields are page, ordinal and source, but the rendered line puts the source first. Title
  // and source are trimmed.
  doc.blocks[0].location = docs::DocumentBlockLocation{2, 7, std::string(" s.pdf ")};
  r = render_document_for_llm(doc, 1000);
  EXPECT_EQ(r.text,
            "# Document: \u00C9t\u00E9\n\n## Block 1: paragraph (Cap)\nLocation: source=s.pdf, "
            "page=2, ordinal=7\nfirst\n\n");
  // The 12 characters of "# Document: " leave room for one more. That letter takes two bytes in
  // UTF-8, so a cut counted in bytes would split it.
  r = render_document_for_llm(doc, 13);  // the head alone is longer: cut, no marker
  EXPECT_EQ(r.text, "# Document: \u00C9");
  EXPECT_EQ(r.blocks_included, 0u);
  // A budget of 0 is reported as truncated even when there is nothing to cut.
  r = render_document_for_llm(docs::ParsedDocument{}, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.truncated);
}

TEST(StructuralSummary, FormsByStrategy) {
  docs::ParsedDocument doc;
  EXPECT_EQ(build_structural_summary(doc, ParseStrategy::kCode),
            "\n## Structural Summary\n\n(no structure detected)\n");

  std::string code;
  // Names f0 to f49 fill the 50 symbols shown, and f50 is the one counted as more. The indentation
  // is trimmed.
  for (int i = 0; i < 51; ++i) code += "  def f" + std::to_string(i) + "():\n";
  doc.blocks = {block(docs::DocumentBlockKind::kCode, code)};
  const std::string symbols = build_structural_summary(doc, ParseStrategy::kCode);
  EXPECT_NE(symbols.find("- `def f49():`\n\u2026 1 more symbols\n"), std::string::npos);
  EXPECT_EQ(symbols.find("f50"), std::string::npos);
  doc.blocks = {block(docs::DocumentBlockKind::kParagraph, "none here")};
  EXPECT_EQ(build_structural_summary(doc, ParseStrategy::kCode),
            "\n## Structural Summary\n\n(no symbols detected)\n");

  // The header is the first non-blank line, and the data rows are the non-blank ones after it, 1|2
  // and 3|4. The blank table and the paragraph add nothing.
  doc.blocks = {block(docs::DocumentBlockKind::kTable, "\n a | b \n1|2\n\n3|4\n", "T1"),
                block(docs::DocumentBlockKind::kTable, "  \n"),
                block(docs::DocumentBlockKind::kParagraph, "p")};
  EXPECT_EQ(build_structural_summary(doc, ParseStrategy::kTabular),
            "\n## Structural Summary\n\n### T1\n\nHeader row: `a | b`\nData rows: 2\n\n");

  // The general form, also for tabular documents without tables.
  doc = docs::ParsedDocument{};
  doc.title = "Doc";
  for (int i = 0; i < 13; ++i) doc.blocks.push_back(block(docs::DocumentBlockKind::kSlide, ""));
  // A blank label counts as none, so the heading comes from the kind. Of the four non-blank lines
  // three are quoted and one is counted.
  doc.blocks[0] = block(docs::DocumentBlockKind::kHeading, "a\n\nb\nc\nd\n", " ");
  doc.blocks[0].location = docs::DocumentBlockLocation{4, std::nullopt, std::nullopt};
  doc.blocks[1].label = "Named";
  const std::string general =
      "\n## Structural Summary\n\n### Doc\n\n### Heading\n\n_Location: page=4_\n\n> a\n> b\n"
      "> c\n_\u2026 1 more lines_\n\n### Named\n\n(empty block)\n\n### Slide\n\n(empty block)\n\n";
  EXPECT_EQ(build_structural_summary(doc, ParseStrategy::kTabular).rfind(general, 0), 0u);
  // Twelve of the thirteen blocks are shown, which leaves one.
  EXPECT_NE(build_structural_summary(doc, ParseStrategy::kNarrative)
                .find("(empty block)\n\n_\u2026 1 more blocks_\n"),
            std::string::npos);
}

TEST(DefaultParserDescription, NamesTheSettings) {
  EXPECT_EQ(describe_default_parser_config(nullptr), "unset");
  config::DefaultParserConfig c;
  c.enabled = false;
  c.ocr = config::DefaultParserOcrConfig{};
  // The whole description is compared, so a prompt that found its way into it would fail the test.
  c.ocr->prompt = "not shown";
  EXPECT_EQ(describe_default_parser_config(&c),
            "enabled=false, max_file_size_mb=50, ocr.enabled=true, ocr.model=unset, "
            "ocr.max_images=8, ocr.dpi=144");
}

TEST(RegisterAgenticTools, TheParseToolNeedsAClient) {
  kelvra::testing::TempDir dir;
  ToolExecutor executor(dir.path());
  // It is the parse flag together with a null client that throws; the search tests register search
  // alone with null. The same registry then takes the tool once a client is given.
  EXPECT_THROW(register_agentic_tools(*executor.registry(), nullptr, true, true), std::logic_error);
  register_agentic_tools(*executor.registry(), std::make_shared<ScriptedLlmClient>(), false, true);
  EXPECT_NE(executor.registry()->get("agentic_parse"), nullptr);
}

}  // namespace
}  // namespace kelvra::core::tools::agentic
