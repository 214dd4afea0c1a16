// The "agentic_parse" tool: a structural report on one workspace document, and, when the model
// asks a question about it, the answer of the model given a character-bounded rendering of the
// document.
//
// The document comes from the session's parser registry, or is read as UTF-8 text when no parser
// yields one; either way no more than a parser's size limit is read. The report's shape follows a
// parse strategy that the model names or that is worked out from the file's extension and
// content. Budgets and cuts count characters, never bytes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/docs/document_parser.hpp"
#include "core/llm/types.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::config {
struct DefaultParserConfig;
}  // namespace kelvra::core::config

namespace kelvra::core::tools::agentic {

enum class ParseStrategy { kAuto, kStructured, kNarrative, kTabular, kCode };

std::string_view parse_strategy_name(ParseStrategy strategy);
// Lower-cased, untrimmed: "structured", "narrative", "tabular" or "code"; anything else is auto.
ParseStrategy parse_strategy_from_str(std::string_view text);
// From the file's extension, else from the share of lines holding two or more commas; never auto.
ParseStrategy detect_parse_strategy(const std::filesystem::path& path, std::string_view text);

std::string build_structural_summary(const docs::ParsedDocument& doc, ParseStrategy strategy);

struct RenderedDocument {
  std::string text;
  bool truncated = false;
  size_t blocks_included = 0;
};
// The document as the model reads it, cut to `budget` characters (plus a truncation marker).
RenderedDocument render_document_for_llm(const docs::ParsedDocument& doc, uint64_t budget);

// "source=…, page=…, ordinal=…", as far as the location has them; empty when it has none.
std::string block_location_label(const docs::DocumentBlockLocation& location);
// "unset", or the settings as "enabled=…, max_file_size_mb=…, ocr…".
std::string describe_default_parser_config(const config::DefaultParserConfig* config);

class AgenticParseTool : public Tool {
 public:
  explicit AgenticParseTool(std::shared_ptr<llm::LlmClient> client) : client_(std::move(client)) {}

  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  // An error value for a missing path, a path that does not resolve inside the workspace and a
  // cancelled call; everything else is an output.
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }

 private:
  std::shared_ptr<llm::LlmClient> client_;
  const std::vector<PathArgument> paths_{{"path", PathAccess::kRead}};
};

}  // namespace kelvra::core::tools::agentic
