/*
 * Turns one file into a report of counts and a structural summary, with the model's answer
 * appended when a query is given. The tool resolves and opens the path, gets a document from a
 * parser or from the plain text, settles the strategy, then builds the summary and the model's
 * rendering from that same document. The strategy shapes only the summary and is named in the
 * prompt; the character budget bounds only the rendering. Apart from a leaked table of extensions,
 * the functions share no changing state, and they pass their results on as values.
 */
#include "core/tools/agentic/agentic_parse.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "common/tools/paths.hpp"
#include "core/config/records.hpp"
#include "core/config/sections.hpp"
#include "core/tools/agentic/relevance_search.hpp"
#include "core/tools/builtin/shared.hpp"
#include "core/tools/tool_search.hpp"
#include "platform/beneath.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::agentic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used when neither the call nor the session's configuration gives a budget. The tool's schema
// text repeats the number, so the two change together.
constexpr uint64_t kDefaultBudget = 8000;
// These three limits bound the summary alone. What goes beyond them is counted in a "more" line,
// not dropped silently.
constexpr size_t kSummaryBlocks = 12;
constexpr size_t kSummarySymbols = 50;
constexpr size_t kQuotedLines = 3;
constexpr const char* kCancelledMessage = "agentic_parse was cancelled";

constexpr const char* kSystemPrompt =
    "You are a document analysis assistant. The user will provide document content and ask you "
    "to extract information from it. Answer based solely on the provided content. Be concise.";

// Matched against the start of a trimmed line. The space that ends each prefix keeps longer words
// out: "default x" does not match "def ".
constexpr std::array<std::string_view, 15> kSymbolPrefixes = {
    "fn ",         "pub fn ", "async fn ", "pub async fn ", "struct ",
    "pub struct ", "enum ",   "pub enum ", "trait ",        "pub trait ",
    "impl ",       "def ",    "class ",    "func ",         "function "};

bool blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

// Headings for people reading the summary; the rendering for the model takes its names from
// docs::block_kind_name. The switch has no default, so a compiler can warn about a new kind. kRaw
// leaves the switch and shares the final return.
std::string_view kind_display_name(docs::DocumentBlockKind kind) {
  switch (kind) {
    case docs::DocumentBlockKind::kParagraph:
      return "Paragraph";
    case docs::DocumentBlockKind::kHeading:
      return "Heading";
    case docs::DocumentBlockKind::kTable:
      return "Table";
    case docs::DocumentBlockKind::kSection:
      return "Section";
    case docs::DocumentBlockKind::kMetadata:
      return "Metadata";
    case docs::DocumentBlockKind::kSlide:
      return "Slide";
    case docs::DocumentBlockKind::kEmailHeader:
      return "Email Header";
    case docs::DocumentBlockKind::kCode:
      return "Code";
    case docs::DocumentBlockKind::kRaw:
      break;
  }
  return "Raw Content";
}

