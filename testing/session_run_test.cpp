// Sessions driven end to end: an agent from inline configuration whose provider is the scripted
// server on 127.0.0.1, prompts sent and streamed through the agent loop, slash commands, side
// questions, scheduled prompts and cancellation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "core/session/compaction.hpp"
#include "core/store/session_store.hpp"
#include "core/subagent/agent_definition.hpp"
#include "platform/log.hpp"
#include "testing/echo_tool.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using core::agent::AgentEvent;
using core::agent_api::Agent;
using core::agent_api::AgentSession;
using core::agent_api::SessionOptions;
using nlohmann::json;

using ::kelvra::testing::TempDir;

// Runs whole sessions against a scripted provider on the loopback address and checks what they
// return, what they store and what the provider received. A test queues replies first, then opens
// a session and sends or streams; each model request takes the next queued reply, so the queue
// order is the script. Afterwards the test reads back the recorded request bodies by index and
// compares them with the session's history. The server and the workspace directory belong to the
// fixture and outlive the sessions, which are locals of the test bodies.
class SessionRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server.start().ok()); }

  // Builds the agent from inline text because the provider's address is known only once the server
  // runs; SetUp must therefore have succeeded. Two models are configured so that a test can switch
  // from the default to the other one.
  std::shared_ptr<Agent> make_agent() {
    auto agent = Agent::create(
        "default_model = \"anthropic/m\"\n"
        "providers {\n"
        "  name = \"anthropic\"\n"
        "  api_key = \"sk-test\"\n"
        "  base_url = \"" +
        server.url() +
        "/v1\"\n"
        "  models { id = \"m\" }\n"
        "  models { id = \"other\" }\n"
        "}\n");
    // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
    // function that returns a pointer. The error text is evaluated only when the check fails.
    EXPECT_TRUE(agent.ok()) << agent.error().display();
    return *agent;
  }

  // Makes a new agent for each session, rooted at the fixture's workspace, and adds the echo tool,
  // which the scripted tool replies naming "echo" rely on. Two sessions opened in one test still
  // share the server, its reply queue and its request numbering.
  std::shared_ptr<AgentSession> open(SessionOptions options = {}) {
    auto session = make_agent()->session(ws.path().string(), std::move(options));
    EXPECT_TRUE(session.ok());
    (*session)->tool_executor()->register_dynamic_tool(std::make_shared<EchoTool>());
    return *session;
  }

  // Requests are numbered from 0 in the order the server received them, over the whole test and
  // across sessions. An index past the last request throws, which fails the test.
  json request_body(size_t i) { return json::parse(server.requests().at(i).body); }

  // Every tool_use block of the request is answered by a tool_result right after it.
  static void expect_paired(const json& body) {
    // Pairing is checked per message: a call in message i must be answered in message i + 1, not
    // somewhere later. With a call t1 in message 1, message 2 must hold a tool_result whose
    // tool_use_id is t1.
    const json& messages = body.at("messages");
    for (size_t i = 0; i < messages.size(); ++i) {
      // Content may also be a plain string, which holds no blocks and so no calls.
      if (!messages[i].at("content").is_array()) continue;
      for (const json& block : messages[i].at("content")) {
        if (block.value("type", "") != "tool_use") continue;
        // Guards the index used just below, and fails a conversation that ends on an unanswered
        // call. Being fatal, it leaves this helper only; the calling test continues.
        ASSERT_LT(i + 1, messages.size()) << body.dump();
        bool answered = false;
        for (const json& next : messages[i + 1].at("content")) {
          // The key is looked for before it is read, since at() throws on a missing key.
          if (next.value("type", "") == "tool_result" && next.contains("tool_use_id") &&
              next.at("tool_use_id") == block.at("id")) {
            answered = true;
          }
        }
        EXPECT_TRUE(answered) << "unanswered tool_use " << block.dump();
      }
    }
  }

  // The test framework builds a new fixture for each test, so the reply queue is empty and request
  // numbers begin at 0 every time.
  ScriptedProviderServer server;
  TempDir ws;
};

