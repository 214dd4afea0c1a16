// The default parser's readers on real documents (core/docs/testdata, made by make_fixtures.py)
// and on hand-written markup, mail and RTF texts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/docs/default_parser.hpp"
#include "core/docs/internal/readers.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "testing/compressed_body.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::docs {
namespace {

namespace fs = std::filesystem;
using Kind = DocumentBlockKind;

// The macro has to reach the compiler as something a path can be built from. The tests read the
// fixtures in this directory and write nothing there; files made during a test go into a TempDir
// of its own.
const fs::path kData = KELVRA_DOCS_TESTDATA;

// The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
// the file closed before the path is handed back and a parser opens it. Binary mode keeps line
// feeds and bytes above 127 as given.
fs::path write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A default configuration and no OCR provider: a PDF without text then has nowhere else to go and
// fails. Callers get a new parser per call, so one test's parse leaves nothing behind for the
// next.
DefaultParser plain_parser() { return DefaultParser(config::DefaultParserConfig{}, nullptr); }

// EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one. After a failed parse the caller goes on with an empty document, which
// is why tests check the number of blocks with ASSERT before indexing them.
ParsedDocument parse_ok(const fs::path& path) {
  auto parsed = plain_parser().parse_document(path);
  EXPECT_TRUE(parsed.ok()) << path << ": " << (parsed.ok() ? "" : parsed.error().display());
  return parsed.ok() ? std::move(parsed).value() : ParsedDocument{};
}

// Returns the displayed error for the caller to compare. When the parse succeeds against
// expectation the empty string comes back, so a caller's comparison with a message fails as well.
std::string failure(const fs::path& path) {
  auto parsed = plain_parser().parse_document(path);
  EXPECT_FALSE(parsed.ok()) << path;
  return parsed.ok() ? std::string() : parsed.error().display();
}

// --- containers --------------------------------------------------------------------------------

TEST(OfficeReaderTest, DocxBodyFirstWithHeadingsAndRunsJoined) {
  ParsedDocument doc = parse_ok(kData / "report.docx");
  EXPECT_EQ(doc.title, "report.docx");
  ASSERT_GE(doc.blocks.size(), 6u);
  EXPECT_EQ(doc.blocks[0].text, "Quarterly Report");
  EXPECT_EQ(doc.blocks[0].kind, Kind::kHeading);
  EXPECT_EQ(doc.blocks[0].label, "word/document.xml");
  // The three values are the page, the block's place within its source, counted from 1, and the
  // source. A Word document's block has no page, hence nullopt.
  EXPECT_EQ(doc.blocks[0].location, (DocumentBlockLocation{std::nullopt, 1, "word/document.xml"}));
  EXPECT_EQ(doc.blocks[1].text, "Revenue grew by ten percent this quarter.");
  EXPECT_EQ(doc.blocks[1].kind, Kind::kParagraph);
  EXPECT_EQ(doc.blocks[2].text, "alpha beta");  // runs are joined as written, spaces kept
  // The last two blocks are looked up from the end, so the number of body paragraphs before them
  // may differ without touching these checks. The footer is expected just before the header, both
  // after the body.
  const DocumentBlock& last = doc.blocks.back();
  EXPECT_EQ(last.text, "Header text");
  EXPECT_EQ(last.label, "word/header1.xml");
  EXPECT_EQ(doc.blocks[doc.blocks.size() - 2].text, "Footer text");
}

TEST(OfficeReaderTest, SpreadsheetRowsCloseUpOverEmptyCells) {
  ParsedDocument doc = parse_ok(kData / "book.xlsx");
  ASSERT_EQ(doc.blocks.size(), 2u);               // the empty sheet gives no block
  EXPECT_EQ(doc.blocks[0].kind, Kind::kHeading);  // the sheet's name
  EXPECT_EQ(doc.blocks[0].text, "Sales");
  EXPECT_EQ(doc.blocks[1].kind, Kind::kTable);
  EXPECT_EQ(doc.blocks[1].label, "xl/worksheets/sheet1.xml");
  // Rows of two values stand under a header of three: an empty cell leaves no tab behind, so
  // "South\tlate" has one tab, and a value's position in its row does not tell which column it
  // came from.
  EXPECT_EQ(doc.blocks[1].text, "Region\tUnits\tNote\nNorth\t12\nSouth\tlate");
}

TEST(OfficeReaderTest, SlidesGetPagesAndBlockLabels) {
  ParsedDocument doc = parse_ok(kData / "deck.pptx");
  // A slide's runs are not paragraphs of their own: each slide reads as one line of text.
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(doc.blocks[0].text, "Welcome First slide body text. It is a sentence.");
  EXPECT_EQ(doc.blocks[0].kind, Kind::kSlide);
  EXPECT_EQ(doc.blocks[0].label, "ppt/slides/slide1.xml");
  EXPECT_EQ(doc.blocks[0].location, (DocumentBlockLocation{1, 1, "ppt/slides/slide1.xml"}));
  EXPECT_EQ(doc.blocks[1].location, (DocumentBlockLocation{2, 1, "ppt/slides/slide2.xml"}));
}

TEST(OfficeReaderTest, SlideNumbersAndBlockLabels) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "made.pptx";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const char* name :
       {"ppt/slides/slide1.xml", "ppt/slides/slide10.xml", "ppt/slides/slide2.xml"}) {
    // libzip does not copy a buffer given with a zero last argument to zip_source_buffer; it reads
    // the bytes when the archive is closed. The string is static so that it outlives the loop body
    // and still stands at zip_close.
    static const std::string xml = "<sld><p>Title</p><p>Body one.\n\nBody two.</p></sld>";
    zip_file_add(archive, name, zip_source_buffer(archive, xml.data(), xml.size(), 0), 0);
  }
  // The archive is written to disk here, from the buffers added above. Parsing before this call
  // would find no finished container.
  zip_close(archive);
  ParsedDocument doc = parse_ok(path);
  ASSERT_EQ(doc.blocks.size(), 6u);  // "Title\nBody one." and "Body two." per slide
  EXPECT_EQ(doc.blocks[0].kind, Kind::kHeading);
  EXPECT_EQ(doc.blocks[1].kind, Kind::kSlide);
  // A file's first block carries the bare entry name as its label; later ones add their number,
  // here 2.
  EXPECT_EQ(doc.blocks[1].label, "ppt/slides/slide1.xml: block 2");
  // Entries come in byte order of their names, so slide10.xml stands before slide2.xml ('1' sorts
  // before '2') and its two blocks are at indexes 2 and 3. The page number is taken from the name,
  // not from the position: 10 here, and 2 for the last slide's blocks.
  EXPECT_EQ(doc.blocks[2].location, (DocumentBlockLocation{10, 1, "ppt/slides/slide10.xml"}));
  EXPECT_EQ(doc.blocks[5].location, (DocumentBlockLocation{2, 2, "ppt/slides/slide2.xml"}));
}

