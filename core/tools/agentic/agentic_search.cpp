/*
 * Implements a workspace search tool that turns a call's JSON arguments into a text report.
 * execute requires a query, read_call fills the other values from the arguments, the settings or
 * fixed defaults, and the mode then picks one of three searches. Each search scans through
 * run_scan, which turns an exception or a cancellation into an error value, and leaves out files
 * that the call's read guards deny. Finding nothing is a successful output without metadata.
 * Ignore files that the policy withheld are named at the end of the report, so that text is added
 * after the scan.
 */
#include "core/tools/agentic/agentic_search.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/config/sections.hpp"
#include "core/tools/args.hpp"
#include "core/tools/builtin/shared.hpp"
#include "core/tools/tool_search.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::tools::agentic {
namespace {

using nlohmann::json;

struct Call {
  std::string query;
  SearchMode mode = SearchMode::kFast;
  uint64_t limit = 10;
  std::optional<std::string> include;
  uint64_t context_lines = 2;
};

// Takes each value from the arguments first, then from the settings if there are any. A member of
// the wrong type counts as absent: with a configured max_results of 1, an argument of 2.5 gives 1.
// A mode that is a string but unknown does not fall back to the settings; search_mode_from_str
// makes it fast.
Call read_call(const json& args, const ToolContext& ctx, const std::string& query) {
  const config::AgenticSearchConfig* config = ctx.agentic_search_config.get();
  Call call;
  call.query = query;
  if (const std::string* mode = builtin::string_member(args, "mode")) {
    call.mode = search_mode_from_str(*mode);
  } else if (config != nullptr) {
    call.mode = search_mode_from_str(config->default_mode);
  }
  // value_or fills in for an absent number only, so an explicit 0 is passed on as 0.
  call.limit = builtin::unsigned_member(args, "max_results")
                   .value_or(config != nullptr ? config->max_results : 10);
  if (const std::string* include = builtin::string_member(args, "include")) {
    call.include = *include;
  }
  call.context_lines = builtin::unsigned_member(args, "context_lines")
                           .value_or(config != nullptr ? config->context_lines : 2);
  return call;
}

std::string no_results(std::string_view query) {
  return fmt::format("No results found for: {}\n\nTry broader keywords or check the search path.",
                     platform::echo_excerpt(query));
}

// Runs one scan; a scan that throws (memory exhausted) or is cancelled did not complete.
template <typename Scan>
platform::Result<std::invoke_result_t<Scan>> run_scan(const char* failure, Scan scan,
                                                      const platform::CancellationToken& cancel) {
  // Optional because the value is made inside the try block and used after it, without asking for
  // a default constructor of the scan's result type.
  std::optional<std::invoke_result_t<Scan>> result;
  try {
    result = scan();
  } catch (const std::exception& e) {
    return platform::Error(fmt::format("{}: {}", failure, e.what()));
  }
  // Checked after the scan has returned, because a list cut short by cancellation looks like any
  // other and would be reported as complete. A scan that throws is reported as failed even if the
  // token was cancelled as well.
  if (cancel.is_cancelled()) {
    return platform::Error(platform::ErrorKind::kCancelled,
                           fmt::format("{}: the search was cancelled", failure));
  }
  return std::move(*result);
}

constexpr const char* kSearchFailed = "Search task failed";

// The files the call's policies keep from being read, judged on the open file; none when the
// call has no policy.
LeaveOut read_denied_by(const ToolContext& ctx) {
  if (ctx.read_guards.empty()) return {};
  // Holds ctx by reference, so the filter must not outlive the call; it lives in a request or an
  // argument local to one search. Returning true leaves the file out.
  return [&ctx](std::string_view relative, const std::filesystem::path& place, int fd) {
    struct stat st {};
    // fstat asks about the open descriptor, so the judgement concerns the file held open even if
    // its path has since been renamed or replaced. When it fails the policy is still asked, with a
    // null stat.
    const bool known = ::fstat(fd, &st) == 0;
    return ctx.denies_held(
        args::held_path(ctx, PathAccess::kRead, relative, place, known ? &st : nullptr));
  };
}

// `text` with the ignore files the walk left out named after it.
std::string naming_left_out(std::string text, args::IgnoreFilesLeftOut& left_out) {
  const std::string named = left_out.describe();
  if (!named.empty()) text.append("\n\n").append(named);
  return text;
}

// limit is passed apart from call because deep mode asks for a larger pool than call.limit. The
// ignore-file judge is given left_out to record into, so left_out must outlive the request and is
// complete only after the scan.
SearchRequest make_request(const Call& call, const ToolContext& ctx, uint64_t limit,
                           bool keep_lines, args::IgnoreFilesLeftOut& left_out) {
  SearchRequest request;
  request.workspace = ctx.workspace;
  // "JWT token" becomes the phrase itself and its lowercased words: JWT token, jwt, token.
  request.keywords = extract_keywords(call.query);
  request.max_results = limit;
  request.include = call.include;
  request.context_lines = call.context_lines;
  request.parsers = ctx.document_parsers;
  // Deep mode samples lines around the matches from the pool alone, so the pool has to carry the
  // lines; fast mode gets by with the context of each match.
  request.keep_lines = keep_lines;
  request.leave_out = read_denied_by(ctx);
  request.may_read_ignore_file =
      args::judge_ignore_files(ctx, ctx.workspace, ctx.workspace, left_out);
  return request;
}

platform::Result<ToolOutput> fast_search(const Call& call, const ToolContext& ctx,
                                         const platform::CancellationToken& cancel) {
  args::IgnoreFilesLeftOut left_out;
  const SearchRequest request = make_request(call, ctx, call.limit, false, left_out);
  auto files = run_scan(kSearchFailed, [&] { return search_workspace(request, cancel); }, cancel);
  if (!files.ok()) return files.error();
  if (files->empty()) return ToolOutput::ok(naming_left_out(no_results(call.query), left_out));
  json metadata = {{"keywords", request.keywords},
                   {"mode", search_mode_name(SearchMode::kFast)},
                   {"result_count", files->size()}};
  return ToolOutput::ok(naming_left_out(format_results(*files, call.query), left_out))
      .with_metadata(std::move(metadata));
}

// Scans for up to twice the files asked for, then lets monte_carlo_sample pick the regions to
// report from that pool. Asking for 1 scans for 2. A limit above half the range of uint64_t would
// wrap when doubled, 2^63 to 0 for instance, so the maximum is used instead.
platform::Result<ToolOutput> deep_search(const Call& call, const ToolContext& ctx,
                                         const platform::CancellationToken& cancel) {
  // A pool of twice the files asked for (the sum saturates: the limit is not capped).
  const uint64_t pool_limit = call.limit > std::numeric_limits<uint64_t>::max() / 2
                                  ? std::numeric_limits<uint64_t>::max()
                                  : call.limit * 2;
  args::IgnoreFilesLeftOut left_out;
  const SearchRequest request = make_request(call, ctx, pool_limit, true, left_out);
  auto pool = run_scan(kSearchFailed, [&] { return search_workspace(request, cancel); }, cancel);
  if (!pool.ok()) return pool.error();
  if (pool->empty()) return ToolOutput::ok(naming_left_out(no_results(call.query), left_out));
  const std::vector<EvidenceRegion> regions = monte_carlo_sample(*pool, call.limit);
  // initial_pool_size counts the files found and result_count the regions reported, so the two can
  // differ.
  json metadata = {{"initial_pool_size", pool->size()},
                   {"keywords", request.keywords},
                   {"mode", search_mode_name(SearchMode::kDeep)},
                   {"result_count", regions.size()}};
  return ToolOutput::ok(naming_left_out(format_deep_results(regions, call.query), left_out))
      .with_metadata(std::move(metadata));
}

// Uses the same keywords and read filters as the content searches but builds no SearchRequest, as
// context lines and parsers play no part here. The report is the bare list of paths, one to a line
// with no newline after the last.
platform::Result<ToolOutput> filename_search(const Call& call, const ToolContext& ctx,
                                             const platform::CancellationToken& cancel) {
  const std::vector<std::string> keywords = extract_keywords(call.query);
  args::IgnoreFilesLeftOut left_out;
  auto paths = run_scan(
      "File search task failed",
      [&] {
        return find_matching_files(
            ctx.workspace, keywords, call.limit, call.include, cancel, read_denied_by(ctx),
            args::judge_ignore_files(ctx, ctx.workspace, ctx.workspace, left_out));
      },
      cancel);
  if (!paths.ok()) return paths.error();
  if (paths->empty()) {
    return ToolOutput::ok(naming_left_out(
        "No files found matching: " + platform::echo_excerpt(call.query), left_out));
  }
  std::string content;
  for (size_t i = 0; i < paths->size(); ++i) {
    if (i > 0) content += '\n';
    content += builtin::display((*paths)[i]);
  }
  json metadata = {{"mode", search_mode_name(SearchMode::kFilenameOnly)},
                   {"result_count", paths->size()}};
  return ToolOutput::ok(naming_left_out(std::move(content), left_out))
      .with_metadata(std::move(metadata));
}

}  // namespace

