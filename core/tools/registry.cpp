/*
 * Keeps a map from name to tool, hands out the tools and their definitions, and runs a tool by
 * name. Registration and removal change the map under its exclusive lock and raise a generation
 * number, which the cached definition list is checked against. Lookups hand out shared pointers,
 * so a tool runs without the map's lock and lives until its call ends, even if it is removed
 * meanwhile. The default context has its own lock and is given out as a copy; a run uses just the
 * context passed to it.
 */
#include "core/tools/registry.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/telemetry/telemetry.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"

namespace kelvra::core::tools {

namespace {
constexpr const char* kTarget = "kelvra_code_core::tools::registry";
}  // namespace

ToolResult ToolResult::error(std::string name, std::string message) {
  ToolResult r;
  r.name = std::move(name);
  r.output = std::move(message);
  r.exit_code = 1;
  return r;
}

ToolRegistry::ToolRegistry(std::filesystem::path workspace,
                           std::shared_ptr<const platform::Clock> clock)
    : default_context_(ToolContext::make(std::move(workspace))), clock_(std::move(clock)) {}

void ToolRegistry::register_builtin(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  // Asked for before the locks are taken, so that no code of the tool runs while they are held.
  std::string name = tool->name();
  std::unique_lock tools_lock(tools_mu_);
  std::unique_lock builtin_lock(builtin_mu_);
  KLOG_DEBUG(kTarget) << "Registering builtin tool: " << name;
  // This copies the name, so it has to come before the next statement moves it into the map.
  builtin_names_.insert(name);
  tools_.insert_or_assign(std::move(name), std::move(tool));
  generation_.fetch_add(1, std::memory_order_release);
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->name();
  {
    // The lock on the names ends with this block, before the map's lock is taken. register_builtin
    // takes the two in the opposite order, so waiting for the map while still holding the names
    // could deadlock.
    std::shared_lock builtin_lock(builtin_mu_);
    if (builtin_names_.contains(name)) {
      KLOG_WARN(kTarget) << "Rejected registration of tool '" << name << "': cannot shadow builtin";
      return;
    }
  }
  std::unique_lock tools_lock(tools_mu_);
  KLOG_DEBUG(kTarget) << "Registering tool: " << name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
  generation_.fetch_add(1, std::memory_order_release);
}

void ToolRegistry::unregister_by_prefix(std::string_view prefix) {
  // The lambda holds a view of the caller's prefix, which is enough because unregister_if calls it
  // just during this call.
  unregister_if([prefix](const Tool& tool) { return tool.name().starts_with(prefix); });
  KLOG_DEBUG(kTarget) << "Unregistered tools with prefix: " << prefix;
}

void ToolRegistry::unregister_if(const std::function<bool(const Tool&)>& matches) {
  std::vector<std::shared_ptr<Tool>> removed;  // released after the lock
  std::unique_lock tools_lock(tools_mu_);
  for (auto it = tools_.begin(); it != tools_.end();) {
    if (matches(*it->second)) {
      // The map's reference moves to `removed`, which is declared before the lock and so destroyed
      // after it. A tool whose last owner was the map thus runs its destructor with the registry
      // unlocked.
      removed.push_back(std::move(it->second));
      it = tools_.erase(it);
    } else {
      ++it;
    }
  }
  // A pass that matched nothing leaves the number alone, so the cached definitions stay valid.
  if (!removed.empty()) generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  std::shared_lock lock(tools_mu_);
  // The map's transparent comparator finds a string_view without building a std::string.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::tools() const {
  std::vector<std::shared_ptr<Tool>> out;
  std::shared_lock lock(tools_mu_);
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool);
  return out;
}