// The non-blank lines of a text, trimmed.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  // The result holds views into `text`, so the caller must keep that text alive as long as it uses
  // them.
  std::vector<std::string_view> out;
  for (std::string_view line : builtin::split_lines(text)) {
    const std::string_view trimmed = platform::trim_unicode(line);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

// A location with nothing to show counts as no location, so callers never write an empty
// "Location:" line.
std::optional<std::string> location_text(const docs::DocumentBlock& block) {
  if (!block.location) return std::nullopt;
  std::string label = block_location_label(*block.location);
  if (label.empty()) return std::nullopt;
  return label;
}

// Takes the first non-blank line of each table block as its header and counts the others as data.
// For "a,b", "1,2", a blank line and "3,4" it reports the header `a,b` and 2 data rows.
void summarize_tables(const docs::ParsedDocument& doc, std::string& out) {
  for (const docs::DocumentBlock& block : doc.blocks) {
    if (block.kind != docs::DocumentBlockKind::kTable) continue;
    if (block.label) out += fmt::format("### {}\n\n", *block.label);
    const std::vector<std::string_view> rows = non_blank_lines(block.text);
    // Must come before the two lines below: front() needs a row, and size() - 1 would wrap round
    // to a huge number.
    if (rows.empty()) continue;
    out += fmt::format("Header row: `{}`\n", rows.front());
    out += fmt::format("Data rows: {}\n\n", rows.size() - 1);
  }
}

void summarize_code(const docs::ParsedDocument& doc, std::string& out) {
  std::vector<std::string> symbols;
  // Kept in a local because the lines below are views into it.
  const std::string text = doc.to_text();
  for (std::string_view line : builtin::split_lines(text)) {
    const std::string_view trimmed = platform::trim_unicode(line);
    for (std::string_view prefix : kSymbolPrefixes) {
      if (trimmed.starts_with(prefix)) {
        symbols.emplace_back(trimmed);
        // None of the prefixes begins another, so a line matches one at most; the break only ends
        // the search early.
        break;
      }
    }
  }
  if (symbols.empty()) {
    out += "(no symbols detected)\n";
    return;
  }
  out += "### Symbols\n\n";
  for (size_t i = 0; i < symbols.size() && i < kSummarySymbols; ++i) {
    out += fmt::format("- `{}`\n", symbols[i]);
  }
  // The list above stops at the limit but the count runs over all symbols found: with 53 symbols,
  // 50 are listed and this line says 3 more.
  if (symbols.size() > kSummarySymbols) {
    out += fmt::format("\u2026 {} more symbols\n", symbols.size() - kSummarySymbols);
  }
}

// The summary for the remaining strategies, and for a tabular one without table blocks. It shows
// the start of each of the first blocks, whatever their kind.
void summarize_blocks(const docs::ParsedDocument& doc, std::string& out) {
  if (doc.title) out += fmt::format("### {}\n\n", *doc.title);
  for (size_t i = 0; i < doc.blocks.size() && i < kSummaryBlocks; ++i) {
    const docs::DocumentBlock& block = doc.blocks[i];
    // A label of white space alone would give an empty heading, so the kind's name takes its
    // place.
    const bool labelled = block.label && !blank(*block.label);
    out += fmt::format("### {}\n\n",
                       labelled ? std::string_view(*block.label) : kind_display_name(block.kind));
    if (auto location = location_text(block)) out += fmt::format("_Location: {}_\n\n", *location);
    const std::vector<std::string_view> lines = non_blank_lines(block.text);
    if (lines.empty()) {
      out += "(empty block)\n\n";
      continue;
    }
    for (size_t k = 0; k < lines.size() && k < kQuotedLines; ++k) {
      out += fmt::format("> {}\n", lines[k]);
    }
    // Counts non-blank lines only, as the quotes do: a block with 5 of them shows 3 and says 2
    // more.
    if (lines.size() > kQuotedLines) {
      out += fmt::format("_\u2026 {} more lines_\n", lines.size() - kQuotedLines);
    }
    // The empty line ends the Markdown quote, so the next block does not run into it.
    out += '\n';
  }
  if (doc.blocks.size() > kSummaryBlocks) {
    out += fmt::format("_\u2026 {} more blocks_\n", doc.blocks.size() - kSummaryBlocks);
  }
}

// The arguments of one call with the defaults already applied, so the code after read_call does
// not look at the configuration for them again.
struct Call {
  std::string path;
  std::optional<std::string> query;
  ParseStrategy strategy = ParseStrategy::kAuto;
  uint64_t budget = kDefaultBudget;
};

// For the strategy and the budget the call's own argument comes first, then the session's
// configuration, then the built-in default. The configuration may be absent, hence the null
// checks.
Call read_call(const json& args, const ToolContext& ctx, std::string path) {
  const config::AgenticParseConfig* config = ctx.agentic_parse_config.get();
  Call call;
  call.path = std::move(path);
  if (const std::string* query = builtin::string_member(args, "query")) call.query = *query;
  // A strategy that is given but unknown becomes auto and does not fall back to the configured
  // one, because the configuration is consulted only when the argument is absent.
  if (const std::string* strategy = builtin::string_member(args, "strategy")) {
    call.strategy = parse_strategy_from_str(*strategy);
  } else if (config != nullptr) {
    call.strategy = parse_strategy_from_str(config->default_strategy);
  }
  // Only an absent value is replaced. A budget of 0 is kept, and makes the rendering empty and
  // marked as truncated.
  call.budget = builtin::unsigned_member(args, "max_chars")
                    .value_or(config != nullptr ? config->max_chars : kDefaultBudget);
  return call;
}

// The open file read whole as UTF-8 text, at most `cap` bytes of it. The failed output when it
// cannot be.
std::variant<std::string, ToolOutput> read_as_text(int fd, const std::string& shown, uint64_t cap) {
  // Built first because three failures share it: a descriptor that cannot be rewound, a read error
  // other than EFBIG, and bytes that are not valid UTF-8.
  const ToolOutput binary = ToolOutput::error(fmt::format(
      "Cannot read `{}` \u2014 it appears to be a binary file with no registered parser. Register "
      "a DocumentParser for this format via SessionOptions.",
      shown));
  // From the start: a parser may have read through the same descriptor.
  if (::lseek(fd, 0, SEEK_SET) < 0) return binary;
  std::string text;
  const int err = platform::read_whole_file(fd, text, cap);
  // Size is told apart from the other errors, since the file may well be text and the binary
  // message would mislead.
  if (err == EFBIG) {
    return ToolOutput::error(fmt::format(
        "Cannot read `{}` \u2014 it is larger than the {} bytes that can be read as text.", shown,
        cap));
  }
  if (err != 0 || !platform::is_valid_utf8(text)) return binary;
  return text;
}

// Lines as the report counts them: ended by "\n", a trailing "\r" dropped, none after a final
// "\n".
size_t line_count(std::string_view text) { return builtin::split_lines(text).size(); }

// The settings for the metadata, with null for whatever is not set, so that the keys of a present
// object stay the same. describe_default_parser_config gives the same settings as one line for the
// report, without the OCR prompt; a new setting may belong in both.
json default_parser_json(const config::DefaultParserConfig* config) {
  if (config == nullptr) return nullptr;
  json ocr = nullptr;
  if (config->ocr) {
    const config::DefaultParserOcrConfig& o = *config->ocr;
    // The library makes a JSON object of a braced list when each element is a pair that starts
    // with a string.
    ocr = json{{"dpi", o.dpi},
               {"enabled", o.enabled},
               {"max_images", o.max_images},
               {"model", o.model ? json(*o.model) : json(nullptr)},
               {"prompt", o.prompt ? json(*o.prompt) : json(nullptr)}};
  }
  return json{{"enabled", config->enabled},
              {"max_file_size_mb", config->max_file_size_mb},
              {"ocr", std::move(ocr)}};
}

}  // namespace