// A tool that, while it runs, waits (a moment at most) to see its own call among the session's
// running calls.
class SeesItselfRunning final : public core::tools::Tool {
 public:
  // Shares the session's own tracking object, so that the tool reads the same state that the
  // session's events update.
  explicit SeesItselfRunning(std::shared_ptr<core::agent_api::RuntimeTracking> tracking)
      : tracking_(std::move(tracking)) {}
  std::string name() const override { return "watch"; }
  std::string description() const override { return "Watches itself run."; }
  platform::json::Value parameters() const override {
    return json{{"type", "object"}, {"properties", json::object()}};
  }
  // Polls a snapshot every millisecond, as the event that records the call may arrive after the
  // tool has begun. The match is by tool name, not by call id, so another watch call running at
  // the same moment satisfies it too. Both outcomes are returned as successes; only the counter
  // tells them apart.
  platform::Result<core::tools::ToolOutput> execute(const platform::json::Value&,
                                                    const core::tools::ToolContext&,
                                                    const platform::CancellationToken&) override {
    // The limit keeps a call that is never tracked from hanging the send: it gives up after two
    // seconds and the final count comes out too low.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& [id, tool] : tracking_->snapshot()) {
        if (tool.tool_name == "watch") {
          ++seen;
          return core::tools::ToolOutput::ok("seen");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return core::tools::ToolOutput::ok("not seen");
  }

  // Atomic because several calls of one reply may run at once on different threads, all on this
  // single tool object.
  std::atomic<int> seen{0};

 private:
  std::shared_ptr<core::agent_api::RuntimeTracking> tracking_;
};

// A send's events reach the tracking of running calls from the run's thread and from its tool
// calls at once: each call is seen running while it runs, and none is left once the send ends.
TEST_F(SessionRun, ASendTracksItsRunningCallsAndLeavesNone) {
  // The tool needs the tracking of an existing session, so the session is opened first and the
  // tool registered afterwards.
  auto session = open(SessionOptions().with_permissive_policy());
  auto watch = std::make_shared<SeesItselfRunning>(session->runtime_tracking());
  session->tool_executor()->register_dynamic_tool(watch);
  constexpr int kCalls = 6;
  for (int round = 0; round < 3; ++round) {
    json reply = tool_reply("w", "watch", json::object());
    // The generated reply serves as a template: its single call is cleared and six calls are put
    // in its place, so that one model turn asks for them together. The reference points into the
    // reply, so the reply must be queued only after the loop.
    json& content = reply["anthropic"]["content"];
    content.clear();
    for (int i = 0; i < kCalls; ++i) {
      // Round 1, call 4 gives the id "[1,4]". A repeated id would make two calls indistinguishable
      // in the tracking and in the conversation.
      json id = json::array({round, i}).dump();  // unique within the session
      content.push_back({{"type", "tool_use"},
                         {"id", id},
                         {"name", i % 2 == 0 ? "watch" : "echo"},
                         {"input", i % 2 == 0 ? json::object() : json{{"text", "x"}}}});
    }
    ASSERT_TRUE(server.add_reply(reply).ok());
    ASSERT_TRUE(server.add_reply(text_reply("done")).ok());
    auto result = session->send("watch");
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->tool_calls_count, static_cast<size_t>(kCalls));
    // Checked after each round, so that an entry left behind is reported in the round that leaked
    // it.
    EXPECT_TRUE(session->runtime_tracking()->snapshot().empty()) << "round " << round;
  }
  // Even indexes are watch calls: 0, 2 and 4 of each six, so 3 a round and 9 over the three
  // rounds. A smaller number means that a call ran without seeing a tracked one.
  EXPECT_EQ(watch->seen.load(), 3 * (kCalls / 2));
}

// One tool turn and one answer, compared in three places: the returned result, the session's
// history and the saved file.
TEST_F(SessionRun, SendRunsToolsKeepsTheConversationAndSavesIt) {
  TempDir store_dir;
  auto options = SessionOptions().with_file_session_store(store_dir.path());
  options.auto_save = true;
  auto session = open(std::move(options));
  ASSERT_TRUE(server.add_reply(tool_reply("t1", "echo", {{"text", "hi"}})).ok());
  ASSERT_TRUE(server.add_reply(text_reply("All done.", 20, 7)).ok());

  auto result = session->send("say hi");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "All done.");
  EXPECT_EQ(result->tool_calls_count, 1u);
  // Usage is summed over both model turns. The answer brings 20 and 7, and the tool turn the
  // remaining 10 and 5, giving 30 and 12.
  EXPECT_EQ(result->usage.prompt_tokens, 30u);
  EXPECT_EQ(result->usage.completion_tokens, 12u);
  EXPECT_EQ(session->history(), result->messages);
  ASSERT_EQ(result->messages.size(), 4u);  // prompt, tool call, tool result, answer
  EXPECT_EQ(session->total_usage().prompt_tokens, 30u);
  EXPECT_TRUE(session->runtime_tracking()->snapshot().empty());

  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].path, "/v1/messages");
  // The second request is the first to carry the tool call and its result, so it is the one where
  // pairing can break.
  expect_paired(request_body(1));
  // A second store is opened on the same directory, so the comparison is with what reached the
  // disk and not with the session's memory.
  auto stored =
      core::store::FileSessionStore::create(store_dir.path()).value()->load(session->session_id());
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ(stored.value()->messages, result->messages);
  EXPECT_EQ(stored.value()->total_usage.prompt_tokens, 30u);

  // A history from the caller is used and the session's own is left alone.
  ASSERT_TRUE(server.add_reply(text_reply("Other answer.")).ok());
  // An empty list still counts as a history given by the caller: the run starts from nothing and
  // yields two messages, the prompt and the answer, and not four earlier ones plus two.
  auto given = session->send("again", std::vector<core::llm::Message>{});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->messages.size(), 2u);
  EXPECT_EQ(session->history(), result->messages);
}

