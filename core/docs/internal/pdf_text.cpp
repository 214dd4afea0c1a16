#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/docs/internal/pdf_layout.hpp"
#include "core/docs/internal/readers.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::docs::internal {
namespace {

// The page's words as the layout reads them: measured along the direction most of them are
// written in (a turned page's lines run up or down it). The words written in another direction
// (a label along the margin) are left to `across`, in the order the page gives them.
std::vector<PdfWord> page_words(const std::vector<poppler::text_box>& boxes, std::string& across) {
  std::vector<PdfWord> words;
  if (boxes.empty()) return words;
  int counts[4] = {0, 0, 0, 0};
  for (const poppler::text_box& box : boxes) ++counts[box.rotation() & 3];
  const int rotation = static_cast<int>(std::max_element(counts, counts + 4) - counts);
  words.reserve(static_cast<size_t>(counts[rotation]));
  for (const poppler::text_box& box : boxes) {
    const poppler::byte_array bytes = box.text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    if ((box.rotation() & 3) != rotation) {
      if (!across.empty()) across += ' ';
      across += text;
      continue;
    }
    const poppler::rectf r = box.bbox();
    const double x1 = r.x(), x2 = r.x() + r.width(), y1 = r.y(), y2 = r.y() + r.height();
    switch (rotation) {
      case 0:
        words.push_back({x1, x2, y1, y2, std::move(text)});
        break;
      case 1:
        words.push_back({y1, y2, -x2, -x1, std::move(text)});
        break;
      case 2:
        words.push_back({-x2, -x1, -y2, -y1, std::move(text)});
        break;
      default:
        words.push_back({-y2, -y1, x1, x2, std::move(text)});
        break;
    }
  }
  return words;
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

// How many words the text holds, white space between them.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    words += !blank && !in_word;
    in_word = !blank;
  }
  return words;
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

// One page's text in reading order. A page of one column is laid out as it looks (the lines
// top to bottom, the space between paragraphs kept as an empty line, a table's cells in their
// rows). Laid out so, columns side by side would be read across, a line of one and then the line
// beside it of the next: a page with columns is read from where its words stand instead, each
// column whole, a block across the columns where it stands between them.
std::string page_text(const poppler::page& page) {
  auto utf8 = [](const poppler::ustring& text) {
    poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
  };
  // Laying a page out takes the library more than linear time in the page's words (on a page of
  // scattered words, seconds for ten thousand), drawing its text in the order the page gives it
  // does not: a page of more words than text holds is read in that order.
  std::string drawn = utf8(page.text(poppler::rectf(), poppler::page::raw_order_layout));
  if (word_count(drawn) > kMaxLayoutWords) return drawn;
  std::string laid_out = utf8(page.text());
  // The words' boxes cost more than the text; only a page whose laid-out lines show gaps that
  // columns leave may have any.
  if (!may_have_columns(laid_out)) return laid_out;
  std::string across;
  const std::vector<PdfWord> words = page_words(page.text_list(), across);
  std::optional<std::string> ordered = columns_in_reading_order(words);
  if (!ordered) return laid_out;
  if (!across.empty()) *ordered += "\n\n" + across;
  return std::move(*ordered) + "\n";
}

}  // namespace

std::string pdf_document_text(std::string_view bytes) {
  static std::once_flag quiet;
  // The library reports damaged files on standard error unless told otherwise.
  std::call_once(
      quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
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

}  // namespace kelvra::core::docs::internal
