/*
 * Implements the built-in slash commands and the registry that finds and runs them.
 * CommandRegistry::dispatch splits the input into a name and trimmed arguments, looks the name up
 * under the mutex and runs the command once the lock is released. The commands read the
 * CommandContext they are given and return either plain text or text with a CommandAction for the
 * session. The loop, cron-list and cron-cancel commands work on one shared scheduler instead, and
 * a registry has them only after register_scheduler_commands has been called on it.
 */
#include "core/commands/commands.hpp"

#include <charconv>

#include "core/scheduler/scheduler.hpp"
#include "platform/text.hpp"

namespace kelvra::core::commands {

namespace {

// Rounds to four decimals and writes "." whatever the locale, which std::to_chars ignores:
// 0.123456 gives "0.1235" and 0 gives "0.0000".
std::string fixed4(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 4);
  // The point and four decimals leave 59 of the 64 bytes for the sign and integer digits; a longer
  // number makes to_chars fail and takes this fallback.
  if (ec != std::errc()) return "0.0000";
  // to_chars writes no terminating null, so the string is built from the range it filled.
  return std::string(buf, end);
}

// Holds the fixed texts of a command, so that a subclass has just execute to write. The class
// stays abstract because it does not override execute itself.
class SimpleCommand : public SlashCommand {
 public:
  SimpleCommand(std::string name, std::string description,
                std::optional<std::string> usage = std::nullopt)
      : name_(std::move(name)), description_(std::move(description)), usage_(std::move(usage)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  std::optional<std::string> usage() const override { return usage_; }

 private:
  std::string name_, description_;
  std::optional<std::string> usage_;
};

class HelpCommand : public SimpleCommand {
 public:
  HelpCommand() : SimpleCommand("help", "List available commands") {}
  CommandOutput execute(std::string_view, const CommandContext&) override {
    return CommandOutput::reply("Use /help to see available commands.");
  }
};

// Hands the question to the session as an action; nothing is answered here.
class BtwCommand : public SimpleCommand {
 public:
  BtwCommand()
      : SimpleCommand("btw", "Ask a side question without affecting conversation history",
                      "/btw <question>") {}
  CommandOutput execute(std::string_view args, const CommandContext&) override {
    // dispatch has trimmed the arguments already; trimming again gives a direct caller of execute
    // the same result.
    args = platform::trim_unicode(args);
    if (args.empty()) {
      return CommandOutput::reply(
          "Usage: /btw <question>\nExample: /btw what file was that error in?");
    }
    // The text is empty because there is nothing to show yet. The question is copied into the
    // action, as args is just a view of the caller's text.
    return CommandOutput::with_action("", CommandAction::btw(std::string(args)));
  }
};

// The counts in the reply come from the snapshot, so they describe the conversation before the
// session acts on the request.
class CompactCommand : public SimpleCommand {
 public:
  CompactCommand() : SimpleCommand("compact", "Manually trigger context compaction") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) override {
    // The size of the conversation to compact, not what the session has used in all.
    return CommandOutput::with_action("Compacting context... (" + std::to_string(ctx.history_len) +
                                          " messages, " + std::to_string(ctx.history_tokens) +
                                          " tokens)",
                                      CommandAction::compact());
  }
};

// Reports the running total of the session's tokens, where /compact reports the present size of
// the conversation.
class CostCommand : public SimpleCommand {
 public:
  CostCommand() : SimpleCommand("cost", "Show token usage and estimated cost") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) override {
    return CommandOutput::reply(
        "Session: " + short_session_id(ctx.session_id) + "\nModel:   " + ctx.model +
        "\nTokens:  " + std::to_string(ctx.total_tokens) + "\nCost:    $" + fixed4(ctx.total_cost));
  }
};

