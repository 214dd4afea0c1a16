// The reading order of a PDF page's words, found from where they stand: full-width blocks above,
// between and below columns, two or more columns side by side, headers and footers. Kept apart
// from the PDF library so that layouts can be generated and checked without drawing a page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::core::docs::internal {

// One word, measured along the direction its line is written in (`from` < `to`) and across it
// (`top` < `bottom`, growing down the page as it is read).
struct PdfWord {
  double from = 0;
  double to = 0;
  double top = 0;
  double bottom = 0;
  std::string text;
};

// The most words a page is laid out from; a page with more is read in the order it draws them.
// Laying words out costs more than linear time in their count (the PDF library's own grouping
// of them into lines, then the columns), and a page of text holds a few thousand at most.
inline constexpr size_t kMaxLayoutWords = 6000;

// The page's text in reading order when its words stand in columns side by side somewhere on it:
// each column read whole before the next, a block across the columns where it stands between
// them, blocks separated by an empty line and the paragraphs of a block too. Nothing when the
// page holds no columns (a page of one column, or a table, which reads row by row as laid out).
std::optional<std::string> columns_in_reading_order(const std::vector<PdfWord>& words);

}  // namespace kelvra::core::docs::internal
