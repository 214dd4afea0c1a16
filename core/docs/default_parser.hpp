// The default parser for documents: PDF (with an optional OCR step), DOCX, XLSX, XLSM, PPTX, ODT,
// ODS, ODP, EPUB, RTF, HTML, HTM, XHTML, XML and EML files.
//
// Every read is bounded: the file itself by the parser's size limit, ZIP entries by caps on their
// count and expanded size, a PDF by a deadline (it is read in a child process), and every walk
// over a tree is iterative. A malformed or hostile file
// fails its call with an error naming the file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/config/sections.hpp"
#include "core/docs/document_parser.hpp"

namespace kelvra::core::docs {

// An OCR engine an embedding application supplies; none is part of the engine. Shared between
// threads and called from several at once.
class OcrProvider {
 public:
  virtual ~OcrProvider() = default;
  virtual std::string name() const = 0;
  // The text of the PDF at `path`; absent or blank text means OCR gave nothing.
  virtual platform::Result<std::optional<std::string>> ocr(
      const std::filesystem::path& path, const config::DefaultParserOcrConfig& config) const = 0;
};

class DefaultParser final : public DocumentParser {
 public:
  DefaultParser(config::DefaultParserConfig config, std::shared_ptr<OcrProvider> ocr_provider);

  std::string name() const override;
  std::vector<std::string> supported_extensions() const override;
  // The document's to_text.
  platform::Result<std::string> parse(const std::filesystem::path& path) const override;
  // Chooses the reader by the extension, ignoring ASCII case.
  platform::Result<ParsedDocument> parse_document(const std::filesystem::path& path) const override;
  // The same, read through `fd` (the OCR provider is handed the descriptor's own path).
  platform::Result<ParsedDocument> parse_open_document(const std::filesystem::path& path,
                                                       int fd) const override;
  // The same, stopping when `cancel` is cancelled: a PDF is read in a child process of its own,
  // killed then.
  platform::Result<ParsedDocument> parse_open_document_cancellable(
      const std::filesystem::path& path, int fd,
      const platform::CancellationToken& cancel) const override;
  uint64_t max_file_size() const override;

  // Whether extracted PDF text is good enough to keep without OCR.
  static bool pdf_text_is_good(std::string_view text);

 private:
  // By name when `fd` is -1.
  platform::Result<ParsedDocument> parse_from(const std::filesystem::path& path, int fd,
                                              const platform::CancellationToken& cancel) const;
  platform::Result<ParsedDocument> parse_pdf(const std::filesystem::path& path, int fd,
                                             const platform::CancellationToken& cancel) const;
  std::string maybe_run_pdf_ocr(const std::filesystem::path& path, std::string text) const;

  config::DefaultParserConfig config_;
  std::shared_ptr<OcrProvider> ocr_provider_;
};

}  // namespace kelvra::core::docs
