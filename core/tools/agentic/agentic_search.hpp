// The "agentic_search" tool: a natural-language search of the workspace, ranked by relevance, in
// three modes: fast (the best files with their matching lines in context), deep (evidence regions
// around the matches of a larger pool of files) and filename_only (files whose names hold a
// keyword). The search itself is relevance_search.hpp; the tool reads its arguments and settings
// and writes the report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tools/agentic/relevance_search.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::tools::agentic {

enum class SearchMode { kFast, kDeep, kFilenameOnly };

// Lower-cased: "deep", "filename_only" or "filename"; anything else is fast.
SearchMode search_mode_from_str(std::string_view text);
std::string_view search_mode_name(SearchMode mode);

// The fast-mode report and the deep-mode report.
std::string format_results(const std::vector<FileMatch>& files, std::string_view query);
std::string format_deep_results(const std::vector<EvidenceRegion>& regions, std::string_view query);

class AgenticSearchTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // An error value for a missing query and for a search that did not complete (cancelled or
  // out of memory); everything else is a successful output.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
};

}  // namespace kelvra::core::tools::agentic