// Anything unknown, the empty string included, means fast, so a mistyped mode still searches and
// gives no error.
SearchMode search_mode_from_str(std::string_view text) {
  const std::string lower = lowercase_word(text);
  if (lower == "filename_only" || lower == "filename") return SearchMode::kFilenameOnly;
  if (lower == "deep") return SearchMode::kDeep;
  return SearchMode::kFast;
}

std::string_view search_mode_name(SearchMode mode) {
  switch (mode) {
    case SearchMode::kDeep:
      return "deep";
    case SearchMode::kFilenameOnly:
      return "filename_only";
    case SearchMode::kFast:
      break;
  }
  return "fast";
}

std::string format_results(const std::vector<FileMatch>& files, std::string_view query) {
  constexpr size_t kShown = 5;
  std::string out = fmt::format("Found {} file(s) matching \"{}\"\n\n", files.size(), query);
  for (size_t f = 0; f < files.size(); ++f) {
    const FileMatch& file = files[f];
    out += fmt::format("\u2500\u2500\u2500 {} ({}, relevance: {:.2f}) \u2500\u2500\u2500\n",
                       builtin::display(file.path), file_kind_label(file.kind), file.relevance);
    for (size_t i = 0; i < file.matches.size() && i < kShown; ++i) {
      const MatchLine& match = file.matches[i];
      for (const std::string& line : match.context_before) out += fmt::format("  {}\n", line);
      out += fmt::format("\u25B6 L{}: {}\n", match.line_number, match.content);
      for (const std::string& line : match.context_after) out += fmt::format("  {}\n", line);
      out += '\n';
    }
    if (file.matches.size() > kShown) {
      out += fmt::format("  ... {} more matches\n", file.matches.size() - kShown);
    }
    if (f + 1 < files.size()) out += '\n';
  }
  return out;
}

