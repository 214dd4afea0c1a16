#include "core/tools/agentic/relevance_search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/docs/document_parser.hpp"
#include "core/tools/builtin/shared.hpp"
#include "core/tools/tool_search.hpp"
#include "platform/beneath.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/glob.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/walk.hpp"

namespace kelvra::core::tools::agentic {
namespace {

namespace fs = std::filesystem;
using builtin::Lines;
using builtin::LineSearcher;

constexpr std::array<std::string_view, 72> kStopWords = {
    "a",      "an",     "the",   "is",      "are",   "was",   "were",  "be",      "been",
    "being",  "have",   "has",   "had",     "do",    "does",  "did",   "will",    "would",
    "could",  "should", "may",   "might",   "shall", "can",   "need",  "dare",    "ought",
    "how",    "what",   "where", "when",    "why",   "who",   "which", "that",    "this",
    "these",  "those",  "it",    "its",     "in",    "on",    "at",    "to",      "for",
    "of",     "with",   "by",    "from",    "up",    "about", "into",  "through", "during",
    "and",    "or",     "but",   "not",     "no",    "nor",   "so",    "yet",     "both",
    "either", "work",   "works", "working", "find",  "get",   "use",   "make",    "look"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// One case-insensitive literal matcher per keyword that compiles, in keyword order.
std::vector<LineSearcher> build_matchers(const std::vector<std::string>& keywords) {
  std::vector<LineSearcher> matchers;
  for (const std::string& keyword : keywords) {
    auto made = LineSearcher::make("(?i)" + RE2::QuoteMeta(keyword));
    if (made.ok()) matchers.push_back(std::move(*made));
  }
  return matchers;
}

std::optional<platform::GlobPattern> compile_include(const std::optional<std::string>& include) {
  if (!include) return std::nullopt;
  auto compiled = platform::GlobPattern::compile(
      *include, {.dialect = platform::GlobDialect::kGlob, .braces = true});
  if (!compiled.ok()) return std::nullopt;  // an invalid pattern filters nothing
  return std::move(*compiled);
}

bool name_selected(const std::optional<platform::GlobPattern>& include,
                   const platform::WalkEntry& entry) {
  return !include || include->matches(entry.name);
}

// A file the walk found, opened for reading when it is a regular file (a link only when its
// target is a regular file inside the workspace). False for anything else.
bool open_file(const platform::WalkEntry& entry, const platform::BeneathRoot& root,
               platform::UniqueFd& out, const LeaveOut& leave_out) {
  constexpr int kFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  fs::path place;
  if (entry.kind == platform::EntryKind::kFile) {
    if (platform::open_walk_entry(entry, kFlags, out) != 0) return false;
    if (leave_out) place = root.path() / entry.relative;
  } else if (entry.kind == platform::EntryKind::kSymlink) {
    if (root.error() != 0) return false;
    platform::Resolution resolved = platform::resolve_beneath(root, entry.relative);
    if (!resolved.ok() || !resolved.path.exists || !S_ISREG(resolved.path.mode)) return false;
    if (platform::open_beneath(resolved.path, kFlags, out) != 0) return false;
    place = std::move(resolved.path.path);
  } else {
    return false;
  }
  struct stat st {};
  if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Judged on the file now open, the one that is read.
  return !leave_out || !leave_out(entry.relative, place, out.get());
}

// The lines of a parsed document: its title, then each block's location, label and text lines
// without trailing white space; empty lines are left out.
void document_lines(const docs::ParsedDocument& doc, std::string& joined) {
  joined.clear();
  auto add = [&](std::string_view line) {
    if (line.empty()) return;
    joined.append(line);
    joined.push_back('\n');
  };
  if (doc.title) {
    const std::string_view title = platform::trim_unicode(*doc.title);
    if (!title.empty()) add("# " + std::string(title));
  }
  for (const docs::DocumentBlock& block : doc.blocks) {
    if (block.location) {
      std::vector<std::string> parts;
      const auto& loc = *block.location;
      if (loc.source) {
        const std::string_view source = platform::trim_unicode(*loc.source);
        if (!source.empty()) parts.push_back("source=" + std::string(source));
      }
      if (loc.page) parts.push_back("page=" + std::to_string(*loc.page));
      if (loc.ordinal) parts.push_back("ordinal=" + std::to_string(*loc.ordinal));
      if (!parts.empty()) {
        std::string line = "[loc] ";
        for (size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? ", " : "") + parts[i];
        add(line);
      }
    }
    if (block.label) {
      const std::string_view label = platform::trim_unicode(*block.label);
      if (!label.empty()) {
        const std::string_view kind = block.kind == docs::DocumentBlockKind::kEmailHeader
                                          ? std::string_view("email")
                                          : docs::block_kind_name(block.kind);
        add("[" + std::string(kind) + "] " + std::string(label));
      }
    }
    for (std::string_view line : builtin::split_lines(block.text)) {
      add(platform::trim_unicode_end(line));
    }
  }
}

// What one walking thread keeps between files: its own copy of the matchers and buffers.
struct Scratch {
  std::vector<LineSearcher> matchers;
  std::string text;
  std::string joined;
};

// Ordering of results: relevance first, then the relative path, so that ties come out the same
// whatever order the parallel walk met the files in.
struct Ranked {
  FileMatch match;
  std::string relative;
};
bool better(const Ranked& a, const Ranked& b) {
  if (a.match.relevance != b.match.relevance) return a.match.relevance > b.match.relevance;
  return a.relative < b.relative;
}

class Searcher {
 public:
  Searcher(const SearchRequest& request, std::vector<LineSearcher> matchers)
      : request_(request),
        matchers_(std::move(matchers)),
        include_(compile_include(request.include)),
        root_(request.workspace) {}

  void visit(const platform::WalkEntry& entry) {
    if (entry.depth == 0 || entry.kind == platform::EntryKind::kDirectory) return;
    if (!name_selected(include_, entry)) return;
    Scratch& scratch = scratch_for_this_thread();
    std::optional<FileMatch> match = score_file(entry, scratch);
    if (match) keep(Ranked{std::move(*match), entry.relative});
  }

  std::vector<FileMatch> finish() {
    std::sort(kept_.begin(), kept_.end(), better);
    if (kept_.size() > request_.max_results) kept_.resize(request_.max_results);
    std::vector<FileMatch> out;
    out.reserve(kept_.size());
    for (Ranked& r : kept_) {
      add_context(r.match);
      if (!request_.keep_lines) r.match.lines = {};
      out.push_back(std::move(r.match));
    }
    return out;
  }

 private:
  // The lines around each match, up to the context-line count on each side (a huge count stops
  // at the file's ends).
  void add_context(FileMatch& match) const {
    const uint64_t c = request_.context_lines;
    const std::vector<std::string>& lines = match.lines;
    for (MatchLine& line : match.matches) {
      const size_t i = line.line_number - 1;
      const size_t first = i >= c ? i - c : 0;
      const size_t last = lines.size() - 1 - i <= c ? lines.size() - 1 : i + c;
      line.context_before.assign(lines.begin() + static_cast<ptrdiff_t>(first),
                                 lines.begin() + static_cast<ptrdiff_t>(i));
      line.context_after.assign(lines.begin() + static_cast<ptrdiff_t>(i + 1),
                                lines.begin() + static_cast<ptrdiff_t>(last + 1));
    }
  }

  Scratch& scratch_for_this_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<Scratch>& slot = scratch_[std::this_thread::get_id()];
    if (!slot) {
      slot = std::make_unique<Scratch>();
      slot->matchers = std::vector<LineSearcher>(matchers_);
    }
    return *slot;
  }

  // Reads the file into `scratch.text` as lines joined by "\n"; false when it is to be skipped.
  // The keyword test comes before the costlier steps: a file without any keyword is skipped
  // whatever else holds for it.
  bool read_lines(const platform::WalkEntry& entry, Scratch& scratch, std::string_view& text) {
    const docs::DocumentParserRegistry* parsers = request_.parsers.get();
    std::shared_ptr<docs::DocumentParser> parser;
    uint64_t cap = kMaxPlainFileBytes;
    bool plain = parsers == nullptr;
    if (!plain) {
      parser = parsers->find_parser(entry.path);
      if (!parser) return false;
      if (dynamic_cast<const docs::PlainTextParser*>(parser.get()) != nullptr) {
        plain = true;
        cap = parser->max_file_size();
      }
    }
    platform::UniqueFd fd;
    if (!open_file(entry, root_, fd, request_.leave_out)) return false;
    if (plain) {
      // Plain text is read here, through the handle just opened, so that no keyword-free file
      // is ever split into lines.
      if (platform::read_whole_file(fd.get(), scratch.text, cap) != 0) return false;
      if (!any_may_match(scratch, scratch.text)) return false;
      if (!platform::is_valid_utf8(scratch.text)) return false;
      if (parsers == nullptr) {
        text = scratch.text;
        return true;
      }
      // The parser's document: one block of the whole text, lines trimmed at their end.
      document_lines(docs::ParsedDocument::from_text(std::move(scratch.text)), scratch.joined);
      scratch.text.clear();
      text = scratch.joined;  // trimming line ends removes no keyword
      return true;
    }
    // Other documents are read by their parser, through the handle judged above.
    std::optional<docs::ParsedDocument> doc =
        parsers->parse_open_file_document(entry.path, fd.get());
    fd.reset();
    if (!doc) return false;
    document_lines(*doc, scratch.joined);
    text = scratch.joined;
    return any_may_match(scratch, text);
  }

  static bool any_may_match(const Scratch& scratch, std::string_view text) {
    return std::any_of(scratch.matchers.begin(), scratch.matchers.end(),
                       [&](const LineSearcher& m) { return m.may_match(text); });
  }

  std::optional<FileMatch> score_file(const platform::WalkEntry& entry, Scratch& scratch) {
    std::string_view text;
    if (!read_lines(entry, scratch, text)) return std::nullopt;
    const Lines lines = builtin::split_lines(text);
    if (lines.empty()) return std::nullopt;

    std::vector<uint32_t> hits(lines.size(), 0);
    size_t covered = 0;
    for (const LineSearcher& matcher : scratch.matchers) {
      if (!matcher.may_match(text)) continue;
      const std::vector<size_t> found = matcher.matching_lines(text, lines);
      if (!found.empty()) ++covered;
      for (size_t i : found) ++hits[i];
    }
    std::vector<size_t> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (hits[i] > 0) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    // Most keywords first; among equals the earlier line.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](size_t a, size_t b) { return hits[a] > hits[b]; });
    if (candidates.size() > kMaxMatchLines) candidates.resize(kMaxMatchLines);
    std::sort(candidates.begin(), candidates.end());

    FileMatch match;
    match.path = entry.path;
    match.kind = file_kind(entry.path);
    // The context windows are filled in once the results are cut (add_context): until then each
    // file holds its lines once, not once per window.
    for (size_t i : candidates) {
      MatchLine line;
      line.content = std::string(lines[i]);
      line.line_number = i + 1;
      match.matches.push_back(std::move(line));
    }
    const float m = static_cast<float>(match.matches.size());
    const float n = static_cast<float>(lines.size());
    const float coverage =
        static_cast<float>(covered) / static_cast<float>(scratch.matchers.size());
    match.relevance = (m / std::sqrt(n)) * coverage * file_kind_weight(match.kind);
    match.lines.assign(lines.begin(), lines.end());
    return match;
  }

  // Keeps the best results only: at most twice the limit are held between trims.
  void keep(Ranked ranked) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(std::move(ranked));
    const uint64_t limit = request_.max_results;
    if (limit < kept_.size() / 2) {
      std::nth_element(kept_.begin(), kept_.begin() + static_cast<ptrdiff_t>(limit), kept_.end(),
                       better);
      kept_.resize(limit);
    }
  }

