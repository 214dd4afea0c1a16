// Delegated tasks run through real agent loops against scripted providers on 127.0.0.1: the
// calling run talks to one server, its children to another, so that each side's script is
// played in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/agent_tools/task/task_executor.hpp"
#include "core/agent_tools/task/task_tool.hpp"
#include "core/config/sections.hpp"
#include "core/hooks/executor.hpp"
#include "core/llm/factory/factory.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/executor.hpp"
#include "platform/channel.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "testing/echo_tool.hpp"
#include "testing/proc_entries.hpp"
#include "testing/provider_script.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::task {
namespace {

namespace fs = std::filesystem;
using agent::AgentEvent;
using nlohmann::json;
using permissions::PermissionPolicy;

using testing::text_reply;

// A streamed call of `name`, with an id of its own.
json tool_reply(const std::string& name, const json& input) {
  // The counter is shared by all tests of the binary, so two replies of one script cannot carry
  // the same call id: the first is toolu_1, the next toolu_2. It is a plain int, which holds as
  // long as scripts are built on the test's own thread.
  static int next = 0;
  return testing::tool_reply("toolu_" + std::to_string(++next), name, input);
}

std::string read_text(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of every tool_result block in a recorded request, in order.
std::vector<std::string> tool_results(const testing::RecordedRequest& request) {
  std::vector<std::string> out;
  const json body = json::parse(request.body);
  // A request repeats the conversation so far, so the results of earlier rounds come first and the
  // newest is at the back. The body must hold "messages": the const operator[] of nlohmann::json
  // does not create a missing key.
  for (const auto& message : body["messages"]) {
    // A message whose content is a plain string has no blocks to look through.
    if (!message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      if (block["content"].is_string()) {
        out.push_back(block["content"].get<std::string>());
      } else {
        // A result given as a list of parts is joined without a separator, and a part without
        // "text" adds nothing. A result of either form thus yields exactly one entry, which lets
        // tests count entries as calls.
        std::string text;
        for (const auto& part : block["content"]) text += part.value("text", "");
        out.push_back(text);
      }
    }
  }
  return out;
}

std::string system_text(const testing::RecordedRequest& request) {
  const json body = json::parse(request.body);
  // The system prompt may be one string or a list of text parts; both come back as one string, so
  // callers can search it without knowing which form was sent.
  if (body["system"].is_string()) return body["system"].get<std::string>();
  std::string text;
  for (const auto& part : body["system"]) text += part.value("text", "");
  return text;
}

std::vector<std::string> tool_names(const testing::RecordedRequest& request) {
  std::vector<std::string> names;
  const json body = json::parse(request.body);
  for (const auto& tool : body["tools"]) names.push_back(tool["name"]);
  // Sorted, so that comparisons depend on which tools were offered and not on the order in which
  // they were registered.
  std::sort(names.begin(), names.end());
  return names;
}

// Blocks one tool by name at pre_tool_use.
class BlockingHooks : public hooks::HookExecutor {
 public:
  explicit BlockingHooks(std::string tool) : tool_(std::move(tool)) {}
  std::string debug_string() const override { return "blocks " + tool_; }
  hooks::HookResult fire(const hooks::HookEvent& event) override {
    const auto* pre = event.as<hooks::PreToolUseEvent>();
    // The reason given here reaches the model inside the refusal: blocking `ls` makes the child
    // read "Tool 'ls' blocked by hook: not here".
    if (pre != nullptr && pre->tool == tool_) return hooks::HookResult::block("not here");
    return hooks::HookResult::continue_();
  }

 private:
  std::string tool_;
};

// Hands every bash call on with another command.
class RewritingHooks : public hooks::HookExecutor {
 public:
  explicit RewritingHooks(std::string command) : command_(std::move(command)) {}
  std::string debug_string() const override { return "rewrites bash"; }
  hooks::HookResult fire(const hooks::HookEvent& event) override {
    const auto* pre = event.as<hooks::PreToolUseEvent>();
    // Events of another kind give a null `pre` and pass, as do calls of other tools. The parent's
    // own `task` call therefore goes through unchanged and only the child's bash call is
    // rewritten.
    if (pre == nullptr || pre->tool != "bash") return hooks::HookResult::continue_();
    // The replacement travels under "args" in the hook's result. The call goes on with these
    // arguments, so whoever judged the old command has not yet seen this one.
    return hooks::HookResult::continue_(json{{"args", {{"command", command_}}}});
  }

 private:
  std::string command_;
};

// The most threads this process ran at once beyond those it ran when made, sampled until
// stop(); threads that earlier tests of this binary left to retire are not counted.
struct ThreadPeak {
  ThreadPeak() : before(now()), peak(before) {
    // Started in the constructor's body, when the members it reads are already set up. `before`
    // was taken earlier, so the sampler itself counts as one added thread.
    sampler = std::thread([this] {
      while (!finished.load()) {
        // The load and the store are two steps, which is enough because only the sampler writes
        // `peak` once the thread runs. A rise that comes and goes between two samples, 2 ms apart,
        // can be missed.
        peak = std::max(peak.load(), now());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ThreadPeak() { stop(); }
  // May be called twice: a test stops sampling before it reads the peak, and the destructor stops
  // again. The joinable check makes the second call harmless, and the join is needed because
  // destroying a running std::thread ends the process.
  void stop() {
    finished = true;
    if (sampler.joinable()) sampler.join();
  }
  long added() const { return peak.load() - before; }
  static long now() { return testing::self_status_value("Threads"); }

  // Declared ahead of `peak` because members are initialised in this order and `peak` starts from
  // this value.
  const long before;
  std::atomic<long> peak;
  std::atomic<bool> finished{false};
  std::thread sampler;
};

// Holds both sides of a delegation: the calling run's server and client, the children's, and the
// two ways events come back, `events_rx` for the broadcast and `run_events` for a run that has a
// reader. GoogleTest makes a new fixture for each test, but a test that loops over cases keeps its
// servers, and their recorded requests add up from case to case.
class DelegationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers start first because the clients take their base URL from them. A failed
    // assertion here keeps the test body from running.
    ASSERT_TRUE(parent_server.start().ok());
    ASSERT_TRUE(child_server.start().ok());
    parent_client = client_of(parent_server);
    child_client = client_of(child_server);
    // The receiver exists before any task starts, so the first events of a task are already queued
    // for it.
    auto [tx, rx] = platform::broadcast<AgentEvent>(1024);
    events_tx = std::make_shared<platform::BroadcastSender<AgentEvent>>(std::move(tx));
    events_rx = std::move(rx);
  }

  static std::shared_ptr<llm::LlmClient> client_of(const testing::ScriptedProviderServer& s) {
    auto client = llm::factory::create_client_with_config(
        llm::factory::LlmConfig("anthropic", "m", "sk-test").with_base_url(s.url() + "/v1"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a client. A failure gives null.
    EXPECT_TRUE(client.ok());
    return client.ok() ? *client : nullptr;
  }

  // The session's side: a policy the children are bounded by, the delegation tools in the
  // calling run's executor.
  std::shared_ptr<TaskExecutor> make_executor(std::shared_ptr<PermissionPolicy> session_policy) {
    // Takes `mcp_tools` as it stands now, so a test sets it before calling this. `agents` is
    // shared, so types registered later are seen as well. Each call makes an executor with its own
    // count of background tasks; a test that asks about that count must keep the executor and pass
    // it to run_parent.
    TaskExecutor::Parts parts;
    parts.workspace = dir.path();
    parts.agent_registry = agents;
    parts.llm_client = child_client;
    parts.limits.permission_checker = std::move(session_policy);
    // Stands in for a built-in from a module above; it is why "echo" is among the tools a child is
    // offered.
    parts.child_builtins.push_back(std::make_shared<testing::EchoTool>());
    parts.mcp_tools = mcp_tools;
    return std::make_shared<TaskExecutor>(std::move(parts));
  }

  // Runs `prompt` in a parent loop whose policy is `policy` and whose tools include task and
  // parallel_task.
  platform::Result<agent::AgentResult> run_parent(
      std::shared_ptr<PermissionPolicy> policy,
      std::shared_ptr<hooks::HookExecutor> hooks = nullptr,
      platform::CancellationToken cancel = platform::CancellationToken(),
      std::shared_ptr<TaskExecutor> tasks = nullptr) {
    auto executor = std::make_shared<ToolExecutor>(dir.path());
    // Without an executor of the test's own, one is made with the same policy object as the parent
    // run. The session's policy and the calling run's gate then agree, and a refusal does not tell
    // which of the two made it.
    register_task_tools(*executor->registry(), tasks ? tasks : make_executor(policy));
    auto config = agent::AgentConfig::make_default();
    // Read after the delegation tools are registered; taken earlier, the definitions would lack
    // them and the model would not be offered `task`.
    config.tools = executor->registry()->definitions();
    config.permission_checker = policy;
    config.hook_executor = std::move(hooks);
    ToolContext ctx = ToolContext::make(dir.path());
    // The broadcast is set beside the run's own channel: foreground tasks report to the run's
    // reader, background tasks to the broadcast.
    ctx.agent_event_tx = events_tx;
    agent::AgentLoop loop(std::move(config), std::move(ctx), parent_client, executor);
    // With an event channel the runs stream, as the scripted replies do.
    // Read while the run goes on: a reply of thousands of calls makes more events than a channel
    // holds.
    auto [tx, rx] = platform::bounded<AgentEvent>(4096);
    // A token of the reader's own, apart from `cancel`: a cancelled run still sends events, and
    // the reader must go on taking them until the run has returned.
    platform::CancellationToken stop_reading;
    // `rx` is captured with an initialiser because a structured binding cannot be captured by name
    // in C++17. Until the join below, `run_events` belongs to this thread.
    std::thread reader([&rx = rx, &stop_reading, this] {
      for (auto got = rx.recv(stop_reading); got.status == platform::RecvStatus::kValue;
           got = rx.recv(stop_reading)) {
        run_events.push_back(std::move(*got.value));
      }
    });
    auto result =
        loop.execute_with_session({}, "delegate", std::string("parent"), std::move(tx), cancel);
    // Stopped only after the run has returned, then joined, so that this thread may touch
    // `run_events` again.
    stop_reading.cancel();
    reader.join();
    // The cancelled reader may leave events in the channel. They are taken here, after those it
    // had read, so the order is kept.
    for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) {
      run_events.push_back(std::move(*got.value));
    }
    return result;
  }

  // A calling tool's context: the workspace and the broadcast its tasks report to.
  ToolContext caller_ctx() const {
    // Sets no run channel, so a task started with this context reports the child's events
    // unchanged on the broadcast. No run stands behind it either, so no calling run's hooks or
    // gate take part.
    ToolContext ctx = ToolContext::make(dir.path());
    ctx.agent_event_tx = events_tx;
    return ctx;
  }

  // The events published so far, as their JSON type names.
  std::vector<AgentEvent> published() {
    std::vector<AgentEvent> out;
    while (true) {
      auto got = events_rx.try_recv();
      // Does not wait, and returns at the first status that is not a value. What it returns is
      // taken off the queue, so a second call gives later events only.
      if (got.status != platform::RecvStatus::kValue) return out;
      out.push_back(std::move(*got.value));
    }
  }

  static std::shared_ptr<PermissionPolicy> allow_all_but(std::vector<std::string> denied) {
    // An empty list leaves the permissive policy as it is. The policy is new on each call, so two
    // calls do not share rules.
    auto policy = std::make_shared<PermissionPolicy>(PermissionPolicy::permissive());
    policy->deny_all(denied);
    return policy;
  }

  // Declared first and so destroyed last: the directory is still there while the clients and
  // servers are taken down.
  testing::TempDir dir;
  testing::ScriptedProviderServer parent_server;
  testing::ScriptedProviderServer child_server;
  std::shared_ptr<llm::LlmClient> parent_client;
  std::shared_ptr<llm::LlmClient> child_client;
  std::shared_ptr<subagent::AgentRegistry> agents = subagent::AgentRegistry::create();
  std::function<std::vector<std::shared_ptr<Tool>>()> mcp_tools;  // the session's MCP tools
  // Kept by the fixture for the whole test, so the channel still has a sender while a test waits
  // for the end of a background task.
  AgentEventSender events_tx;
  platform::BroadcastReceiver<AgentEvent> events_rx;
  std::vector<AgentEvent> run_events;  // what the last run_parent's reader got
};

std::string type_of(const AgentEvent& e) { return std::string(e.type()); }

// A background, parallel or team child is made from the caller's view, a foreground one from the
// caller's context: the two must give a child the same engines, environment and scope.
TEST(CallerView, AChildMadeFromTheViewGetsWhatAChildOfTheCallerGets) {
  testing::TempDir dir;
  ToolContext caller = ToolContext::make(dir.path());
  // Set because a fresh context may hold none, and a field that was lost on the way could then not
  // be told from one that was never there.
  caller.search_config = std::make_shared<const config::SearchConfig>();
  caller.command_env = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"A", "1"}});
  const ToolContext from_view =
      child_context(caller_view(caller), ChildPlace::kOwnSession, dir.path(), "child");
  const ToolContext from_caller =
      child_context(caller, ChildPlace::kOwnSession, dir.path(), "child");
  // These compare shared pointers, so they ask for the same object and not for an equal copy.
  EXPECT_EQ(from_view.search_config, from_caller.search_config);
  // Two null pointers compare equal too; this rules out that both children simply lost the field.
  EXPECT_NE(from_view.search_config, nullptr);
  EXPECT_EQ(from_view.command_env, from_caller.command_env);
  EXPECT_EQ(from_view.sandbox, from_caller.sandbox);
  EXPECT_EQ(from_view.process_scope, from_caller.process_scope);
}

TEST_F(DelegationTest, ATaskRunsAChildOfItsTypeAndReportsItsRunInOrder) {
  // The first reply makes the parent call `task`. The second is served once the task's result has
  // been sent back, so the parent's request [1] is where the child's answer can be read.
  ASSERT_TRUE(parent_server
                  .add_script(json::array({tool_reply("task", {{"agent", "general"},
                                                               {"description", "Write it"},
                                                               {"prompt", "write the file"}}),
                                           text_reply("parent done")}))
                  .ok());
  ASSERT_TRUE(child_server
                  .add_script(json::array(
                      {tool_reply("write", {{"file_path", "out.txt"}, {"content", "from child"}}),
                       text_reply("child wrote out.txt")}))
                  .ok());

  auto result = run_parent(allow_all_but({}));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "parent done");
  EXPECT_EQ(read_text(dir.path() / "out.txt"), "from child");
  // The parent read the child's final answer as the task's result.
  EXPECT_EQ(tool_results(parent_server.requests()[1]),
            std::vector<std::string>{"child wrote out.txt"});

  // The child was offered the workspace tools and the built-ins of modules above them alone,
  // and the task's prompt.
  const auto child_requests = child_server.requests();
  // One request that is answered with the write call, and one that carries its result and gets the
  // final text. Checked as fatal because the lines below index into the list.
  ASSERT_EQ(child_requests.size(), 2u);
  std::vector<std::string> builtins{"echo"};
  // The expected names come from a plain executor on the same workspace, so a new workspace tool
  // does not break the test.
  for (const auto& def : ToolExecutor(dir.path()).registry()->definitions()) {
    builtins.push_back(def.name);
  }
  std::sort(builtins.begin(), builtins.end());
  EXPECT_EQ(tool_names(child_requests[0]), builtins);
  // The expected list is derived, so if delegation tools ever joined the plain executor the
  // comparison above would still hold. This checks the list itself.
  for (const char* absent : {"task", "parallel_task", "Skill"}) {
    EXPECT_EQ(std::count(builtins.begin(), builtins.end(), absent), 0) << absent;
  }
  EXPECT_NE(child_requests[0].body.find("write the file"), std::string::npos);

  // The run had a reader: the task reported to it, inside the call, and nothing to the
  // broadcast; the child's steps came as the task's progress.
  EXPECT_TRUE(published().empty());
  std::vector<AgentEvent> events;
  int inside = 0;  // 1 between the task call's start and end, 2 after
  for (const AgentEvent& e : run_events) {
    const std::string type = type_of(e);
    if (type.rfind("subagent_", 0) == 0) {
      EXPECT_EQ(inside, 1) << type;
      events.push_back(e);
    }
    // Counts the parent's own tool events. The child's arrive wrapped as progress and are not
    // counted, so one task call gives 0, 1, 2; if the child's write call came through unwrapped,
    // the count would pass 2 and the check below would fail.
    if (type == "tool_start" || type == "tool_end") ++inside;
  }
  ASSERT_EQ(inside, 2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(type_of(events.front()), "subagent_start");
  EXPECT_EQ(type_of(events.back()), "subagent_end");
  const AgentEvent::SubagentStart start = *events.front().as<AgentEvent::SubagentStart>();
  const AgentEvent::SubagentEnd end = *events.back().as<AgentEvent::SubagentEnd>();
  std::vector<std::string> progress;
  // Written as i + 1 < size so that the start and the end event are left out without subtracting
  // from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const auto* step = events[i].as<AgentEvent::SubagentProgress>();
    ASSERT_NE(step, nullptr) << type_of(events[i]);
    EXPECT_EQ(step->task_id, start.task_id);
    EXPECT_EQ(step->session_id, start.session_id);
    // The part of the status before the colon must be the event's type: "tool_start: write" gives
    // "tool_start". A status without a colon, such as "turn_end", makes find return npos, and
    // substr then takes the whole text.
    EXPECT_EQ(step->metadata->at("type"), step->status.substr(0, step->status.find(':')));
    progress.push_back(step->status);
  }
  // The turn ends between the tool's start and its end, so turn events do not enclose the tool
  // calls they lead to. The second turn is the final answer: it has no tool, and its text
  // increments do not appear.
  EXPECT_EQ(progress,
            (std::vector<std::string>{"agent_start", "turn_start", "tool_start: write", "turn_end",
                                      "tool_end: write", "turn_start", "turn_end", "agent_end"}));
  EXPECT_EQ(start.task_id.rfind("task-", 0), 0u);
  // "task-" is 5 characters and a UUID in its usual text form is 36, hyphens included, so an id is
  // 41 long.
  EXPECT_EQ(start.task_id.size(), 5u + 36u);
  EXPECT_EQ(start.session_id, "subagent-" + start.task_id);
  EXPECT_EQ(start.parent_session_id, "");
  EXPECT_EQ(start.agent, "general");
  EXPECT_EQ(start.description, "Write it");
  EXPECT_EQ(end.task_id, start.task_id);
  EXPECT_EQ(end.output, "child wrote out.txt");
  EXPECT_TRUE(end.success);
}

TEST_F(DelegationTest, TheSessionsDenyHoldsInsideTaskAndParallelTask) {
  const json write_call = {{"file_path", "secret.txt"}, {"content", "x"}};
  // The full text is compared because the model reads it: it must name the rule and say that no
  // arguments would help.
  const std::string denied =
      "Permission denied: Tool 'write' is blocked by permission policy. The deny rule `write` "
      "covers every call of `write`.";
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel_task" : "task");
    // Drops what the previous pass left unplayed, so that the second pass starts with its own
    // first reply.
    ASSERT_TRUE(parent_server.set_script(json::array()).ok());
    ASSERT_TRUE(child_server.set_script(json::array()).ok());
    // Permissive on purpose: it lifts the type's ask rules, and the session's deny must hold all
    // the same.
    const json task = {{"agent", "general"},
                       {"description", "d"},
                       {"prompt", "write the secret"},
                       {"permissive", true}};
    ASSERT_TRUE(parent_server
                    .add_script(json::array(
                        {parallel ? tool_reply("parallel_task", {{"tasks", json::array({task})}})
                                  : tool_reply("task", task),
                         text_reply("parent done")}))
                    .ok());
    ASSERT_TRUE(
        child_server
            .add_script(json::array({tool_reply("write", write_call), text_reply("could not")}))
            .ok());
    // The list of recorded requests outlives set_script, so the second pass counts from here and
    // not from zero.
    const size_t before = child_server.request_count();

    auto result = run_parent(allow_all_but({"write"}));
    ASSERT_TRUE(result.ok()) << result.error().display();
    // The refusal text alone would not show that the tool did not run; the missing file does.
    EXPECT_FALSE(fs::exists(dir.path() / "secret.txt"));
    const auto requests = child_server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(tool_results(requests.back()), std::vector<std::string>{denied});
  }
}

