// The default parser's readers and the helpers they share. Every reader takes the path and fails
// with a message naming the file; none keeps state between calls. A reader given an open
// descriptor (`fd` not kByName) reads the file through it alone: the path then only names the
// file (its title, its messages), so a caller that judged the descriptor reads what it judged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/docs/document_parser.hpp"
#include "platform/result.hpp"

struct UConverter;

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace kelvra::core::docs::internal {

using platform::Result;
namespace fs = std::filesystem;

// --- limits of one parse ---

// The most entries a ZIP container may list, and the most bytes one entry and all entries read
// by one parse may expand to. A container over them is refused, so no archive exhausts memory.
inline constexpr uint64_t kMaxZipEntries = 20000;
inline constexpr uint64_t kMaxZipEntryBytes = 64ull << 20;
inline constexpr uint64_t kMaxZipTotalBytes = 256ull << 20;

// --- text helpers ---

std::string normalize_text(std::string_view text);
// `text` with every CR that comes just before a line feed dropped.
std::string replace_crlf(std::string_view text);
std::vector<DocumentBlock> text_blocks(std::string_view text, DocumentBlockKind default_kind);
bool looks_like_heading(std::string_view text);
bool is_blank(std::string_view text);
// The path's file name when it is valid UTF-8.
std::optional<std::string> file_title(const fs::path& path);
Result<ParsedDocument> ensure_document(ParsedDocument document, const fs::path& path);
Result<ParsedDocument> parsed_text_document(const fs::path& path, std::string_view text);
std::string no_text_message(const fs::path& path);
// What `fd` is when a reader is to open the path itself.
inline constexpr int kByName = -1;

// The whole file, at most `max_bytes`: read through `fd` from its start, or opened by `path` when
// `fd` is kByName. The error is the cause, for the caller's context.
Result<std::string> read_document_bytes(const fs::path& path, uint64_t max_bytes, int fd);
// The same as UTF-8 text.
Result<std::string> read_utf8_file(const fs::path& path, uint64_t max_bytes, int fd = kByName);

// Bytes in one character set turned into UTF-8 by ICU's converter for it; a byte sequence the set
// cannot map becomes U+FFFD and the text goes on after it. One decoder serves one thread.
class CharsetDecoder {
 public:
  // Nothing when ICU knows no set of that name.
  static std::optional<CharsetDecoder> open(std::string_view charset);
  CharsetDecoder(CharsetDecoder&& other) noexcept;
  CharsetDecoder& operator=(CharsetDecoder&& other) noexcept;
  CharsetDecoder(const CharsetDecoder&) = delete;
  CharsetDecoder& operator=(const CharsetDecoder&) = delete;
  ~CharsetDecoder();

  std::string decode(std::string_view bytes);

 private:
  explicit CharsetDecoder(UConverter* converter) : converter_(converter) {}
  UConverter* converter_;
};

// Text whose character set nobody declared: UTF-8 when the bytes are that, else windows-1252, the
// set most 8-bit text without a label is written in.
std::string undeclared_text_to_utf8(std::string_view bytes);

// --- XML ---

// Parses `text` with document type declarations refused (so no DTD and no outside entity is
// ever looked at). The error is the reader's own message.
Result<void> parse_xml(pugi::xml_document& document, std::string_view text);
// The texts below `element` joined with single spaces, the subtrees of the elements whose local
// names `skip` accepts left out.
std::string collect_node_text(const pugi::xml_node& element,
                              const std::function<bool(std::string_view)>& skip = nullptr);
Result<std::string> extract_xml_text(std::string_view xml);
bool needs_newline(std::string_view local_name);
// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// Calls `enter` for every node below `root` (root excluded) in document order and, when given,
// `leave` once its subtree is done; without recursion, so deep nesting cannot exhaust the stack.
void walk_descendants(const pugi::xml_node& root,
                      const std::function<void(const pugi::xml_node&)>& enter,
                      const std::function<void(const pugi::xml_node&)>& leave);
// Every element below `root` (root excluded) in document order.
std::vector<pugi::xml_node> descendant_elements(const pugi::xml_node& root);

// --- ZIP ---

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Entry names in ascending byte order.
  std::vector<std::string> sorted_names() const;

 private:
  friend Result<ZipArchive> open_zip(const fs::path& path, uint64_t max_file_size, int fd);
  friend Result<std::string> read_zip_entry(ZipArchive& archive, const std::string& name);
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

Result<ZipArchive> open_zip(const fs::path& path, uint64_t max_file_size, int fd = kByName);
Result<std::string> read_zip_entry(ZipArchive& archive, const std::string& name);

// --- readers ---

Result<ParsedDocument> parse_docx(const fs::path& path, uint64_t max_file_size, int fd = kByName);
Result<ParsedDocument> parse_spreadsheet(const fs::path& path, uint64_t max_file_size,
                                         int fd = kByName);
Result<ParsedDocument> parse_presentation(const fs::path& path, uint64_t max_file_size,
                                          int fd = kByName);
Result<ParsedDocument> parse_opendocument(const fs::path& path, uint64_t max_file_size,
                                          int fd = kByName);
Result<ParsedDocument> parse_xml_document(const fs::path& path, uint64_t max_file_size,
                                          int fd = kByName);

std::optional<std::vector<DocumentBlock>> parse_markup_string(std::string_view text,
                                                              bool include_meta);
Result<ParsedDocument> parse_markup_document(const fs::path& path, std::string_view text,
                                             bool is_html);
Result<ParsedDocument> parse_epub(const fs::path& path, uint64_t max_file_size, int fd = kByName);
// The HTML-to-text renderer in plain mode at 80 columns; the empty text when it fails.
std::string render_html_80(std::string_view html);

// Orders header names ignoring ASCII case: a header's name is the same name in any case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct EmailPart {
  std::string content_type;
  std::string body;
  std::vector<EmailPart> parts;
  // Names as first written; a repeated name (in any case) keeps the last value.
  std::map<std::string, std::string, HeaderNameLess> headers;
};
EmailPart parse_email_part(std::string_view raw);
std::string collect_best_mail_body(const EmailPart& part);
// A header value with its encoded words ("=?utf-8?q?caf=C3=A9?=") decoded to UTF-8, and the white
// space between two adjacent ones dropped; a word that does not decode stays as written.
std::string decode_header_words(std::string_view value);
Result<ParsedDocument> parse_eml(const fs::path& path, uint64_t max_file_size, int fd = kByName);

// --- PDF ---

// The text of every page of the PDF `bytes` in reading order, pages separated by a line feed, as
// valid UTF-8; empty when the PDF cannot be read. A call cannot be stopped once begun: the engine
// makes it in the PDF reader's own process (bin/pdf_text_main.cpp).
std::string pdf_document_text(std::string_view bytes);

std::string rtf_to_text(std::string_view rtf);
Result<std::string> parse_rtf(const fs::path& path, uint64_t max_file_size, int fd = kByName);

}  // namespace kelvra::core::docs::internal
