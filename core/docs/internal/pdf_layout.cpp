#include "core/docs/internal/pdf_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace kelvra::core::docs::internal {
namespace {

// Words standing at one height: those whose tops lie within half a word height of the first's.
struct Line {
  double top = 0;
  double bottom = 0;
  std::vector<uint32_t> words;  // left to right
};
using Region = std::vector<Line>;  // top to bottom

// A strip free of words through consecutive lines of a region, text on both sides of it.
struct Gutter {
  size_t first = 0, last = 0;  // the lines it runs through
  double from = 0, to = 0;     // where it lies across them
};

class Reader {
 public:
  Reader(const std::vector<PdfWord>& words, double height)
      : words_(words), height_(height), least_gutter_(std::max(0.6 * height, 4.0)) {}

  // The region's blocks in reading order, each a region of its own.
  void read(Region region) {
    if (region.empty()) return;
    // A header or a footer: a line or two across the region's top or bottom, a band of empty
    // space between it and the rest higher than an empty line between paragraphs (two and a half
    // times a word's height). Columns run on past such a band elsewhere, where each leaves a
    // paragraph's space level with the other's.
    if (const size_t cut = header_or_footer(region); cut != 0) {
      Region below(std::make_move_iterator(region.begin() + static_cast<std::ptrdiff_t>(cut)),
                   std::make_move_iterator(region.end()));
      region.resize(cut);
      read(std::move(region));
      read(std::move(below));
      return;
    }
    const std::optional<Gutter> gutter = find_gutter(region);
    if (!gutter) {
      blocks_.push_back(std::move(region));
      return;
    }
    columns_ = true;
    // What stands above the columns, each column whole, then what stands below them.
    Region above, left, right, below;
    for (size_t k = 0; k < region.size(); ++k) {
      if (k < gutter->first) {
        above.push_back(std::move(region[k]));
      } else if (k > gutter->last) {
        below.push_back(std::move(region[k]));
      } else {
        Line left_part{0, 0, {}}, right_part{0, 0, {}};
        for (uint32_t word : region[k].words) {
          Line& part = words_[word].to <= gutter->from ? left_part : right_part;
          add_word(part, word);
        }
        if (!left_part.words.empty()) left.push_back(std::move(left_part));
        if (!right_part.words.empty()) right.push_back(std::move(right_part));
      }
    }
    read(std::move(above));
    read(std::move(left));
    read(std::move(right));
    read(std::move(below));
  }

  bool found_columns() const { return columns_; }

  std::string text() const {
    std::string out;
    std::vector<double> gaps;
    for (const Region& block : blocks_) {
      if (!out.empty()) out += "\n\n";
      // A paragraph ends where the space below a line passes the block's usual space between
      // lines by half a word's height.
      gaps.clear();
      for (size_t k = 1; k < block.size(); ++k) gaps.push_back(block[k].top - block[k - 1].bottom);
      double usual = 0;
      if (!gaps.empty()) {
        const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
        std::nth_element(gaps.begin(), middle, gaps.end());
        usual = std::max(0.0, *middle);
      }
      for (size_t k = 0; k < block.size(); ++k) {
        if (k > 0) {
          out += block[k].top - block[k - 1].bottom > usual + height_ / 2 ? "\n\n" : "\n";
        }
        const Line& line = block[k];
        for (size_t w = 0; w < line.words.size(); ++w) {
          const PdfWord& word = words_[line.words[w]];
          if (w > 0) {
            // Words far apart (a table's cells) keep a wider space between them.
            out += word.from - words_[line.words[w - 1]].to > 1.5 * height_ ? "    " : " ";
          }
          out += word.text;
        }
      }
    }
    return out;
  }

  void add_word(Line& line, uint32_t word) const {
    if (line.words.empty()) {
      line.top = words_[word].top;
      line.bottom = words_[word].bottom;
    }
    line.top = std::min(line.top, words_[word].top);
    line.bottom = std::max(line.bottom, words_[word].bottom);
    line.words.push_back(word);
  }

 private:
  // Where a header or a footer ends or begins: the index of the first line below the band, or 0.
  size_t header_or_footer(const Region& region) const {
    constexpr size_t kMostLines = 2;
    const size_t n = region.size();
    const auto band_above = [&](size_t k) {
      double bottom = region[0].bottom;
      for (size_t i = 1; i < k; ++i) bottom = std::max(bottom, region[i].bottom);
      return region[k].top - bottom > 2.5 * height_;
    };
    for (size_t k = 1; k <= kMostLines && k + kMostLines < n; ++k) {
      if (band_above(k)) return k;
    }
    for (size_t k = n - 1; k + kMostLines >= n && k > kMostLines; --k) {
      if (band_above(k)) return k;
    }
    return 0;
  }

