#include "core/docs/default_parser.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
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

// What one page's words say about its layout: whether its text stands in columns side by side,
// and whether it is written along the page or turned.
struct PageLayout {
  bool columns = false;
  bool turned = false;
  // With columns: the words found wholly on one side of the gap and never on the other.
  std::set<std::string> left_only;
  std::set<std::string> right_only;
};

// A page has columns when a strip across its lines, at least 60% of the usual word height wide
// (an interword space is about a third of it), is crossed by the words of at most one line in
// ten, and each side holds three lines, a twentieth of the words (the last column of a text may
// be short) and a quarter of the text's width. A table's rows have such strips too: that is
// harmless, since the order the page draws its words in, which is read then, keeps a table's rows
// as a writer draws them. Words are measured along the direction most of them are written in.
PageLayout page_layout(const std::vector<poppler::text_box>& words) {
  PageLayout layout;
  if (words.empty()) return layout;
  int counts[4] = {0, 0, 0, 0};
  for (const poppler::text_box& word : words) ++counts[word.rotation() & 3];
  const int rotation = static_cast<int>(std::max_element(counts, counts + 4) - counts);
  layout.turned = rotation != 0;
  // Each word as an interval along its line, where its line lies across, and its height.
  struct Span {
    double from, to, across, height;
    size_t word;  // its index in `words`
  };
  std::vector<Span> spans;
  for (size_t index = 0; index < words.size(); ++index) {
    const poppler::text_box& word = words[index];
    if ((word.rotation() & 3) != rotation) continue;
    const poppler::rectf box = word.bbox();
    const double x1 = box.x(), x2 = box.x() + box.width();
    const double y1 = box.y(), y2 = box.y() + box.height();
    if (!std::isfinite(x1) || !std::isfinite(x2) || !std::isfinite(y1) || !std::isfinite(y2)) {
      continue;
    }
    switch (rotation) {
      case 0:
        spans.push_back({x1, x2, y1, y2 - y1, index});
        break;
      case 1:
        spans.push_back({y1, y2, -x2, x2 - x1, index});
        break;
      case 2:
        spans.push_back({-x2, -x1, -y2, y2 - y1, index});
        break;
      default:
        spans.push_back({-y2, -y1, x1, x2 - x1, index});
        break;
    }
  }
  constexpr size_t kFewestWords = 20;
  if (spans.size() < kFewestWords) return layout;
  std::vector<double> heights;
  for (const Span& span : spans) heights.push_back(span.height);
  const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), middle, heights.end());
  const double height = *middle;
  if (!(height > 0)) return layout;
  // Lines: words whose tops lie within half a word height of the line's first. Of each line,
  // where its leftmost word ends and where its rightmost begins.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.across < b.across; });
  std::vector<double> line_first_end, line_last_start;
  double line_top = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i == 0 || spans[i].across - line_top > height / 2) {
      line_top = spans[i].across;
      line_first_end.push_back(spans[i].to);
      line_last_start.push_back(spans[i].from);
    }
    line_first_end.back() = std::min(line_first_end.back(), spans[i].to);
    line_last_start.back() = std::max(line_last_start.back(), spans[i].from);
  }
  const size_t lines = line_first_end.size();
  // Sorted, so that what lies left or right of a strip is counted by a search.
  std::vector<double> ends, starts;
  for (const Span& span : spans) {
    ends.push_back(span.to);
    starts.push_back(span.from);
  }
  std::sort(ends.begin(), ends.end());
  std::sort(starts.begin(), starts.end());
  std::sort(line_first_end.begin(), line_first_end.end());
  std::sort(line_last_start.begin(), line_last_start.end());
  const auto at_most = [](const std::vector<double>& sorted, double x) {
    return static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  };
  const auto at_least = [](const std::vector<double>& sorted, double x) {
    return static_cast<size_t>(sorted.end() - std::lower_bound(sorted.begin(), sorted.end(), x));
  };
  double left = spans[0].from, right = spans[0].to;
  for (const Span& span : spans) {
    left = std::min(left, span.from);
    right = std::max(right, span.to);
  }
  const double width = right - left;
  if (!(width > 0) || width > 1e5) return layout;
  // How many words cover each point of the width, one bin a point (as differences).
  const size_t bins = static_cast<size_t>(std::ceil(width)) + 1;
  std::vector<int> cover(bins + 1, 0);
  for (const Span& span : spans) {
    const auto from = static_cast<size_t>(std::floor(span.from - left));
    const auto to = std::min(bins, static_cast<size_t>(std::ceil(span.to - left)));
    if (from < to) {
      ++cover[from];
      --cover[to];
    }
  }
  // Words covering a point stand for lines crossing it; a line crossing with several words
  // counts once per word, which only makes the test stricter.
  const int allowed = static_cast<int>(lines / 10);
  const double gutter = std::max(0.6 * height, 4.0);
  int running = 0;
  size_t start = 0;
  bool in_strip = false;
  for (size_t bin = 0; bin <= bins; ++bin) {
    if (bin < bins) running += cover[bin];
    const bool open = bin < bins && running <= allowed;
    if (open && !in_strip) {
      start = bin;
      in_strip = true;
    }
    if (open || !in_strip) continue;
    in_strip = false;
    const double from = left + static_cast<double>(start);
    const double to = left + static_cast<double>(bin);
    if (to - from < gutter || from - left < width / 4 || right - to < width / 4) continue;
    // The words wholly on each side (a point of slack for the bins' rounding), and the lines
    // with a word there.
    const size_t before = at_most(ends, from + 1);
    const size_t after = at_least(starts, to - 1);
    if (before * 20 >= spans.size() && after * 20 >= spans.size() &&
        at_most(line_first_end, from + 1) >= 3 && at_least(line_last_start, to - 1) >= 3) {
      layout.columns = true;
      std::set<std::string> left, right;
      for (const Span& span : spans) {
        const poppler::byte_array bytes = words[span.word].text().to_utf8();
        std::string text(bytes.begin(), bytes.end());
        if (span.to <= from + 1) {
          left.insert(std::move(text));
        } else if (span.from >= to - 1) {
          right.insert(std::move(text));
        }
      }
      for (const std::string& text : left) {
        if (!right.contains(text)) layout.left_only.insert(text);
      }
      for (const std::string& text : right) {
        if (!left.contains(text)) layout.right_only.insert(text);
      }
      return layout;
    }
  }
  return layout;
}

