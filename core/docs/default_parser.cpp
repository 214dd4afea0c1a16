/*
 * Picks a reader by the file's extension and turns the file into a parsed document. The public
 * entry points differ only in whether they pass a descriptor and a cancellation token; they meet
 * in one dispatcher, which hands everything but PDF to the internal readers. A PDF goes through a
 * child process that can be killed, then, when OCR is enabled and the extracted text looks poor,
 * through the OCR provider. The registry factories at the end decide which parser gets an
 * extension that two of them claim.
 */
#include "core/docs/default_parser.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "core/docs/internal/readers.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::docs {
namespace {

using platform::Error;
using platform::ErrorKind;
constexpr const char* kTarget = "kelvra_code_core::default_parser";
constexpr const char* kUnsupported = "the file's extension is not supported by the default parser";
constexpr const char* kPdfReader = "kelvra_code_pdftext";
// How long the PDF reader may take over one file, and how much text it may give: a page of
// thousands of words is read in a fraction of a second.
constexpr std::chrono::milliseconds kPdfDeadline{120000};
// 256 MiB, or 268435456 bytes; a text of exactly this size is still accepted.
constexpr size_t kMaxPdfTextBytes = size_t{256} << 20;

// The PDF reader's program (bin/pdf_text_main.cpp); nullptr when it is not there.
const std::string* pdf_reader_path() {
  // Leaked: a document may be read on a thread of the pool while this process exits.
  static const std::optional<std::string>& path = *new std::optional<std::string>([] {
    std::optional<std::string> found = platform::companion_program(kPdfReader,
#ifdef KELVRA_PDF_TEXT_PATH
                                                                   KELVRA_PDF_TEXT_PATH
#else
                                                                   nullptr
#endif
    );
    // The initializer runs once per process, so the warning appears once, and a program installed
    // later is not noticed before a restart.
    if (!found) {
      KLOG_WARN(kTarget) << kPdfReader
                         << " not found: PDF files are read in this process, where a read cannot "
                            "be stopped before its end";
    }
    return found;
  }());
  return path ? &*path : nullptr;
}

// The PDF's text, read by the PDF reader's program, which is killed (with everything it started)
// when `cancel` is cancelled or its deadline passes: the call that reads the file ends, and so
// does the work. In this process when the program is not there.
platform::Result<std::string> read_pdf_text(const std::string& bytes,
                                            const platform::CancellationToken& cancel) {
  const std::string* program = pdf_reader_path();
  // On this path the token, the deadline and the text cap have no effect.
  if (program == nullptr) return internal::pdf_document_text(bytes);
  platform::ProcessSpec spec;
  spec.program = *program;
  spec.stdin_data = bytes;
  spec.timeout = kPdfDeadline;
  spec.raw_stdout = true;
  spec.raw_stderr = true;
  // A text past the cap (a page repeating a stream of words a million times) stops the reader.
  const platform::CancellationToken stop = cancel.child_token();
  std::string text;
  bool too_long = false;
  auto ended = platform::run_process(
      spec, stop,
      [&](std::string chunk) {
        // Chunks may still arrive between the cancel and the end of the process; dropping them
        // keeps the text within the cap.
        if (too_long) return;
        if (text.size() + chunk.size() > kMaxPdfTextBytes) {
          too_long = true;
          // Cancels the child token only. The caller's token stays as it was, which lets the
          // checks below tell a text that is too long from a call that was cancelled.
          stop.cancel();
          return;
        }
        text += chunk;
      },
      [](std::string) {});
  if (!ended.ok()) return std::move(ended).error().context("failed to start the PDF reader");
  // The order of these checks matters: stopping the reader, for whichever reason, can also show up
  // as a signal or a failed exit. The causes known here are therefore reported first, and the bare
  // signal and exit code last.
  if (cancel.is_cancelled()) return Error(ErrorKind::kCancelled, "reading the PDF was cancelled");
  if (too_long) {
    return Error(ErrorKind::kInvalidArgument,
                 fmt::format("the PDF's text is longer than {} bytes", kMaxPdfTextBytes));
  }
  if (ended->timed_out) {
    return Error(ErrorKind::kTimedOut,
                 fmt::format("reading the PDF took longer than {} s", kPdfDeadline.count() / 1000));
  }
  if (ended->signal) {
    return Error(fmt::format("the PDF reader was ended by signal {}", *ended->signal));
  }
  if (!ended->success()) {
    // The -1 stands for a process that left no exit code.
    return Error(
        fmt::format("the PDF reader failed with exit code {}", ended->exit_code.value_or(-1)));
  }
  return text;
}

}  // namespace