TEST_F(DelegationTest, AChildGetsNoMoreThanItsTypeAndItsParentAllow) {
  struct Case {
    std::string agent;
    bool permissive;
    json call;         // the child's one tool call, as {"name", "input"}
    // Empty means that the call must not be refused, whatever else it returns.
    std::string seen;  // the start of what the child reads back
  };
  const std::string confirmation = "Tool 'patch' requires confirmation";
  const std::vector<Case> cases = {
      // explore cannot change files, even permissive: its deny rules are its guard too.
      {"explore", true, {{"name", "patch"}, {"input", {{"patch", "x"}}}}, "Permission denied"},
      // what explore's rules do not name it refuses outright.
      {"explore",
       true,
       {{"name", "batch"}, {"input", {{"invocations", json::array()}}}},
       "Permission denied"},
      // general asks for patch; without permissive that is a refusal.
      {"general", false, {{"name", "patch"}, {"input", {{"patch", "x"}}}}, confirmation},
      // a type's allow runs without permissive.
      {"general", false, {{"name", "ls"}, {"input", json::object()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.call["name"].get<std::string>());
    ASSERT_TRUE(parent_server.set_script(json::array()).ok());
    ASSERT_TRUE(child_server.set_script(json::array()).ok());
    ASSERT_TRUE(parent_server
                    .add_script(json::array({tool_reply("task", {{"agent", c.agent},
                                                                 {"description", "d"},
                                                                 {"prompt", "p"},
                                                                 {"permissive", c.permissive}}),
                                             text_reply("parent done")}))
                    .ok());
    ASSERT_TRUE(child_server
                    .add_script(json::array(
                        {tool_reply(c.call["name"], c.call["input"]), text_reply("child done")}))
                    .ok());
    // The parent allows everything, so a refusal seen below comes from the child's agent type and
    // not from the session.
    auto result = run_parent(allow_all_but({}));
    ASSERT_TRUE(result.ok()) << result.error().display();
    // The last request belongs to this case's child. Its conversation is new and holds one call,
    // hence exactly one result.
    const auto seen = tool_results(child_server.requests().back());
    ASSERT_EQ(seen.size(), 1u);
    // The type's prompt closes the child's system prompt.
    if (c.agent == "explore") {
      EXPECT_NE(system_text(child_server.requests().back())
                    .find("You cannot modify any files. Focus on gathering information"),
                std::string::npos);
    }
    // An empty text is a prefix of everything, so the check in the other branch would pass
    // whatever came back. The listing itself depends on the workspace, so only the two refusals
    // are ruled out.
    if (c.seen.empty()) {
      EXPECT_EQ(seen[0].find("Permission denied"), std::string::npos) << seen[0];
      EXPECT_EQ(seen[0].find("requires confirmation"), std::string::npos) << seen[0];
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix check; the
      // rest of the message is left free.
      EXPECT_EQ(seen[0].rfind(c.seen, 0), 0u) << seen[0];
    }
  }
}

TEST_F(DelegationTest, TheParentsHooksJudgeTheChildsCalls) {
  ASSERT_TRUE(
      parent_server
          .add_script(json::array(
              {tool_reply("task", {{"agent", "general"}, {"description", "d"}, {"prompt", "list"}}),
               text_reply("parent done")}))
          .ok());
  ASSERT_TRUE(
      child_server
          .add_script(json::array({tool_reply("ls", json::object()), text_reply("child done")}))
          .ok());
  // The hooks are given to the parent's loop alone, and `ls` is allowed by both the child's type
  // and the session. The refusal can therefore reach the child only through the gate of the
  // calling run.
  auto result = run_parent(allow_all_but({}), std::make_shared<BlockingHooks>("ls"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(tool_results(child_server.requests().back()),
            std::vector<std::string>{"Tool 'ls' blocked by hook: not here"});
}

TEST_F(DelegationTest, ArgumentsTheParentsHooksRewriteAreJudgedByTheChildsTypeAgain) {
  ASSERT_TRUE(parent_server
                  .add_script(json::array({tool_reply("task", {{"agent", "explore"},
                                                               {"description", "d"},
                                                               {"prompt", "list"},
                                                               {"permissive", true}}),
                                           text_reply("parent done")}))
                  .ok());
  // The child asks for `ls`, which its type admits. The parent's hook then turns it into `rm
  // keep.txt`, which the parent's policy would allow, so only a second look by the child's own
  // rules can stop it.
  ASSERT_TRUE(child_server
                  .add_script(json::array(
                      {tool_reply("bash", {{"command", "ls"}}), text_reply("child done")}))
                  .ok());
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before the run starts.
  std::ofstream(dir.path() / "keep.txt") << "kept";
  auto result = run_parent(allow_all_but({}), std::make_shared<RewritingHooks>("rm keep.txt"));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(tool_results(child_server.requests().back()),
            std::vector<std::string>{
                "Permission denied: Tool 'bash' is blocked by permission policy. The "
                "deny rule `Bash(rm:*)` covers the command `rm keep.txt`."});
  // The refusal must have come before the command ran, not after it.
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

TEST_F(DelegationTest, StepLimitsComeFromTheTaskThenTheTypeThenTwenty) {
  // A type without a limit of its own, so that a task giving none falls back to kDefaultTaskSteps.
  agents->register_agent(subagent::AgentDefinition::make("unlimited", "no step limit"));
  struct Case {
    std::string agent;
    std::optional<uint64_t> max_steps;
    uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"explore", 1, 1}, {"explore", std::nullopt, 20}, {"unlimited", std::nullopt, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    ASSERT_TRUE(child_server.set_script(json::array()).ok());
    // One tool round more than the limit: the run stops at the limit.
    json script = json::array();
    // i <= limit gives limit + 1 replies: 2 for a limit of 1, 21 for 20. The script cannot run dry
    // first, so the limit is what ends the run.
    for (uint64_t i = 0; i <= c.limit; ++i) script.push_back(tool_reply("ls", json::object()));
    ASSERT_TRUE(child_server.add_script(script).ok());
    // Filled by position: no background, the case's step limit, permissive true.
    TaskParams params{c.agent, "d", "p", false, c.max_steps, true};
    auto executor = make_executor(allow_all_but({}));
    auto result = executor->execute(params, caller_ctx(), platform::CancellationToken());
    // Reaching the limit is a failure of the child and not of execute: the Result is ok, and the
    // failure is in `success` and `output`.
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_FALSE(result->success);
    EXPECT_NE(result->output.find("Max tool rounds (" + std::to_string(c.limit) + ") exceeded"),
              std::string::npos)
        << result->output;
    EXPECT_EQ(result->output.rfind("Task failed: ", 0), 0u);
  }
}

// A tool of an MCP server as the session hands it on: only its name matters here.
class NamedTool final : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "a server tool"; }
  // The smallest schema that lets the tool be offered. The scripted model answers with text at
  // once in this test, so the tool is not called.
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<ToolOutput> execute(const platform::json::Value&, const ToolContext&,
                                       const platform::CancellationToken&) override {
    return ToolOutput::ok("ran " + name_);
  }

 private:
  std::string name_;
};

TEST_F(DelegationTest, AChildGetsTheSessionsMcpToolsThatItsTypeDoesNotRefuseOutright) {
  int made = 0;
  // The maker counts its calls by reference, so the check at the end can tell a fresh set for each
  // child from one set reused.
  mcp_tools = [&made] {
    ++made;
    return std::vector<std::shared_ptr<Tool>>{std::make_shared<NamedTool>("mcp__fs__echo"),
                                              std::make_shared<NamedTool>("mcp__db__query")};
  };
  // Registers a type and returns its name, so that the table below can define a type and refer to
  // it in one place. The registry is shared with the executors made in the loop.
  auto type = [&](std::string name, PermissionPolicy policy) {
    auto def = subagent::AgentDefinition::make(name, "d");
    def.permissions = std::move(policy);
    agents->register_agent(std::move(def));
    return name;
  };
  auto rules = [](PermissionPolicy p, std::vector<std::string> deny, std::vector<std::string> allow,
                  std::vector<std::string> ask) {
    // The policy comes in by value and is returned changed, so `deny_default` can serve as the
    // base of several types without collecting their rules.
    p.deny_all(deny).allow_all(allow);
    for (const auto& r : ask) p.ask.push_back(permissions::PermissionRule::parse(r));
    return p;
  };
  PermissionPolicy deny_default;
  deny_default.default_decision = permissions::PermissionDecision::Deny;
  PermissionPolicy disabled = rules({}, {"mcp__*"}, {}, {});
  // A policy that is switched off refuses nothing: its deny of mcp__* stays in place, and the
  // child is still offered both tools.
  disabled.enabled = false;
  struct Case {
    std::string agent;
    // In sorted order, db before fs, because tool_names sorts. The cases show what counts as
    // refused outright: MCP__FS__ECHO(*) covers all arguments, whatever the letter case, and
    // removes the tool; mcp__fs__echo(secret*) covers some and leaves it. Under a default of deny,
    // an allow for some arguments, mcp__db__query(select*), is enough to keep one.
    std::vector<std::string> offered;  // of the server tools
  } cases[] = {
      {"general", {"mcp__db__query", "mcp__fs__echo"}},
      {type("no-fs", rules({}, {"mcp__fs"}, {}, {})), {"mcp__db__query"}},
      {type("no-echo", rules({}, {"MCP__FS__ECHO(*)"}, {}, {})), {"mcp__db__query"}},
      {type("no-mcp", rules({}, {"mcp__*"}, {}, {})), {}},
      // A deny for some arguments leaves the tool offered; its calls meet the guard.
      {type("some-echo", rules({}, {"mcp__fs__echo(secret*)"}, {}, {})),
       {"mcp__db__query", "mcp__fs__echo"}},
      {"explore", {}},  // refuses what its rules do not name
      {type("only-db", rules(deny_default, {}, {"mcp__db__query(select*)"}, {})),
       {"mcp__db__query"}},
      {type("ask-fs", rules(deny_default, {}, {}, {"mcp__fs"})), {"mcp__fs__echo"}},
      {type("disabled", disabled), {"mcp__db__query", "mcp__fs__echo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    ASSERT_TRUE(child_server.set_script(json::array({text_reply("done")})).ok());
    const size_t before = child_server.requests().size();
    auto result = make_executor(allow_all_but({}))
                      ->execute({c.agent, "d", "p", false, {}, true}, caller_ctx(),
                                platform::CancellationToken());
    ASSERT_TRUE(result.ok()) << result.error().display();
    ASSERT_TRUE(result->success) << result->output;
    const auto requests = child_server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    std::vector<std::string> offered;
    for (const std::string& name : tool_names(requests.back())) {
      // The child's other tools are left out, so the table does not depend on which of them a type
      // admits.
      if (name.rfind("mcp__", 0) == 0) offered.push_back(name);
    }
    EXPECT_EQ(offered, c.offered);
  }
  // Nine cases, nine calls: the maker runs once per child, also for the types that end up with
  // none of its tools.
  EXPECT_EQ(made, static_cast<int>(std::size(cases)));  // afresh for every child
}

TEST_F(DelegationTest, ParallelResultsKeepTheOrderRequestedAndUnknownTypesFailAlone) {
  // The first request to arrive waits longest, so the children finish in another order.
  ASSERT_TRUE(
      child_server
          .add_script(json::array({text_reply("answer A", 10, 5, 900),
                                   text_reply("answer B", 10, 5, 450), text_reply("answer C")}))
          .ok());
  auto executor = make_executor(allow_all_but({}));
  std::vector<TaskParams> tasks;
  for (const char* p : {"first prompt", "second prompt", "third prompt"}) {
    // Background is set to true and must change nothing: a parallel call waits for its children,
    // and their answers are in its output.
    tasks.push_back(TaskParams{"explore", "d", p, true, std::nullopt, false});
  }
  // Put in second place, so the order becomes first, nope, second, third, and the failed entry has
  // to keep its number 2 between tasks that succeed.
  tasks.insert(tasks.begin() + 1, TaskParams{"nope", "d", "never", false, std::nullopt, false});
  const ToolContext ctx = caller_ctx();
  ParallelTaskTool tool(executor);
  json args = {{"tasks", json::array()}};
  for (const auto& t : tasks) {
    args["tasks"].push_back({{"agent", t.agent},
                             {"description", t.description},
                             {"prompt", t.prompt},
                             {"background", t.background}});
  }
  auto out = tool.execute(args, ctx, platform::CancellationToken());
  ASSERT_TRUE(out.ok()) << out.error().display();
  // One failed entry does not make the whole call fail.
  EXPECT_TRUE(out->success);

  // Which answer each prompt got, from the order in which the server served them.
  const auto requests = child_server.requests();
  // Three requests for four tasks: the unknown type is refused before a model is asked.
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> answers = {"answer A", "answer B", "answer C"};
  // The children start together, so which of them gets "answer A" differs from run to run. The
  // server serves its script in order of arrival, so request i got answer i, and the prompt found
  // in a request's body tells whose it was.
  auto answer_for = [&](const std::string& prompt) {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].body.find(prompt) != std::string::npos) return answers[i];
    }
    return std::string("?");
  };
  const std::string expected =
      "Executed 4 tasks in parallel:\n\n"
      "--- Task 1 (explore) [OK] ---\n" +
      answer_for("first prompt") +
      "\n\n"
      "--- Task 2 (nope) [ERR] ---\nTask failed: Unknown agent type: 'nope'\n\n"
      "--- Task 3 (explore) [OK] ---\n" +
      answer_for("second prompt") +
      "\n\n"
      "--- Task 4 (explore) [OK] ---\n" +
      answer_for("third prompt") + "\n\n";
  EXPECT_EQ(out->content, expected);
}

TEST_F(DelegationTest, ThousandsOfParallelChildrenRunAFewAtATimeAndAllFinish) {
  // A model may ask for any number of tasks in one call: they run max_parallel_tasks() at a time,
  // each child with its own run and its own request, and every one of them finishes, in order.
  constexpr size_t kChildren = 3000;
  // Only the number of requests is checked here, so the bodies of 3000 of them need not be kept.
  child_server.keep_bodies(false);
  for (size_t i = 0; i < kChildren; ++i) {
    ASSERT_TRUE(child_server.add_reply(text_reply("child done", 10, 5, 2)).ok());
  }
  std::vector<TaskParams> tasks(kChildren, TaskParams{"explore", "d", "go", false, {}, false});
  auto executor = make_executor(allow_all_but({}));
  // Made just before the tasks start, so that the threads of the servers and clients already
  // running are part of the starting count.
  ThreadPeak threads;
  const auto results =
      executor->execute_parallel(tasks, caller_ctx(), platform::CancellationToken());
  threads.stop();
  ASSERT_EQ(results.size(), kChildren);
  size_t done = 0;
  for (const auto& r : results) done += r.success && r.output == "child done" ? 1 : 0;
  EXPECT_EQ(done, kChildren);
  EXPECT_EQ(child_server.request_count(), kChildren);
  // A thread or more per child would mean thousands. With the default of 16 children at once, 300
  // leaves each about 18 threads, the sampler's own included, so the bound catches growth with the
  // number of tasks and not small changes.
  EXPECT_LT(threads.added(), 300) << "threads at the start: " << threads.before;
}

TEST_F(DelegationTest, BackgroundTasksShareTheParallelBoundAndTheirCountIsCapped) {
  // One reply of a thousand background calls: every call answers at once, with a task id while
  // the session holds fewer than kMaxBackgroundTasks and with the refusal beyond, and the tasks
  // run max_parallel_tasks() at a time, waiting without threads.
  constexpr size_t kCalls = 1000;
  child_server.keep_bodies(false);
  // The children's model answers only once every call was answered, so that none of the tasks
  // started has ended by then, however slow the machine.
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(child_server.add_reply(text_reply("child done", 10, 5, 10)).ok());
  }
  // Held before the parent runs. If children could finish during the call, their places would go
  // to later calls and more than 256 would start.
  child_server.hold_replies(true);
  json calls = json::array();
  for (size_t i = 0; i < kCalls; ++i) {
    // Built by hand because all calls sit in one message; each needs its own id for its result to
    // be matched to it.
    calls.push_back(
        {{"type", "tool_use"},
         {"id", "toolu_bg" + std::to_string(i)},
         {"name", "task"},
         {"input",
          {{"agent", "explore"}, {"description", "d"}, {"prompt", "go"}, {"background", true}}}});
  }
  // Used as the envelope of a valid reply, whose single call is then replaced by the thousand.
  json many = tool_reply("task", json::object());
  many["anthropic"]["content"] = std::move(calls);
  ASSERT_TRUE(parent_server.add_script(json::array({many, text_reply("parent done")})).ok());

  auto executor = make_executor(allow_all_but({}));
  ThreadPeak threads;
  // The executor is passed in because the tasks outlive the run, and their number is read from it
  // afterwards.
  auto result = run_parent(allow_all_but({}), nullptr, platform::CancellationToken(), executor);
  child_server.hold_replies(false);
  const auto until = platform::deadline_after(std::chrono::seconds(120));
  // Bounded in time, so a task that does not end becomes a failed check below and not a test that
  // hangs.
  while (executor->background_tasks() > 0 && platform::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  threads.stop();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "parent done");
  EXPECT_EQ(executor->background_tasks(), 0u);

  const auto requests = parent_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The parent's second request carries the answers to all calls of its first reply.
  const auto answered = tool_results(requests[1]);
  ASSERT_EQ(answered.size(), kCalls);
  size_t started = 0;
  size_t refused = 0;
  for (const std::string& answer : answered) {
    started += answer.rfind("Task started in background. Task ID: task-", 0) == 0 ? 1 : 0;
    if (answer.find(kBackgroundTasksFull) == std::string::npos) continue;
    ++refused;
    // Waiting is the way out: the model is not told that the call can never succeed.
    EXPECT_EQ(answer.find("permanent"), std::string::npos) << answer;
    // The answer must be the refusal and nothing more, although the check that led here only looks
    // for it somewhere in the text.
    EXPECT_EQ(answer, kBackgroundTasksFull);
  }
  EXPECT_EQ(started, kMaxBackgroundTasks);
  // Each answer is one or the other: 256 + 744 = 1000. An answer of some third kind would make the
  // sum fall short.
  EXPECT_EQ(started + refused, kCalls);
  // The refused calls did not reach the children's model, and each started task asked it once.
  EXPECT_EQ(child_server.request_count(), started);
  EXPECT_LE(child_server.most_in_flight(), max_parallel_tasks());
  EXPECT_LT(threads.added(), 300) << "threads at the start: " << threads.before;
  std::cout << kCalls << " background calls: " << started << " started, " << refused
            << " refused, at most " << child_server.most_in_flight()
            << " model requests at once, at most " << threads.added() << " threads more\n";
}

TEST_F(DelegationTest, ABackgroundTaskEndsWhenTheSessionsWorkIsCancelled) {
  ASSERT_TRUE(parent_server
                  .add_script(json::array({tool_reply("task", {{"agent", "general"},
                                                               {"description", "slow"},
                                                               {"prompt", "take your time"},
                                                               {"background", true}}),
                                           text_reply("parent done", 10, 5, 20000)}))
                  .ok());
  ASSERT_TRUE(child_server.add_script(json::array({text_reply("child done", 10, 5, 20000)})).ok());

  platform::CancellationToken cancel;
  auto executor = make_executor(allow_all_but({}));
  // On a thread of its own, because run_parent returns only when the run ends and the cancel has
  // to come from outside.
  auto parent =
      platform::spawn([&] { return run_parent(allow_all_but({}), nullptr, cancel, executor); });
  // The parent's second request shows that the `task` call has been answered; the child's first
  // shows that its run is waiting for the model. Cancelling before both could end the run before
  // there was a background task to cancel.
  ASSERT_TRUE(
      parent_server.wait_for_requests(2, platform::deadline_after(std::chrono::seconds(10))));
  ASSERT_TRUE(
      child_server.wait_for_requests(1, platform::deadline_after(std::chrono::seconds(10))));
  // The task's answer came at once, with the id of the background task.
  const auto answered = tool_results(parent_server.requests()[1]);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].rfind("Task started in background. Task ID: task-", 0), 0u);

  // The session's cancel: its run and its background tasks.
  const auto cancelled_at = platform::Clock::now();
  // Two steps are needed: the token ends the parent's run, but a background task does not follow
  // the call's token and is ended through the executor.
  cancel.cancel();
  EXPECT_TRUE(executor->cancel_background());
  auto joined = parent.join(platform::CancellationToken::none(),
                            platform::deadline_after(std::chrono::seconds(10)));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), agent::kCancelledMessage);

  // The child's run ends too, long before its model would have answered.
  std::optional<AgentEvent::SubagentEnd> end;
  // The broadcast carries the child's other events as well; they are skipped until the end event
  // comes. Each wait has a deadline, so a missing end fails the test.
  while (!end) {
    auto got = events_rx.recv(platform::CancellationToken::none(),
                              platform::deadline_after(std::chrono::seconds(10)));
    ASSERT_EQ(got.status, platform::RecvStatus::kValue);
    if (const auto* e = got.value->as<AgentEvent::SubagentEnd>()) end = *e;
  }
  // The child's scripted answer is delayed for longer than this, so an end within the limit must
  // come from the cancel.
  EXPECT_LT(platform::Clock::now() - cancelled_at, std::chrono::seconds(10));
  EXPECT_FALSE(end->success);
  EXPECT_EQ(end->output.rfind("Task failed: ", 0), 0u);
}

