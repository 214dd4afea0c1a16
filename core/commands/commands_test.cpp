/*
 * Tests the slash commands by dispatching input lines to a registry and comparing the replies and
 * actions that come back. A fixed context stands for the session, so the expected texts can be
 * written out in full. The last test runs the scheduler commands against a real CronScheduler and
 * checks their effect through list_tasks as well as through the replies.
 */
#include "core/commands/commands.hpp"

#include <gtest/gtest.h>

#include "core/scheduler/scheduler.hpp"

namespace kelvra::core::commands {
namespace {

// Leaves tool_names and mcp_servers empty, so /tools and /mcp give their "none" replies unless a
// test fills them in.
CommandContext sample_context() {
  CommandContext ctx;
  ctx.session_id = "0123456789abcdef";
  ctx.workspace = "/tmp/ws";
  ctx.model = "anthropic/claude-sonnet-4-20250514";
  ctx.history_len = 12;
  // Differs from total_tokens, so a command that reads the wrong one of the two fails its test.
  ctx.history_tokens = 789;
  ctx.total_tokens = 3456;
  ctx.total_cost = 0.123456;
  return ctx;
}

// For input that must be a command. A missing result is recorded as a failure and replaced by an
// empty output, so the test goes on; the fatal ASSERT macros cannot be used in a function that
// returns a value.
CommandOutput run(const CommandRegistry& registry, std::string_view text,
                  const CommandContext& ctx = sample_context()) {
  auto out = registry.dispatch(text, ctx);
  EXPECT_TRUE(out) << text;
  return out.value_or(CommandOutput{});
}

TEST(CommandRegistry, DispatchesOnlyCommands) {
  auto registry = CommandRegistry::create();
  EXPECT_FALSE(registry->dispatch("", sample_context()));
  EXPECT_FALSE(registry->dispatch("   ", sample_context()));
  // A slash counts only at the start of the trimmed text, not before a later word.
  EXPECT_FALSE(registry->dispatch("hello /help", sample_context()));
  EXPECT_TRUE(CommandRegistry::is_command("  /x"));
  EXPECT_FALSE(CommandRegistry::is_command("x/"));
  EXPECT_EQ(run(*registry, "  /help  ").text, "Use /help to see available commands.");
  // Comparing the whole output also proves that an unknown name attaches no action.
  EXPECT_EQ(run(*registry, "/nope arg"),
            CommandOutput::reply("Unknown command: /nope\nType /help for available commands."));
  EXPECT_EQ(run(*registry, "/").text, "Unknown command: /\nType /help for available commands.");
  // Unicode whitespace (a no-break space) ends the name as well.
  EXPECT_EQ(run(*registry, "/btw\xc2\xa0why?"),
            CommandOutput::with_action("", CommandAction::btw("why?")));
  // Names are matched with case, so "Help" does not find "help".
  EXPECT_EQ(run(*registry, "/Help").text,
            "Unknown command: /Help\nType /help for available commands.");
}

// Runs the built-in commands on the sample context. Each case compares text, action and
// state_changed together, so a reply with the right words but a missing or extra action fails.
TEST(CommandRegistry, BuiltinTextsAndActions) {
  auto registry = CommandRegistry::create();
  struct Case {
    const char* text;
    CommandOutput want;
  };
  const Case cases[] = {
      {"/btw",
       CommandOutput::reply("Usage: /btw <question>\nExample: /btw what file was that error in?")},
      {"/btw    ",
       CommandOutput::reply("Usage: /btw <question>\nExample: /btw what file was that error in?")},
      {"/btw   where was it?  ",
       CommandOutput::with_action("", CommandAction::btw("where was it?"))},
      {"/compact", CommandOutput::with_action("Compacting context... (12 messages, 789 tokens)",
                                              CommandAction::compact())},
      {"/cost", CommandOutput::reply("Session: 01234567\nModel:   "
                                     "anthropic/claude-sonnet-4-20250514\nTokens:  3456\n"
                                     "Cost:    $0.1235")},
      {"/model", CommandOutput::reply("Current model: anthropic/claude-sonnet-4-20250514")},
      {"/model openai/gpt-4o",
       CommandOutput::with_action("Switching model to: openai/gpt-4o",
                                  CommandAction::switch_model("openai/gpt-4o"))},
      {"/model gpt-4o",
       CommandOutput::reply(
           "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)")},
      {"/clear",
       CommandOutput::with_action("Cleared 12 messages.", CommandAction::clear_history())},
      {"/history", CommandOutput::reply("Messages: 12\nTokens:   3456\nSession:  01234567")},
      {"/tools", CommandOutput::reply("No tools registered.")},
      {"/mcp", CommandOutput::reply("No MCP servers connected.")},
  };
  // The input is printed on failure, since the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(run(*registry, c.text), c.want) << c.text;
}

// Covers ids shorter than the 8-byte limit, ids with a multi-byte character near it, and a cost of
// zero, which still shows four decimals.
TEST(CommandRegistry, ShortIdsAndZeroCost) {
  auto registry = CommandRegistry::create();
  CommandContext ctx = sample_context();
  ctx.session_id = "abc";
  ctx.total_cost = 0;
  EXPECT_EQ(run(*registry, "/cost", ctx).text,
            "Session: abc\nModel:   anthropic/claude-sonnet-4-20250514\nTokens:  3456\n"
            "Cost:    $0.0000");
  EXPECT_EQ(run(*registry, "/history", ctx).text, "Messages: 12\nTokens:   3456\nSession:  abc");
  EXPECT_EQ(short_session_id("abcdefg\xc3\xa9xyz"), "abcdefg");  // é would be split at 8
  // Here é starts right after byte 8, so the cut falls on a character boundary and the full eight
  // bytes stay.
  EXPECT_EQ(short_session_id("abcdefgh\xc3\xa9"), "abcdefgh");
}

TEST(CommandRegistry, ToolsAndMcpListings) {
  auto registry = CommandRegistry::create();
  CommandContext ctx = sample_context();
  // Built-in and MCP tools are interleaved, and so are the two servers, to show that grouping
  // keeps the given order within each group.
  ctx.tool_names = {"read", "mcp__git__status", "bash", "mcp__web__fetch", "mcp__git__log"};
  ctx.mcp_servers = {{"git", 2}, {"web", 1}};
  EXPECT_EQ(run(*registry, "/tools", ctx).text,
            "Tools: 5 total\n\nBuiltin (2):\n  • read\n  • bash\n\nMCP (3):\n"
            "  • mcp__git__status\n  • mcp__web__fetch\n  • mcp__git__log");
  // Under its server a tool loses the "mcp__<server>__" prefix, which /tools keeps. The total of 3
  // is the sum of the counts in mcp_servers.
  EXPECT_EQ(run(*registry, "/mcp", ctx).text,
            "MCP: 2 server(s), 3 tool(s)\n\n  git (2 tools)\n    • status\n    • log"
            "\n  web (1 tools)\n    • fetch");
  // With no built-in tool left, the "Builtin" heading must vanish and not show a count of 0.
  ctx.tool_names = {"mcp__git__status"};
  EXPECT_EQ(run(*registry, "/tools", ctx).text, "Tools: 1 total\n\nMCP (1):\n  • mcp__git__status");
}

// Stands for a command supplied by a host: it takes the name of a built-in one, echoes its
// arguments and leaves usage() at the default of none.
class EchoHelp : public SlashCommand {
 public:
  std::string name() const override { return "help"; }
  std::string description() const override { return "mine"; }
  CommandOutput execute(std::string_view args, const CommandContext&) override {
    return CommandOutput::reply("args=" + std::string(args));
  }
};

TEST(CommandRegistry, RegisterReplacesAndListsSorted) {
  auto registry = CommandRegistry::create();
  registry->register_command(std::make_shared<EchoHelp>());
  // Whitespace around the arguments is trimmed, but the two spaces between "a" and "b" reach the
  // command untouched.
  EXPECT_EQ(run(*registry, "/help  a  b ").text, "args=a  b");
  auto list = registry->list_full();
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"btw", "clear", "compact", "cost", "help", "history",
                                             "mcp", "model", "tools"}));
  EXPECT_EQ(list[0], (CommandInfo{"btw",
                                  "Ask a side question without affecting conversation "
                                  "history",
                                  "/btw <question>"}));
  // "help" is fifth in name order. Its description is now the new one and its usage empty, so the
  // built-in entry was replaced and not kept beside it.
  EXPECT_EQ(list[4], (CommandInfo{"help", "mine", std::nullopt}));
}