TEST(OfficeReaderTest, OpenDocumentContentAfterMetaAndStyles) {
  ParsedDocument doc = parse_ok(kData / "notes.odt");
  std::vector<const DocumentBlock*> content;
  for (const auto& block : doc.blocks) {
    // Other parts of the container give blocks too, so the content's blocks are picked out by
    // source. The check on the last block of the document then shows that the content comes after
    // the others.
    if (block.location->source == "content.xml") content.push_back(&block);
  }
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]->kind, Kind::kHeading);
  EXPECT_EQ(content[0]->text, "Minutes");
  EXPECT_EQ(content[0]->label, "content.xml");
  EXPECT_EQ(content[2]->label, "content.xml: block 3");
  EXPECT_EQ(content[2]->text, "It closed at ten.");
  EXPECT_EQ(doc.blocks.back().text, "It closed at ten.");

  ParsedDocument sheet = parse_ok(kData / "scores.ods");
  EXPECT_NE(sheet.to_text().find("Ada"), std::string::npos);
}

// An OpenDocument container whose content.xml holds `body` in the office body's `kind`
// ("text", "spreadsheet").
fs::path write_content(const fs::path& path, const std::string& kind, const std::string& body) {
  // The container holds content.xml alone, with no mimetype or manifest entry, and the tests count
  // on the reader accepting that. `body` is pasted in unescaped: it must be well-formed and use
  // just the prefixes declared here (office, table, text). The string has to live until zip_close,
  // which reads it.
  const std::string xml =
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:" +
      kind + ">" + body + "</office:" + kind + "></office:body></office:document-content>";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_file_add(archive, "content.xml", zip_source_buffer(archive, xml.data(), xml.size(), 0), 0);
  zip_close(archive);
  return path;
}

fs::path write_odt(const fs::path& path, const std::string& body) {
  return write_content(path, "text", body);
}

TEST(OfficeReaderTest, OpenDocumentListsReadAsIndentedItems) {
  testing::TempDir dir;
  // An empty item leaves no line, a further paragraph of an item stands under its first, and a
  // paragraph in a paragraph (a note's) starts a line of its own.
  ParsedDocument doc = parse_ok(write_odt(
      dir.path() / "list.odt",
      "<text:p>Intro <text:note><text:note-body><text:p>note</text:p></text:note-body>"
      "</text:note></text:p><text:list><text:list-item><text:p>one</text:p><text:p>more</text:p>"
      "<text:list><text:list-item><text:p> two </text:p></text:list-item>"
      "<text:list-item><text:p/></text:list-item></text:list></text:list-item>"
      "<text:list-header><text:p>aside</text:p></text:list-header></text:list>"));
  ASSERT_EQ(doc.blocks.size(), 2u);
  // The note's paragraph stays in the same block but on a line of its own, and the space that
  // stood before it after "Intro" is gone.
  EXPECT_EQ(doc.blocks[0].text, "Intro\nnote");
  // Traced: "one" opens the item with "* "; "more" is the same item's second paragraph, indented
  // by two without a bullet; " two " is trimmed and sits one level deeper; the empty item adds
  // nothing; the list header's "aside" is indented like item text but has no bullet.
  EXPECT_EQ(doc.blocks[1].text, "* one\n  more\n  * two\n  aside");

  // Nesting past the shown depth is flattened to it.
  std::string deep;
  // Items are nested 300 deep with one "L" at each level, and the second loop closes them in turn,
  // so the markup stays well-formed.
  for (int i = 1; i <= 300; ++i) deep += "<text:list><text:list-item><text:p>L</text:p>";
  for (int i = 1; i <= 300; ++i) deep += "</text:list-item></text:list>";
  doc = parse_ok(write_odt(dir.path() / "deep.odt", deep));
  ASSERT_EQ(doc.blocks.size(), 1u);
  const std::string& text = doc.blocks[0].text;
  // Level n is indented by 2 * (n - 1) spaces, so 2 * 255 = 510 spaces belong to level 256. The
  // last line comes from level 300 and would have 598 if the depth were not capped.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), std::string(2 * 255, ' ') + "* L");
  // The closing line feed in the search text rules out the last line, so this finds an earlier
  // line at the same 510 spaces: several levels share the deepest indent, which is what flattening
  // means.
  EXPECT_NE(text.find("\n" + std::string(2 * 255, ' ') + "* L\n"), std::string::npos);
}

fs::path write_ods(const fs::path& path, const std::string& table) {
  return write_content(path, "spreadsheet",
                       "<table:table table:name=\"S\">" + table + "</table:table>");
}

// Repeat counts let a few bytes of XML stand for millions of cells. The test checks the two sides
// of handling them: small repeats are written out in full and empty ones dropped, while a huge one
// stops at the output cap.
TEST(OfficeReaderTest, RepeatedTableCellsAreShownAsManyTimesWithinTheCap) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string table;
    std::string text;
  };
  const std::string cell = "<table:table-cell><text:p>x</text:p></table:table-cell>";
  // In "cells" the 5 repeats three times, the four empty cells before x close up and the 1024
  // after it leave no trailing tabs. In "rows" x appears twice, the covered cell adds nothing and
  // about a million empty rows add no lines. In "paragraphs" the break between paragraphs and the
  // tab inside the cell both become a space, so a tab in the output still means a new cell.
  const Case cases[] = {
      {"cells",
       "<table:table-row><table:table-cell table:number-columns-repeated=\"3\">"
       "<text:p>5</text:p></table:table-cell><table:table-cell "
       "table:number-columns-repeated=\"4\"/>" +
           cell + "<table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>",
       "5\t5\t5\tx"},
      {"rows",
       "<table:table-row table:number-rows-repeated=\"2\">" + cell +
           "<table:covered-table-cell/></table:table-row><table:table-row "
           "table:number-rows-repeated=\"1048000\"><table:table-cell "
           "table:number-columns-repeated=\"1024\"/></table:table-row>",
       "x\nx"},
      {"paragraphs",
       "<table:table-row><table:table-cell><text:p>one</text:p><text:p>two"
       "<text:tab/>three</text:p></table:table-cell>" +
           cell + "</table:table-row>",
       "one two three\tx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedDocument doc = parse_ok(write_ods(dir.path() / (std::string(c.name) + ".ods"), c.table));
    // One block: the table's name "S" gives none here, whereas the xlsx fixture's sheet name is
    // read as a heading.
    ASSERT_EQ(doc.blocks.size(), 1u);
    EXPECT_EQ(doc.blocks[0].kind, Kind::kTable);
    EXPECT_EQ(doc.blocks[0].text, c.text);
  }

  // A repeat that would pass the cap is cut there and closed as every capped output is.
  ParsedDocument doc = parse_ok(
      write_ods(dir.path() / "huge.ods",
                "<table:table-row><table:table-cell table:number-columns-repeated=\"1000000\">"
                "<text:p>5</text:p></table:table-cell></table:table-row>"
                "<table:table-row table:number-rows-repeated=\"1000000000\">" +
                    cell + "</table:table-row>"));
  ASSERT_EQ(doc.blocks.size(), 1u);
  const std::string& text = doc.blocks[0].text;
  // The bound covers the kept text and the closing notice together. Written out in full, the table
  // would take about 2 GB.
  EXPECT_LE(text.size(), tools::kOutputCap + tools::kClosingRoom);
  EXPECT_TRUE(text.starts_with("5\t5\t5")) << text.substr(0, 100);
  // The notice stands on the last line, so everything after the final line feed is the notice
  // alone and can be compared exactly.
  const std::string closing = text.substr(text.rfind('\n') + 1);
  // The second number is the length of the whole table: the first row is one "5" and 999,999 times
  // "\t5", which makes 1,999,999 bytes, and a billion rows of "\nx" add 2,000,000,000. The sum,
  // 2,001,999,999, still fits a 32-bit int.
  EXPECT_EQ(closing, tools::truncation_notice(1 + 102400, 1 + 999999 * 2 + 2'000'000'000,
                                              tools::kRestOfTool));
}