// Three outcomes: no argument shows the current model, an argument with a slash asks for a switch,
// and anything else gets the usage text and changes nothing.
class ModelCommand : public SimpleCommand {
 public:
  ModelCommand()
      : SimpleCommand("model", "Show or switch the current model", "/model [provider/model]") {}
  CommandOutput execute(std::string_view args, const CommandContext& ctx) override {
    args = platform::trim_unicode(args);
    if (args.empty()) return CommandOutput::reply("Current model: " + ctx.model);
    // The slash is the whole check: "openai/gpt-4o" passes and "gpt-4o" does not. Whether the
    // provider or model exists is not looked up here.
    if (args.find('/') != std::string_view::npos) {
      return CommandOutput::with_action("Switching model to: " + std::string(args),
                                        CommandAction::switch_model(std::string(args)));
    }
    return CommandOutput::reply(
        "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
  }
};

class ClearCommand : public SimpleCommand {
 public:
  ClearCommand() : SimpleCommand("clear", "Clear conversation history") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) override {
    // history_len was captured before the call, so it is still the number of messages about to go,
    // although the clearing happens later.
    return CommandOutput::with_action("Cleared " + std::to_string(ctx.history_len) + " messages.",
                                      CommandAction::clear_history());
  }
};

// The token figure is total_tokens, the session's use so far, and not history_tokens, the size of
// the history.
class HistoryCommand : public SimpleCommand {
 public:
  HistoryCommand() : SimpleCommand("history", "Show conversation stats") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) override {
    return CommandOutput::reply("Messages: " + std::to_string(ctx.history_len) +
                                "\nTokens:   " + std::to_string(ctx.total_tokens) +
                                "\nSession:  " + short_session_id(ctx.session_id));
  }
};

// ToolsCommand sorts names by this prefix and McpCommand builds its per-server prefixes from it,
// so it must match the form of the names in CommandContext::tool_names.
constexpr std::string_view kMcpPrefix = "mcp__";

// Splits the tools into two groups, each in the order of tool_names; an empty group gets no
// heading.
class ToolsCommand : public SimpleCommand {
 public:
  ToolsCommand() : SimpleCommand("tools", "List registered tools") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) override {
    if (ctx.tool_names.empty()) return CommandOutput::reply("No tools registered.");
    // These are views into ctx.tool_names, valid because the context outlives the call.
    std::vector<std::string_view> builtin, mcp;
    // substr clamps its length, so a name shorter than the prefix, such as "read", compares
    // unequal and lands in builtin.
    for (const auto& name : ctx.tool_names) {
      (std::string_view(name).substr(0, kMcpPrefix.size()) == kMcpPrefix ? mcp : builtin)
          .push_back(name);
    }
    std::string text = "Tools: " + std::to_string(ctx.tool_names.size()) + " total\n";
    if (!builtin.empty()) {
      text += "\nBuiltin (" + std::to_string(builtin.size()) + "):\n";
      for (auto name : builtin) text += "  • " + std::string(name) + "\n";
    }
    if (!mcp.empty()) {
      text += "\nMCP (" + std::to_string(mcp.size()) + "):\n";
      for (auto name : mcp) text += "  • " + std::string(name) + "\n";
    }
    // Removes the newline that the last list entry left behind.
    return CommandOutput::reply(std::string(platform::trim_unicode_end(text)));
  }
};

// The counts come from mcp_servers but the listed names from tool_names, so the two agree only if
// the session fills both consistently.
class McpCommand : public SimpleCommand {
 public:
  McpCommand() : SimpleCommand("mcp", "List connected MCP servers and their tools") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) override {
    if (ctx.mcp_servers.empty()) return CommandOutput::reply("No MCP servers connected.");
    uint64_t total = 0;
    for (const auto& [name, count] : ctx.mcp_servers) total += count;
    std::string text = "MCP: " + std::to_string(ctx.mcp_servers.size()) + " server(s), " +
                       std::to_string(total) + " tool(s)\n";
    for (const auto& [server, count] : ctx.mcp_servers) {
      text += "\n  " + server + " (" + std::to_string(count) + " tools)";
      // The closing "__" keeps server "git" from claiming the tools of a server "github". For
      // "git" the prefix is "mcp__git__", 10 bytes, and "mcp__git__status" is listed as "status".
      const std::string prefix = std::string(kMcpPrefix) + server + "__";
      for (const auto& tool : ctx.tool_names) {
        if (tool.size() >= prefix.size() && tool.compare(0, prefix.size(), prefix) == 0) {
          text += "\n    • " + tool.substr(prefix.size());
        }
      }
    }
    return CommandOutput::reply(std::move(text));
  }
};

