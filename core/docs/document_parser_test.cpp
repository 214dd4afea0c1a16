/*
 * Exercises the document records, the text helpers and the parsers, then the registry that ties
 * them together. Tests that need content write real files into a temporary directory and parse
 * them by path, while checks of parser choice pass bare names that need no file behind them.
 * Limits are probed on both sides of their edge, and a log capture tells apart the different
 * reasons for getting no document.
 */
#include "core/docs/document_parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/docs/default_parser.hpp"
#include "core/docs/internal/readers.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::docs {
namespace {

namespace fs = std::filesystem;
using internal::looks_like_heading;
using internal::normalize_text;
using internal::text_blocks;

// The stream is a temporary, so it is flushed and closed at the end of its statement, before a
// parser opens the returned path. Binary mode keeps line ends and invalid bytes exactly as given.
fs::path write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ParsedDocumentTest, TextRenderingTrimsAndSeparatesParts) {
  ParsedDocument doc = ParsedDocument::from_text("  padded  ");
  EXPECT_EQ(doc.blocks[0].text, "  padded  ");
  EXPECT_EQ(doc.blocks[0].kind, DocumentBlockKind::kRaw);
  EXPECT_EQ(doc.to_text(), "padded");

  ParsedDocument full;
  full.title = " Title ";
  // Covers each way a part can be blank: a label is joined to its text by one line feed, a blank
  // label vanishes, a label without text is still rendered, and a wholly blank block leaves no
  // gap. Only "body" and "plain" count as non-empty, hence 2 below.
  full.blocks = {{DocumentBlockKind::kParagraph, " label ", " body ", std::nullopt},
                 {DocumentBlockKind::kParagraph, "  ", "plain", std::nullopt},
                 {DocumentBlockKind::kHeading, "only label", "", std::nullopt},
                 {DocumentBlockKind::kParagraph, std::nullopt, "   ", std::nullopt}};
  EXPECT_EQ(full.to_text(), "Title\n\nlabel\nbody\n\nplain\n\nonly label");
  EXPECT_EQ(full.non_empty_block_count(), 2u);

  ParsedDocument blank;
  blank.blocks = {{DocumentBlockKind::kParagraph, std::nullopt, " \n", std::nullopt}};
  EXPECT_EQ(blank.to_text(), "");
}

TEST(ParsedDocumentTest, WithSourceMakesOrReplacesTheLocation) {
  DocumentBlock block = DocumentBlock{}.with_source("message");
  ASSERT_TRUE(block.location);
  EXPECT_EQ(block.location->source, "message");
  EXPECT_FALSE(block.location->page);
  block.location->ordinal = 2;
  // with_source can only be called on an rvalue, so a named block has to be moved. The ordinal set
  // above must survive, since only the source is replaced.
  block = std::move(block).with_source("other");
  EXPECT_EQ(block.location->source, "other");
  EXPECT_EQ(block.location->ordinal, 2u);
}

TEST(TextHelpersTest, NormalizeAndBlocks) {
  // One input for several rules: the double space collapses, CRLF becomes a line feed, the run of
  // empty lines shrinks to one, and the space before "word" goes.
  const std::string text = "two  words\r\n\n\n word";
  EXPECT_EQ(normalize_text(text), "two words\n\nword");
  auto blocks = text_blocks(text, DocumentBlockKind::kParagraph);
  ASSERT_EQ(blocks.size(), 2u);
  // The caller asked for paragraphs, but a piece that looks like a heading is given that kind
  // instead.
  EXPECT_EQ(blocks[0].kind, DocumentBlockKind::kHeading);
  EXPECT_EQ(blocks[1].text, "word");
  EXPECT_EQ(normalize_text("\n\n a \n b\n\n"), "a\nb");
}

