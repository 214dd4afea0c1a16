// The table of tools one executor can run, and the innermost step of every tool run.
//
// Built-in tools are registered once, when the executor is built, and their names stay protected:
// a tool added later (an MCP wrapper, a delegation or plugin tool) can never shadow one, even
// after the built-in itself was removed. Run-time tools may be replaced and removed.
//
// Thread-safe. The tool map, the set of built-in names and the default context each sit behind
// their own reader-writer lock, held only for a lookup, copy or update and never while a tool
// runs; the only operation holding two (register_builtin) takes the map first, then the names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/types.hpp"
#include "core/tools/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/json/value.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kelvra::core::tools {

// The outcome of one tool run.
struct ToolResult {
  std::string name;    // the tool name as requested
  std::string output;  // the tool's content, or the failure message
  std::vector<llm::Attachment> images;
  std::optional<platform::json::Value> metadata;  // the executor adds "file_path" for edits
  int32_t exit_code = 0;                          // 0 when the tool reported success, else 1

  // A failed result: `message` as output, no images, no metadata, exit code 1.
  static ToolResult error(std::string name, std::string message);

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

class ToolRegistry {
 public:
  // Empty, with a default context made by ToolContext::make(workspace). `clock` times the calls.
  explicit ToolRegistry(std::filesystem::path workspace,
                        std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  // Adds or replaces the tool under its name and marks the name as built-in for good.
  void register_builtin(std::shared_ptr<Tool> tool);
  // Adds or replaces a run-time tool. A built-in name is refused with a warning in the log; the
  // caller gets no error.
  void register_tool(std::shared_ptr<Tool> tool);
  // Removes every tool whose name starts with `prefix` (the empty prefix removes all). Built-in
  // names stay protected.
  void unregister_by_prefix(std::string_view prefix);
  // Removes every tool `matches` picks. It is called under the registry's lock, so it must not
  // reach back into the registry.
  void unregister_if(const std::function<bool(const Tool&)>& matches);

  std::shared_ptr<Tool> get(std::string_view name) const;
  // The registered tools, in ascending order of name.
  std::vector<std::shared_ptr<Tool>> tools() const;
  // One definition per registered tool, in ascending order of name. The list is built (every
  // tool asked for its schema) once for each state of the registry and shared: the same list
  // comes back until a tool is added, replaced or removed, and never changes once given.
  std::shared_ptr<const std::vector<llm::ToolDefinition>> shared_definitions() const;
  // A copy of that list.
  std::vector<llm::ToolDefinition> definitions() const;
  // A number that grows with every addition, replacement or removal of a tool.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // A copy of the default context as it is now.
  ToolContext context() const;

  // Setters of the default context; copies taken earlier keep their old values.
  void set_sandbox(std::shared_ptr<BashSandbox> sandbox);
  void set_search_config(std::shared_ptr<const config::SearchConfig> config);
  void set_document_parsers(std::shared_ptr<docs::DocumentParserRegistry> parsers);
  void set_agentic_parse_config(std::shared_ptr<const config::AgenticParseConfig> config);
  void set_agentic_search_config(std::shared_ptr<const config::AgenticSearchConfig> config);
  void set_default_parser_config(std::shared_ptr<const config::DefaultParserConfig> config);
  void set_allow_private_addresses(bool allow);
  void set_process_scope(std::shared_ptr<platform::ProcessScope> scope);

  // Looks the tool up and runs it with `ctx`. An unknown name is a failed result "Unknown tool:
  // <name>"; a tool's error passes through unchanged. Records the exit code and the time taken
  // (lookup included) on the current span, except when the tool failed with an error.
  platform::Result<ToolResult> execute_with_context(std::string_view name,
                                                    const platform::json::Value& args,
                                                    const ToolContext& ctx,
                                                    const platform::CancellationToken& cancel);

 private:
  mutable std::shared_mutex tools_mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
  // Raised under tools_mu_ (held exclusively) with every change of tools_.
  std::atomic<uint64_t> generation_{0};
  // The definitions of the tools as they were at `definitions_generation_`.
  mutable std::mutex definitions_mu_;
  mutable std::shared_ptr<const std::vector<llm::ToolDefinition>> definitions_;
  mutable uint64_t definitions_generation_ = 0;
  mutable std::shared_mutex builtin_mu_;
  std::set<std::string, std::less<>> builtin_names_;
  mutable std::shared_mutex context_mu_;
  ToolContext default_context_;
  const std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace kelvra::core::tools