// A tool of a given name and description, for a session whose tool set changes between sends.
class NamedTool final : public core::tools::Tool {
 public:
  // The description tells one version of a tool from the next: registering the same name again
  // with new text shows whether a send offers the old definition or the new one.
  NamedTool(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<core::tools::ToolOutput> execute(const platform::json::Value&,
                                                    const core::tools::ToolContext&,
                                                    const platform::CancellationToken&) override {
    return core::tools::ToolOutput::ok(description_);
  }

 private:
  std::string name_;
  std::string description_;
};

// The loops of a session share what they are offered until its tools change; every send still
// offers the tools registered by the time it starts, a replaced one with its new definition and
// a removed one no more. Random changes between sends (adding, replacing, removing), each send's
// request held against the registry's own tools at that moment, and the sends between changes
// against the send before.
TEST_F(SessionRun, EverySendOffersTheToolsRegisteredWhenItStarts) {
  auto session = open();
  const auto& executor = session->tool_executor();
  // The fixed seed makes a failing step repeatable. The engine's output is set by the C++
  // standard, and the plain remainder is used in place of a library distribution, whose results
  // may differ between implementations.
  std::mt19937 random(20261217);
  // Reduces a request to a map from tool name to description, the same shape that registered()
  // builds, so the order of the tools does not matter in the comparison.
  auto offered = [&](size_t request) {
    std::map<std::string, std::string> tools;
    // The parsed body is kept in a named variable because the loop walks a reference into it;
    // looping straight over a temporary body would leave that reference dangling.
    const json body = request_body(request);
    for (const json& tool : body.at("tools")) {
      tools[tool.at("name").get<std::string>()] = tool.at("description").get<std::string>();
    }
    return tools;
  };
  auto registered = [&] {
    std::map<std::string, std::string> tools;
    for (const auto& tool : executor->registry()->tools())
      tools[tool->name()] = tool->description();
    return tools;
  };
  size_t sent = 0;
  for (int step = 0; step < 40; ++step) {
    const std::string name = "extra_" + std::to_string(random() % 4);
    // Half the steps register, a quarter remove and a quarter change nothing. With only four
    // names, registering soon replaces existing tools, and removing may name one that is not
    // there.
    switch (random() % 4) {
      case 0:
      case 1:
        executor->register_dynamic_tool(
            std::make_shared<NamedTool>(name, "Version " + std::to_string(step)));
        break;
      case 2:
        // The four names differ in their last digit and none is a prefix of another, so removal by
        // prefix takes out at most the one tool.
        executor->unregister_tools_by_prefix(name);
        break;
      default:
        break;  // no change: the same tools again
    }
    // Two loops built back to back, with no tool change between them, must report an equal shared
    // config. Building them sends nothing, which the request count further down confirms.
    const auto before = session->build_agent_loop().shared_config();
    EXPECT_EQ(session->build_agent_loop().shared_config(), before) << "no change, no new config";
    ASSERT_TRUE(server.add_reply(text_reply("Answer " + std::to_string(step))).ok());
    auto result = session->send("step " + std::to_string(step));
    ASSERT_TRUE(result.ok()) << result.error().display();
    // Each send must cost exactly one request, which keeps sent - 1 the index of the latest body.
    // The macro evaluates its argument once, so the increment in it happens once.
    ASSERT_EQ(server.request_count(), ++sent);
    // The registry is read after the send, which is equivalent to reading it at the start because
    // nothing changes the tools in between.
    EXPECT_EQ(offered(sent - 1), registered()) << "step " << step;
  }
}

// Follows a streamed tool turn and answer to the end of the channel. Unlike send, streaming leaves
// the session's history as it was.
TEST_F(SessionRun, StreamYieldsTheRunsEventsAndWritesNoHistory) {
  auto session = open();
  ASSERT_TRUE(server.add_reply(tool_reply("t1", "echo", {{"text", "x"}})).ok());
  ASSERT_TRUE(server.add_reply(text_reply("Streamed.")).ok());

  auto stream = session->stream("go");
  std::vector<std::string> kinds;
  std::string end_text;
  while (true) {
    auto got = stream.events.recv(platform::CancellationToken::none(),
                                  platform::deadline_after(std::chrono::seconds(30)));
    // A closed channel and an expired deadline both end the loop, so the status is checked: only
    // kClosed means that the run finished by itself.
    if (!got.ok()) {
      EXPECT_EQ(got.status, platform::RecvStatus::kClosed);
      break;
    }
    // as() yields null for an event of another kind, so events the test does not name are passed
    // over and only the order of these three is compared.
    if (got.value->as<AgentEvent::ToolStart>()) kinds.push_back("tool_start");
    if (got.value->as<AgentEvent::ToolEnd>()) kinds.push_back("tool_end");
    if (const auto* end = got.value->as<AgentEvent::AgentEnd>()) {
      kinds.push_back("agent_end");
      end_text = end->text;
    }
  }
  ASSERT_TRUE(stream.done.join().ok());
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_start", "tool_end", "agent_end"}));
  EXPECT_EQ(end_text, "Streamed.");
  EXPECT_TRUE(session->history().empty());
  EXPECT_TRUE(session->runtime_tracking()->snapshot().empty());
  // With the run over there is nothing left to cancel, and cancel() reports that by returning
  // false.
  EXPECT_FALSE(session->cancel());
}

// Commands are answered as ordinary successful results, whether they are known or not, and leave
// the request count at 0. That makes the later side question request 0.
TEST_F(SessionRun, SlashCommandsAnswerWithoutTheModel) {
  auto session = open();
  session->set_history({core::llm::Message::user("a"), core::llm::Message::user("b")});

  // The leading spaces check that a command is recognised after the whitespace before it is
  // skipped.
  auto help = session->send("   /help");
  ASSERT_TRUE(help.ok());
  EXPECT_FALSE(help->text.empty());
  EXPECT_EQ(help->usage, core::llm::TokenUsage{});
  EXPECT_EQ(help->tool_calls_count, 0u);
  auto unknown = session->send("/nonsense arg");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->text, "Unknown command: /nonsense\nType /help for available commands.");