// These words are shown in the report, prompt and metadata, and parse_strategy_from_str compares
// against them. The enum list in the tool's schema must hold the same words.
std::string_view parse_strategy_name(ParseStrategy strategy) {
  switch (strategy) {
    case ParseStrategy::kStructured:
      return "structured";
    case ParseStrategy::kNarrative:
      return "narrative";
    case ParseStrategy::kTabular:
      return "tabular";
    case ParseStrategy::kCode:
      return "code";
    case ParseStrategy::kAuto:
      break;
  }
  return "auto";
}

ParseStrategy parse_strategy_from_str(std::string_view text) {
  const std::string lower = lowercase_word(text);
  // Auto is not in the list because it needs no match: the word "auto" falls through to the final
  // return like an unknown one.
  for (ParseStrategy s : {ParseStrategy::kStructured, ParseStrategy::kNarrative,
                          ParseStrategy::kTabular, ParseStrategy::kCode}) {
    if (lower == parse_strategy_name(s)) return s;
  }
  return ParseStrategy::kAuto;
}

ParseStrategy detect_parse_strategy(const fs::path& path, std::string_view text) {
  // Leaked, as every table that a tool on a pool thread reads: the exit handlers destroy none.
  static const auto& kByExtension =
      *new std::vector<std::pair<ParseStrategy, std::vector<std::string_view>>>{
          {ParseStrategy::kStructured, {"json", "toml", "yaml", "yml", "xml", "hcl"}},
          {ParseStrategy::kNarrative, {"md", "markdown", "rst", "txt", "adoc"}},
          {ParseStrategy::kTabular, {"csv", "tsv"}},
          {ParseStrategy::kCode,
           {"c",   "h",   "rs",  "py",  "js",  "ts",  "go",   "cs",   "rb",   "sh",    "tf",
            "jsx", "tsx", "cpp", "hpp", "zsh", "sql", "java", "bash", "fish", "proto", "graphql"}},
      };
  // A known extension decides without a look at the text. No extension stands in two groups, so
  // the order of the groups does not matter.
  if (const std::optional<std::string> name = file_extension(path)) {
    const std::string ext = lowercase_word(*name);
    for (const auto& [strategy, extensions] : kByExtension) {
      for (std::string_view known : extensions) {
        if (ext == known) return strategy;
      }
    }
  }
  const std::vector<std::string_view> lines = builtin::split_lines(text);
  uint64_t commas = 0;
  for (std::string_view line : lines) {
    // Two commas mean at least three fields, so ordinary prose with a single comma in a line does
    // not count.
    if (std::count(line.begin(), line.end(), ',') >= 2) ++commas;
  }
  // An empty text has no lines; dividing by 1 instead of 0 gives a share of 0, hence narrative.
  const uint64_t n = std::max<uint64_t>(lines.size(), 1);
  // The share is a whole percentage, rounded down, and must exceed 50. With 3 of 5 lines it is 60
  // and the text is tabular; 2 of 4 gives 50 and 51 of 101 also gives 50, both narrative.
  return commas * 100 / n > 50 ? ParseStrategy::kTabular : ParseStrategy::kNarrative;
}