TEST(SchedulerCommands, LoopListAndCancel) {
  auto [scheduler, fires] = scheduler::CronScheduler::create();
  auto registry = CommandRegistry::create();
  register_scheduler_commands(*registry, scheduler);

  EXPECT_EQ(run(*registry, "/cron-list").text,
            "No scheduled tasks. Use /loop to schedule a recurring prompt.");
  EXPECT_EQ(run(*registry, "/loop").text,
            "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n"
            "  /loop 5m check the deployment status\n"
            "  /loop monitor memory usage every 2h\n"
            "  /loop check the build   (defaults to every 10m)\n\n"
            "Supported units: s (seconds), m (minutes), h (hours), d (days)");
  // The refused interval must leave no task behind, which the count of 1 further down confirms.
  EXPECT_EQ(run(*registry, "/loop 0s spin").text, "Error: interval must be greater than zero");

  auto out = run(*registry, "/loop 5m check the deployment status");
  // The task is already in the scheduler, so there is nothing left for the session to carry out.
  EXPECT_FALSE(out.action);
  EXPECT_FALSE(out.state_changed);
  auto tasks = scheduler->list_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // Taken from the scheduler and not from the reply, so the check below proves that the reply
  // names the real task.
  const std::string id = tasks[0].id;
  EXPECT_EQ(out.text, "Scheduled [" + id + "]: \"check the deployment status\" — fires every 5m");

  // Exactly as long as the listing's 60-byte limit: with "y" added the prompt is cut, alone it is
  // shown whole.
  const std::string sixty(60, 'x');
  // Created directly because /loop makes only recurring tasks; this one has to be listed as
  // "once".
  ASSERT_TRUE(scheduler->create_task(sixty + "y", std::chrono::seconds(60), false).ok());
  ASSERT_TRUE(scheduler->create_task(sixty, std::chrono::seconds(7200), true).ok());
  std::string listing = run(*registry, "/cron-list").text;
  // rfind from position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(listing.rfind("Scheduled tasks (3):\n", 0), 0u) << listing;
  // The checks stop at "fires in " because the time left depends on the clock.
  EXPECT_NE(listing.find("  [" + id + "] every 5m — fires in "), std::string::npos);
  EXPECT_NE(listing.find(" (×0) — \"check the deployment status\""), std::string::npos);
  EXPECT_NE(listing.find("once — fires in "), std::string::npos) << listing;
  EXPECT_NE(listing.find("(×0) — \"" + sixty + "…\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("every 2h — fires in "), std::string::npos);
  // The closing quote straight after the 60th "x" shows that no ellipsis was added.
  EXPECT_NE(listing.find("\"" + sixty + "\""), std::string::npos);
  EXPECT_NE(listing.back(), '\n');

  EXPECT_EQ(run(*registry, "/cron-cancel").text,
            "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  EXPECT_EQ(run(*registry, "/cron-cancel " + id).text, "Cancelled task [" + id + "]");
  // Cancelling the same ID again finds nothing, which shows that the first call removed the task.
  EXPECT_EQ(run(*registry, "/cron-cancel " + id).text,
            "No task found with ID [" + id + "]. Use /cron-list to see active tasks.");
  // Of the three tasks, just the cancelled one is gone.
  EXPECT_EQ(scheduler->list_tasks().size(), 2u);
}

}  // namespace
}  // namespace kelvra::core::commands