  auto bad_model = session->send("/model nobody/x");
  ASSERT_TRUE(bad_model.ok());
  EXPECT_NE(bad_model->text.find("provider 'nobody' or model 'x' not found"), std::string::npos)
      << bad_model->text;
  // A failed switch must leave the current model in place; the reply is still a success, with the
  // failure in its text.
  EXPECT_EQ(session->model_name(), "anthropic/m");
  auto good_model = session->send("/model anthropic/other");
  ASSERT_TRUE(good_model.ok());
  EXPECT_EQ(good_model->text, "Switching model to: anthropic/other");
  EXPECT_EQ(session->model_name(), "anthropic/other");
  EXPECT_EQ(server.request_count(), 0u);

  // Side questions use the model (in one blocking call) but leave the history alone.
  ASSERT_TRUE(server.add_reply(text_reply("It is b.", 4, 3, 0, false)).ok());
  auto btw = session->send("/btw what came last?");
  ASSERT_TRUE(btw.ok()) << btw.error().display();
  EXPECT_EQ(btw->text, "It is b.");
  EXPECT_EQ(btw->usage.prompt_tokens, 4u);
  // Still the two messages set at the start, which is also why /clear reports 2 below.
  EXPECT_EQ(session->history().size(), 2u);
  const json body = request_body(0);
  EXPECT_EQ(body.at("model"), "other");  // the switched model
  // The two stored prompts and the question: one user message, as the roles must alternate.
  ASSERT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body.at("messages")[0].at("content").size(), 3u);
  // The tools go with a conversation whatever it holds; the side question may call none.
  EXPECT_EQ(body.at("tool_choice"), (json{{"type", "none"}}));

  auto cleared = session->send("/clear");
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->text, "Cleared 2 messages.");
  EXPECT_TRUE(session->history().empty());
  EXPECT_TRUE(cleared->messages.empty());

  // Streamed, a command opens its run, gives its answer, closes the run and ends the stream.
  auto stream = session->stream("/nonsense");
  std::vector<AgentEvent> events;
  while (auto got = stream.events.recv(platform::CancellationToken::none())) {
    events.push_back(*got.value);
  }
  ASSERT_EQ(events.size(), 3u);
  // These three checks are fatal because the events are dereferenced right after.
  ASSERT_NE(events[0].as<AgentEvent::AgentStart>(), nullptr);
  ASSERT_NE(events[1].as<AgentEvent::TextDelta>(), nullptr);
  ASSERT_NE(events[2].as<AgentEvent::AgentEnd>(), nullptr);
  EXPECT_EQ(events[2].as<AgentEvent::AgentEnd>()->text,
            events[1].as<AgentEvent::TextDelta>()->text);
}