  const SearchRequest& request_;
  const std::vector<LineSearcher> matchers_;
  const std::optional<platform::GlobPattern> include_;
  const platform::BeneathRoot root_;
  std::mutex mu_;
  std::map<std::thread::id, std::unique_ptr<Scratch>> scratch_;
  std::vector<Ranked> kept_;
};

}  // namespace

std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!platform::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

FileKind file_kind(const fs::path& path) {
  // Leaked, as every table that a tool on a pool thread reads: the exit handlers destroy none.
  static const auto& kKinds = *new std::map<std::string, FileKind, std::less<>>{
      {"rs", FileKind::kCode},     {"py", FileKind::kCode},     {"ts", FileKind::kCode},
      {"js", FileKind::kCode},     {"go", FileKind::kCode},     {"tsx", FileKind::kCode},
      {"jsx", FileKind::kCode},    {"cpp", FileKind::kCode},    {"hpp", FileKind::kCode},
      {"java", FileKind::kCode},   {"c", FileKind::kCode},      {"h", FileKind::kCode},
      {"yml", FileKind::kConfig},  {"ini", FileKind::kConfig},  {"toml", FileKind::kConfig},
      {"yaml", FileKind::kConfig}, {"json", FileKind::kConfig}, {"conf", FileKind::kConfig},
      {"md", FileKind::kDocs},     {"txt", FileKind::kDocs},    {"rst", FileKind::kDocs},
      {"adoc", FileKind::kDocs}};
  const std::optional<std::string> ext = file_extension(path);
  if (!ext) return FileKind::kOther;
  auto it = kKinds.find(*ext);
  return it == kKinds.end() ? FileKind::kOther : it->second;
}