TEST(TextHelpersTest, HeadingDetection) {
  struct Case {
    std::string text;
    bool heading;
  };
  // Pairs around each rule: 80 characters pass and 81 do not, a leading number sign outweighs the
  // final full stop, a colon matters only at the end, and a trailing line feed does not make a
  // third line.
  const Case cases[] = {
      {"Ends with a full stop.", false},
      {"one\ntwo\nthree", false},
      {std::string(81, 'x'), false},
      {std::string(80, 'x'), true},
      {"# Starts with a number sign and ends with one.", true},
      {"Time: nine o'clock", true},
      {"Ends with colon:", false},
      {"", false},
      {"Two\nlines\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_heading(c.text), c.heading) << c.text;
}

TEST(PlainTextParserTest, ReadsUtf8AndFailsWithTheReason) {
  testing::TempDir dir;
  PlainTextParser parser;
  EXPECT_EQ(*parser.parse(write(dir.path(), "a.txt", "héllo\n")), "héllo\n");
  // The byte 0xFF cannot occur in UTF-8, so the read fails on content although the file exists.
  auto bad = parser.parse(write(dir.path(), "bad.rs", "\xff\xfe"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "plain-text parser: failed to read " +
                                       (dir.path() / "bad.rs").string() +
                                       ": stream did not contain valid UTF-8");
  EXPECT_TRUE(parser.can_parse("x/Makefile.TXT"));
  EXPECT_FALSE(parser.can_parse("README"));
}

TEST(RegistryTest, ChoosesByExtensionAndAppliesTheSizeLimit) {
  testing::TempDir dir;
  auto registry = DocumentParserRegistry::create();
  ASSERT_EQ(registry->parsers().size(), 2u);
  EXPECT_EQ(registry->find_parser("A.TXT")->name(), "plain-text");
  EXPECT_EQ(registry->find_parser("page.html")->name(), "default-parser");
  EXPECT_EQ(registry->find_parser("scan.PDF")->name(), "default-parser");
  // No extension to look up, and no registered parser's can_parse accepts the name either.
  EXPECT_EQ(registry->find_parser("Makefile"), nullptr);

  platform::LogCapture logs;
  EXPECT_FALSE(registry->parse_file_document(write(dir.path(), "README", "text")));
  // Having no parser for a file is silent, unlike the size limit and parser failures below.
  EXPECT_TRUE(logs.records().empty());

  const fs::path exact = write(dir.path(), "exact.txt", std::string(1048576, 'a'));
  auto parsed = registry->parse_file_document(exact);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->blocks[0].text.size(), 1048576u);

  // One byte more than the accepted file above: the limit itself is still allowed.
  const fs::path over = write(dir.path(), "over.txt", std::string(1048577, 'a'));
  EXPECT_FALSE(registry->parse_file_document(over));
  auto skipped = logs.records_with_message("Skipping " + over.string() +
                                           " (1048577): exceeds parser 'plain-text' limit of "
                                           "1048576 bytes");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, platform::Level::kDebug);
  EXPECT_EQ(skipped[0].target, "kelvra_code_core::document_parser");

  const fs::path missing = dir.path() / "missing.txt";
  EXPECT_FALSE(registry->parse_file_document(missing));
  auto failed = logs.records();
  ASSERT_FALSE(failed.empty());
  // The capture still holds the debug line of the oversized file, so only the last record belongs
  // to the missing one. Its message nests the registry's prefix, the parser's context and the
  // system's reason.
  EXPECT_EQ(failed.back().level, platform::Level::kWarn);
  EXPECT_EQ(failed.back().message, "Parser 'plain-text' failed on " + missing.string() +
                                       ": plain-text parser: failed to read " + missing.string() +
                                       ": No such file or directory");
}

TEST(RegistryTest, DisabledDefaultParserLeavesMarkupToPlainText) {
  testing::TempDir dir;
  config::DefaultParserConfig config;
  config.enabled = false;
  auto registry = DocumentParserRegistry::new_with_default_parser_config(config);
  ASSERT_EQ(registry->parsers().size(), 1u);
  auto parsed = registry->parse_file_document(write(dir.path(), "p.html", "<p>x</p>"));
  ASSERT_TRUE(parsed);
  // With the default parser gone, HTML falls to the plain-text parser, which keeps the tags as raw
  // text; PDF has no such fallback.
  EXPECT_EQ(parsed->blocks[0].kind, DocumentBlockKind::kRaw);
  EXPECT_EQ(parsed->blocks[0].text, "<p>x</p>");
  EXPECT_EQ(registry->find_parser("a.pdf"), nullptr);
  EXPECT_TRUE(DocumentParserRegistry::empty()->parsers().empty());
}

// Claims its extension in upper case, so finding it by "a.pdf" also shows that registration
// ignores the case of what a parser declares.
class PdfTaker : public DocumentParser {
 public:
  std::string name() const override { return "pdf-taker"; }
  std::vector<std::string> supported_extensions() const override { return {"PDF"}; }
  platform::Result<std::string> parse(const fs::path&) const override { return std::string("x"); }
  uint64_t max_file_size() const override { return 10; }
};

TEST(RegistryTest, ALaterRegistrationWins) {
  auto registry = DocumentParserRegistry::create();
  registry->register_parser(std::make_shared<PdfTaker>());
  // The default parser loses only its "pdf" entry and stays in the list, which therefore grows to
  // three.
  EXPECT_EQ(registry->parsers().size(), 3u);
  EXPECT_EQ(registry->find_parser("a.pdf")->name(), "pdf-taker");
}

TEST(RegistryTest, ZeroMegabytesSkipsEveryNonEmptyDocument) {
  testing::TempDir dir;
  config::DefaultParserConfig config;
  config.max_file_size_mb = 0;
  auto registry = DocumentParserRegistry::new_with_default_parser_config(config);
  // The limit becomes 0 bytes, which the 8 bytes written here exceed.
  EXPECT_FALSE(registry->parse_file_document(write(dir.path(), "a.html", "<p>x</p>")));
}

TEST(DefaultParserTest, RefusesExtensionsOutsideItsTable) {
  DefaultParser parser(config::DefaultParserConfig{}, nullptr);
  auto parsed = parser.parse_document("notes.txt");
  ASSERT_FALSE(parsed.ok());
  // An unsupported extension and a missing one give the same message, so it cannot contain the
  // path.
  EXPECT_EQ(parsed.error().message(), parser.parse_document("noext").error().message());
  EXPECT_EQ(parser.max_file_size(), 50u * 1048576u);
}

TEST(DefaultParserTest, PdfQualityTest) {
  // 100 characters in 19 words go to OCR.
  std::string nineteen;
  // 18 words of 4 letters with a space make 90 characters, and the last word adds 10. With 82 of
  // 100 characters alphanumeric, the word count is what fails.
  for (int i = 0; i < 18; ++i) nineteen += "wwww ";
  nineteen += std::string(10, 'w');
  ASSERT_EQ(nineteen.size(), 100u);
  EXPECT_FALSE(DefaultParser::pdf_text_is_good(nineteen));
  // 80 characters, 20 words, 36 alphanumeric: a share of exactly 0.45 is kept.
  std::string edge;
  // 16 groups with 2 letters, 3 with one and a last one with one give 36 letters in 20 words; 36 /
  // 80 = 0.45.
  for (int i = 0; i < 16; ++i) edge += "ab. ";
  for (int i = 0; i < 3; ++i) edge += "a.. ";
  edge += "a...";
  ASSERT_EQ(edge.size(), 80u);
  EXPECT_TRUE(DefaultParser::pdf_text_is_good(edge));
  // Dropping the first letter leaves 35 of 79 characters, a share of about 0.443.
  EXPECT_FALSE(DefaultParser::pdf_text_is_good(edge.substr(1)));
  EXPECT_FALSE(DefaultParser::pdf_text_is_good("   "));
}

}  // namespace
}  // namespace kelvra::core::docs
