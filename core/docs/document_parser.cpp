/*
 * Holds the format-independent half of document reading: the parsed document and its rendering as
 * text, the fallbacks of the parser interface, the plain-text parser and the registry. A request
 * enters the registry by name or by descriptor, is matched to a parser by extension, checked
 * against that parser's size limit, and then parsed. The registry's results keep apart a file that
 * nobody handles, which is an empty optional, and a file whose parser failed, which is an error.
 */
#include "core/docs/document_parser.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/unicode_case.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::docs {
namespace {

constexpr const char* kTarget = "kelvra_code_core::document_parser";

// The path's extension without the dot, when it has one that is valid UTF-8.
std::optional<std::string> utf8_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // By the rules of std::filesystem a name whose only dot comes first, such as ".profile", has no
  // extension, and "notes." has just the dot; both give nullopt.
  if (ext.size() < 2 || !platform::is_valid_utf8(ext)) return std::nullopt;
  return ext.substr(1);
}

}  // namespace

std::string_view block_kind_name(DocumentBlockKind kind) {
  switch (kind) {
    case DocumentBlockKind::kParagraph:
      return "paragraph";
    case DocumentBlockKind::kHeading:
      return "heading";
    case DocumentBlockKind::kTable:
      return "table";
    case DocumentBlockKind::kSection:
      return "section";
    case DocumentBlockKind::kMetadata:
      return "metadata";
    case DocumentBlockKind::kSlide:
      return "slide";
    case DocumentBlockKind::kEmailHeader:
      return "email_header";
    case DocumentBlockKind::kCode:
      return "code";
    case DocumentBlockKind::kRaw:
      return "raw";
  }
  // Only a value outside the enumerators gets here.
  return "raw";
}

DocumentBlock DocumentBlock::with_source(std::string source) && {
  // A location that is already set keeps its other fields; only its source is replaced.
  if (!location) location = DocumentBlockLocation{};
  location->source = std::move(source);
  return std::move(*this);
}

ParsedDocument ParsedDocument::from_text(std::string text) {
  ParsedDocument document;
  document.blocks.push_back(
      DocumentBlock{DocumentBlockKind::kRaw, std::nullopt, std::move(text), std::nullopt});
  return document;
}

// Joins the title and the blocks with one empty line between them, each trimmed, a label standing
// on the line above its text. Title "T" with a block labelled "L" holding "x" gives "T", an empty
// line, "L", "x". Blank pieces are dropped before joining, so they leave no double gap.
std::string ParsedDocument::to_text() const {
  std::vector<std::string> parts;
  if (title && !internal::is_blank(*title)) parts.emplace_back(platform::trim_unicode(*title));
  for (const DocumentBlock& block : blocks) {
    std::string piece;
    if (block.label && !internal::is_blank(*block.label)) {
      piece += platform::trim_unicode(*block.label);
      piece += '\n';
    }
    piece += platform::trim_unicode(block.text);
    // The second trim removes the line break after a label whose text is blank, leaving the label
    // alone.
    std::string_view trimmed = platform::trim_unicode(piece);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// Looks at the text only: a block with a label and blank text is not counted, though to_text still
// shows its label.
size_t ParsedDocument::non_empty_block_count() const {
  return static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), [](const auto& block) {
    return !internal::is_blank(block.text);
  }));
}

// The base class methods fall back on one another: the cancellable read on the open read, that on
// parse_document, and that on parse. A parser that implements just parse therefore serves every
// entry point, with its text as a single raw block.
platform::Result<ParsedDocument> DocumentParser::parse_document(
    const std::filesystem::path& path) const {
  KELVRA_ASSIGN_OR_RETURN(std::string text, parse(path));
  return ParsedDocument::from_text(std::move(text));
}

// The token is dropped here, so a parser that wants to stop early must override this method.
platform::Result<ParsedDocument> DocumentParser::parse_open_document_cancellable(
    const std::filesystem::path& path, int fd, const platform::CancellationToken&) const {
  return parse_open_document(path, fd);
}

platform::Result<ParsedDocument> DocumentParser::parse_open_document(
    const std::filesystem::path& path, int fd) const {
  (void)path;
  // Opening this path reaches the file behind the descriptor, even if its name now refers to
  // another. The path has no extension, so a parser that chooses by extension must override this
  // method and use the real name.
  return parse_document(std::filesystem::path("/proc/self/fd") / std::to_string(fd));
}

bool DocumentParser::can_parse(const std::filesystem::path& path) const {
  std::optional<std::string> ext = utf8_extension(path);
  if (!ext) return false;
  const std::vector<std::string> supported = supported_extensions();
  return std::any_of(supported.begin(), supported.end(), [&](const std::string& known) {
    return platform::ascii_iequals(known, *ext);
  });
}

// --- PlainTextParser ---

std::string PlainTextParser::name() const { return "plain-text"; }

std::vector<std::string> PlainTextParser::supported_extensions() const {
  return {"rs",   "py",   "ts",       "tsx",        "js",     "jsx",  "go",    "java", "c",
          "cpp",  "h",    "hpp",      "cs",         "rb",     "php",  "swift", "kt",   "scala",
          "sh",   "bash", "zsh",      "fish",       "toml",   "yaml", "yml",   "json", "jsonc",
          "ini",  "conf", "cfg",      "env",        "xml",    "md",   "mdx",   "txt",  "rst",
          "adoc", "org",  "html",     "htm",        "css",    "scss", "sass",  "less", "csv",
          "tsv",  "log",  "makefile", "dockerfile", "gradlew"};
}