// The provider may be null; PDF text is then kept as extracted, even with OCR enabled.
DefaultParser::DefaultParser(config::DefaultParserConfig config,
                             std::shared_ptr<OcrProvider> ocr_provider)
    : config_(std::move(config)), ocr_provider_(std::move(ocr_provider)) {}

std::string DefaultParser::name() const { return "default-parser"; }

std::vector<std::string> DefaultParser::supported_extensions() const {
  return {"pdf",  "docx", "xlsx", "xlsm", "pptx",  "odt", "ods", "odp",
          "epub", "rtf",  "html", "htm",  "xhtml", "xml", "eml"};
}

// Turns the configured mebibytes into bytes: 50 gives 52428800. Above 17592186044415 the product
// would wrap around to a small limit, so the result is held at the greatest uint64_t instead.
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
  return parse_from(path, internal::kByName, platform::CancellationToken::none());
}

platform::Result<ParsedDocument> DefaultParser::parse_open_document(
    const std::filesystem::path& path, int fd) const {
  return parse_from(path, fd, platform::CancellationToken::none());
}

platform::Result<ParsedDocument> DefaultParser::parse_open_document_cancellable(
    const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const {
  return parse_from(path, fd, cancel);
}

// The extension is taken from the path even when the bytes come through the descriptor, so the
// caller must pass the document's real name along with it.
platform::Result<ParsedDocument> DefaultParser::parse_from(
    const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const {
  std::string ext = path.extension().string();
  // An extension of one character is just the dot, as in "report.", and leaves nothing to choose
  // by.
  if (ext.size() < 2 || !platform::is_valid_utf8(ext)) {
    return Error(ErrorKind::kInvalidArgument, kUnsupported);
  }
  ext = platform::ascii_lowercase(ext.substr(1));
  const uint64_t limit = max_file_size();
  if (ext == "pdf") return parse_pdf(path, fd, cancel);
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
  // The RTF reader returns plain text, so it is wrapped into a document here, as PDF text is.
  if (ext == "rtf") {
    KELVRA_ASSIGN_OR_RETURN(std::string text, internal::parse_rtf(path, limit, fd));
    return internal::parsed_text_document(path, text);
  }
  return Error(ErrorKind::kInvalidArgument, kUnsupported);
}

platform::Result<ParsedDocument> DefaultParser::parse_pdf(
    const std::filesystem::path& path, int fd, const platform::CancellationToken& cancel) const {
  // A file that cannot be read has no text, as a PDF that cannot be read.
  auto bytes = internal::read_document_bytes(path, max_file_size(), fd);
  std::string text;
  // When the bytes could not be had, the text stays empty and the OCR step below may still supply
  // it. A reader that fails, times out or is cancelled returns its error before OCR is tried.
  if (bytes.ok()) {
    auto read = read_pdf_text(*bytes, cancel);
    if (!read.ok())
      return std::move(read).error().context(
          fmt::format("failed to read PDF file {}", path.string()));
    text = std::move(read).value();
  }
  if (config_.ocr && config_.ocr->enabled) {
    // The provider reads the file itself: the one held open when there is a descriptor.
    const std::filesystem::path read_from =
        fd == internal::kByName ? path
                                : std::filesystem::path("/proc/self/fd") / std::to_string(fd);
    text = maybe_run_pdf_ocr(read_from, std::move(text));
  }
  return internal::parsed_text_document(path, text);
}

// Judges the trimmed text by three thresholds that must all hold: 80 characters, 20 words, and 45
// % of the characters alphabetic or numeric. White space counts as characters. Twenty four-letter
// words with single spaces make 99 characters and a share of 80/99, about 0.81, and pass; twenty
// three-letter words make 79 characters and fail.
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
    // U8_NEXT yields a negative value for ill-formed bytes. The replacement character used instead
    // is neither alphabetic nor numeric, so damaged text lowers the share.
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
  // The trimmed text is not empty here, so at least one character was counted and the division is
  // by a nonzero number.
  const float share = static_cast<float>(alnum) / static_cast<float>(chars);
  return chars >= 80 && words >= 20 && share >= 0.45f;
}

// OCR can only improve the result: with no provider, a failure or blank output, the extracted text
// is returned unchanged and no error reaches the caller. The caller must have checked that
// config_.ocr is set, since it is dereferenced below.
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
  // Registration order matters: both parsers list html, htm and xml, and the later one takes the
  // extension. With the default parser disabled, those three are read as plain text.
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

// Has the same values as a configuration section read from {}: enabled, 50 MiB, no OCR.
std::shared_ptr<DocumentParserRegistry> DocumentParserRegistry::create() {
  config::DefaultParserConfig config;
  config.enabled = true;
  config.max_file_size_mb = 50;
  config.ocr = std::nullopt;
  return new_with_default_parser(std::move(config), nullptr);
}

}  // namespace kelvra::core::docs