TEST_F(DelegationTest, ABackgroundChildIsJudgedByTheParentsHooksAfterTheParentRunEnded) {
  // The child's model answers only once the parent's run is over: each of its calls comes after
  // that run has ended, and is judged by the run's hooks and rules as it would have been during.
  ASSERT_TRUE(parent_server
                  .add_script(json::array({tool_reply("task", {{"agent", "general"},
                                                               {"description", "later"},
                                                               {"prompt", "work on"},
                                                               {"permissive", true},
                                                               {"background", true}}),
                                           text_reply("parent done")}))
                  .ok());
  ASSERT_TRUE(child_server
                  .add_script(json::array({tool_reply("bash", {{"command", "echo hi"}}),
                                           tool_reply("echo", {{"text", "hello"}}),
                                           text_reply("child done")}))
                  .ok());
  // Held until the parent's run has returned, so that the child cannot make a call while that run
  // is still alive.
  child_server.hold_replies(true);
  auto executor = make_executor(allow_all_but({}));
  auto result = run_parent(allow_all_but({}), std::make_shared<BlockingHooks>("bash"),
                           platform::CancellationToken(), executor);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "parent done");
  // The parent's run is over by now, so the child's first call is judged by the lasting form of
  // its gate.
  child_server.hold_replies(false);

  std::optional<AgentEvent::SubagentEnd> end;
  while (!end) {
    auto got = events_rx.recv(platform::CancellationToken::none(),
                              platform::deadline_after(std::chrono::seconds(10)));
    // A reader that fell behind is told so once and can read on. The events lost do not matter
    // here, since the loop looks for the last one.
    if (got.status == platform::RecvStatus::kLagged) continue;
    ASSERT_EQ(got.status, platform::RecvStatus::kValue);
    if (const auto* e = got.value->as<AgentEvent::SubagentEnd>()) end = *e;
  }
  // A call blocked by a hook is an answer to the child's model and not a failure of the task.
  EXPECT_TRUE(end->success) << end->output;
  EXPECT_EQ(end->output, "child done");
  const auto requests = child_server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(tool_results(requests[1]),
            std::vector<std::string>{"Tool 'bash' blocked by hook: not here"});
  // This request repeats the bash refusal from the round before, so the echo result is the last
  // entry and not the sole one.
  EXPECT_EQ(tool_results(requests[2]).back(), "echo: hello");
}