namespace {

// The plain-text parser's reading of a file, by name or through `fd`.
platform::Result<std::string> plain_text(const std::filesystem::path& path, int fd) {
  auto text = internal::read_utf8_file(path, PlainTextParser::kMaxFileSize, fd);
  if (!text.ok()) {
    // The error kind is kept, so callers can still branch on it; only the message is rewritten to
    // name the file.
    return platform::Error(text.error().kind(),
                           fmt::format("plain-text parser: failed to read {}: {}", path.string(),
                                       text.error().display()));
  }
  // A byte-order mark is no text, and a CR before a line feed is part of the line's end (as
  // spreadsheet programs write CSV files): neither reaches the reader.
  std::string_view content = *text;
  // The mark is three bytes long in UTF-8 and is removed at the start only.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  return internal::replace_crlf(content);
}

}  // namespace

platform::Result<std::string> PlainTextParser::parse(const std::filesystem::path& path) const {
  return plain_text(path, internal::kByName);
}

// Overridden so that an error names the document's own path and not the descriptor's.
platform::Result<ParsedDocument> PlainTextParser::parse_open_document(
    const std::filesystem::path& path, int fd) const {
  KELVRA_ASSIGN_OR_RETURN(std::string text, plain_text(path, fd));
  return ParsedDocument::from_text(std::move(text));
}

// --- DocumentParserRegistry ---

std::shared_ptr<DocumentParserRegistry> DocumentParserRegistry::empty() {
  return std::make_shared<DocumentParserRegistry>();
}

void DocumentParserRegistry::register_parser(std::shared_ptr<DocumentParser> parser) {
  for (const std::string& ext : parser->supported_extensions()) {
    // A later parser replaces an earlier one for the same extension. The keys are lowercased here
    // and in find_parser, and the two must agree or lookups miss.
    by_extension_[platform::utf8_to_lower(ext)] = parser;
  }
  parsers_.push_back(std::move(parser));
}

// The map answers first, where the latest registration wins. Otherwise the parsers are asked in
// the order they were registered, and the first to accept wins.
std::shared_ptr<DocumentParser> DocumentParserRegistry::find_parser(
    const std::filesystem::path& path) const {
  if (std::optional<std::string> ext = utf8_extension(path)) {
    auto it = by_extension_.find(platform::utf8_to_lower(*ext));
    if (it != by_extension_.end()) return it->second;
  }
  for (const auto& parser : parsers_) {
    if (parser->can_parse(path)) return parser;
  }
  return nullptr;
}

// Drops the error, so a failed parse looks the same as a file without a parser or one over the
// limit; try_parse_file_document tells them apart.
std::optional<ParsedDocument> DocumentParserRegistry::parse_file_document(
    const std::filesystem::path& path) const {
  auto document = try_parse_file_document(path);
  if (!document.ok()) return std::nullopt;
  return std::move(document).value();
}

platform::Result<std::optional<ParsedDocument>> DocumentParserRegistry::try_parse_file_document(
    const std::filesystem::path& path) const {
  return try_parse(path, internal::kByName, platform::CancellationToken::none());
}

std::optional<ParsedDocument> DocumentParserRegistry::parse_open_file_document(
    const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const {
  auto document = try_parse_open_file_document(path, fd, cancel);
  if (!document.ok()) return std::nullopt;
  return std::move(document).value();
}

platform::Result<std::optional<ParsedDocument>>
DocumentParserRegistry::try_parse_open_file_document(
    const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const {
  return try_parse(path, fd, cancel);
}

platform::Result<std::optional<ParsedDocument>> DocumentParserRegistry::try_parse(
    const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const {
  std::shared_ptr<DocumentParser> parser = find_parser(path);
  if (!parser) return std::nullopt;
  struct stat st {};
  // With a descriptor the size is that of the open file, whatever its name refers to by now. A
  // failed stat is no error here: the parser goes on and reports its own.
  if ((fd == internal::kByName ? ::stat(path.c_str(), &st) : ::fstat(fd, &st)) == 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t limit = parser->max_file_size();
    // A file of exactly the limit is parsed: at 52428800 bytes, one byte more is skipped with an
    // empty result, not an error.
    if (size > limit) {
      KLOG_DEBUG(kTarget) << fmt::format("Skipping {} ({}): exceeds parser '{}' limit of {} bytes",
                                         path.string(), size, parser->name(), limit);
      return std::nullopt;
    }
  }
  auto document = fd == internal::kByName
                      ? parser->parse_document(path)
                      : parser->parse_open_document_cancellable(path, fd, cancel);
  if (!document.ok()) {
    // A cancellation is the caller's own doing, so it passes through without a warning or added
    // context.
    if (document.error().is(platform::ErrorKind::kCancelled)) return std::move(document).error();
    KLOG_WARN(kTarget) << fmt::format("Parser '{}' failed on {}: {}", parser->name(), path.string(),
                                      document.error().display());
    return std::move(document).error().context(fmt::format("parser '{}' failed", parser->name()));
  }
  return std::optional<ParsedDocument>(std::move(document).value());
}

}  // namespace kelvra::core::docs