float file_kind_weight(FileKind kind) {
  switch (kind) {
    case FileKind::kCode:
      return 1.2f;
    case FileKind::kConfig:
      return 1.0f;
    case FileKind::kDocs:
      return 0.9f;
    case FileKind::kOther:
      break;
  }
  return 0.8f;
}

std::string_view file_kind_label(FileKind kind) {
  switch (kind) {
    case FileKind::kCode:
      return "code";
    case FileKind::kConfig:
      return "config";
    case FileKind::kDocs:
      return "docs";
    case FileKind::kOther:
      break;
  }
  return "file";
}

std::vector<std::string> extract_keywords(std::string_view query) {
  const std::vector<std::string_view> words = split_at_white_space(query);
  std::vector<std::string> keywords;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string keyword) {
    if (seen.insert(keyword).second) keywords.push_back(std::move(keyword));
  };
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    add(std::string(words[i]) + " " + std::string(words[i + 1]));
  }
  for (std::string_view piece : words) {
    std::string word = lowercase_word(strip_word(piece, true));
    if (word.size() < 3 || is_stop_word(word)) continue;
    add(std::move(word));
  }
  if (keywords.size() > kMaxKeywords) keywords.resize(kMaxKeywords);
  return keywords;
}

std::vector<FileMatch> search_workspace(const SearchRequest& request,
                                        const platform::CancellationToken& cancel) {
  std::vector<LineSearcher> matchers = build_matchers(request.keywords);
  if (matchers.empty() || request.max_results == 0) return {};
  Searcher searcher(request, std::move(matchers));
  // Files are read on every core; the ranking does not depend on the order they are met in.
  platform::WalkOptions options;
  options.may_read_ignore_file = request.may_read_ignore_file;
  platform::walk(
      request.workspace, options,
      [&](const platform::WalkEntry& entry) {
        searcher.visit(entry);
        return platform::WalkAction::kContinue;
      },
      [](const platform::Error&) {}, cancel);
  return searcher.finish();
}