TEST(OfficeReaderTest, EpubChaptersInNameOrder) {
  ParsedDocument doc = parse_ok(kData / "book.epub");
  EXPECT_EQ(doc.title, "book.epub");
  std::vector<std::string> texts;
  for (const auto& block : doc.blocks) texts.push_back(block.text);
  // Gives the index of the first block with that text, or texts.size() when there is none; the
  // ASSERT_LT that follows uses this to check that the text was found at all.
  auto at = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  ASSERT_LT(at("It was a quiet morning."), static_cast<long>(texts.size()));
  EXPECT_LT(at("It was a quiet morning."), at("And then it was evening."));
  size_t chapter = static_cast<size_t>(at("Opening"));
  // The block before the chapter's first is read next, so the index must be above zero.
  ASSERT_GT(chapter, 0u);
  // A metadata block naming the source stands ahead of the chapter. It shares the chapter's label
  // but is not counted among its blocks: "Opening", right after it, has ordinal 1.
  const DocumentBlock& marker = doc.blocks[chapter - 1];
  EXPECT_EQ(marker.kind, Kind::kMetadata);
  EXPECT_EQ(marker.text, "source: " + *marker.label);
  EXPECT_EQ(doc.blocks[chapter].location->ordinal, 1u);
  EXPECT_EQ(doc.blocks[chapter].label, marker.label);
}

TEST(OfficeReaderTest, BrokenContainersFailNamingTheFile) {
  testing::TempDir dir;
  const fs::path junk = write(dir.path(), "junk.docx", "not a zip at all");
  // rfind with position 0 tests for a prefix, which leaves the cause after the path free to vary.
  // A file that exists but is no archive fails to "read", a missing one fails to "open".
  EXPECT_EQ(failure(junk).rfind("failed to read zip container " + junk.string(), 0), 0u);
  const fs::path missing = dir.path() / "none.xlsx";
  EXPECT_EQ(failure(missing).rfind("failed to open zip container " + missing.string(), 0), 0u);
}

// Writes a ZIP whose one entry, deflated, expands to `mebibytes` MiB of zeros. The deflated bytes
// are made without ever holding or compressing the zeros, and the container around them is
// written here: a local header, the data, a central directory of one entry and its end record.
fs::path write_zip_bomb(const fs::path& path, const std::string& entry, uint32_t mebibytes) {
  // The stream's own length and its checksum go into the headers, so they describe the compressed
  // data truthfully and a reader has no cause to reject the container before it starts to inflate.
  const testing::DeflatedZeros deflated = testing::deflate_zeros(mebibytes);
  const uint64_t expanded = uint64_t{mebibytes} << 20;
  // Sizes are written into four-byte fields, so an expanded size of 4 GiB or more would not fit;
  // `mebibytes` must stay below 4096.
  EXPECT_LT(expanded, uint64_t{1} << 32) << "no zip64 fields are written";
  using testing::append_le;
  // The local header and the central directory entry have this run of fields in common, with the
  // same values. Writing it from one place keeps the two from disagreeing.
  auto common = [&](std::string& out) {  // from "version needed" to the name's length
    append_le(out, 20, 2);               // version needed: 2.0, deflate
    append_le(out, 0, 2);                // flags
    append_le(out, 8, 2);                // method: deflate
    append_le(out, 0, 2);                // time
    append_le(out, 0x21, 2);             // date: 1980-01-01
    append_le(out, deflated.crc, 4);
    append_le(out, deflated.stream.size(), 4);
    append_le(out, expanded, 4);
    append_le(out, entry.size(), 2);
  };
  std::string zip;
  append_le(zip, 0x04034b50, 4);
  common(zip);
  append_le(zip, 0, 2);  // extra field length
  zip += entry;
  zip += deflated.stream;
  // Taken before the first directory byte is added, because the end record has to give the offset
  // where the directory begins. Its size is measured in the same way, before the end record is
  // started.
  const size_t directory = zip.size();
  append_le(zip, 0x02014b50, 4);
  append_le(zip, 20, 2);  // version made by
  common(zip);
  append_le(zip, 0, 2);  // extra field length
  append_le(zip, 0, 2);  // comment length
  append_le(zip, 0, 2);  // disk number
  append_le(zip, 0, 2);  // internal attributes
  append_le(zip, 0, 4);  // external attributes
  // The local header is the first thing in the file, so its offset is 0. Anything put in front of
  // it would have to be counted here.
  append_le(zip, 0, 4);  // offset of the local header
  zip += entry;
  const size_t directory_size = zip.size() - directory;
  append_le(zip, 0x06054b50, 4);
  append_le(zip, 0, 2);  // this disk
  append_le(zip, 0, 2);  // the directory's disk
  append_le(zip, 1, 2);  // entries on this disk
  append_le(zip, 1, 2);  // entries
  append_le(zip, directory_size, 4);
  append_le(zip, directory, 4);
  append_le(zip, 0, 2);  // comment length
  std::ofstream(path, std::ios::binary).write(zip.data(), static_cast<std::streamsize>(zip.size()));
  return path;
}