// A turn the provider paused goes on: its content is sent back as it is, and the answer is the
// paused text with what followed it. Sent or streamed.
TEST_F(SessionRun, APausedTurnIsContinued) {
  // Both paths run in one test on one server, each with a session of its own.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "send");
    auto session = open();
    json paused = text_reply("Searching", 1, 1, 0, true);
    paused["anthropic"]["stop_reason"] = "pause_turn";
    // The server is shared by the two rounds, so the second round's requests are 2 and 3; indexes
    // are taken relative to this count.
    const size_t first = server.request_count();
    ASSERT_TRUE(server.add_reply(paused).ok());
    ASSERT_TRUE(server.add_reply(text_reply(" found it.", 1, 1, 0, true)).ok());
    std::string answer;
    if (!streamed) {
      auto sent = session->send("look it up");
      ASSERT_TRUE(sent.ok()) << sent.error().display();
      answer = sent->text;
    } else {
      auto stream = session->stream("look it up");
      while (auto got = stream.events.recv(platform::CancellationToken::none(),
                                           platform::deadline_after(std::chrono::seconds(30)))) {
        if (const auto* end = got.value->as<AgentEvent::AgentEnd>()) answer = end->text;
        // Without this an error in the stream would show only as an empty answer, with its message
        // lost.
        if (const auto* error = got.value->as<AgentEvent::Error>()) ADD_FAILURE() << error->message;
      }
      ASSERT_TRUE(stream.done.join().ok());
    }
    // The two texts are joined with nothing added; the space between them is the first character
    // of the second reply.
    EXPECT_EQ(answer, "Searching found it.");
    ASSERT_EQ(server.request_count(), first + 2);
    // The second request carries the paused content back, as the conversation's last message.
    const json messages = request_body(first + 1).at("messages");
    // Just the prompt and the paused turn: no extra user message is put in to make the model go
    // on.
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[1].at("role"), "assistant");
    EXPECT_NE(messages[1].dump().find("Searching"), std::string::npos) << messages.dump();
  }
}