std::vector<EvidenceRegion> monte_carlo_sample(const std::vector<FileMatch>& files,
                                               uint64_t max_results) {
  std::vector<EvidenceRegion> regions;
  for (const FileMatch& file : files) {
    const size_t m = file.matches.size();
    const size_t n = file.lines.size();
    if (m == 0 || n == 0) continue;
    const float sigma =
        std::max(5.0f - 20.0f * static_cast<float>(m) / static_cast<float>(n), 2.0f);
    const auto radius = static_cast<uint64_t>(3.0f * sigma);
    const float divisor = (sigma + sigma) * sigma;
    std::map<uint64_t, SampledLine> taken;
    for (const MatchLine& match : file.matches) {
      const uint64_t a = match.line_number;
      const uint64_t from = a > radius ? a - radius : 1;
      const uint64_t to = std::min<uint64_t>(a + radius, n);
      for (uint64_t j = std::max<uint64_t>(from, 1); j <= to; ++j) {
        if (taken.count(j) > 0) continue;
        const uint64_t d = a > j ? a - j : j - a;
        const auto d2 = static_cast<float>(d * d);
        taken.emplace(j, SampledLine{file.lines[j - 1], j, d, std::exp(-d2 / divisor)});
      }
    }
    EvidenceRegion region;
    region.file = file;
    float sum = 0;
    for (auto& [number, line] : taken) {
      sum += line.weight;
      region.sampled_lines.push_back(std::move(line));
    }
    const float count = static_cast<float>(region.sampled_lines.size());
    region.score = sum * file.relevance / std::max(std::sqrt(count), 1.0f);
    regions.push_back(std::move(region));
  }
  std::stable_sort(
      regions.begin(), regions.end(),
      [](const EvidenceRegion& a, const EvidenceRegion& b) { return a.score > b.score; });
  if (regions.size() > max_results) regions.resize(max_results);
  return regions;
}