std::shared_ptr<const std::vector<llm::ToolDefinition>> ToolRegistry::shared_definitions() const {
  {
    // A change made just after this read may go unnoticed here; the call then returns the list
    // that was current when it began.
    const uint64_t now = generation();
    std::lock_guard lock(definitions_mu_);
    if (definitions_ && definitions_generation_ == now) return definitions_;
  }
  // The tools and the state they are of, taken together; they are asked for their definitions
  // outside every lock: a tool's schema may take a while to build.
  std::vector<std::shared_ptr<Tool>> tools;
  uint64_t of = 0;
  {
    std::shared_lock lock(tools_mu_);
    // Relaxed order is enough: the number is raised with tools_mu_ held exclusively, so under the
    // shared lock it cannot move and belongs to exactly the tools copied below.
    of = generation_.load(std::memory_order_relaxed);
    tools.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) tools.push_back(tool);
  }
  auto built = std::make_shared<std::vector<llm::ToolDefinition>>();
  built->reserve(tools.size());
  // Follows the order of the copied map, which keeps the list ascending by registered name.
  for (const auto& t : tools) built->push_back({t->name(), t->description(), t->parameters()});
  std::shared_ptr<const std::vector<llm::ToolDefinition>> out = std::move(built);
  std::shared_ptr<const std::vector<llm::ToolDefinition>> replaced;  // released after the lock
  std::lock_guard lock(definitions_mu_);
  // A list of an older state never replaces one of a newer state built meanwhile.
  if (!definitions_ || definitions_generation_ <= of) {
    // Example: a thread that copied state 5 finishes after another stored the list of state 6. As
    // 6 <= 5 is false, the cache stays at 6, and the slower thread still returns its own list of
    // state 5. Two threads building the same state both pass the test, and the later one's equally
    // current list stays.
    replaced = std::exchange(definitions_, out);
    definitions_generation_ = of;
  }
  return out;
}

// The temporary shared pointer lives until the copy is made, so the list cannot vanish even if
// another thread replaces the cached one.
std::vector<llm::ToolDefinition> ToolRegistry::definitions() const { return *shared_definitions(); }

ToolContext ToolRegistry::context() const {
  std::shared_lock lock(context_mu_);
  return default_context_;
}

void ToolRegistry::set_sandbox(std::shared_ptr<BashSandbox> sandbox) {
  // As in the other setters, the exclusive lock keeps context() from copying a half-changed
  // context.
  std::unique_lock lock(context_mu_);
  default_context_.sandbox = std::move(sandbox);
}

void ToolRegistry::set_search_config(std::shared_ptr<const config::SearchConfig> config) {
  std::unique_lock lock(context_mu_);
  default_context_.search_config = std::move(config);
}

void ToolRegistry::set_process_scope(std::shared_ptr<platform::ProcessScope> scope) {
  std::unique_lock lock(context_mu_);
  default_context_.process_scope = std::move(scope);
}

void ToolRegistry::set_allow_private_addresses(bool allow) {
  std::unique_lock lock(context_mu_);
  default_context_.allow_private_addresses = allow;
}

void ToolRegistry::set_document_parsers(std::shared_ptr<docs::DocumentParserRegistry> parsers) {
  std::unique_lock lock(context_mu_);
  default_context_.document_parsers = std::move(parsers);
}

void ToolRegistry::set_agentic_parse_config(
    std::shared_ptr<const config::AgenticParseConfig> config) {
  std::unique_lock lock(context_mu_);
  default_context_.agentic_parse_config = std::move(config);
}

void ToolRegistry::set_agentic_search_config(
    std::shared_ptr<const config::AgenticSearchConfig> config) {
  std::unique_lock lock(context_mu_);
  default_context_.agentic_search_config = std::move(config);
}

void ToolRegistry::set_default_parser_config(
    std::shared_ptr<const config::DefaultParserConfig> config) {
  std::unique_lock lock(context_mu_);
  default_context_.default_parser_config = std::move(config);
}

platform::Result<ToolResult> ToolRegistry::execute_with_context(
    std::string_view name, const platform::json::Value& args, const ToolContext& ctx,
    const platform::CancellationToken& cancel) {
  const auto start = clock_->current();
  ToolResult result;
  // This pointer is an owner of the tool for the length of the run, so unregistering it from
  // another thread does not destroy it under the call.
  if (std::shared_ptr<Tool> tool = get(name)) {
    platform::Result<ToolOutput> out = tool->execute(args, ctx, cancel);
    // Leaves before the telemetry call at the end, so a tool's error is passed on without being
    // recorded as a result.
    if (!out.ok()) return std::move(out).error();
    result.name = std::string(name);
    result.output = std::move(out->content);
    // Every tool's text is held to the one cap, whatever the tool (an MCP server, a sub-agent)
    // handed back; the tools that can produce much keep to it themselves.
    cap_output(result.output);
    result.images = std::move(out->images);
    result.metadata = std::move(out->metadata);
    // A tool that ran but reports no success is still an ok Result: its content, images and
    // metadata are kept, and just the exit code tells the difference.
    result.exit_code = out->success ? 0 : 1;
  } else {
    result = ToolResult::error(std::string(name), "Unknown tool: " + platform::echo_excerpt(name));
  }
  // Reached for unknown names too, which count as a run with exit code 1.
  telemetry::record_tool_result(result.exit_code, clock_->current() - start);
  return result;
}

}  // namespace kelvra::core::tools