// Picks one of three summaries by strategy. It takes no budget, so the summary is the same
// whatever max_chars says.
std::string build_structural_summary(const docs::ParsedDocument& doc, ParseStrategy strategy) {
  std::string out = "\n## Structural Summary\n\n";
  if (doc.blocks.empty()) return out + "(no structure detected)\n";
  // A tabular strategy can be named for a document, or detected in one, that has no table block.
  // The table summary would then be empty, so the general one is used.
  const bool has_tables = std::any_of(
      doc.blocks.begin(), doc.blocks.end(),
      [](const docs::DocumentBlock& b) { return b.kind == docs::DocumentBlockKind::kTable; });
  if (strategy == ParseStrategy::kTabular && has_tables) {
    summarize_tables(doc, out);
  } else if (strategy == ParseStrategy::kCode) {
    summarize_code(doc, out);
  } else {
    summarize_blocks(doc, out);
  }
  return out;
}

// Adds whole blocks while they fit and cuts the first one that does not. Until that cut `used`
// equals the characters in `out` and does not exceed the budget, which keeps the subtraction below
// from wrapping. `blocks_included` counts complete blocks only, not the one that was cut.
RenderedDocument render_document_for_llm(const docs::ParsedDocument& doc, uint64_t budget) {
  RenderedDocument rendered;
  // Returns before the title, with empty text and no marker; only the flag tells of the cut.
  if (budget == 0) {
    rendered.truncated = true;
    return rendered;
  }
  std::string& out = rendered.text;
  size_t used = 0;  // characters of `out`
  if (doc.title) {
    const std::string head = fmt::format("# Document: {}\n\n", platform::trim_unicode(*doc.title));
    const size_t head_chars = platform::char_count(head);
    // When the title alone is over the budget, its prefix is the whole result: no marker follows
    // and no block is counted.
    if (head_chars > budget) {
      rendered.text = std::string(platform::prefix_of_chars(head, budget));
      rendered.truncated = true;
      return rendered;
    }
    out = head;
    used = head_chars;
  }
  for (size_t i = 0; i < doc.blocks.size(); ++i) {
    const docs::DocumentBlock& block = doc.blocks[i];
    std::string chunk = fmt::format("## Block {}: {}", i + 1, docs::block_kind_name(block.kind));
    if (block.label && !blank(*block.label)) {
      chunk += fmt::format(" ({})", platform::trim_unicode(*block.label));
    }
    chunk += '\n';
    if (auto location = location_text(block)) chunk += fmt::format("Location: {}\n", *location);
    chunk += platform::trim_unicode(block.text);
    chunk += "\n\n";
    // The heading, location and closing blank line count as well, so a block whose text would fit
    // can still be cut for its frame.
    const size_t chunk_chars = platform::char_count(chunk);
    if (used + chunk_chars > budget) {
      // With a budget of 100, 90 used and a chunk of 30, the first 10 characters of the chunk are
      // kept. The line break and the marker come on top, so the text can exceed the budget by up
      // to 14 characters. When the budget is already used up exactly, nothing is added, not even
      // the marker.
      if (used < budget) {
        std::string cut(platform::prefix_of_chars(chunk, budget - used));
        if (!cut.ends_with('\n')) cut += '\n';
        cut += "\u2026 [truncated]";
        out += cut;
      }
      rendered.truncated = true;
      // The index equals the number of complete blocks before this one: a cut in the third block
      // gives 2.
      rendered.blocks_included = i;
      return rendered;
    }
    out += chunk;
    used += chunk_chars;
  }
  rendered.blocks_included = doc.blocks.size();
  return rendered;
}