std::vector<fs::path> find_matching_files(
    const fs::path& workspace, const std::vector<std::string>& keywords, uint64_t max_results,
    const std::optional<std::string>& include, const platform::CancellationToken& cancel,
    const LeaveOut& leave_out,
    const std::function<bool(const fs::path&, int, const std::string&)>& may_read_ignore_file) {
  const std::vector<LineSearcher> matchers = build_matchers(keywords);
  std::vector<fs::path> found;
  if (matchers.empty()) return found;
  const std::optional<platform::GlobPattern> glob = compile_include(include);
  const platform::BeneathRoot root(workspace);
  platform::WalkOptions options;
  options.threads = 1;  // in walk order, and the walk stops at the limit
  options.may_read_ignore_file = may_read_ignore_file;
  platform::walk(
      workspace, options,
      [&](const platform::WalkEntry& entry) {
        if (entry.depth == 0 || entry.kind == platform::EntryKind::kDirectory) {
          return platform::WalkAction::kContinue;
        }
        if (!name_selected(glob, entry)) return platform::WalkAction::kContinue;
        const std::string name = platform::is_valid_utf8(entry.name) ? entry.name : std::string();
        const bool hit = std::any_of(matchers.begin(), matchers.end(),
                                     [&](const LineSearcher& m) { return m.line_matches(name); });
        if (!hit) return platform::WalkAction::kContinue;
        platform::UniqueFd fd;
        if (!open_file(entry, root, fd, leave_out)) return platform::WalkAction::kContinue;
        found.push_back(entry.path);
        return found.size() >= max_results ? platform::WalkAction::kStop
                                           : platform::WalkAction::kContinue;
      },
      [](const platform::Error&) {}, cancel);
  return found;
}

}  // namespace kelvra::core::tools::agentic
