/*
 * Assembles the system prompt from a fixed template, optional slots and facts about the session.
 * SystemPromptSlots::build edits the template by searching for pieces of its own text, so the
 * template's first two lines and its response format heading must keep their shape.
 * build_augmented_system_prompt starts from that result and appends the MCP section, the project
 * hint and the rendered context, in this order. The section and the hint are left out when empty,
 * because join puts separators around empty parts too.
 */
#include "core/prompts/prompts.hpp"

#include <system_error>

#include "core/prompts/text.hpp"

namespace kelvra::core::prompts {
namespace {

namespace fs = std::filesystem;

// Begins with the full stop that build() strips from the role. It has no newline at its end, and
// the identity it replaces takes its own newline away, so a single line break is left before the
// first heading.
constexpr std::string_view kIdentityTail =
    ". You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.";

// Stepping past the inserted text keeps a value that contains its own placeholder from being
// expanded again: "{a}" with the value "x{a}" stops after one replacement. An empty search text
// would match at every position and never end, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The identity sentence: the template's first two lines with the newline that ends them.
std::string_view identity_sentence() {
  std::string_view t = text::default_system_prompt();
  size_t first = t.find('\n');
  size_t second = t.find('\n', first + 1);
  return t.substr(0, second + 1);
}

// The default response format: from its heading to the end of the template.
std::string_view default_response_format() {
  std::string_view t = text::default_system_prompt();
  // substr throws std::out_of_range if the template no longer contains this heading.
  return t.substr(t.find("## Response Format"));
}

void trim_trailing_whitespace(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v')) {
    s.pop_back();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Looks at the workspace's direct entries only. A missing or unreadable directory sets ec, which
// ends the loop and gives false instead of an exception.
bool has_csharp_project(const fs::path& workspace) {
  std::error_code ec;
  fs::directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto ends_with = [&](std::string_view suffix) {
      return name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with(".csproj") || ends_with(".sln")) return true;
  }
  return false;
}

}  // namespace

std::string SystemPromptSlots::build() const {
  std::string text(text::default_system_prompt());
  if (role) {
    std::string_view r = *role;
    while (!r.empty() && r.back() == '.') r.remove_suffix(1);
    std::string line(r);
    line += kIdentityTail;
    replace_all(text, identity_sentence(), line);
  }
  if (response_style) replace_all(text, default_response_format(), "");
  // Trimming comes before the optional sections are joined, so one blank line separates them from
  // the template and their own trailing whitespace is kept.
  trim_trailing_whitespace(text);

  std::vector<std::string> parts{std::move(text)};
  if (response_style) parts.push_back("## Response Format\n\n" + *response_style);
  if (guidelines) parts.push_back("## Guidelines\n\n" + *guidelines);
  if (extra) parts.push_back(*extra);
  return join(parts, "\n\n");
}

std::string render(std::string_view template_text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out(template_text);
  for (const auto& [key, value] : values) replace_all(out, "{" + key + "}", value);
  return out;
}

std::string project_hint(const fs::path& workspace) {
  constexpr std::string_view kHeading = "## Project Context\n\n";
  // C# projects are recognised by file suffix, which the table's exact marker names cannot
  // express, and they take precedence over every table row.
  if (has_csharp_project(workspace))
    return std::string(kHeading) + std::string(text::csharp_hint());
  std::string_view table = text::project_hints();
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view row = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    size_t tab1 = row.find('\t');
    // Without a first tab, tab1 + 1 wraps to 0 and this search finds nothing either; the check
    // below then skips the row.
    size_t tab2 = row.find('\t', tab1 + 1);
    if (tab1 == std::string_view::npos || tab2 == std::string_view::npos) continue;
    std::error_code ec;
    // The first row whose marker exists wins, so the table's order is the priority.
    if (!fs::exists(workspace / std::string(row.substr(0, tab1)), ec)) continue;
    std::string hint(kHeading);
    hint += "This is a **";
    hint += row.substr(tab1 + 1, tab2 - tab1 - 1);
    hint += "** project. ";
    hint += row.substr(tab2 + 1);
    return hint;
  }
  return "";
}

std::string mcp_tools_section(const std::vector<ToolSummary>& tools) {
  std::vector<std::string> lines;
  for (const auto& tool : tools) {
    if (tool.name.rfind("mcp__", 0) != 0) continue;
    // The heading is added with the first match, so a list without MCP tools gives empty text.
    if (lines.empty()) {
      lines = {"## MCP Tools", "", std::string(text::mcp_tools_intro()), ""};
    }
    lines.push_back("- `" + tool.name + "` \u2014 " + tool.description);
  }
  return join(lines, "\n");
}

std::string build_augmented_system_prompt(const SystemPromptSlots& slots,
                                          const std::vector<ToolSummary>& tools,
                                          const fs::path& workspace,
                                          const std::vector<context::ContextResult>& results) {
  std::vector<std::string> parts;
  for (std::string part : {slots.build(), mcp_tools_section(tools)}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  std::string prompt = join(parts, "\n\n");
  // Guidelines that are set but empty still switch the hint off.
  std::string hint = slots.guidelines ? std::string() : project_hint(workspace);
  if (results.empty()) {
    if (!hint.empty()) prompt += "\n\n" + hint;
    return prompt;
  }
  std::vector<std::string> rendered;
  rendered.reserve(results.size());
  // A result that renders to empty text keeps its place, so its separators stay in the prompt.
  for (const auto& r : results) rendered.push_back(r.to_xml());
  prompt += "\n\n";
  if (!hint.empty()) prompt += hint + "\n\n";
  prompt += join(rendered, "\n\n");
  return prompt;
}

}  // namespace kelvra::core::prompts