// Page and ordinal are tested for presence, not for value, so a 0 is still printed. A blank source
// is left out like an absent one.
std::string block_location_label(const docs::DocumentBlockLocation& location) {
  std::vector<std::string> parts;
  if (location.source && !blank(*location.source)) {
    parts.push_back(fmt::format("source={}", platform::trim_unicode(*location.source)));
  }
  if (location.page) parts.push_back(fmt::format("page={}", *location.page));
  if (location.ordinal) parts.push_back(fmt::format("ordinal={}", *location.ordinal));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string describe_default_parser_config(const config::DefaultParserConfig* config) {
  if (config == nullptr) return "unset";
  std::string out =
      fmt::format("enabled={}, max_file_size_mb={}", config->enabled, config->max_file_size_mb);
  if (!config->ocr) return out + ", ocr=unset";
  const config::DefaultParserOcrConfig& ocr = *config->ocr;
  return out + fmt::format(", ocr.enabled={}, ocr.model={}, ocr.max_images={}, ocr.dpi={}",
                           ocr.enabled, ocr.model.value_or("unset"), ocr.max_images, ocr.dpi);
}

std::string AgenticParseTool::name() const { return "agentic_parse"; }

std::string AgenticParseTool::description() const {
  return "Intelligent document parsing with LLM-enhanced extraction. Supports PDFs, Word docs, "
         "spreadsheets (via registered parsers), Markdown, source code, CSV, and more. "
         "Automatically detects the optimal parse strategy. Provide a `query` to extract specific "
         "information using the LLM.";
}

// Only `path` is required. The enum words must match parse_strategy_name, since read_call turns an
// unknown word into auto without an error.
platform::json::Value AgenticParseTool::parameters() const {
  return builtin::make_schema(
      {{"path", "string",
        "Required. Path to the file to parse, relative to the workspace or absolute. Always "
        "provide this exact field name: 'path'."},
       {"query", "string",
        "Optional. Extraction goal or question, for example 'What are the key findings?'. "
        "Triggers LLM-enhanced extraction."},
       {"strategy", "string", "Optional. Parse strategy. Default: auto.",
        json{{"enum", {"auto", "structured", "narrative", "tabular", "code"}}}},
       {"max_chars", "integer",
        "Optional. Maximum characters of document content sent to the LLM. Default: 8000."}},
      {"path"},
      {R"({"path": "README.md"})",
       R"({"path": "report.pdf", "query": "What are the key findings?", "strategy": "narrative", "max_chars": 6000})"});
}

// Order matters here: the path is resolved, opened and checked before its content is used, and the
// document is complete before anything is reported. The model is asked last and only for a query,
// so its failure leaves the finished report intact.
platform::Result<ToolOutput> AgenticParseTool::execute(const platform::json::Value& args,
                                                       const ToolContext& ctx,
                                                       const platform::CancellationToken& cancel) {
  const std::string* path = builtin::string_member(*args, "path");
  if (path == nullptr) {
    return platform::Error(platform::ErrorKind::kInvalidArgument, "path parameter is required");
  }
  const Call call = read_call(*args, ctx, *path);
  auto resolved_place = ctx.resolve(call.path, PathAccess::kRead);
  // An error value ends the call, whereas the failures to open or read the file below are returned
  // as failed outputs with a message.
  if (!resolved_place.ok()) return resolved_place.error();
  const fs::path& resolved = resolved_place->shown;
  const std::string shown = builtin::display(resolved);
  // The file is judged on the descriptor opened here, and parsed or read through it alone: a
  // name swapped after the judgement reaches nothing.
  platform::UniqueFd fd;
  struct stat st {};
  // The result is an errno value. Only ENOENT gets a message of its own; all others share the one
  // that read_as_text uses for unreadable content.
  if (const int err = args::open_text_file(resolved_place->target, fd, &st); err != 0) {
    if (err == ENOENT) return ToolOutput::error(fmt::format("File not found: {}", shown));
    return ToolOutput::error(fmt::format(
        "Cannot read `{}` \u2014 it appears to be a binary file with no registered parser. "
        "Register a DocumentParser for this format via SessionOptions.",
        shown));
  }
  // Stands before the parsers and the text read, so a refused file is not handed to either. It
  // gets the same descriptor and stat data that the open call filled.
  if (auto refused = args::refuse_held_file(ctx, name(), {PathAccess::kRead}, call.path,
                                            resolved_place->target.path, fd.get(), &st)) {
    return std::move(*refused);
  }

  // The document: from a parser, else the file's text, read no further than a parser's limit.
  // A parser that fails is said so: in the failed output when the text read fails too, and in
  // the report (and its metadata) when the file is read as text instead.
  std::optional<docs::ParsedDocument> doc;
  std::optional<std::string> parser_failure;
  uint64_t cap = docs::PlainTextParser::kMaxFileSize;
  if (const docs::DocumentParserRegistry* parsers = ctx.document_parsers.get()) {
    auto parsed = parsers->try_parse_open_file_document(resolved, fd.get(), cancel);
    // Tested before the result is looked at: otherwise a parse that stopped because of the
    // cancellation would be noted as a parser failure and the file read as text.
    if (cancel.is_cancelled()) {
      return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
    }
    if (parsed.ok()) {
      doc = std::move(parsed).value();
    } else {
      // Kept instead of returned, so the file still gets its chance as plain text.
      parser_failure = parsed.error().display();
    }
    // The limit of the parser for this path also holds for the text read after that parser failed.
    // Without such a parser the plain text limit set above stays.
    if (auto parser = parsers->find_parser(resolved)) cap = parser->max_file_size();
  }
  if (!doc) {
    auto text = read_as_text(fd.get(), shown, cap);
    if (auto* failed = std::get_if<ToolOutput>(&text)) {
      // The parser's own message, when there is one, says more than the general one about binary
      // files and takes its place.
      if (!parser_failure) return std::move(*failed);
      return ToolOutput::error(fmt::format("Cannot parse `{}` \u2014 {}", shown, *parser_failure));
    }
    // From here on a text file and a parsed one have the same form, and the rest does not need to
    // know which it was.
    doc = docs::ParsedDocument::from_text(std::move(std::get<std::string>(text)));
  }
  // All content is in memory now, so the descriptor is not held open during the model call.
  fd.reset();

  // Lines and words are counted on the document's text, which for a parsed file need not be the
  // bytes on disk.
  const std::string full_text = doc->to_text();
  const size_t lines = line_count(full_text);
  const size_t words = split_at_white_space(full_text).size();
  const size_t non_empty = doc->non_empty_block_count();
  const config::DefaultParserConfig* parser_config = ctx.default_parser_config.get();
  // Auto ends here: detection does not return it, so the report, prompt and metadata name the
  // strategy really used.
  const ParseStrategy strategy = call.strategy == ParseStrategy::kAuto
                                     ? detect_parse_strategy(resolved, full_text)
                                     : call.strategy;
  const std::string summary = build_structural_summary(*doc, strategy);
  // Done even without a query, because the metadata below reports the blocks included and whether
  // the budget cut them.
  const RenderedDocument rendered = render_document_for_llm(*doc, call.budget);

  std::string content = fmt::format(
      "# Agentic Parse: `{}`\n\n- **Strategy**: `{}`\n- **Default Parser**: `{}`\n- **Blocks**: {} "
      "(non-empty: {})\n- **Lines**: {}\n- **Words**: {}\n",
      shown, parse_strategy_name(strategy), describe_default_parser_config(parser_config),
      doc->blocks.size(), non_empty, lines, words);
  if (parser_failure) {
    content +=
        fmt::format("- **Parser failed**: {} \u2014 the file was read as plain text instead\n",
                    *parser_failure);
  }
  content += summary;

  if (call.query) {
    // Tells the model that it sees only a part. A budget of 8000 that ends inside the third block
    // reads "truncated to 8000 chars across 2 block(s)". The note stands after the end marker,
    // outside the document's text.
    const std::string note =
        rendered.truncated
            ? fmt::format("\nLLM input was truncated to {} chars across {} block(s).", call.budget,
                          rendered.blocks_included)
            : std::string();
    const std::string prompt = fmt::format(
        "Document: `{}`\nParse strategy: {}\n\n--- DOCUMENT ---\n{}\n--- END DOCUMENT ---{}\n\n"
        "Query: {}",
        shown, parse_strategy_name(strategy), rendered.text, note, *call.query);
    std::string answer;
    auto reply =
        client_->complete({llm::Message::user(prompt)}, std::string(kSystemPrompt), {}, cancel);
    // Checked before the reply, so a cancelled call gives the error even if an answer did arrive.
    if (cancel.is_cancelled()) {
      return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
    }
    // A refusal or an empty reply is no answer, and is not shown as one.
    platform::Status answered = reply.ok() ? llm::text_answer_status(*reply) : reply.error();
    if (answered.ok()) {
      answer = reply->message.text();
    } else {
      // The failure becomes the text of the answer section, and the tool still returns its report
      // as a successful output.
      answer = fmt::format("[LLM extraction failed: {}]", answered.error().display());
    }
    content += fmt::format("\n## Query Answer\n\n{}\n", answer);
  }

  // Repeats the report's figures in a form that programs can read, taken from the same variables
  // so that the two agree. `llm_used` says that a query was given, and is true even when the
  // extraction failed.
  json metadata = {{"blocks", doc->blocks.size()},
                   {"default_parser", default_parser_json(parser_config)},
                   {"file", shown},
                   {"lines", lines},
                   {"llm_blocks_included", rendered.blocks_included},
                   {"llm_input_truncated", rendered.truncated},
                   {"llm_used", call.query.has_value()},
                   {"non_empty_blocks", non_empty},
                   {"strategy", parse_strategy_name(strategy)},
                   {"words", words}};
  // Present only after a parser failure, so its absence means that no parser reported one.
  if (parser_failure) metadata["parser_error"] = *parser_failure;
  return ToolOutput::ok(std::move(content)).with_metadata(std::move(metadata));
}

}  // namespace kelvra::core::tools::agentic
