// The system prompt: the default template with the four slots a host may fill, the placeholder
// filler every prompt template of the loop uses, and the augmented prompt that adds MCP tools, a
// project hint and outside context.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.hpp"

namespace kelvra::core::prompts {

struct SystemPromptSlots {
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;

  std::string build() const;
};

// Replaces every "{key}" by its value, pair after pair in the order given; unknown placeholders
// stay as they are.
std::string render(std::string_view template_text,
                   const std::vector<std::pair<std::string, std::string>>& values);

// "## Project Context" and advice chosen by marker files in the workspace, or empty text.
std::string project_hint(const std::filesystem::path& workspace);

struct ToolSummary {
  std::string name;
  std::string description;
};

// The "## MCP Tools" section listing the tools whose name starts with "mcp__", or empty text.
std::string mcp_tools_section(const std::vector<ToolSummary>& tools);

// The slots' prompt, the MCP section, the project hint (unless guidelines are set) and the
// rendered context results.
std::string build_augmented_system_prompt(const SystemPromptSlots& slots,
                                          const std::vector<ToolSummary>& tools,
                                          const std::filesystem::path& workspace,
                                          const std::vector<context::ContextResult>& results);

}  // namespace kelvra::core::prompts
