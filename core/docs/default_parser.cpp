#include "core/docs/default_parser.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::docs {
namespace {

using platform::Error;
using platform::ErrorKind;
constexpr const char* kTarget = "kelvra_code_core::default_parser";
constexpr const char* kUnsupported = "the file's extension is not supported by the default parser";

// The text of every page, pages separated by a line feed; empty when the PDF cannot be read.
std::string extract_pdf_text(const std::filesystem::path& path, uint64_t max_bytes, int fd) {
  static std::once_flag quiet;
  // The library reports damaged files on standard error unless told otherwise.
  std::call_once(
      quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
  auto bytes = internal::read_document_bytes(path, max_bytes, fd);
  if (!bytes.ok() || bytes->size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return {};
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!document || document->is_locked()) return {};
  std::string text;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    if (!text.empty()) text += '\n';
    text.append(utf8.begin(), utf8.end());
  }
  return platform::utf8_lossy(text);
}

}  // namespace

DefaultParser::DefaultParser(config::DefaultParserConfig config,
                             std::shared_ptr<OcrProvider> ocr_provider)
    : config_(std::move(config)), ocr_provider_(std::move(ocr_provider)) {}

std::string DefaultParser::name() const { return "default-parser"; }

std::vector<std::string> DefaultParser::supported_extensions() const {
  return {"pdf",  "docx", "xlsx", "xlsm", "pptx",  "odt", "ods", "odp",
          "epub", "rtf",  "html", "htm",  "xhtml", "xml", "eml"};
}

uint64_t DefaultParser::max_file_size() const {
  constexpr uint64_t kMiB = 1048576;
  if (config_.max_file_size_mb > std::numeric_limits<uint64_t>::max() / kMiB) {
    return std::numeric_limits<uint64_t>::max();
  }
  return config_.max_file_size_mb * kMiB;
}

platform::Result<std::string> DefaultParser::parse(const std::filesystem::path& path) const {
  KELVRA_ASSIGN_OR_RETURN(ParsedDocument document, parse_document(path));
  return document.to_text();
}

platform::Result<ParsedDocument> DefaultParser::parse_document(
    const std::filesystem::path& path) const {
  return parse_from(path, internal::kByName);
}

platform::Result<ParsedDocument> DefaultParser::parse_open_document(
    const std::filesystem::path& path, int fd) const {
  return parse_from(path, fd);
}

platform::Result<ParsedDocument> DefaultParser::parse_from(const std::filesystem::path& path,
                                                           int fd) const {
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !platform::is_valid_utf8(ext)) {
    return Error(ErrorKind::kInvalidArgument, kUnsupported);
  }
  ext = platform::ascii_lowercase(ext.substr(1));
  const uint64_t limit = max_file_size();
  if (ext == "pdf") return parse_pdf(path, fd);
  if (ext == "docx") return internal::parse_docx(path, limit, fd);
  if (ext == "xlsx" || ext == "xlsm") return internal::parse_spreadsheet(path, limit, fd);
  if (ext == "pptx") return internal::parse_presentation(path, limit, fd);
  if (ext == "odt" || ext == "ods" || ext == "odp")
    return internal::parse_opendocument(path, limit, fd);
  if (ext == "xml") return internal::parse_xml_document(path, limit, fd);
  if (ext == "html" || ext == "htm" || ext == "xhtml") {
    auto text = internal::read_utf8_file(path, limit, fd);
    if (!text.ok()) {
      return std::move(text).error().context(
          fmt::format("failed to read HTML file {}", path.string()));
    }
    return internal::parse_markup_document(path, *text, true);
  }
  if (ext == "epub") return internal::parse_epub(path, limit, fd);
  if (ext == "eml") return internal::parse_eml(path, limit, fd);
  if (ext == "rtf") {
    KELVRA_ASSIGN_OR_RETURN(std::string text, internal::parse_rtf(path, limit, fd));
    return internal::parsed_text_document(path, text);
  }
  return Error(ErrorKind::kInvalidArgument, kUnsupported);
}

platform::Result<ParsedDocument> DefaultParser::parse_pdf(const std::filesystem::path& path,
                                                          int fd) const {
  std::string text = extract_pdf_text(path, max_file_size(), fd);
  if (config_.ocr && config_.ocr->enabled) {
    // The provider reads the file itself: the one held open when there is a descriptor.
    const std::filesystem::path read_from =
        fd == internal::kByName ? path
                                : std::filesystem::path("/proc/self/fd") / std::to_string(fd);
    text = maybe_run_pdf_ocr(read_from, std::move(text));
  }
  return internal::parsed_text_document(path, text);
}

bool DefaultParser::pdf_text_is_good(std::string_view text) {
  const std::string_view trimmed = platform::trim_unicode(text);
  if (trimmed.empty()) return false;
  size_t chars = 0;
  size_t words = 0;
  size_t alnum = 0;
  bool in_word = false;
  for (size_t i = 0; i < trimmed.size();) {
    const size_t len = platform::utf8_char_length(trimmed, i);
    UChar32 c = 0xFFFD;
    size_t at = i;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's own macro
    U8_NEXT(reinterpret_cast<const uint8_t*>(trimmed.data()), at, trimmed.size(), c);
    if (c < 0) c = 0xFFFD;
    ++chars;
    if (platform::is_unicode_white_space(static_cast<char32_t>(c))) {
      in_word = false;
    } else {
      if (!in_word) ++words;
      in_word = true;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE) {
      ++alnum;
    }
    i += len;
  }
  const float share = static_cast<float>(alnum) / static_cast<float>(chars);
  return chars >= 80 && words >= 20 && share >= 0.45f;
}

std::string DefaultParser::maybe_run_pdf_ocr(const std::filesystem::path& path,
                                             std::string text) const {
  if (pdf_text_is_good(text)) return text;
  if (!ocr_provider_) {
    KLOG_DEBUG(kTarget) << fmt::format(
        "DefaultParser OCR enabled for {} but no OCR provider was configured", path.string());
    return text;
  }
  auto result = ocr_provider_->ocr(path, *config_.ocr);
  if (!result.ok()) {
    KLOG_WARN(kTarget) << fmt::format("DefaultParser OCR provider '{}' failed on {}: {}",
                                      ocr_provider_->name(), path.string(),
                                      result.error().display());
    return text;
  }
  if (!result->has_value() || internal::is_blank(**result)) return text;
  KLOG_INFO(kTarget) << fmt::format("DefaultParser used OCR provider '{}' for {}",
                                    ocr_provider_->name(), path.string());
  return std::move(**result);
}

// --- the default registries ---

std::shared_ptr<DocumentParserRegistry> DocumentParserRegistry::new_with_default_parser(
    config::DefaultParserConfig config, std::shared_ptr<OcrProvider> ocr) {
  auto registry = empty();
  registry->register_parser(std::make_shared<PlainTextParser>());
  if (config.enabled) {
    registry->register_parser(std::make_shared<DefaultParser>(std::move(config), std::move(ocr)));
  }
  return registry;
}

std::shared_ptr<DocumentParserRegistry> DocumentParserRegistry::new_with_default_parser_config(
    config::DefaultParserConfig config) {
  return new_with_default_parser(std::move(config), nullptr);
}

std::shared_ptr<DocumentParserRegistry> DocumentParserRegistry::create() {
  config::DefaultParserConfig config;
  config.enabled = true;
  config.max_file_size_mb = 50;
  config.ocr = std::nullopt;
  return new_with_default_parser(std::move(config), nullptr);
}

}  // namespace kelvra::core::docs
