/*
 * Checks the parts of a session that work beside its prompts: the map of running tools, the
 * runtime context for side questions, direct tool calls, cancellation and agent definitions loaded
 * from a directory. Pure helpers are driven by tables of cases, while the rest opens a real
 * session over a temporary directory. No test sends a prompt or a side question, so the configured
 * model is not needed to answer. Log output is captured where the log record is part of what is
 * checked.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "core/agent_api/internal/text.hpp"
#include "core/permissions/policy.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::agent_api {
namespace {

namespace fs = std::filesystem;
using Event = agent::AgentEvent;
using nlohmann::json;

using ::kelvra::testing::TempDir;

// Opens a session on the given workspace with a minimal provider setup, just enough to name a
// default model. The Agent goes away when this returns, so the tests also depend on a session
// outliving the agent that made it.
std::shared_ptr<AgentSession> open_session(const fs::path& ws, SessionOptions options = {}) {
  auto agent = Agent::create(R"(
    default_model = "anthropic/m"
    providers {
      name = "anthropic"
      api_key = "k"
      base_url = "http://127.0.0.1:9"
      models { id = "m" }
    }
  )");
  EXPECT_TRUE(agent.ok());
  auto session = (*agent)->session(ws.string(), std::move(options));
  EXPECT_TRUE(session.ok());
  return *session;
}

// ----- runtime tracking -----

TEST(RuntimeTrackingTest, StartsAndEndingEventsKeepTheMapOfRunningCalls) {
  using Keys = std::vector<std::string>;
  // One row feeds its events in order to a fresh tracker, then compares the ids that are left.
  struct Case {
    std::string name;
    std::vector<Event> events;
    Keys remaining;
  };
  const Event start_a{Event::ToolStart{"a", "bash"}};
  const Event start_b{Event::ToolStart{"b", "read"}};
  const std::vector<Case> cases = {
      {"start then end", {start_a, Event{Event::ToolEnd{"a", "bash", "out", 0, {}}}}, {}},
      {"two starts, first ends",
       {start_a, start_b, Event{Event::ToolEnd{"a", "bash", "", 0, {}}}},
       {"b"}},
      {"confirmation requested",
       {start_a, Event{Event::ConfirmationRequired{"a", "bash", {}, 100}},
        Event{Event::ConfirmationReceived{"a", true, std::nullopt}}},
       {}},
      {"confirmation timed out", {start_a, Event{Event::ConfirmationTimeout{"a", "rejected"}}}, {}},
      {"permission denied", {start_a, Event{Event::PermissionDenied{"a", "bash", {}, "no"}}}, {}},
      {"end of an unknown id", {start_a, Event{Event::ToolEnd{"zz", "x", "", 0, {}}}}, {"a"}},
      {"text changes nothing", {start_a, Event{Event::TextDelta{"hi"}}}, {"a"}},
  };
  for (const Case& c : cases) {
    // A new tracker for each row, so ids left over from one row cannot show up in the next.
    RuntimeTracking tracking;
    for (const Event& e : c.events) tracking.apply(e);
    Keys keys;
    // The snapshot is a std::map, so the ids come out in ascending order and can be compared with
    // the expected list directly.
    for (const auto& [id, tracked] : tracking.snapshot()) keys.push_back(id);
    EXPECT_EQ(keys, c.remaining) << c.name;
  }

  // Starting an id that is already running must replace its entry: still one entry, but with the
  // new name and a later start time.
  RuntimeTracking tracking;
  tracking.apply(start_a);
  const uint64_t first = tracking.snapshot().at("a").started_at_ms;
  // Start times are whole milliseconds. Without the pause both starts could carry the same value
  // and the greater-than check below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  tracking.apply(Event{Event::ToolStart{"a", "grep"}});
  EXPECT_EQ(tracking.snapshot().size(), 1u);
  EXPECT_EQ(tracking.snapshot().at("a").tool_name, "grep");
  EXPECT_GT(tracking.snapshot().at("a").started_at_ms, first);
  tracking.clear();
  EXPECT_TRUE(tracking.snapshot().empty());
}

// ----- side-question helpers -----

TEST(CompactJsonValue, OneLineOfAtMost180Bytes) {
  // 179 + 2 + 4 makes 185 bytes, and the 180-byte limit falls between the two bytes of the é. The
  // cut has to move back to 179 so that no half character is left.
  const std::string two_byte = std::string(179, 'a') + "\xC3\xA9" + "tail";  // é at byte 179
  // The 200 and 180 byte rows sit on either side of the limit: exactly 180 bytes come back whole,
  // without "...". The object row expects "a" before "b" because nlohmann::json keeps object keys
  // sorted.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, ""},
      {"two\n\n   words  ", "two words"},
      // White space collapses inside the JSON text too.
      {json{{"b", 1}, {"a", "x  y"}}, R"({"a":"x y","b":1})"},
      {std::string(200, 'x'), std::string(180, 'x') + "..."},
      {std::string(180, 'x'), std::string(180, 'x')},
      {two_byte, std::string(179, 'a') + "..."},
      {json::array({1, 2}), "[1,2]"},
      {"\xE3\x80\x80ideographic\xC2\xA0space", "ideographic space"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(AgentSession::compact_json_value(platform::json::Value(value)), expected)
        << value.dump();
  }
}

TEST(UnicodeTrim, TrimsWhiteSpaceOfEveryKind) {
  // Mixes one-byte and multi-byte white space on both ends, so trimming byte by byte with an ASCII
  // test would not pass.
  EXPECT_EQ(internal::trim_unicode("  \t\xE2\x80\x83question\xC2\xA0\n"), "question");
  EXPECT_EQ(internal::trim_unicode("\xE3\x80\x80"), "");
  // The byte \xff is not valid UTF-8. It must be kept as content, while the space after it is
  // still trimmed.
  EXPECT_EQ(internal::trim_unicode("a\xff "), "a\xff");
  // The variant for the start leaves the trailing space alone.
  EXPECT_EQ(internal::trim_unicode_start("\xC2\xA0/help "), "/help ");
}

TEST(BtwRuntimeContext, EmptyWithoutLiveStateAndListsWhatRuns) {
  TempDir dir;
  auto store = std::make_shared<store::MemorySessionStore>();
  auto session = open_session(dir.path(), SessionOptions().with_session_store(store));
  // The store is attached but holds nothing for this session yet, so the missing record must give
  // an empty context and not an error.
  EXPECT_EQ(session->build_btw_runtime_context(), "");

  // The tools are started as grep, then bash, and are expected the other way round, which shows
  // that the lines are sorted by their text.
  AgentSession::apply_runtime_event(session->runtime_tracking(),
                                    Event{Event::ToolStart{"call-2", "grep"}});
  AgentSession::apply_runtime_event(session->runtime_tracking(),
                                    Event{Event::ToolStart{"call-1", "bash"}});
  store::SessionData data;
  // The context loads the stored record by session id, so the saved data must carry the id of this
  // session to be found.
  data.id = session->session_id();
  // Of the three tasks, the completed one must not appear; the other two must keep their stored
  // order.
  planning::Task done;
  done.content = "finished";
  done.status = planning::TaskStatus::Completed;
  planning::Task running;
  running.content = "write tests";
  running.status = planning::TaskStatus::InProgress;
  running.tool = "bash";
  planning::Task pending;
  pending.content = "review";
  // A tool name that is set but empty must not add "()" to the line.
  pending.tool = "";
  data.tasks = {done, running, pending};
  ASSERT_TRUE(store->save(data).ok());

  const std::string text = session->build_btw_runtime_context();
  // The running times differ from run to run, so the fixed end of the text is compared exactly and
  // the tool lines only up to "running_for=".
  const std::string expected_tail =
      "\n\n[tracked tasks]\n- [in_progress] write tests (bash)\n- [pending] review";
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail) << text;
  // rfind with position 0 can match only at the very start, so this checks that the active tools
  // come first.
  EXPECT_EQ(text.rfind("[active tools]\n- bash [call-1] running_for=", 0), 0u) << text;
  EXPECT_NE(text.find("\n- grep [call-2] running_for="), std::string::npos) << text;
}

// ----- direct tool calls and cancellation -----

// Echoes its arguments; fails when asked to.
class EchoTool final : public tools::Tool {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Echoes its arguments."; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value& args,
                                              const tools::ToolContext& ctx,
                                              const platform::CancellationToken&) override {
    // "fail" stands for a tool that ran and reports failure, "error" for an execution that broke
    // down. The two reach the caller of tool() differently: the first as a result with exit code
    // 1, the second as an error.
    if (args->contains("fail")) return tools::ToolOutput::error("failed: " + args->dump());
    if (args->contains("error")) return platform::Error("machinery broke");
    return tools::ToolOutput::ok(args->dump() + " in " + ctx.workspace.string());
  }
};

TEST(DirectToolCalls, RunThroughTheExecutor) {
  TempDir dir;
  auto session = open_session(dir.path());
  // Registered on this session's executor, so tool() can find it by the name "echo".
  session->tool_executor()->register_dynamic_tool(std::make_shared<EchoTool>());

  auto ok = session->tool("echo", json{{"x", 1}});
  ASSERT_TRUE(ok.ok());
  // The output holds both the arguments and the workspace, so one comparison shows that both
  // reached the tool.
  EXPECT_EQ(*ok, (ToolCallResult{"echo", R"({"x":1} in )" + session->workspace().string(), 0}));

  auto failed = session->tool("echo", json{{"fail", true}});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->output, R"(failed: {"fail":true})");

  auto unknown = session->tool("nope", json::object());
  ASSERT_TRUE(unknown.ok());
  // An unknown name is reported as a failed tool result with exit code 1, not as an error of the
  // call.
  EXPECT_EQ(*unknown, (ToolCallResult{"nope", "Unknown tool: nope", 1}));

  auto broken = session->tool("echo", json{{"error", true}});
  ASSERT_FALSE(broken.ok());
  // The platform error is wrapped by executor_result, and its text must come through unchanged.
  EXPECT_EQ(broken.error().display(), "machinery broke");
}

// A policy that denies by default blocks every shortcut. The denial is an error of the execution,
// not a tool result, so it comes back as kind Internal, even from read_file, grep and bash, which
// return a failed tool's text as output.
TEST(DirectToolCalls, GuardDenialFailsEveryShortcut) {
  TempDir dir;
  auto session = open_session(dir.path());
  auto guard = std::make_shared<permissions::PermissionPolicy>();
  guard->default_decision = permissions::PermissionDecision::Deny;
  session->tool_executor()->set_guard_policy(guard);
  std::vector<error::CodeError> errors;
  if (auto r = session->read_file("a.txt"); !r.ok()) errors.push_back(r.error());
  if (auto r = session->grep("x"); !r.ok()) errors.push_back(r.error());
  if (auto r = session->glob("*"); !r.ok()) errors.push_back(r.error());
  if (auto r = session->bash("true"); !r.ok()) errors.push_back(r.error());
  // Each shortcut adds at most one error, so four means that none of them got through.
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), error::CodeErrorKind::Internal);
    EXPECT_NE(e.display().find("blocked by guard permission policy"), std::string::npos)
        << e.display();
  }
}

TEST(Cancel, WithNothingRunningReturnsFalse) {
  TempDir dir;
  auto session = open_session(dir.path());
  // Capturing starts after the session is open, so the records checked below come from cancel().
  platform::LogCapture logs;
  EXPECT_FALSE(session->cancel());
  ASSERT_EQ(logs.records_with_message("No ongoing operation to cancel").size(), 1u);
  EXPECT_EQ(logs.records_with_message("No ongoing operation to cancel")[0]
                .field("session_id")
                ->to_string(),
            session->session_id());
}

// ----- agent types added to a live session -----

TEST(RegisterAgentDir, LoadsTheDirectorysDefinitionsIntoTheSessionsRegistry) {
  // Writes one new definition, one that reuses the name explore, and one that does not parse. The
  // broken file must be skipped without stopping the other two, hence the count of 2.
  TempDir ws;
  auto session = open_session(ws.path());
  fs::create_directories(ws.path() / "agents");
  ASSERT_TRUE(platform::atomic_write(ws.path() / "agents" / "a.md",
                                     "---\nname: reviewer\ndescription: Reviews\n---\nBe strict.")
                  .ok());
  ASSERT_TRUE(platform::atomic_write(ws.path() / "agents" / "b.yaml",
                                     "name: explore\ndescription: Replaces the built-in\n")
                  .ok());
  ASSERT_TRUE(platform::atomic_write(ws.path() / "agents" / "broken.yaml", "name: [").ok());
  platform::LogCapture logs;
  EXPECT_EQ(session->register_agent_dir(ws.path() / "agents"), 2u);
  // In the Markdown form, the text after the header block becomes the agent's prompt.
  EXPECT_EQ(session->agent_registry()->get("reviewer")->prompt, "Be strict.");
  // A definition with a name the registry already holds replaces the earlier one.
  EXPECT_EQ(session->agent_registry()->get("explore")->description, "Replaces the built-in");
  std::vector<std::string> logged;
  for (const auto& r : logs.records_with_message("Dynamically registered agent")) {
    EXPECT_EQ(r.level, platform::Level::kInfo);
    EXPECT_EQ(r.field("session_id")->to_string(), session->session_id());
    EXPECT_EQ(r.field("dir")->to_string(), (ws.path() / "agents").string());
    logged.push_back(r.field("agent")->to_string());
  }
  // The order in which a directory lists its files is not fixed, so the logged names are sorted
  // before they are compared.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"explore", "reviewer"}));

  // Nothing there, or not a directory: nothing loaded, no failure.
  for (const fs::path& p : {ws.path() / "none", ws.path() / "agents" / "a.md"}) {
    EXPECT_EQ(session->register_agent_dir(p), 0u) << p;
  }
}

}  // namespace
}  // namespace kelvra::core::agent_api