std::string format_deep_results(const std::vector<EvidenceRegion>& regions,
                                std::string_view query) {
  std::string out =
      fmt::format("Deep search found {} evidence region(s) for \"{}\"\n\n", regions.size(), query);
  for (size_t r = 0; r < regions.size(); ++r) {
    const EvidenceRegion& region = regions[r];
    out += fmt::format("\u2501\u2501\u2501 {} ({}, evidence: {:.3f}) \u2501\u2501\u2501\n",
                       builtin::display(region.file.path), file_kind_label(region.file.kind),
                       region.score);
    // Groups of lines with gaps of at most two unsampled lines; each ends with a blank line.
    const std::vector<SampledLine>& lines = region.sampled_lines;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 && lines[i].line_number > lines[i - 1].line_number + 3) out += '\n';
      // A distance of 0 marks the matching line itself. Numbers are padded to four columns, and
      // longer ones such as 12345 simply take more room.
      out += fmt::format("{} L{:4}: {}\n", lines[i].distance == 0 ? "\u25B6" : " ",
                         lines[i].line_number, lines[i].content);
    }
    if (!lines.empty()) out += '\n';
    if (r + 1 < regions.size()) out += '\n';
  }
  return out;
}

std::string AgenticSearchTool::name() const { return "agentic_search"; }

std::string AgenticSearchTool::description() const {
  return "Intelligent multi-phase code search. Extracts keywords from natural language queries, "
         "searches file contents and structure in parallel, then ranks results by relevance. "
         "Supports fast mode (default) and filename_only mode for quick file discovery.";
}

// The defaults appear in the description texts only and are the built-in ones: settings, when
// present, replace them in read_call.
platform::json::Value AgenticSearchTool::parameters() const {
  return builtin::make_schema(
      {{"query", "string",
        "Required. Natural language search query, for example 'JWT token validation' or 'how "
        "does authentication work'. Always provide this exact field name: 'query'."},
       {"mode", "string", "Optional. Search mode. Default: fast.",
        json{{"enum", {"fast", "deep", "filename_only"}}}},
       {"max_results", "integer", "Optional. Maximum number of files to return. Default: 10."},
       {"include", "string",
        "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'."},
       {"context_lines", "integer", "Optional. Lines of context around each match. Default: 2."}},
      {"query"},
      {R"({"query": "JWT token validation"})",
       R"({"query": "authentication flow", "mode": "deep", "max_results": 8, "include": "*.rs", "context_lines": 3})"});
}

platform::Result<ToolOutput> AgenticSearchTool::execute(const platform::json::Value& args,
                                                        const ToolContext& ctx,
                                                        const platform::CancellationToken& cancel) {
  // Null both for a missing member and for one that is not a string. An empty query is a string,
  // so it passes this check and goes on to the search.
  const std::string* query = builtin::string_member(*args, "query");
  if (query == nullptr) {
    return platform::Error(platform::ErrorKind::kInvalidArgument, "query parameter is required");
  }
  const Call call = read_call(*args, ctx, *query);
  switch (call.mode) {
    case SearchMode::kDeep:
      return deep_search(call, ctx, cancel);
    case SearchMode::kFilenameOnly:
      return filename_search(call, ctx, cancel);
    case SearchMode::kFast:
      break;
  }
  return fast_search(call, ctx, cancel);
}

}  // namespace kelvra::core::tools::agentic