// The entry expands to 1 GiB, sixteen times the 64 MiB that kMaxZipEntryBytes grants one entry, so
// reading must stop partway. The check on the file's size shows that it is small on disk, and the
// time limit is wide enough to catch a hang without depending on the machine's speed.
TEST(OfficeReaderTest, ZipBombIsRefusedWithinTheCap) {
  testing::TempDir dir;
  const fs::path bomb =
      write_zip_bomb(dir.path() / "bomb.docx", "word/document.xml", 1024);  // 1 GiB
  ASSERT_LT(fs::file_size(bomb), 8u << 20);
  const auto start = std::chrono::steady_clock::now();
  const std::string message = failure(bomb);
  EXPECT_NE(message.find("failed to read zip entry: word/document.xml"), std::string::npos);
  EXPECT_NE(message.find("expands past the limit"), std::string::npos) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// --- markup ------------------------------------------------------------------------------------

std::vector<DocumentBlock> markup(const std::string& text, bool meta = false) {
  // Markup that cannot be parsed and markup without blocks both come out as an empty vector. A
  // test that must tell them apart calls parse_markup_string itself, as the unclosed <br> case
  // does.
  return internal::parse_markup_string(text, meta).value_or(std::vector<DocumentBlock>{});
}

TEST(MarkupReaderTest, BlocksFromWellFormedMarkup) {
  auto two = markup("<html><body><p>Hello</p><p>Hello</p></body></html>");
  // Two neighbouring paragraphs with the same text give one block.
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "Hello");

  auto nested = markup("<ul><li><p>Item</p></li></ul>");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].kind, Kind::kParagraph);

  auto section = markup("<section><h2>A</h2><p>B</p></section>");
  // A section gives a block with its whole text joined, and its heading and paragraph follow as
  // blocks of their own, so their words appear twice in the result.
  ASSERT_EQ(section.size(), 3u);
  EXPECT_EQ(section[0].kind, Kind::kSection);
  EXPECT_EQ(section[0].text, "A B");
  EXPECT_EQ(section[1].kind, Kind::kHeading);
  EXPECT_EQ(section[2].text, "B");

  // Block elements are looked for by their lower-case names, so an upper-case H1 gives no block.
  EXPECT_TRUE(markup("<H1>Upper</H1>").empty());
  auto meta = markup("<head><meta name=\"author\">Ada</meta></head>", true);
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].label, "author");
  // An unclosed <br> is ordinary HTML but not well-formed XML. The result is nothing at all
  // instead of the blocks read so far, which lets a caller turn to another way of reading the
  // text.
  EXPECT_FALSE(internal::parse_markup_string("<p>unclosed<br></p>", false));

  // Text outside the block elements is kept where it stands, inline elements run on within it;
  // the head, scripts and styles are no text of the page.
  auto loose = markup(
      "<html><head><title>X</title><style>p{}</style></head><body><h1>Notes</h1>"
      "<div class=\"n\">The API key must be <span>rotated</span> before <b>Friday</b>.</div>"
      "<p>Para.</p>tail<script>var a;</script><div>one</div><div>two.</div></body></html>");
  // The six are the heading, the first div, the paragraph, the loose "tail", and the two last
  // divs. The script after "tail" ends nothing visible and leaves no text.
  ASSERT_EQ(loose.size(), 6u);
  EXPECT_EQ(loose[0].text, "Notes");
  EXPECT_EQ(loose[1].kind, Kind::kParagraph);
  EXPECT_EQ(loose[1].text, "The API key must be rotated before Friday.");
  EXPECT_EQ(loose[2].text, "Para.");
  EXPECT_EQ(loose[3].text, "tail");
  EXPECT_EQ(loose[4].text, "one");
  EXPECT_EQ(loose[5].text, "two.");
}

TEST(MarkupReaderTest, HtmlFilesFallBackToTheRenderer) {
  testing::TempDir dir;
  ParsedDocument doc =
      parse_ok(write(dir.path(), "index.html",
                     "<html><head><title>Page</title></head><body><p>one<br>two</p>"
                     "<p>Second paragraph &nbsp; here.</p></body></html>"));
  // The title is the file's name even though the page has a <title> of its own.
  EXPECT_EQ(doc.title, "index.html");
  ASSERT_EQ(doc.blocks.size(), 2u);
  // The unclosed <br> keeps the page from being read as XML, so this text is the renderer's: the
  // break is a line feed inside the block, and the spaces around &nbsp; in the next block come out
  // as one.
  EXPECT_EQ(doc.blocks[0].text, "one\ntwo");
  EXPECT_EQ(doc.blocks[1].text, "Second paragraph here.");
  EXPECT_EQ(failure(write(dir.path(), "blank.htm", "<html><body> </body></html>")),
            "no extractable text found in " + (dir.path() / "blank.htm").string());
  // The byte 0xff cannot occur in UTF-8, so this fails while the file is being read, with another
  // message than the blank page that was read but held no text.
  EXPECT_EQ(failure(write(dir.path(), "bad.xhtml", "\xff")).rfind("failed to read HTML file", 0),
            0u);
}

TEST(MarkupReaderTest, XmlNeverLoadsADtd) {
  testing::TempDir dir;
  // A declaration with an outside entity is refused, so the fallback reads the plain text and the
  // entity is never resolved.
  const fs::path xml = write(dir.path(), "evil.xml",
                             "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM "
                             "\"file:///etc/passwd\">]><r><p>safe &x;</p></r>");
  auto parsed = plain_parser().parse_document(xml);
  // Success and failure are both accepted for the file. What counts is that a parse that succeeds
  // holds nothing of the file the entity points to, whose lines would contain "root:".
  if (parsed.ok()) {
    EXPECT_EQ(parsed->to_text().find("root:"), std::string::npos);
  }
  // The declaration here is empty and names no entity, and it is still refused: the rule covers
  // document types as such, not just those that reach outside.
  auto text = internal::extract_xml_text("<!DOCTYPE r><r/>");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to parse XML");

  EXPECT_EQ(*internal::extract_xml_text("<root><p>first</p><span>second</span></root>"),
            "first\nsecond");
}