// The lines of a page's text, without their line feeds.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Whether a page laid out as it looks may hold columns side by side: at least three of its lines
// show the gap between them, three spaces between words or ten before the first (a line of the
// right column beside none of the left). A page of running text has neither.
bool may_have_columns(std::string_view text) {
  size_t lines = 0;
  for (const std::string_view line : text_lines(text)) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    bool gap = first >= 10;
    const std::string_view rest = platform::trim_ascii(line.substr(first), " \r\f");
    gap = gap || rest.find("   ") != std::string_view::npos;
    if (gap && ++lines >= 3) return true;
  }
  return false;
}

// Whether a page's text in drawing order goes across its columns: a quarter of its lines hold
// words of both sides, as when a writer draws each line of the left column and then the line
// beside it.
bool draws_across_columns(std::string_view drawn, const PageLayout& layout) {
  size_t lines = 0;
  size_t across = 0;
  for (const std::string_view line : text_lines(drawn)) {
    bool left = false, right = false, any = false;
    size_t at = 0;
    while (at < line.size()) {
      const size_t word_end = std::min(line.find(' ', at), line.size());
      const std::string word(line.substr(at, word_end - at));
      at = word_end + 1;
      if (word.empty()) continue;
      any = true;
      left = left || layout.left_only.contains(word);
      right = right || layout.right_only.contains(word);
    }
    lines += any;
    across += left && right;
  }
  return across * 4 > lines;
}

// One page's text in reading order. A page of one column is laid out as it looks (the lines
// top to bottom, the space between paragraphs kept as an empty line, a table's cells in their
// rows). Laid out so, columns side by side would be read across, a line of one and then the line
// beside it of the next; a page with columns is read in the order it draws its text instead,
// which writers of columns fill one after another and of a table row by row. Where that order
// goes across the columns, or the page is turned (its drawing order breaks its lines word by
// word), the columns are found by the extractor's own grouping of the text into blocks, which
// reads them whole but may split a table's rows into cells.
std::string page_text(const poppler::page& page) {
  auto utf8 = [](const poppler::ustring& text) {
    poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
  };
  std::string laid_out = utf8(page.text());
  // The words' boxes cost more than the text; only a page whose laid-out lines show gaps that
  // columns leave may have any.
  if (!may_have_columns(laid_out)) return laid_out;
  const PageLayout layout = page_layout(page.text_list());
  if (!layout.columns) return laid_out;
  const auto grouped = [&] {
    return utf8(page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
  };
  if (layout.turned) return grouped();
  std::string drawn = utf8(page.text(poppler::rectf(), poppler::page::raw_order_layout));
  return draws_across_columns(drawn, layout) ? grouped() : drawn;
}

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
    if (!text.empty()) text += '\n';
    text += page_text(*page);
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
