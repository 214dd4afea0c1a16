// Slash commands: prompts that begin with "/" and are answered by the session itself.
//
// The session hands each command a CommandContext, a snapshot of its state, and acts on the
// CommandOutput it gets back. A command never changes the session: what it asks for (compaction,
// a cleared history, another model, a side question) comes back as a CommandAction for the
// session to carry out, so no command reports a change it did not make. The three scheduler
// commands are the exception: they hold the session's scheduler and create, list or cancel
// tasks before they return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::core::scheduler {
class CronScheduler;
}  // namespace kelvra::core::scheduler

namespace kelvra::core::commands {

// What a command may read of its session; filled by the session for every call.
struct CommandContext {
  std::string session_id;
  std::string workspace;
  std::string model;                    // "provider/model"
  std::vector<std::string> tool_names;  // MCP tools included ("mcp__<server>__<tool>")
  std::vector<std::pair<std::string, uint64_t>> mcp_servers;  // (server name, tool count)
  uint64_t history_len = 0;
  uint64_t history_tokens = 0;  // the conversation's size, estimated (session::estimate_tokens)
  uint64_t total_tokens = 0;    // what the session's runs have used so far
  double total_cost = 0.0;      // estimated, in dollars
};

// The follow-up a command asks its session to carry out.
struct CommandAction {
  enum class Kind { kCompact, kClearHistory, kSwitchModel, kBtw };
  Kind kind = Kind::kCompact;
  std::string argument;  // the "provider/model" of kSwitchModel, the question of kBtw

  static CommandAction compact() { return {Kind::kCompact, {}}; }
  static CommandAction clear_history() { return {Kind::kClearHistory, {}}; }
  static CommandAction switch_model(std::string model) {
    return {Kind::kSwitchModel, std::move(model)};
  }
  static CommandAction btw(std::string question) { return {Kind::kBtw, std::move(question)}; }

  friend bool operator==(const CommandAction&, const CommandAction&) = default;
};

struct CommandOutput {
  std::string text;  // the reply shown to the user; may be empty
  std::optional<CommandAction> action;
  bool state_changed = false;  // set exactly when an action is attached

  static CommandOutput reply(std::string text) { return {std::move(text), std::nullopt, false}; }
  static CommandOutput with_action(std::string text, CommandAction action) {
    return {std::move(text), std::move(action), true};
  }

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

class SlashCommand {
 public:
  virtual ~SlashCommand() = default;

  // The name, without "/".
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual std::optional<std::string> usage() const { return std::nullopt; }
  // Never fails: problems are reported in the text.
  virtual CommandOutput execute(std::string_view args, const CommandContext& ctx) = 0;
};

struct CommandInfo {
  std::string name;
  std::string description;
  std::optional<std::string> usage;

  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};

class CommandRegistry {
 public:
  // An empty registry.
  CommandRegistry() = default;
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // A registry holding help, btw, compact, cost, model, clear, history, tools and mcp.
  static std::shared_ptr<CommandRegistry> create();

  // Inserts under the command's name, replacing a command of that name.
  void register_command(std::shared_ptr<SlashCommand> command);

  // True when the text, leading whitespace removed, starts with "/".
  static bool is_command(std::string_view text);

  // Runs the command the text names, or says that the name is unknown; none when the text is no
  // command. The name runs to the first whitespace; the rest, trimmed, is the argument text.
  std::optional<CommandOutput> dispatch(std::string_view text, const CommandContext& ctx) const;

  // Every command, sorted by name.
  std::vector<CommandInfo> list_full() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SlashCommand>, std::less<>> commands_;
};

// Adds loop, cron-list and cron-cancel over the session's scheduler.
void register_scheduler_commands(CommandRegistry& registry,
                                 std::shared_ptr<scheduler::CronScheduler> scheduler);

// The first 8 bytes of a session id, cut back to a character boundary; a shorter id whole.
std::string short_session_id(std::string_view session_id);

}  // namespace kelvra::core::commands