TEST(MarkupReaderTest, DeepNestingIsReadWithoutRecursion) {
  testing::TempDir dir;
  std::string deep;
  // With 200,000 levels, code that called itself once for each level would run out of an ordinary
  // thread stack. The tree has to be walked with a loop, as walk_descendants promises.
  for (int i = 0; i < 200000; ++i) deep += "<d>";
  deep += "<p>bottom</p>";
  for (int i = 0; i < 200000; ++i) deep += "</d>";
  ParsedDocument doc = parse_ok(write(dir.path(), "deep.xml", deep));
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(doc.blocks[0].text, "bottom");

  std::string html(400000, '\0');
  html.clear();
  // These divs are left open, so the text is not well-formed XML. The page has no words either,
  // and the expected outcome is the usual message for a file without text, not a crash.
  for (int i = 0; i < 100000; ++i) html += "<div>";
  EXPECT_EQ(failure(write(dir.path(), "deep.html", html)),
            "no extractable text found in " + (dir.path() / "deep.html").string());
}

// --- mail and RTF ------------------------------------------------------------------------------

TEST(MailReaderTest, FixtureGivesHeadersAndThePlainBody) {
  ParsedDocument doc = parse_ok(kData / "message.eml");
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(doc.blocks[0].kind, Kind::kEmailHeader);
  EXPECT_EQ(doc.blocks[0].text,
            "Subject: Status update\nFrom: ada@example.test\nTo: bob@example.test\n"
            "Date: Tue, 15 Dec 2026 09:00:00 +0000");
  // Mail blocks give "message" as their source instead of the file's name, and the header block
  // and the body are numbered 1 and 2 in it.
  EXPECT_EQ(doc.blocks[0].location, (DocumentBlockLocation{std::nullopt, 1, "message"}));
  EXPECT_EQ(doc.blocks[1].label, "body");
  EXPECT_EQ(doc.blocks[1].text, "Plain part: snake_case stays, a=b holds.");
  EXPECT_EQ(doc.blocks[1].location, (DocumentBlockLocation{std::nullopt, 2, "message"}));
}

TEST(MailReaderTest, PartsHeadersAndEncodings) {
  using internal::collect_best_mail_body;
  using internal::parse_email_part;
  auto crlf = parse_email_part("Subject: Hi\r\nFrom: a\r\nX-Other: z\r\nsubject: no\r\n\r\nHello");
  // Names are one in any case: the later "subject" is the same header, and its value wins.
  EXPECT_EQ(crlf.headers.at("Subject"), "no");
  EXPECT_EQ(crlf.headers.at("SUBJECT"), "no");
  EXPECT_EQ(crlf.headers.size(), 3u);
  EXPECT_EQ(crlf.body, "Hello");
  // A header line that starts with white space continues the one before it; the break and the
  // indent become a single space.
  EXPECT_EQ(parse_email_part("Subject: Long\n title\n\nx").headers.at("Subject"), "Long title");

  const std::string alt =
      "Content-Type: multipart/alternative; boundary=\"b1\"\n\n"
      "preamble\n--b1\nContent-Type: text/plain\n\n{}\n--b1\nContent-Type: text/html\n\n"
      "<p>Rendered</p>\n--b1--\nepilogue\n";
  // Works on a copy of the template, putting the text in place of the two characters "{}", so the
  // same message can be tried with different plain parts.
  auto with = [&](const std::string& plain) {
    std::string text = alt;
    text.replace(text.find("{}"), 2, plain);
    return collect_best_mail_body(parse_email_part(text));
  };
  EXPECT_EQ(with("Plain"), "Plain");
  // A plain part of nothing but spaces does not count as a body, so the HTML part is rendered
  // instead.
  EXPECT_EQ(with("  "), "Rendered");

  // The parameter "charset" has no "=" and no value. The boundary that follows it is then not
  // used, and the message is left without parts.
  auto no_boundary =
      parse_email_part("Content-Type: multipart/mixed; charset; boundary=b\n\n--b\n\nx\n--b--");
  EXPECT_TRUE(no_boundary.parts.empty());

  struct Case {
    std::string encoding;
    std::string body;
    std::string decoded;
  };
  // In a quoted-printable body "=" at a line's end joins the lines and an underscore stays as it
  // is, while in an encoded header word it means a space. "=ZZ" is no hex pair and is kept. Base64
  // is read across line breaks, the encoding's name counts in any case, and a body that is not
  // base64 is kept as written.
  const Case cases[] = {
      {"quoted-printable", "a=3Db", "a=b"},
      {"quoted-printable", "joined=\nline", "joinedline"},
      {"quoted-printable", "snake_case", "snake_case"},
      {"quoted-printable", "=ZZ", "=ZZ"},
      {"base64", "SGVs\n bG8=\n", "Hello"},
      {"BASE64", "not base64!", "not base64!"},
  };
  for (const Case& c : cases) {
    auto part = parse_email_part("Content-Transfer-Encoding: " + c.encoding + "\n\n" + c.body);
    EXPECT_EQ(part.body, c.decoded) << c.body;
  }
  // Without a blank line to end the headers, and with no header in it, the text is the body, minus
  // its final line feed.
  EXPECT_EQ(parse_email_part("no blank line here\n").body, "no blank line here");
}

TEST(MailReaderTest, EncodedWordsInHeadersAreDecoded) {
  // Pairs of a raw header value and its text. Underscores decode to spaces and survive next to a
  // word's edge: the white space between "one" and "_two" is dropped, and the space in "one two"
  // comes from the underscore.
  const std::pair<const char*, const char*> cases[] = {
      {"=?utf-8?b?R3LDvMOfZQ==?=", "Gr\u00fc\u00dfe"},
      {"=?UTF-8?B?R3LDvMOfZQ?=", "Gr\u00fc\u00dfe"},  // padding left out
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "caf\u00e9 au lait"},
      {"=?iso-8859-1?q?J=FCrgen?= <j@example.test>", "J\u00fcrgen <j@example.test>"},
      {"=?windows-1252?Q?=80?=", "\u20ac"},
      {"=?utf-8*en?q?tagged?=", "tagged"},
      // White space between two encoded words goes; next to plain text it stays.
      {"=?utf-8?q?one?= \t =?utf-8?q?_two?=", "one two"},
      {"Re: =?utf-8?q?caf=C3=A9?= again", "Re: caf\u00e9 again"},
      // What does not decode stays as written.
      {"=?no-such-set?q?x?=", "=?no-such-set?q?x?="},
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?b?!!!?=", "=?utf-8?b?!!!?="},
      {"=?utf-8?q?=FF?=", "=?utf-8?q?=FF?="},  // not UTF-8
      {"=?utf-8?q?open", "=?utf-8?q?open"},
      {"plain = ? text", "plain = ? text"},
  };
  for (const auto& [raw, decoded] : cases) {
    EXPECT_EQ(internal::decode_header_words(raw), decoded) << raw;
  }
}