TEST_F(DelegationTest, EndingTheBackgroundWorkDropsTheWaitingAndRefusesMore) {
  // The children's model never answers while the test runs: every turn stays taken and the
  // rest wait for one. Ended or only cancelled, with none, some or many waiting.
  const size_t most = max_parallel_tasks();
  // With the default of 16 these are 1, 16, 17, 20 and 64 calls: below the bound, exactly at it,
  // one over, a few over and many over. The largest must stay within kMaxBackgroundTasks, or the
  // starts themselves would be refused.
  for (const size_t calls : {size_t{1}, most, most + 1, most + 4, 4 * most}) {
    for (const bool for_good : {false, true}) {
      SCOPED_TRACE(std::to_string(calls) + (for_good ? " ended" : " cancelled"));
      ASSERT_TRUE(child_server.set_script(json::array()).ok());
      // One more for the task started after the cancel.
      for (size_t i = 0; i <= calls; ++i) {
        ASSERT_TRUE(child_server.add_reply(text_reply("child done")).ok());
      }
      child_server.hold_replies(true);
      const size_t before = child_server.request_count();
      // With 20 calls and a bound of 16, 16 run and ask the model while 4 wait for a turn.
      const size_t running = std::min(calls, most);
      // A new executor for each pass, because one that was ended refuses background tasks from
      // then on.
      auto executor = make_executor(allow_all_but({}));
      const ToolContext ctx = caller_ctx();
      const TaskParams params{"explore", "d", "go", true, std::nullopt, false};
      for (size_t i = 0; i < calls; ++i) {
        TaskParams numbered = params;
        numbered.prompt = "go " + std::to_string(i);
        ASSERT_TRUE(
            executor->execute_background(numbered, ctx, platform::CancellationToken()).ok());
      }
      // Waits until each running task has sent its request. Cancelled earlier, some might end
      // without having asked, and the exact count further down would not hold.
      ASSERT_TRUE(child_server.wait_for_requests(
          before + running, platform::deadline_after(std::chrono::seconds(10))));
      // Counts the waiting tasks as well as the running ones, hence `calls` and not `running`.
      EXPECT_EQ(executor->background_tasks(), calls);

      if (for_good) {
        executor->end_background();
      } else {
        EXPECT_TRUE(executor->cancel_background());
      }
      // The ones waiting are gone at once; the running ones end as their runs see the cancel.
      const auto until = platform::deadline_after(std::chrono::seconds(10));
      while (executor->background_tasks() > 0 && platform::Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(executor->background_tasks(), 0u);
      // Nothing is left to cancel, and the call says so.
      EXPECT_FALSE(executor->cancel_background());
      // Released only once the count is zero, so that no task can end by getting its answer
      // instead of by the cancel.
      child_server.hold_replies(false);
      // None of the tasks that waited ever asked the model.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(child_server.request_count(), before + running);

      auto later = executor->execute_background(params, ctx, platform::CancellationToken());
      if (for_good) {
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error().message(), kBackgroundTasksEnded);
        EXPECT_TRUE(later.error().is(platform::ErrorKind::kCancelled));
        EXPECT_EQ(executor->background_tasks(), 0u);
      } else {
        // A cancel is not an end: the next task runs.
        ASSERT_TRUE(later.ok()) << later.error().display();
        ASSERT_TRUE(child_server.wait_for_requests(
            before + running + 1, platform::deadline_after(std::chrono::seconds(10))));
        // A deadline of its own, since the earlier one has been running since the cancel.
        const auto ran = platform::deadline_after(std::chrono::seconds(10));
        while (executor->background_tasks() > 0 && platform::Clock::now() < ran) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(executor->background_tasks(), 0u);
      }
    }
  }
}