  // The tallest strip of the region as wide as a gutter, crossed by no word, with a quarter of
  // the region's width on either side, where both sides read as running text. A table's columns
  // have such strips too, but hold a word or two a cell; a table reads row by row.
  std::optional<Gutter> find_gutter(const Region& region) const {
    double left = words_[region[0].words[0]].from, right = words_[region[0].words[0]].to;
    for (const Line& line : region) {
      left = std::min(left, words_[line.words.front()].from);
      for (uint32_t word : line.words) right = std::max(right, words_[word].to);
    }
    const double width = right - left;
    const double least = least_gutter_;
    if (!(width > 2 * least) || region.size() < 3) return std::nullopt;
    // The width in bins, each line's bins a bit set of those its words cover.
    const size_t bins = std::min<size_t>(2048, static_cast<size_t>(std::ceil(width)));
    const double bin_width = width / static_cast<double>(bins);
    const size_t words_per_set = (bins + 63) / 64;
    std::vector<uint64_t> covered(region.size() * words_per_set, 0);
    for (size_t k = 0; k < region.size(); ++k) {
      uint64_t* set = &covered[k * words_per_set];
      for (uint32_t word : region[k].words) {
        const auto from = static_cast<size_t>(
            std::clamp(std::floor((words_[word].from - left) / bin_width), 0.0, double(bins - 1)));
        const auto to = static_cast<size_t>(
            std::clamp(std::ceil((words_[word].to - left) / bin_width), 1.0, double(bins)));
        for (size_t bin = from; bin < to; ++bin) set[bin / 64] |= uint64_t{1} << (bin % 64);
      }
    }
    const auto least_bins = static_cast<size_t>(std::ceil(least / bin_width));
    std::optional<Gutter> best;
    std::vector<uint64_t> open(words_per_set);
    for (size_t first = 0; first + 2 < region.size(); ++first) {
      // No strip that starts lower can be taller than the best one.
      if (best && region.size() - first <= best->last - best->first + 1) break;
      std::fill(open.begin(), open.end(), ~uint64_t{0});
      if (bins % 64 != 0) open.back() = (uint64_t{1} << (bins % 64)) - 1;
      for (size_t last = first; last < region.size(); ++last) {
        const uint64_t* set = &covered[last * words_per_set];
        bool any = false;
        for (size_t i = 0; i < words_per_set; ++i) any |= (open[i] &= ~set[i]) != 0;
        if (!any) break;
        if (last - first < 2 || (best && last - first <= best->last - best->first)) continue;
        // Each strip of free bins inside the region, not at its edges.
        size_t bin = 0;
        while (bin < bins) {
          if (!(open[bin / 64] >> (bin % 64) & 1)) {
            ++bin;
            continue;
          }
          size_t end = bin;
          while (end < bins && (open[end / 64] >> (end % 64) & 1)) ++end;
          if (bin > 0 && end < bins && end - bin >= least_bins) {
            const Gutter strip{first, last, left + static_cast<double>(bin) * bin_width,
                               left + static_cast<double>(end) * bin_width};
            if (strip.from - left >= width / 4 && right - strip.to >= width / 4 &&
                holds_text_on_both_sides(region, strip)) {
              best = strip;
              break;
            }
          }
          bin = end;
        }
      }
    }
    return best;
  }

  // Whether each side of the strip holds three lines, and its words run on as a text's do,
  // two and a half words at least to a phrase (words closer than a gutter's width) on average,
  // where a table's cells hold a word or two.
  bool holds_text_on_both_sides(const Region& region, const Gutter& strip) const {
    size_t lines[2] = {0, 0}, phrases[2] = {0, 0}, words[2] = {0, 0};
    for (size_t k = strip.first; k <= strip.last; ++k) {
      bool seen[2] = {false, false};
      double end[2] = {0, 0};
      for (uint32_t word : region[k].words) {
        const PdfWord& here = words_[word];
        const int side = here.to <= strip.from ? 0 : 1;
        if (!seen[side] || here.from - end[side] >= least_gutter_) ++phrases[side];
        lines[side] += !seen[side];
        seen[side] = true;
        end[side] = here.to;
        ++words[side];
      }
    }
    return lines[0] >= 3 && lines[1] >= 3 && 2 * words[0] >= 5 * phrases[0] &&
           2 * words[1] >= 5 * phrases[1];
  }

  const std::vector<PdfWord>& words_;
  const double height_;
  // The narrowest gap between columns: 60% of a word's height (an interword space is about a
  // third of it).
  const double least_gutter_;
  bool columns_ = false;
  std::vector<Region> blocks_;
};

}  // namespace

std::optional<std::string> columns_in_reading_order(const std::vector<PdfWord>& words) {
  constexpr size_t kFewestWords = 20;
  if (words.size() < kFewestWords || words.size() > kMaxLayoutWords) return std::nullopt;
  std::vector<uint32_t> order;
  std::vector<double> heights;
  for (size_t i = 0; i < words.size(); ++i) {
    const PdfWord& word = words[i];
    if (!std::isfinite(word.from) || !std::isfinite(word.to) || !std::isfinite(word.top) ||
        !std::isfinite(word.bottom) || word.to < word.from || word.bottom < word.top) {
      continue;
    }
    order.push_back(static_cast<uint32_t>(i));
    heights.push_back(word.bottom - word.top);
  }
  if (order.size() < kFewestWords) return std::nullopt;
  const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), middle, heights.end());
  const double height = *middle;
  if (!(height > 0)) return std::nullopt;
  double left = words[order[0]].from, right = words[order[0]].to;
  for (uint32_t i : order) {
    left = std::min(left, words[i].from);
    right = std::max(right, words[i].to);
  }
  if (!(right - left > 0) || right - left > 1e5) return std::nullopt;

  Reader reader(words, height);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return words[a].top < words[b].top; });
  Region page;
  double first_top = 0;
  for (uint32_t i : order) {
    if (page.empty() || words[i].top - first_top > height / 2) {
      first_top = words[i].top;
      page.emplace_back();
    }
    reader.add_word(page.back(), i);
  }
  for (Line& line : page) {
    std::stable_sort(line.words.begin(), line.words.end(),
                     [&](uint32_t a, uint32_t b) { return words[a].from < words[b].from; });
  }
  reader.read(std::move(page));
  if (!reader.found_columns()) return std::nullopt;
  return reader.text();
}

}  // namespace kelvra::core::docs::internal