TEST(MailReaderTest, BodiesAreReadInTheirCharacterSet) {
  struct Case {
    std::string type;
    std::string encoding;
    std::string body;
    std::string text;
  };
  // The transfer encoding is undone first and the character set applied to the resulting bytes:
  // "=E9" becomes the byte 0xe9 and then é. The first case also expects curly quotes for 0x93 and
  // 0x94 under iso-8859-1, which are control codes there, so that label is read as windows-1252.
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "quoted-printable", "caf=E9 =93ok=94",
       "caf\u00e9 \u201cok\u201d"},
      {"text/plain; charset=\"windows-1252\"", "base64",
       "k2hplCCWIIA=", "\u201chi\u201d \u2013 \u20ac"},
      {"text/plain; charset=KOI8-R", "8bit", "\xf0\xd2\xc9\xd7\xc5\xd4",
       "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"text/plain; charset=shift_jis", "8bit", "\x82\xa0", "\u3042"},
      // Declared UTF-8 that is not: only the byte that cannot be read is replaced.
      {"text/plain; charset=utf-8", "8bit", "caf\xe9!", "caf\ufffd!"},
      // Nothing declared, ASCII declared, or a set nobody knows: UTF-8 when it is, else
      // windows-1252.
      {"text/plain", "8bit", "caf\xc3\xa9", "caf\u00e9"},
      {"text/plain", "8bit", "caf\xe9", "caf\u00e9"},
      {"text/plain; charset=us-ascii", "7bit", "\x93q\x94", "\u201cq\u201d"},
      {"text/plain; charset=x-no-such-set", "", "caf\xe9", "caf\u00e9"},
  };
  for (const Case& c : cases) {
    const internal::EmailPart part = internal::parse_email_part(
        "Content-Type: " + c.type + "\nContent-Transfer-Encoding: " + c.encoding + "\n\n" + c.body);
    EXPECT_EQ(part.body, c.text) << c.type << " " << c.body;
  }
  EXPECT_EQ(internal::parse_email_part("X-Other: z\n\ncaf\xe9").body, "caf\u00e9");
  // An 8-bit message file that is not UTF-8 is read, its raw header bytes too.
  testing::TempDir dir;
  // The subject's literal is split before its "e" because a hex escape takes in as many hex digits
  // as follow: "\xdfe" would be one escape too large for a char.
  ParsedDocument doc = parse_ok(write(dir.path(), "latin.eml",
                                      "Subject: Gr\xfc\xdf"
                                      "e\nContent-Type: text/plain; "
                                      "charset=iso-8859-1\n\nD\xe9j\xe0 vu\n"));
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(doc.blocks[0].text, "Subject: Gr\u00fc\u00dfe");
  EXPECT_EQ(doc.blocks[1].text, "D\u00e9j\u00e0 vu");
}

TEST(MailReaderTest, EndlessNestingStaysBounded) {
  std::string message;
  // Each level opens a multipart with its own boundary and closes none, so the next level lies
  // inside it. The text under 5,000 of them is not expected to be reached, hence the empty body.
  for (int i = 0; i < 5000; ++i) {
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
               std::to_string(i) + "\n";
  }
  message += "\ninner text\n";
  auto part = internal::parse_email_part(message);  // no stack overflow, no hang
  EXPECT_TRUE(internal::collect_best_mail_body(part).empty());
}