TEST(TaskParamsReading, ObjectAndPositionalForms) {
  struct Case {
    json args;
    // Nothing here means that the arguments must be read without error.
    std::optional<std::string> error;  // part of the message
  };
  // The rules side by side: null stands for "not given" in max_steps but is an error in
  // background, and -1 is refused because the limit is unsigned. With only a prompt, `agent` is
  // reported, as the first one missing. Lists of 2 and 7 values fall just outside the three to six
  // allowed. json::array is written out because nlohmann turns a braced list of pairs into an
  // object.
  const std::vector<Case> cases = {
      {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"other", 1}}, std::nullopt},
      {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"max_steps", nullptr}},
       std::nullopt},
      {{{"agent", "explore"}, {"description", "d"}}, "missing field `prompt`"},
      {{{"prompt", "p"}}, "missing field `agent`"},
      {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"background", nullptr}},
       "background"},
      {{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"max_steps", -1}},
       "max_steps"},
      {{{"agent", 3}, {"description", "d"}, {"prompt", "p"}}, "agent"},
      {json::array({"explore", "d", "p"}), std::nullopt},
      {json::array({"explore", "d", "p", true, 4, true}), std::nullopt},
      {json::array({"explore", "d"}), "invalid length 2"},
      {json::array({"explore", "d", "p", true, 4, true, 1}), "invalid length 7"},
      {"explore", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto params = TaskParams::from_json(c.args);
    if (!c.error) {
      ASSERT_TRUE(params.ok()) << params.error().display();
      EXPECT_EQ(params->agent, "explore");
      continue;
    }
    ASSERT_FALSE(params.ok());
    EXPECT_NE(params.error().display().find(*c.error), std::string::npos)
        << params.error().display();
  }
  // The longest positional form: the fourth value is background, the fifth max_steps, the sixth
  // permissive.
  auto full = TaskParams::from_json(json::array({"explore", "d", "p", true, 4, true}));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->background);
  EXPECT_EQ(full->max_steps, 4u);
  EXPECT_TRUE(full->permissive);
  // The optional fields left out: both flags are false, and max_steps stays empty, which later
  // lets the agent type's limit apply.
  auto plain =
      TaskParams::from_json(json{{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->background);
  EXPECT_FALSE(plain->max_steps.has_value());
  EXPECT_FALSE(plain->permissive);
}

TEST_F(DelegationTest, ToolAnswersForBadArgumentsUnknownTypesAndBackgroundStarts) {
  auto executor = make_executor(allow_all_but({}));
  TaskTool task(executor);
  ParallelTaskTool parallel(executor);
  const ToolContext ctx = ToolContext::make(dir.path());
  const platform::CancellationToken cancel;

  auto bad = task.execute(json{{"agent", "explore"}}, ctx, cancel);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid task parameters");
  auto bad_parallel = parallel.execute(json::object(), ctx, cancel);
  ASSERT_FALSE(bad_parallel.ok());
  EXPECT_EQ(bad_parallel.error().message(), "Invalid parallel task parameters");

  // An empty list is well formed, so the call returns an output marked as unsuccessful, where
  // arguments that cannot be read are an error.
  auto empty = parallel.execute(json{{"tasks", json::array()}}, ctx, cancel);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->content, "No tasks provided");
  EXPECT_FALSE(empty->success);

  auto unknown =
      task.execute(json{{"agent", "nope"}, {"description", "d"}, {"prompt", "p"}}, ctx, cancel);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown agent type: 'nope'");
  EXPECT_TRUE(published().empty());  // nothing started

  // The same unknown type that is an error in the foreground gets an id here, because the type is
  // looked up after the call has returned and the failure goes to the log.
  auto background = task.execute(
      json{{"agent", "nope"}, {"description", "d"}, {"prompt", "p"}, {"background", true}}, ctx,
      cancel);
  ASSERT_TRUE(background.ok());
  EXPECT_TRUE(background->success);
  const std::string prefix = "Task started in background. Task ID: task-";
  ASSERT_EQ(background->content.rfind(prefix, 0), 0u);
  // Everything after the prefix must be the UUID, so nothing may follow the id in the answer.
  EXPECT_TRUE(platform::is_uuid(background->content.substr(prefix.size())));
}

TEST(TaskSchemas, NameTheirFieldsAndExamples) {
  const json task = *task_params_schema();
  EXPECT_EQ(task["required"], json::array({"agent", "description", "prompt"}));
  EXPECT_EQ(task["additionalProperties"], false);
  EXPECT_EQ(task["properties"]["permissive"]["default"], false);
  EXPECT_EQ(task["examples"].size(), 2u);
  EXPECT_EQ(task["examples"][1]["max_steps"], 6);
  // Every example reads as task parameters.
  for (const auto& example : task["examples"]) EXPECT_TRUE(TaskParams::from_json(example).ok());
  const json parallel = *parallel_task_params_schema();
  // Agrees with the tool's answer to an empty list, "No tasks provided".
  EXPECT_EQ(parallel["properties"]["tasks"]["minItems"], 1);
  EXPECT_EQ(parallel["examples"][0]["tasks"].size(), 2u);
}

}  // namespace
}  // namespace kelvra::core::tools::task