// scheduler::parse_loop_args does the actual parsing, so the forms, units and default interval
// given here have to agree with it.
constexpr std::string_view kLoopUsage =
    "Usage: /loop [interval] <prompt> [every <interval>]\n"
    "\n"
    "Examples:\n"
    "  /loop 5m check the deployment status\n"
    "  /loop monitor memory usage every 2h\n"
    "  /loop check the build   (defaults to every 10m)\n"
    "\n"
    "Supported units: s (seconds), m (minutes), h (hours), d (days)";

// Creates the task itself before replying, so the output carries no action and state_changed stays
// false.
class LoopCommand : public SimpleCommand {
 public:
  explicit LoopCommand(std::shared_ptr<scheduler::CronScheduler> scheduler)
      : SimpleCommand("loop", "Schedule a recurring prompt at a given interval",
                      "/loop [interval] <prompt> [every <interval>]"),
        scheduler_(std::move(scheduler)) {}
  CommandOutput execute(std::string_view args, const CommandContext&) override {
    args = platform::trim_unicode(args);
    if (args.empty()) return CommandOutput::reply(std::string(kLoopUsage));
    auto [interval, prompt] = scheduler::parse_loop_args(args);
    // The last argument makes the task recurring. An interval of zero is refused here, and the
    // error text becomes the reply.
    auto id = scheduler_->create_task(prompt, interval, true);
    if (!id.ok()) return CommandOutput::reply("Error: " + id.error().display());
    return CommandOutput::reply(
        "Scheduled [" + id.value() + "]: \"" + prompt + "\" — fires every " +
        scheduler::format_duration(static_cast<uint64_t>(interval.count())));
  }

 private:
  // Shared with the other two scheduler commands, so tasks made here can be listed and cancelled
  // there. It must not be null, as execute uses it unchecked.
  std::shared_ptr<scheduler::CronScheduler> scheduler_;
};

// Also shows one-time tasks that other code gave the scheduler; these read "once" in place of an
// interval.
class CronListCommand : public SimpleCommand {
 public:
  explicit CronListCommand(std::shared_ptr<scheduler::CronScheduler> scheduler)
      : SimpleCommand("cron-list", "List all scheduled recurring prompts"),
        scheduler_(std::move(scheduler)) {}
  CommandOutput execute(std::string_view, const CommandContext&) override {
    const auto tasks = scheduler_->list_tasks();
    if (tasks.empty()) {
      return CommandOutput::reply("No scheduled tasks. Use /loop to schedule a recurring prompt.");
    }
    std::string text = "Scheduled tasks (" + std::to_string(tasks.size()) + "):\n";
    for (const auto& task : tasks) {
      const std::string schedule =
          task.recurring ? "every " + scheduler::format_duration(task.interval_secs) : "once";
      // The limit is 60 bytes, not characters, and a character that would be split is left out
      // whole.
      std::string prompt(platform::prefix_on_char_boundary(task.prompt, 60));
      // A shorter copy means that something was cut: a 61-byte ASCII prompt gets the ellipsis, a
      // 60-byte one does not.
      if (prompt.size() < task.prompt.size()) prompt += "…";
      text += "  [" + task.id + "] " + schedule + " — fires in " +
              scheduler::format_duration(task.next_fire_in_secs) + " (×" +
              std::to_string(task.fire_count) + ") — \"" + prompt + "\"\n";
    }
    return CommandOutput::reply(std::string(platform::trim_unicode_end(text)));
  }

 private:
  std::shared_ptr<scheduler::CronScheduler> scheduler_;
};

class CronCancelCommand : public SimpleCommand {
 public:
  explicit CronCancelCommand(std::shared_ptr<scheduler::CronScheduler> scheduler)
      : SimpleCommand("cron-cancel", "Cancel a scheduled task by ID", "/cron-cancel <task-id>"),
        scheduler_(std::move(scheduler)) {}
  CommandOutput execute(std::string_view args, const CommandContext&) override {
    args = platform::trim_unicode(args);
    if (args.empty()) {
      return CommandOutput::reply(
          "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
    }
    const std::string id(args);
    // cancel_task returns false for an ID it does not have, which includes a task cancelled
    // earlier.
    if (scheduler_->cancel_task(id)) return CommandOutput::reply("Cancelled task [" + id + "]");
    return CommandOutput::reply("No task found with ID [" + id +
                                "]. Use /cron-list to see active tasks.");
  }

 private:
  std::shared_ptr<scheduler::CronScheduler> scheduler_;
};

}  // namespace