TEST(RtfReaderTest, ControlWordsEscapesAndTheFixture) {
  // The space after "\\ansi" and "\\par" ends the control word and is not text, so "World" starts
  // its line without one.
  EXPECT_EQ(internal::rtf_to_text("{\\rtf1\\ansi Hello\\par World\\'e9}"), "Hello\nWorldé");
  EXPECT_EQ(internal::rtf_to_text("a\\\\b\\{c\\}"), "a\\b{c}");
  // "\\~" reads as a plain tilde, "\\-" leaves nothing, the "?" is the fallback for character 8364
  // (0x20AC, the euro sign) and is skipped, and the lone backslash at the end is dropped.
  EXPECT_EQ(internal::rtf_to_text("x\\~y\\-z\\u8364?\\"), "x~yz\u20ac");
  // "\\uN" is the character N and the fallback after it (one character, or "\\ucN" of them, a
  // "\\'xx" or a control word counting as one) is passed over; "\\ucN" ends with its group.
  const std::pair<const char*, const char*> unicode[] = {
      {"Gr\\u252?\\u223?e", "Gr\u00fc\u00dfe"},
      {"Gr\\u252\\'fc\\u223 ?e", "Gr\u00fc\u00dfe"},
      {"{\\uc2 a\\u20320??b}", "a\u4f60b"},
      {"{\\uc2 a\\u20320\\'3f\\'3fb}", "a\u4f60b"},
      {"{\\uc2 x}\\u233??", "x\u00e9?"},  // the setting ended with its group
      {"\\uc0\\u233?", "\u00e9?"},
      {"\\u-3913?", "\uf0b7"},                  // a negative number is a code unit above 32767
      {"\\u-10179?\\u-8704?!", "\U0001f600!"},  // a surrogate pair is one character
      {"\\u-10179?x", "\ufffdx"},               // half a pair is no character
      {"{\\u233}x", "\u00e9x"},                 // a group's end ends the fallback too
      {"\\u233\\par x", "\u00e9x"},
  };
  for (const auto& [rtf, text] : unicode) EXPECT_EQ(internal::rtf_to_text(rtf), text) << rtf;
  // Destinations that hold no body text (tables, the information group, "\\*" groups) are
  // left out whole, nested groups and escaped braces in them included.
  EXPECT_EQ(internal::rtf_to_text("{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red1;}"
                                  "{\\info{\\title T \\} x}}{\\*\\generator G;}Body {\\b bold}}"),
            "Body bold");
  // "\\'xx" is a byte in the document's code page (1252 unless "\\ansicpg" says), a run of them
  // read together; a table's cells end in tabs and its rows in line feeds; "\\tab" is a tab.
  const std::pair<const char*, const char*> pages[] = {
      {"{\\rtf1\\ansi \\'93q\\'94 \\'96 \\'80}", "\u201cq\u201d \u2013 \u20ac"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\u041f\u0440\u0438"},
      {"{\\rtf1\\ansi\\ansicpg932 \\'82\\'a0}", "\u3042"},
      {"{\\rtf1\\trowd\\cellx1\\cellx2\\intbl A1\\cell B1\\cell\\row\\trowd\\intbl 12\\cell "
       "34\\cell\\row\\pard after\\par}",
       "A1\tB1\n12\t34\nafter"},
      {"a\\tab b", "a\tb"},
  };
  for (const auto& [rtf, text] : pages) EXPECT_EQ(internal::rtf_to_text(rtf), text) << rtf;
  ParsedDocument doc = parse_ok(kData / "letter.rtf");
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(doc.blocks[0].text, "Hello");
  EXPECT_EQ(doc.blocks[1].text, "World café {braces} and a back\\slash");
  EXPECT_EQ(doc.blocks[1].location, (DocumentBlockLocation{std::nullopt, 2, "letter.rtf"}));
}

TEST(RtfReaderTest, RawBytesReadInTheCodePageAndBinaryDataSkipped) {
  using namespace std::string_literals;
  // The inputs are std::string because one holds a zero byte, which would cut a plain literal
  // short; that one has the "s" suffix. In "\\bin3 x}yb" the three bytes x, } and y are data, so
  // the brace closes no group. In "\\bin2 }}}after" two braces are data and the third ends the
  // group.
  const std::pair<std::string, const char*> cases[] = {
      {"{\\rtf1\\ansi\\ansicpg1252 caf\xe9 \x93q\x94}", "caf\u00e9 \u201cq\u201d"},
      {"{\\rtf1 caf\xe9}", "caf\u00e9"},  // no code page said: 1252
      {"{\\rtf1\\ansi\\ansicpg1251 \xcf\xf0\xe8}", "\u041f\u0440\u0438"},
      {"{\\rtf1\\ansi\\ansicpg932 \x82\xa0 \x82\\'a0}", "\u3042 \u3042"},  // raw and escaped halves
      {"{\\rtf1\\mac caf\x8e}", "caf\u00e9"},
      {"{\\rtf1\\pc caf\x82}", "caf\u00e9"},
      {"{\\rtf1\\ansi\\u233\xe9 x}", "\u00e9 x"},  // a raw byte as a fallback
      {"{\\rtf1\\ansi\\ansicpg1252 caf\xc3\xa9 \\'e9}", "caf\u00e9 \u00e9"},  // UTF-8 stays UTF-8
      {"a\\bin3 x}yb", "ab"},
      {"{\\*\\objdata \\bin2 }}}after", "after"},
      {"{\\object{\\*\\objdata \\bin4 \x00\xff}{}}shown\\par}"s, "shown"},
      {"x\\bin99 ab", "x"},  // a count past the end ends the text
      {"x\\bin y", "xy"},    // no count, no data
      {"x\\bin-4 y", "xy"},
  };
  for (const auto& [rtf, text] : cases) EXPECT_EQ(internal::rtf_to_text(rtf), text) << rtf;

  // Every byte above 127, written raw, reads as its escape does, in each code page.
  for (const char* page : {"\\ansicpg1252", "\\ansicpg1251", "\\ansicpg1253", "\\pc", "\\mac"}) {
    // The byte stands between "a" and "z", so alone it cannot form valid UTF-8, and the rule that
    // keeps UTF-8 text as it is does not come into play. What is compared is the code page's
    // reading of the raw byte and of its escape.
    for (int byte = 0x80; byte <= 0xff; ++byte) {
      const std::string head = std::string("{\\rtf1\\ansi") + page + " a";
      const std::string raw = head + static_cast<char>(byte) + "z}";
      const std::string escaped = head + fmt::format("\\'{:02x}", byte) + "z}";
      EXPECT_EQ(internal::rtf_to_text(raw), internal::rtf_to_text(escaped)) << page << byte;
    }
  }
  // Binary data of any bytes leaves nothing, wherever it stands.
  std::mt19937 random(20261217);
  for (int round = 0; round < 500; ++round) {
    // Between 0 and 39 random bytes, so braces, backslashes and zero bytes turn up in the data and
    // a count of zero is tried too. The generator's seed is fixed, so a round that fails fails
    // again on the next run.
    std::string data(random() % 40, '\0');
    for (char& c : data) c = static_cast<char>(random() % 256);
    const std::string rtf = "{\\rtf1 before {\\*\\objdata \\bin" + std::to_string(data.size()) +
                            " " + data + "} mid \\bin" + std::to_string(data.size()) + " " + data +
                            "after\\par}";
    // "before " and " mid" leave two spaces side by side once the group between them is gone, and
    // the text shows one.
    EXPECT_EQ(internal::rtf_to_text(rtf), "before mid after") << round;
  }
}

// --- PDF and OCR -------------------------------------------------------------------------------

class TestOcr : public OcrProvider {
 public:
  // The answer covers the three outcomes a provider can have: a text, no text, or an error. ocr()
  // returns a copy, so one provider can be asked again.
  explicit TestOcr(platform::Result<std::optional<std::string>> answer)
      : answer_(std::move(answer)) {}
  std::string name() const override { return "test-ocr"; }
  platform::Result<std::optional<std::string>> ocr(
      const fs::path&, const config::DefaultParserOcrConfig& config) const override {
    ++calls;
    last_dpi = config.dpi;
    return answer_;
  }
  // Mutable, because ocr() is const in the interface and still has to record that it was called;
  // atomic, so a call from another thread would be counted correctly.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<uint32_t> last_dpi{0};

 private:
  platform::Result<std::optional<std::string>> answer_;
};

DefaultParser ocr_parser(std::shared_ptr<OcrProvider> provider, bool enabled = true) {
  config::DefaultParserConfig config;
  // The OCR settings are given a value before `->` is used on them. The 200 dpi set below is what
  // a test later looks for in last_dpi, to show that the setting reaches the provider.
  config.ocr = config::DefaultParserOcrConfig{};
  config.ocr->enabled = enabled;
  config.ocr->dpi = 200;
  return DefaultParser(config, std::move(provider));
}

TEST(PdfReaderTest, TextPdfIsReadPageByPage) {
  // The provider's text should not show up: a PDF with text of its own does not need OCR, and the
  // count of calls at the end must still be 0.
  auto provider = std::make_shared<TestOcr>(std::optional<std::string>("never"));
  auto parsed = ocr_parser(provider).parse_document(kData / "text.pdf");
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  EXPECT_EQ(parsed->title, "text.pdf");
  const std::string text = parsed->to_text();
  EXPECT_NE(text.find("Portable Document Heading"), std::string::npos);
  EXPECT_NE(text.find("Second page text."), std::string::npos);
  EXPECT_EQ(parsed->blocks[0].location->source, "text.pdf");
  EXPECT_EQ(provider->calls, 0);
}

TEST(PdfReaderTest, ScannedPdfGoesThroughTheOcrStep) {
  const fs::path scan = kData / "scanned.pdf";
  const std::string none = "no extractable text found in " + scan.string();
  platform::LogCapture logs;
  EXPECT_EQ(plain_parser().parse_document(scan).error().message(), none);
  EXPECT_EQ(ocr_parser(nullptr, false).parse_document(scan).error().message(), none);

  // OCR is switched on here with nobody to do it. The parse fails with the same message as without
  // OCR, and the one difference is the log record checked next.
  EXPECT_EQ(ocr_parser(nullptr).parse_document(scan).error().message(), none);
  EXPECT_EQ(logs.records_with_message("DefaultParser OCR enabled for " + scan.string() +
                                      " but no OCR provider was configured")
                .size(),
            1u);

  auto reader = std::make_shared<TestOcr>(std::optional<std::string>("Scanned words\n\nMore"));
  auto read = ocr_parser(reader).parse_document(scan);
  ASSERT_TRUE(read.ok());
  // to_text puts the title first, with an empty line between it and the blocks, and the provider's
  // text has been split into two blocks at its own empty line.
  EXPECT_EQ(read->to_text(), "scanned.pdf\n\nScanned words\n\nMore");
  EXPECT_EQ(reader->last_dpi, 200u);
  EXPECT_EQ(
      logs.records_with_message("DefaultParser used OCR provider 'test-ocr' for " + scan.string())
          .size(),
      1u);

  // The successful run above logged that the provider was used. Without clearing, that record
  // would still match and the check for none would fail.
  logs.clear();
  auto blank = std::make_shared<TestOcr>(std::optional<std::string>("  \n"));
  EXPECT_FALSE(ocr_parser(blank).parse_document(scan).ok());
  EXPECT_TRUE(
      logs.records_with_message("DefaultParser used OCR provider 'test-ocr' for " + scan.string())
          .empty());

  // A provider's error does not become the parse's result by itself: the parse fails and the
  // provider's message goes to the log, once.
  auto broken = std::make_shared<TestOcr>(platform::Error("engine down"));
  EXPECT_FALSE(ocr_parser(broken).parse_document(scan).ok());
  auto warned = logs.records_with_message("DefaultParser OCR provider 'test-ocr' failed on " +
                                          scan.string() + ": engine down");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "kelvra_code_core::default_parser");
}

