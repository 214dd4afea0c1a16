// Relevance search of a workspace: the engine behind the agentic_search tool.
//
// A natural-language query becomes a short keyword list; every file of the workspace is read as
// lines (documents through the parser registry), the lines holding keywords are found, and each
// file is scored by match density, keyword coverage and the kind of file. The deep mode turns the
// best files into evidence regions: every line near a match, weighted by a Gaussian of its
// distance from it. A third search lists the files whose names hold a keyword.
//
// The walk honours the usual ignore files, reports hidden files, never follows a link to a folder
// and never reads a file whose real place lies outside the workspace. Nothing here fails: a file
// or folder that cannot be read, parsed or decoded is left out. The searches are synchronous and
// long on a big tree; callers on the runtime's workers hand them to a blocking job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancellation.hpp"

namespace kelvra::core::docs {
class DocumentParserRegistry;
}  // namespace kelvra::core::docs

namespace kelvra::core::tools::agentic {

enum class FileKind { kCode, kConfig, kDocs, kOther };

// The text after the file name's last dot; none without a dot, when the only dot leads the name
// (".bashrc"), or when it is not UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// By the file name's extension, compared exactly (case matters).
FileKind file_kind(const std::filesystem::path& path);
float file_kind_weight(FileKind kind);
// "code", "config", "docs" or "file".
std::string_view file_kind_label(FileKind kind);

struct MatchLine {
  std::string content;
  std::vector<std::string> context_before;  // in file order
  std::vector<std::string> context_after;
  uint64_t line_number = 0;  // 1-based

  friend bool operator==(const MatchLine&, const MatchLine&) = default;
};

struct FileMatch {
  std::filesystem::path path;      // the workspace joined with the file's relative path
  std::vector<MatchLine> matches;  // ascending line numbers, at most kMaxMatchLines
  std::vector<std::string> lines;  // the whole line list (kept only when asked for)
  float relevance = 0;
  FileKind kind = FileKind::kOther;
};

struct SampledLine {
  std::string content;
  uint64_t line_number = 0;
  uint64_t distance = 0;  // from the match that took the line
  float weight = 0;
};

struct EvidenceRegion {
  FileMatch file;
  std::vector<SampledLine> sampled_lines;  // ascending line numbers
  float score = 0;
};

inline constexpr size_t kMaxKeywords = 8;
inline constexpr size_t kMaxMatchLines = 20;
// Plain files over this size are not read when no parser registry is given.
inline constexpr uint64_t kMaxPlainFileBytes = 1048576;

// The query's bigrams (adjacent words as written), then its words stripped of surrounding
// punctuation, lower-cased and without stop words or words under 3 bytes; no duplicates, at most
// kMaxKeywords.
std::vector<std::string> extract_keywords(std::string_view query);

// Asked about a file a search holds open: its workspace-relative path as walked, its canonical
// place (absolute; a link's target for a file reached through a link) and the open descriptor it
// is read through. True leaves the file out.
using LeaveOut =
    std::function<bool(std::string_view relative, const std::filesystem::path& place, int fd)>;

struct SearchRequest {
  std::filesystem::path workspace;
  std::vector<std::string> keywords;
  uint64_t max_results = 10;
  std::optional<std::string> include;  // a glob for file names; one that does not compile is none
  uint64_t context_lines = 2;
  std::shared_ptr<const docs::DocumentParserRegistry> parsers;  // documents read through it
  bool keep_lines = false;  // keep each result's whole line list (the deep mode samples it)
  // When set, asked about each file once it is open: a file it holds for is neither read nor
  // reported.
  LeaveOut leave_out;
  // When set, asked before an ignore file is read (WalkOptions::may_read_ignore_file).
  std::function<bool(const std::filesystem::path&, int, const std::string&)> may_read_ignore_file;
};

// The best files, best first, at most `max_results`. Files of equal relevance come in the order
// of their relative paths. Stops early (with what it has) once `cancel` is cancelled.
std::vector<FileMatch> search_workspace(
    const SearchRequest& request,
    const platform::CancellationToken& cancel = platform::CancellationToken::none());

// Evidence regions of `files` (which must hold their lines), best first, at most `max_results`.
std::vector<EvidenceRegion> monte_carlo_sample(const std::vector<FileMatch>& files,
                                               uint64_t max_results);

// The files whose names hold a keyword, in walk order; the walk stops once `max_results` are
// found (a limit of 0 still finds the first).
std::vector<std::filesystem::path> find_matching_files(
    const std::filesystem::path& workspace, const std::vector<std::string>& keywords,
    uint64_t max_results, const std::optional<std::string>& include,
    const platform::CancellationToken& cancel = platform::CancellationToken::none(),
    const LeaveOut& leave_out = {},
    const std::function<bool(const std::filesystem::path&, int, const std::string&)>&
        may_read_ignore_file = {});

}  // namespace kelvra::core::tools::agentic