std::string short_session_id(std::string_view session_id) {
  return std::string(platform::prefix_on_char_boundary(session_id, 8));
}

// The order of these calls does not matter, because the map sorts by name. A host can replace any
// of these commands later by registering its own under the same name.
std::shared_ptr<CommandRegistry> CommandRegistry::create() {
  auto registry = std::make_shared<CommandRegistry>();
  registry->register_command(std::make_shared<HelpCommand>());
  registry->register_command(std::make_shared<BtwCommand>());
  registry->register_command(std::make_shared<CompactCommand>());
  registry->register_command(std::make_shared<CostCommand>());
  registry->register_command(std::make_shared<ModelCommand>());
  registry->register_command(std::make_shared<ClearCommand>());
  registry->register_command(std::make_shared<HistoryCommand>());
  registry->register_command(std::make_shared<ToolsCommand>());
  registry->register_command(std::make_shared<McpCommand>());
  return registry;
}

// A null command is ignored, so dispatch and list_full can rely on the stored pointers being set.
void CommandRegistry::register_command(std::shared_ptr<SlashCommand> command) {
  if (!command) return;
  // Asked before locking, since name() may be a host's code: calling back into the registry under
  // the non-recursive mutex would deadlock.
  std::string name = command->name();
  std::shared_ptr<SlashCommand> replaced;  // released after the lock
  // Declared after `replaced` and therefore destroyed before it, so the old command's destructor,
  // if this was its last owner, runs without the mutex held.
  std::lock_guard<std::mutex> lock(mu_);
  // A new name gets a null slot here, filled before the lock is released; `replaced` then stays
  // null.
  auto& slot = commands_[std::move(name)];
  replaced = std::move(slot);
  slot = std::move(command);
}

// Makes the same test as the start of dispatch, so true means that dispatch will answer, if only
// with "Unknown command".
bool CommandRegistry::is_command(std::string_view text) {
  text = platform::trim_unicode_start(text);
  return !text.empty() && text.front() == '/';
}

// For "  /btw  why? " the name is "btw" and the arguments are "why?". Both are views into the
// caller's text, so a command must copy what it keeps beyond the call.
std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view text,
                                                       const CommandContext& ctx) const {
  text = platform::trim_unicode(text);
  if (text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  // Whitespace may take several bytes: in "btw\xc2\xa0why?" the name ends at byte 3, and the trim
  // below drops the no-break space. A lone "/" leaves an empty name, which is reported as unknown.
  std::size_t end = 0;
  while (end < text.size() && platform::unicode_white_space_at(text, end) == 0) ++end;
  const std::string_view name = text.substr(0, end);
  const std::string_view args = platform::trim_unicode(text.substr(end));

  // This copy keeps the command alive while it runs, even if another thread replaces it meanwhile.
  std::shared_ptr<SlashCommand> command;
  {
    // The lock covers just the lookup, so a slow command blocks nobody and may use the registry
    // itself. It also means one command object can run on several threads at once.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = commands_.find(name);
    if (it != commands_.end()) command = it->second;
  }
  if (!command) {
    return CommandOutput::reply("Unknown command: /" + std::string(name) +
                                "\nType /help for available commands.");
  }
  return command->execute(args, ctx);
}

std::vector<CommandInfo> CommandRegistry::list_full() const {
  // A host's command may be slow to describe itself: ask it outside the lock.
  std::vector<std::pair<std::string, std::shared_ptr<SlashCommand>>> commands;
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands.assign(commands_.begin(), commands_.end());
  }
  std::vector<CommandInfo> out;
  out.reserve(commands.size());
  for (const auto& [name, command] : commands) {
    // The name is the key it was registered under, the one dispatch matches; the command is not
    // asked for it again.
    out.push_back({name, command->description(), command->usage()});
  }
  return out;
}

// Calling this again with another scheduler replaces the three commands, and later calls then work
// on the new one.
void register_scheduler_commands(CommandRegistry& registry,
                                 std::shared_ptr<scheduler::CronScheduler> scheduler) {
  registry.register_command(std::make_shared<LoopCommand>(scheduler));
  registry.register_command(std::make_shared<CronListCommand>(scheduler));
  registry.register_command(std::make_shared<CronCancelCommand>(std::move(scheduler)));
}

}  // namespace kelvra::core::commands