TEST(PdfReaderTest, DamagedPdfFailsWithoutNoise) {
  testing::TempDir dir;
  // The document's objects point to a page tree, object 9, that is not in the file. The reader
  // gets no text from it, and the user sees the message for a file without text.
  const fs::path bad = write(dir.path(), "bad.pdf", "%PDF-1.4\n1 0 obj << /Pages 9 0 R >>\n%%EOF");
  EXPECT_EQ(failure(bad), "no extractable text found in " + bad.string());
}

// A PDF of `pages` pages that share one content stream: `words` short words strewn over the page.
std::string scattered_words_pdf(int words, int pages) {
  std::mt19937 random(7);
  std::string content;
  for (int i = 0; i < words; ++i) {
    // Positions stay below 590 and 840, inside the 595 by 842 page. The words are numbered in the
    // order they are drawn, so a test can tell drawing order from the order of their places.
    content += fmt::format("BT /F1 6 Tf {} {} Td (w{}) Tj ET\n", random() % 590, random() % 840, i);
  }
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 5 + p);
  // An object's number is its index here plus one, and the references rely on it: 1 is the
  // catalog, 2 the page tree, 3 the font, 4 the shared content, and pages start at 5, as in
  // `kids`. Inserting an object before the pages means renumbering those references.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content)};
  for (int p = 0; p < pages; ++p) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> "
        ">> /Contents 4 0 R >>");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Recorded before the object is appended, since the cross-reference table needs the offset of
    // its first byte.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // A cross-reference entry has to be exactly 20 bytes long: ten digits, a space, five digits, a
  // space, the letter, a space and the line feed. The table has one entry more than there are
  // objects, for the free entry 0 written above.
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

platform::Result<ParsedDocument> parse_open(const fs::path& path,
                                            const platform::CancellationToken& cancel) {
  // The descriptor belongs to this function and stays open until the parse has returned. The
  // reader takes its bytes through it, and the path serves to name the file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return plain_parser().parse_open_document_cancellable(path, fd.get(), cancel);
}

TEST(PdfReaderTest, TheReadersProgramReadsAsThisProcessWould) {
  const fs::path text = kData / "text.pdf";
  auto bytes = platform::read_file(text, 1 << 20);
  ASSERT_TRUE(bytes.ok());
  auto parsed = parse_open(text, platform::CancellationToken::none());
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  // The whole parsed documents are compared, not just their text, so title, blocks and locations
  // must be the same whether the PDF is read through the descriptor or by calling
  // pdf_document_text here.
  EXPECT_EQ(parsed.value(),
            internal::parsed_text_document(text, internal::pdf_document_text(*bytes)).value());
}

// The 5,000 words on a page stay below kMaxLayoutWords (6,000), so each page takes the slow route
// of being laid out. With more words it would be returned as drawn, and the document could be
// finished before the cancel comes after 300 ms.
TEST(PdfReaderTest, AReadEndsAtItsCancel) {
  testing::TempDir dir;
  // Pages the reader takes a while over each, far more than it reads before the cancel.
  const fs::path slow = write(dir.path(), "slow.pdf", scattered_words_pdf(5000, 200));
  const platform::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto parsed = parse_open(slow, cancel);
  // Measured before the join, so it covers the parse alone and not the wait for the other thread.
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread is joined before the first ASSERT: a failed ASSERT leaves the function at once, and
  // destroying a thread that has not been joined ends the program.
  canceller.join();
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.error().is(platform::ErrorKind::kCancelled)) << parsed.error().display();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(PdfReaderTest, APageOfMoreWordsThanALayoutTakesIsReadAsDrawn) {
  testing::TempDir dir;
  // With 26,000 words the page is far over the 6,000 a layout takes, so page_text returns the text
  // in drawing order without asking the library to lay it out.
  const fs::path many = write(dir.path(), "many.pdf", scattered_words_pdf(26000, 1));
  const auto start = std::chrono::steady_clock::now();
  const ParsedDocument parsed = parse_ok(many);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The words, in the order the page draws them (the library drops a glyph drawn over the one
  // before it, as a writer fakes bold type, and many of these fall on each other).
  std::istringstream text(parsed.to_text());
  std::vector<std::string> words;
  for (std::string word; text >> word;) words.push_back(std::move(word));
  // The bound leaves room for words that merge or vanish where glyphs overlap, and still shows
  // that the page was not cut off. It also makes sure the four words compared next exist; the
  // first of them is the title.
  ASSERT_GT(words.size(), 25000u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 4),
            (std::vector<std::string>{"many.pdf", "w0", "w1", "w2"}));
}

}  // namespace
}  // namespace kelvra::core::docs
