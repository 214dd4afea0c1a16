// The reading order of generated page layouts: headers, titles and abstracts across the page,
// two or three columns of ragged text, a block between two sets of columns, footers; and pages
// that hold no columns (one column, a table) left to the library's own layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/docs/internal/pdf_layout.hpp"

namespace kelvra::core::docs {
namespace {

using internal::PdfWord;

// A page being written: words placed line by line, each line's first word a marker whose place
// in the text read gives the order the lines were read in.
struct Page {
  std::vector<PdfWord> words;
  std::vector<std::string> markers;  // in the order a reader reads them
  std::mt19937 random;
  double size = 10;

  explicit Page(unsigned seed) : random(seed) {
    size = std::uniform_real_distribution<double>(7, 12)(random);
  }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  }
  int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

  void word(double x, double baseline, double width, std::string text) {
    words.push_back({x, x + width, baseline - 0.9 * size, baseline + 0.25 * size, std::move(text)});
  }
  // A line of ordinary words from `x`, ragged at its end unless `full`, no wider than `width`.
  void line(const std::string& marker, double x, double baseline, double width, bool full) {
    markers.push_back(marker);
    const double space = 0.28 * size;
    double at = x;
    const double end = full ? x + width : x + width * uniform(0.7, 1.0);
    std::string text = marker;
    for (int i = 0;; ++i) {
      const double wide = static_cast<double>(text.size()) * 0.5 * size;
      if (at + wide > end && i > 0) break;
      word(at, baseline, wide, text);
      at += wide + space;
      text = std::string(static_cast<size_t>(integer(1, 8)), 'w');
    }
  }
};

constexpr double kWidth = 595, kMargin = 50;

// Columns from `top`, each filled down with its own paragraphs; returns the lowest baseline.
double write_columns(Page& page, const std::string& name, int columns, double top) {
  const double gutter = page.uniform(1.6, 4) * page.size;
  const double column = (kWidth - 2 * kMargin - (columns - 1) * gutter) / columns;
  const double pitch = page.size * page.uniform(1.15, 1.4);
  const int lines = page.integer(8, 30);
  double lowest = top;
  for (int c = 0; c < columns; ++c) {
    // A column's lines need not stand level with the other's; the last may be short.
    double baseline = top + page.uniform(0, page.size);
    const int here = c == columns - 1 ? page.integer(4, lines) : lines;
    for (int i = 0; i < here; ++i) {
      page.line(name + std::to_string(c) + "x" + std::to_string(i), kMargin + c * (column + gutter),
                baseline, column, false);
      baseline += pitch;
      if (page.integer(0, 6) == 0) baseline += pitch * page.uniform(0.5, 1);
    }
    lowest = std::max(lowest, baseline);
  }
  return lowest;
}

double write_block(Page& page, const std::string& name, int lines, double top) {
  const double pitch = page.size * 1.25;
  for (int i = 0; i < lines; ++i) {
    page.line(name + std::to_string(i), kMargin, top + i * pitch, kWidth - 2 * kMargin, true);
  }
  return top + lines * pitch;
}

// What a reader meets: a header, a title over an abstract, columns, a block between two sets of
// columns, a footer, each there or not as the seed says.
Page columned_page(unsigned seed) {
  Page page(seed);
  double y = 60;
  if (page.integer(0, 1)) {
    page.markers.push_back("header");
    page.word(kMargin, y, 60, "header");
    page.word(kWidth - kMargin - 30, y, 30, "hright");
    page.markers.push_back("hright");
    y += page.size * page.uniform(4.2, 6);
  }
  if (page.integer(0, 1)) {
    y = write_block(page, "title", page.integer(1, 2), y) + page.size;
    y = write_block(page, "abstract", page.integer(2, 6), y) + page.size * page.uniform(1, 3);
  }
  const int columns = page.integer(2, 3);
  y = write_columns(page, "u", columns, y);
  if (page.integer(0, 1)) {
    y = write_block(page, "between", page.integer(1, 4), y + page.size * page.uniform(2.5, 4));
    y = write_columns(page, "d", page.integer(2, 3), y + page.size * page.uniform(2.5, 4));
  }
  if (page.integer(0, 1)) {
    y += page.size * page.uniform(3.2, 6);
    page.markers.push_back("footer");
    page.word(kMargin, y, 50, "footer");
    page.markers.push_back("pagenumber");
    page.word(kWidth - kMargin - 20, y, 20, "pagenumber");
  }
  return page;
}

TEST(PdfLayout, GeneratedColumnPagesReadInReadingOrder) {
  for (unsigned seed = 0; seed < 400; ++seed) {
    Page page = columned_page(seed);
    // The order the words were drawn in is no help: a reader goes by where they stand.
    std::shuffle(page.words.begin(), page.words.end(), page.random);
    std::optional<std::string> text = internal::columns_in_reading_order(page.words);
    ASSERT_TRUE(text.has_value()) << seed;
    *text += '\n';
    size_t at = 0;
    for (const std::string& marker : page.markers) {
      const size_t here = std::min(text->find(marker + " ", at), text->find(marker + "\n", at));
      ASSERT_NE(here, std::string::npos)
          << "seed " << seed << ": " << marker << " out of order in\n"
          << *text;
      at = here + marker.size();
    }
  }
}

TEST(PdfLayout, PagesWithoutColumnsAreLeftToTheLibrary) {
  for (unsigned seed = 0; seed < 200; ++seed) {
    Page page(seed);
    double y = 60;
    if (seed % 2 == 0) {
      // One column of paragraphs, with a header and a footer.
      page.word(kMargin, y, 60, "header");
      y = write_block(page, "", 1, y + 40);
      for (int p = 0; p < page.integer(2, 8); ++p) {
        for (int i = 0; i < page.integer(1, 8); ++i) {
          page.line("p", kMargin, y, kWidth - 2 * kMargin, false);
          y += page.size * 1.25;
        }
        y += page.size * 1.25;
      }
      page.word(kWidth / 2, y + 60, 20, "7");
    } else {
      // A table: a word or two a cell, its columns far apart.
      const int columns = page.integer(2, 5);
      const double step = (kWidth - 2 * kMargin) / columns;
      for (int row = 0; row < page.integer(8, 40); ++row) {
        for (int c = 0; c < columns; ++c) {
          const double x = kMargin + c * step;
          page.word(x, y, page.uniform(10, step * 0.4), "cell");
          if (page.integer(0, 2) == 0) page.word(x + step * 0.45, y, step * 0.2, "more");
        }
        y += page.size * page.uniform(1.2, 2);
      }
    }
    std::shuffle(page.words.begin(), page.words.end(), page.random);
    EXPECT_FALSE(internal::columns_in_reading_order(page.words).has_value()) << seed;
  }
}

TEST(PdfLayout, BadBoxesAndHugePagesAreNotLaidOut) {
  std::vector<PdfWord> words(internal::kMaxLayoutWords + 1, PdfWord{0, 1, 0, 1, "w"});
  EXPECT_FALSE(internal::columns_in_reading_order(words).has_value());
  words.assign(40, PdfWord{0, std::nan(""), 0, 1, "w"});
  EXPECT_FALSE(internal::columns_in_reading_order(words).has_value());
  words.assign(40, PdfWord{0, 1e300, 0, 1, "w"});
  EXPECT_FALSE(internal::columns_in_reading_order(words).has_value());
}

}  // namespace
}  // namespace kelvra::core::docs