// /compact gives the conversation's own size before and after, in messages and tokens, not what
// the session has used in all its runs.
TEST_F(SessionRun, CompactReportsTheConversationsSizeBeforeAndAfter) {
  auto session = open();
  // A run that used far more tokens than the conversation holds.
  ASSERT_TRUE(server.add_reply(text_reply("fine", 1'000'000, 495'129, 0, true)).ok());
  // This run exists only to raise the session's total usage to 1000000 + 495129 = 1495129, a
  // figure that would stand out if /compact reported it by mistake.
  ASSERT_TRUE(session->send("hello").ok());
  ASSERT_EQ(session->total_usage().total_tokens, 1'495'129u);
  // 31 messages of 400 bytes each: 3100 tokens at four bytes a token.
  std::vector<core::llm::Message> history;
  for (int i = 0; i < 31; ++i) {
    const std::string text(400, static_cast<char>('a' + i % 26));
    core::llm::Message message = core::llm::Message::user(text);
    // Roles alternate, with even indexes for the user, so the made-up conversation begins and ends
    // with a user message.
    if (i % 2 == 1) message.role = "assistant";
    history.push_back(std::move(message));
  }
  // Replaces the earlier exchange, which is why the report counts 31 messages and not 33. The
  // usage total of that run stays with the session.
  session->set_history(history);
  ASSERT_TRUE(server.add_reply(text_reply("They talked.", 1, 1, 0, false)).ok());
  auto compacted = session->send("/compact");
  ASSERT_TRUE(compacted.ok()) << compacted.error().display();
  const std::vector<core::llm::Message>& kept = session->history();
  ASSERT_EQ(kept.size(), 23u);
  // The size afterwards depends on the summary and on what was kept, so it is computed from the
  // resulting history with the session code's own estimate and not written as a constant.
  const uint64_t after = core::session::estimate_tokens(kept);
  EXPECT_EQ(compacted->text,
            "Compacting context... (31 messages, 3100 tokens)\nCompacted 31 "
            "messages into 23 (3100 tokens into " +
                std::to_string(after) + ").");
  EXPECT_LT(after, 3100u);
  EXPECT_EQ(compacted->text.find("1495129"), std::string::npos);
}

TEST_F(SessionRun, SideQuestionSeesTheHistoryAndTheLiveState) {
  auto session = open();
  session->set_history({core::llm::Message::user("remember 42")});
  // Records a running call directly, without running a tool, so that the side question has live
  // state to describe.
  AgentSession::apply_runtime_event(session->runtime_tracking(),
                                    AgentEvent{AgentEvent::ToolStart{"call-9", "bash"}});
  ASSERT_TRUE(server.add_reply(text_reply("42", 1, 1, 0, false)).ok());
  // The spaces around the question and the host context are there to be trimmed; the checks below
  // look for both without them.
  auto answer = session->btw_with_context("  what number?  ", "  host is busy  ");
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(answer->question, "what number?");
  EXPECT_EQ(answer->answer, "42");
  EXPECT_EQ(session->history().size(), 1u);

  const json body = request_body(0);
  // The history, the context and the question, all the user's, go as one message.
  ASSERT_EQ(body.at("messages").size(), 1u);
  ASSERT_EQ(body.at("messages")[0].at("content").size(), 3u);
  // Part 0 is the history, part 1 the context and part 2 the question. The part is dumped as JSON,
  // where a newline is written as a backslash and an n, hence the doubled backslashes in the
  // searched text.
  const std::string context = body.at("messages")[0].at("content")[1].dump();
  EXPECT_NE(context.find("[session runtime context]\\n[active tools]\\n- bash [call-9]"),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("[host runtime context]\\nhost is busy"), std::string::npos) << context;
  EXPECT_NE(body.dump().find("You are answering a transient side question"), std::string::npos);

  // A question of whitespace alone is empty once trimmed and gives an error; no reply is queued
  // for it.
  auto empty = session->btw(" \t ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Session error: btw: question cannot be empty");
  // A refusal that is not retried.
  ASSERT_TRUE(
      server
          .add_reply({{"status", 400},
                      {"json",
                       {{"type", "error"},
                        {"error", {{"type", "invalid_request_error"}, {"message", "no"}}}}}})
          .ok());
  auto failing = session->btw("refused");
  ASSERT_FALSE(failing.ok());
  // rfind with position 0 tests for a prefix, as the rest of the message depends on the provider's
  // refusal.
  EXPECT_EQ(failing.error().display().rfind("LLM error: btw: ephemeral LLM call failed: ", 0), 0u);
  // The start of an answer, cut off at the output limit, is no answer.
  json cut = text_reply("Reading", 1, 1, 0, false);
  cut["anthropic"]["stop_reason"] = "max_tokens";
  ASSERT_TRUE(server.add_reply(cut).ok());
  auto partial = session->btw("what now?");
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().display(),
            "LLM error: btw: The model's reply was cut off at the output limit");
}

// The three replies are a tool turn, the answer that is to be cancelled, and the answer to the
// next send.
TEST_F(SessionRun, CancelEndsTheStreamedRunAndTheNextSendWorks) {
  auto session = open();
  ASSERT_TRUE(server.add_reply(tool_reply("t1", "echo", {{"text", "x"}})).ok());
  ASSERT_TRUE(server.add_reply(text_reply("too late", 1, 1, 10000)).ok());
  ASSERT_TRUE(server.add_reply(text_reply("Fresh answer.")).ok());

  auto stream = session->stream("slow");
  // Cancelling only after the second request has arrived puts the cancel in the middle of a model
  // call, after a completed tool turn.
  ASSERT_TRUE(server.wait_for_requests(2, platform::deadline_after(std::chrono::seconds(20))));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->cancel());
  // Reads until the channel ends, so the time measured covers everything the run still does after
  // the cancel.
  while (stream.events.recv(platform::CancellationToken::none()).ok()) {
  }
  ASSERT_TRUE(stream.done.join().ok());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("cancel to end of stream: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(session->cancel());

  auto next = session->send("again");
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(next->text, "Fresh answer.");
  // If part of the cancelled run had reached the history, its tool call would need its result here
  // too.
  expect_paired(request_body(server.request_count() - 1));
}

TEST_F(SessionRun, RunsOfOneSessionTakeTurns) {
  auto session = open();
  ASSERT_TRUE(server.add_reply(text_reply("first", 1, 1, 300)).ok());
  ASSERT_TRUE(server.add_reply(text_reply("second", 1, 1, 300)).ok());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const char* prompt : {"one", "two"}) {
    // The prompt is captured by value because the loop variable changes; the session and counter
    // are captured by reference and outlive the threads, which are joined before either is read.
    threads.emplace_back([&, prompt] {
      if (session->send(prompt).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  // Each run saw the other's turn: nothing was overwritten.
  EXPECT_EQ(session->history().size(), 4u);
  // The later run sends the earlier prompt, its answer and its own prompt, so 3 messages. Which
  // prompt goes first is up to the threads, so only counts are compared.
  EXPECT_EQ(request_body(1).at("messages").size(), 3u);
}

TEST_F(SessionRun, DueScheduledPromptsRunAfterTheNextSend) {
  auto session = open();
  ASSERT_TRUE(server.add_reply(text_reply("first")).ok());
  ASSERT_TRUE(session->send("start").ok());  // starts the scheduler
  ASSERT_TRUE(session->cron_scheduler()
                  ->create_task("scheduled prompt", std::chrono::seconds(1), false)
                  .ok());
  // A one-shot task leaves the list in the tick that posts its fire.
  const auto until = platform::Clock::now() + std::chrono::seconds(30);
  // Waits for the task to leave the list before the next send, bounded by 30 seconds. Sending
  // earlier could find nothing due, and the history would then stop at four messages.
  while (!session->cron_scheduler()->list_tasks().empty() && platform::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(session->cron_scheduler()->list_tasks().empty()) << "the task never fired";
  // Queued only now and in this order, since the send's own request comes first and the scheduled
  // prompt's request after it.
  ASSERT_TRUE(server.add_reply(text_reply("second")).ok());
  ASSERT_TRUE(server.add_reply(text_reply("from the schedule")).ok());
  auto result = session->send("next");
  ASSERT_TRUE(result.ok());
  // The result is that of the caller's prompt; the scheduled run shows only in the history.
  EXPECT_EQ(result->text, "second");
  const auto history = session->history();
  // Three runs of two messages each. The scheduled prompt is the third run, at indexes 4 and 5,
  // and is already recorded when send returns.
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[4].text(), "scheduled prompt");
  EXPECT_EQ(history[5].text(), "from the schedule");
}

}  // namespace
}  // namespace kelvra::testing

namespace kelvra::testing {
namespace {

// The scripted model of a small coding task: write a file, edit it, run bash on it, grep it and
// answer.
void add_coding_task(ScriptedProviderServer& server) {
  ASSERT_TRUE(server
                  .add_reply(tool_reply("w1", "write",
                                        {{"file_path", "notes.txt"}, {"content", "alpha\nbeta\n"}}))
                  .ok());
  ASSERT_TRUE(
      server
          .add_reply(tool_reply(
              "e1", "edit",
              {{"file_path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}}))
          .ok());
  ASSERT_TRUE(server.add_reply(tool_reply("b1", "bash", {{"command", "wc -l < notes.txt"}})).ok());
  // The pattern is a regular expression: m+ matches the double m of "gamma", while a literal
  // search for the pattern would find nothing.
  ASSERT_TRUE(server.add_reply(tool_reply("g1", "grep", {{"pattern", "gam+a"}})).ok());
  ASSERT_TRUE(server.add_reply(text_reply("The file has two lines.", 50, 9)).ok());
}

TEST_F(SessionRun, CodingTaskThroughSendChangesTheWorkspaceAndIsSaved) {
  TempDir store_dir;
  // Without a policy every workspace tool would need a confirmation nobody can give.
  auto options =
      SessionOptions().with_file_session_store(store_dir.path()).with_permissive_policy();
  options.auto_save = true;
  auto session = open(std::move(options));
  add_coding_task(server);

  auto result = session->send("Make notes.txt and check it");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "The file has two lines.");
  EXPECT_EQ(result->tool_calls_count, 4u);
  EXPECT_EQ(result->usage.prompt_tokens, 90u);  // four tool turns of 10 and the answer's 50
  // Four tool turns of 5 and the answer's 9.
  EXPECT_EQ(result->usage.completion_tokens, 29u);

  std::ifstream in(ws.path() / "notes.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "alpha\ngamma\n");

  // What the tools reported reached the model.
  const json last = request_body(4);
  expect_paired(last);
  const json& messages = last.at("messages");
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_NE(messages[6].dump().find("2"), std::string::npos) << messages[6].dump();  // wc -l
  EXPECT_NE(messages[8].dump().find("notes.txt"), std::string::npos) << messages[8].dump();

  auto stored =
      core::store::FileSessionStore::create(store_dir.path()).value()->load(session->session_id());
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ(stored.value()->messages, session->history());
  EXPECT_EQ(stored.value()->messages.size(), 10u);
  for (const char* name : {"read", "write", "edit", "bash", "grep", "glob", "ls", "batch"}) {
    EXPECT_EQ(
        std::count(stored.value()->tool_names.begin(), stored.value()->tool_names.end(), name), 1)
        << name;
  }

  // The host's own calls go through the same executor.
  auto read = session->read_file("notes.txt");
  ASSERT_TRUE(read.ok());
  EXPECT_NE(read->find("gamma"), std::string::npos) << *read;
  auto found = session->glob("*.txt");
  ASSERT_TRUE(found.ok());
  ASSERT_FALSE(found->empty());
  EXPECT_NE((*found)[0].find("notes.txt"), std::string::npos);
  // The command exits with 3, yet the call succeeds and returns the output: a failing command is
  // not an error of the call itself.
  auto shell = session->bash("echo from-host; exit 3");
  ASSERT_TRUE(shell.ok());
  EXPECT_NE(shell->find("from-host"), std::string::npos);
  auto missing = session->read_file("missing.txt");
  ASSERT_TRUE(missing.ok());  // the tool's failure text, not an error
  EXPECT_FALSE(missing->empty());
}

TEST_F(SessionRun, CodingTaskThroughStreamYieldsItsEventsInOrder) {
  auto session = open(SessionOptions().with_permissive_policy());
  add_coding_task(server);
  auto stream = session->stream("Make notes.txt and check it");
  std::vector<std::string> seen;
  while (true) {
    auto got = stream.events.recv(platform::CancellationToken::none(),
                                  platform::deadline_after(std::chrono::seconds(60)));
    // A timeout also ends the loop, but the expected list would then lack its last entry, so the
    // comparison below catches it.
    if (!got.ok()) break;
    if (const auto* s = got.value->as<AgentEvent::ToolStart>()) seen.push_back("start:" + s->name);
    if (const auto* e = got.value->as<AgentEvent::ToolEnd>()) {
      // The exit code is part of the entry, so a tool that ran but failed breaks the comparison
      // and not just one that is missing.
      seen.push_back("end:" + e->name + ":" + std::to_string(e->exit_code));
    }
    if (got.value->as<AgentEvent::AgentEnd>()) seen.push_back("agent_end");
  }
  ASSERT_TRUE(stream.done.join().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"start:write", "end:write:0", "start:edit",
                                            "end:edit:0", "start:bash", "end:bash:0", "start:grep",
                                            "end:grep:0", "agent_end"}));
  // The history stays empty although the tools really changed the workspace.
  EXPECT_TRUE(session->history().empty());
  EXPECT_TRUE(fs::exists(ws.path() / "notes.txt"));
}

}  // namespace
}  // namespace kelvra::testing

namespace kelvra::testing {
namespace {

TEST_F(SessionRun, CancelDuringAToolCallEndsTheStreamPromptly) {
  auto session = open(SessionOptions().with_permissive_policy());
  ASSERT_TRUE(server.add_reply(tool_reply("s1", "bash", {{"command", "sleep 30"}})).ok());
  ASSERT_TRUE(server.add_reply(text_reply("After the cancel.")).ok());

  auto stream = session->stream("wait a while");
  // Read until the shell command is running.
  while (true) {
    auto got = stream.events.recv(platform::CancellationToken::none(),
                                  platform::deadline_after(std::chrono::seconds(30)));
    ASSERT_TRUE(got.ok());
    if (got.value->as<AgentEvent::ToolStart>()) break;
  }
  // The start event only announces the call; the pause gives the shell time to be really running,
  // so that the cancel has a live process to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->cancel());
  while (stream.events
             .recv(platform::CancellationToken::none(),
                   platform::deadline_after(std::chrono::seconds(30)))
             .ok()) {
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(stream.done.join().ok());
  std::printf("cancel during bash to end of stream: %lld ms\n",
              static_cast<long long>(took.count()));
  // Far below the command's 30 seconds, so the stream cannot have ended by waiting for the sleep
  // to finish.
  EXPECT_LT(took, std::chrono::seconds(3));

  auto next = session->send("and now?");
  ASSERT_TRUE(next.ok()) << next.error().display();
  // This reply was queued before the cancel. Receiving it here shows that the cancelled run did
  // not go back to the model and use it up.
  EXPECT_EQ(next->text, "After the cancel.");
  expect_paired(request_body(server.request_count() - 1));
}

TEST_F(SessionRun, DelegatedTasksRunTheAgentTypesOfTheSessionsDefinitionFiles) {
  TempDir agents;
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the session that loads the directory is opened.
  std::ofstream(agents.path() / "reviewer.md")
      << "---\nname: reviewer\ndescription: Reviews code\nmode: subagent\npermissions:\n"
         "  allow: [read]\n---\nYou review code carefully.\n";
  std::ofstream(ws.path() / "notes.txt") << "the notes";
  auto session = open(SessionOptions().with_permissive_policy().with_agent_dir(agents.path()));
  const std::vector<std::string> names = session->tool_names();
  for (const char* tool : {"task", "parallel_task", "run_team"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  }
  ASSERT_TRUE(session->agent_registry()->get("reviewer").has_value());

  // The parent delegates; the child reads the file and answers; the parent answers.
  ASSERT_TRUE(
      server
          .add_reply(tool_reply(
              "t1", "task",
              {{"agent", "reviewer"}, {"description", "Review"}, {"prompt", "review notes.txt"}}))
          .ok());
  ASSERT_TRUE(server.add_reply(tool_reply("c1", "read", {{"file_path", "notes.txt"}})).ok());
  ASSERT_TRUE(server.add_reply(text_reply("The notes look fine.")).ok());
  ASSERT_TRUE(server.add_reply(text_reply("Reviewed.")).ok());

  auto result = session->send("review the notes");
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "Reviewed.");
  ASSERT_EQ(server.request_count(), 4u);
  const json child_first = request_body(1);
  // The text after the definition's front matter ends up in the child's system prompt.
  EXPECT_NE(child_first.at("system").dump().find("You review code carefully."), std::string::npos);
  EXPECT_EQ(child_first.at("messages").size(), 1u);  // the child starts from its prompt alone
  // A child has the session's built-ins, web_search among them, but no delegation.
  std::vector<std::string> child_tools;
  for (const json& tool : child_first.at("tools")) child_tools.push_back(tool.at("name"));
  // The definition allows read alone, yet web_search is offered to the child, so the allow list
  // does not narrow the set of tools shown to the model.
  EXPECT_NE(std::find(child_tools.begin(), child_tools.end(), "web_search"), child_tools.end());
  EXPECT_EQ(std::find(child_tools.begin(), child_tools.end(), "task"), child_tools.end());
  // Request 2 carries the content of the file that the child read; request 3 carries the child's
  // answer back to the parent as the result of its task call.
  EXPECT_NE(request_body(2).dump().find("the notes"), std::string::npos);
  EXPECT_NE(request_body(3).dump().find("The notes look fine."), std::string::npos);
  expect_paired(request_body(3));
}

}  // namespace
}  // namespace kelvra::testing
