// Document parsers: the records a parse yields, the parser interface, the plain-text parser and the
// registry that picks a parser for a file.
//
// A registry is built once (by one of its constructors and `register_parser`), then shared between
// the session, the tool context and running tool calls, and only read, so no lock is taken. Parsers
// are synchronous and read the file themselves; callers that run on the runtime's workers hand the
// call to a blocking job, since a large document can take a while.
//
// A caller that judged a file on the descriptor it opened (a tool held to a permission policy)
// hands that descriptor over (parse_open_document): the parser reads through it, never by name,
// so a name swapped after the judgement cannot put another file in its place. A caller whose call
// can end early (a tool call's time-out or cancel) hands over its token too: a parser that can stop
// does so when it is cancelled, and its work ends with the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace kelvra::core::config {
struct DefaultParserConfig;
}  // namespace kelvra::core::config

namespace kelvra::core::docs {

class OcrProvider;

enum class DocumentBlockKind : uint8_t {
  kParagraph,
  kHeading,
  kTable,
  kSection,
  kMetadata,
  kSlide,
  kEmailHeader,
  kCode,
  kRaw,
};

// The kind's snake_case name ("email_header").
std::string_view block_kind_name(DocumentBlockKind kind);

struct DocumentBlockLocation {
  std::optional<uint64_t> page;     // page or slide number
  std::optional<uint64_t> ordinal;  // 1-based position within its source
  std::optional<std::string> source;

  friend bool operator==(const DocumentBlockLocation&, const DocumentBlockLocation&) = default;
};

struct DocumentBlock {
  DocumentBlockKind kind = DocumentBlockKind::kParagraph;
  std::optional<std::string> label;  // a caption written above the text
  std::string text;
  std::optional<DocumentBlockLocation> location;

  // The block with its location's source replaced (a location is made when there is none).
  DocumentBlock with_source(std::string source) &&;

  friend bool operator==(const DocumentBlock&, const DocumentBlock&) = default;
};

struct ParsedDocument {
  std::optional<std::string> title;
  std::vector<DocumentBlock> blocks;

  // One raw block holding `text` unchanged, no title.
  static ParsedDocument from_text(std::string text);
  // The trimmed title and the blocks' trimmed labels and texts, separated by empty lines.
  std::string to_text() const;
  // Blocks whose text is not blank; labels are not looked at.
  size_t non_empty_block_count() const;

  friend bool operator==(const ParsedDocument&, const ParsedDocument&) = default;
};

// Every parser. Implementations are shared between threads and called from several at once.
class DocumentParser {
 public:
  virtual ~DocumentParser() = default;

  virtual std::string name() const = 0;
  // Lowercase extensions without the dot.
  virtual std::vector<std::string> supported_extensions() const = 0;
  virtual platform::Result<std::string> parse(const std::filesystem::path& path) const = 0;
  // By default the text of `parse` as one raw block.
  virtual platform::Result<ParsedDocument> parse_document(const std::filesystem::path& path) const;
  // The document open as `fd`, a regular file known by `path` (whose name tells its format and
  // title), read through the descriptor and never opened by name. By default parse_document of
  // the descriptor's own path ("/proc/self/fd/<fd>"), which reaches the same open file.
  virtual platform::Result<ParsedDocument> parse_open_document(const std::filesystem::path& path,
                                                               int fd) const;
  // As parse_open_document, ending with a kCancelled error once `cancel` is cancelled. By default
  // parse_open_document, which runs to its end.
  virtual platform::Result<ParsedDocument> parse_open_document_cancellable(
      const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const;
  // By default: the path's extension is one of `supported_extensions`, ignoring ASCII case.
  virtual bool can_parse(const std::filesystem::path& path) const;
  // The largest file in bytes that the registry hands to this parser.
  virtual uint64_t max_file_size() const = 0;
};

// Text and source files, read whole as UTF-8.
class PlainTextParser final : public DocumentParser {
 public:
  static constexpr uint64_t kMaxFileSize = 1048576;

  std::string name() const override;
  std::vector<std::string> supported_extensions() const override;
  platform::Result<std::string> parse(const std::filesystem::path& path) const override;
  platform::Result<ParsedDocument> parse_open_document(const std::filesystem::path& path,
                                                       int fd) const override;
  uint64_t max_file_size() const override { return kMaxFileSize; }
};

class DocumentParserRegistry {
 public:
  // No parsers at all.
  static std::shared_ptr<DocumentParserRegistry> empty();
  // The default registry: the plain-text parser and the default parser with its default settings
  // (enabled, 50 MiB, no OCR), no OCR provider.
  static std::shared_ptr<DocumentParserRegistry> create();
  // The plain-text parser, then the default parser holding `config` and `ocr` when the config is
  // enabled (otherwise both are dropped).
  static std::shared_ptr<DocumentParserRegistry> new_with_default_parser(
      config::DefaultParserConfig config, std::shared_ptr<OcrProvider> ocr);
  static std::shared_ptr<DocumentParserRegistry> new_with_default_parser_config(
      config::DefaultParserConfig config);

  // Adds a parser; for each of its extensions it replaces the parser registered earlier.
  void register_parser(std::shared_ptr<DocumentParser> parser);

  // By lowercased extension, else the first parser whose can_parse accepts the path.
  std::shared_ptr<DocumentParser> find_parser(const std::filesystem::path& path) const;
  // The file parsed by its parser, or nothing: no parser, a file over the parser's limit (a debug
  // line) and a failing parser (a warn line) all give no document.
  std::optional<ParsedDocument> parse_file_document(const std::filesystem::path& path) const;
  // As parse_file_document, but a failing parser's error is returned (and logged) rather than
  // taken as no document, for callers that tell the user the file could not be parsed.
  platform::Result<std::optional<ParsedDocument>> try_parse_file_document(
      const std::filesystem::path& path) const;
  // The same for the regular file open as `fd`, known by `path` (its name picks the parser): its
  // size is the descriptor's, and the parser reads through the descriptor alone, stopping when
  // `cancel` is cancelled.
  std::optional<ParsedDocument> parse_open_file_document(
      const std::filesystem::path& path, int fd,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) const;
  platform::Result<std::optional<ParsedDocument>> try_parse_open_file_document(
      const std::filesystem::path& path, int fd,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) const;

  const std::vector<std::shared_ptr<DocumentParser>>& parsers() const { return parsers_; }

 private:
  // By name when `fd` is internal::kByName (-1), else through `fd`.
  platform::Result<std::optional<ParsedDocument>> try_parse(
      const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const;

  std::vector<std::shared_ptr<DocumentParser>> parsers_;
  std::unordered_map<std::string, std::shared_ptr<DocumentParser>> by_extension_;
};

}  // namespace kelvra::core::docs
