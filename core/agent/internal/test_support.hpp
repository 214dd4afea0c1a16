// Small real tools, services and a harness for the loop's tests. Test-only: included by the
// loop's *_test.cpp files alone.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/hitl/confirmation.hpp"
#include "core/hooks/executor.hpp"
#include "core/permissions/types.hpp"
#include "core/security/provider.hpp"
#include "core/tools/executor.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "testing/scripted_llm_client.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::agent::test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedLlmClient;

using ::kelvra::testing::TempDir;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` to `path`, making its folders.
inline void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the bash line `line` in `dir` for a test's own set-up (git commits made as a fixed
// author), failing the test when it fails.
inline void sh(const fs::path& dir, const std::string& line) {
  platform::ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-c", line};
  spec.cwd = dir.string();
  for (const char* key : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) spec.env[key] = "t";
  for (const char* key : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    spec.env[key] = "t@example.invalid";
  }
  auto out = platform::run_process_collect(spec);
  ASSERT_TRUE(out.ok() && out->result.success())
      << line << ": " << (out.ok() ? out->stderr_text : "");
}

// Writes {"text"} into the workspace file {"name"}; counts its runs.
class NoteTool : public tools::Tool {
 public:
  explicit NoteTool(std::string name = "note", std::vector<tools::PathArgument> paths = {})
      : name_(std::move(name)), paths_(std::move(paths)) {}
  std::string name() const override { return name_; }
  const std::vector<tools::PathArgument>& path_arguments() const override { return paths_; }
  std::string description() const override { return "Writes a note into the workspace"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value& args,
                                              const tools::ToolContext& ctx,
                                              const platform::CancellationToken&) override {
    ++runs;
    const json& a = *args;
    const std::string file = a.value("path", a.value("name", std::string("note.txt")));
    if (a.value("fail", false)) return tools::ToolOutput::error("could not write " + file);
    if (a.contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(a["delay_ms"].get<int>()));
    }
    std::ofstream(ctx.workspace / file) << a.value("text", std::string());
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(a);
    }
    return tools::ToolOutput::ok("wrote " + file);
  }
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<json> seen;

 private:
  std::string name_;
  std::vector<tools::PathArgument> paths_;
};

// A call of the note tool writing `text` into `file`.
inline llm::ToolCall note_call(std::string id, std::string file, std::string text = "x") {
  return {std::move(id), "note", json{{"name", std::move(file)}, {"text", std::move(text)}}};
}

// Waits until cancelled (at most 20 s); streams "tick" increments, or the given "pieces", first
// when asked.
class WaitTool : public tools::Tool {
 public:
  std::string name() const override { return "wait"; }
  std::string description() const override { return "Waits"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value& args,
                                              const tools::ToolContext& ctx,
                                              const platform::CancellationToken& cancel) override {
    ++runs;
    for (int i = 0; i < args->value("ticks", 0); ++i) {
      if (ctx.event_tx) (void)ctx.event_tx->send({"tick " + std::to_string(i) + " secret"});
    }
    if (args->contains("pieces") && ctx.event_tx) {
      for (const auto& piece : (*args)["pieces"])
        (void)ctx.event_tx->send({piece.get<std::string>()});
    }
    if (args->value("keep_context", false)) {
      std::lock_guard<std::mutex> lock(mu);
      kept.push_back(ctx);  // a tool that holds on to its context after it returns
    }
    const int wait_ms = args->value("wait_ms", 20000);
    if (wait_ms > 0 && platform::sleep_for(std::chrono::milliseconds(wait_ms), cancel)) {
      return tools::ToolOutput::ok("waited");
    }
    if (cancel.is_cancelled()) return platform::Error("cancelled");
    return tools::ToolOutput::ok("done");
  }
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<tools::ToolContext> kept;
};

class FixedPermissions : public permissions::PermissionChecker {
 public:
  explicit FixedPermissions(permissions::PermissionDecision d) : decision(d) {}
  permissions::PermissionDecision check(std::string_view name,
                                        const platform::json::Value& args) const override {
    if (args->is_object() && args->value("forbidden", false)) {
      return permissions::PermissionDecision::Deny;
    }
    (void)name;
    return decision;
  }
  permissions::PermissionDecision decision;
};

// Answers every confirmation the way it is told: approve, reject (with or without a reason),
// never (time-out) or drop (closes the channel). Remembers the calls it was asked about.
class ScriptedConfirmations : public hitl::ConfirmationManager {
 public:
  enum class Answer { kApprove, kReject, kRejectNoReason, kNever, kDrop };
  Answer answer = Answer::kApprove;
  bool required = true;
  hitl::ConfirmationPolicy policy_value;
  std::atomic<int> timeouts_checked{0};

  bool requires_confirmation(std::string_view) override { return required; }
  platform::OneshotReceiver<hitl::ConfirmationResponse> request_confirmation(
      std::string_view call_id, std::string_view, const platform::json::Value&) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked_ids.insert(std::string(call_id));
    }
    auto [tx, rx] = platform::oneshot<hitl::ConfirmationResponse>();
    switch (answer) {
      case Answer::kApprove:
        (void)tx.send({true, std::nullopt});
        break;
      case Answer::kReject:
        (void)tx.send({false, std::string("too risky")});
        break;
      case Answer::kRejectNoReason:
        (void)tx.send({false, std::nullopt});
        break;
      case Answer::kNever: {
        std::lock_guard<std::mutex> lock(mu);
        held.push_back(std::move(tx));
        break;
      }
      case Answer::kDrop:
        break;
    }
    return std::move(rx);
  }
  hitl::ConfirmationPolicy policy() override { return policy_value; }
  void check_timeouts() override { ++timeouts_checked; }
  std::vector<hitl::PendingConfirmationInfo> pending_confirmations() override { return {}; }
  // Whether the call `call_id` was asked about.
  bool was_asked(const std::string& call_id) {
    std::lock_guard<std::mutex> lock(mu);
    return asked_ids.count(call_id) > 0;
  }

 private:
  std::mutex mu;
  std::vector<platform::OneshotSender<hitl::ConfirmationResponse>> held;
  std::set<std::string> asked_ids;
};

// Records every event and answers with `answer` (continue by default).
class RecordingHooks : public hooks::HookExecutor {
 public:
  std::function<hooks::HookResult(const hooks::HookEvent&)> answer;
  std::string debug_string() const override { return "recording hooks"; }
  hooks::HookResult fire(const hooks::HookEvent& event) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(event);
    }
    cv.notify_all();
    return answer ? answer(event) : hooks::HookResult::continue_();
  }
  // Waits until an event of `type` arrived; returns a copy of it.
  std::optional<hooks::HookEvent> wait_for(hooks::HookEventType type) {
    std::unique_lock<std::mutex> lock(mu);
    std::optional<hooks::HookEvent> found;
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& e : events) {
        if (e.event_type() == type) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<hooks::HookEvent> events;
};

// Replaces "secret" by "[redacted]"; remembers what was tainted.
class Redactor : public security::SecurityProvider {
 public:
  void taint_input(std::string_view text) override { tainted = std::string(text); }
  std::string sanitize_output(std::string_view text) override {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find("secret", from)) != std::string_view::npos; from = at + 6) {
      out.append(text.substr(from, at - from)).append("[redacted]");
    }
    return out.append(text.substr(from));
  }
  void wipe() override {}
  void register_hooks(hooks::HookEngine&) override {}
  void teardown() override {}
  std::string tainted;
};

// A loop over a temporary workspace with the note and wait tools and a scripted model.
struct Harness {
  TempDir dir;
  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
  std::shared_ptr<tools::ToolExecutor> executor = std::make_shared<tools::ToolExecutor>(dir.path());
  std::shared_ptr<NoteTool> note = std::make_shared<NoteTool>();
  std::shared_ptr<WaitTool> wait = std::make_shared<WaitTool>();
  AgentConfig config = AgentConfig::make_default();

  Harness() {
    executor->register_dynamic_tool(note);
    executor->register_dynamic_tool(wait);
    config.permission_checker =
        std::make_shared<FixedPermissions>(permissions::PermissionDecision::Allow);
  }

  AgentLoop loop(std::shared_ptr<queue::SessionLaneQueue> queue = nullptr) const {
    return AgentLoop(config, tools::ToolContext::make(dir.path()), llm, executor, std::move(queue));
  }
};

// Every event of a channel until it closes; fails the test when it stays open.
inline std::vector<AgentEvent> drain(platform::Receiver<AgentEvent>& rx) {
  std::vector<AgentEvent> out;
  while (true) {
    auto got = rx.recv(platform::CancellationToken::none(),
                       platform::deadline_after(std::chrono::seconds(3)));
    if (got.status == platform::RecvStatus::kClosed) break;
    if (!got.ok()) {
      ADD_FAILURE() << "event channel still open after the run: " << to_string(got.status);
      break;
    }
    out.push_back(std::move(*got.value));
  }
  return out;
}

inline std::vector<std::string> types(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

template <typename K>
std::vector<K> of_kind(const std::vector<AgentEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events) {
    if (const K* k = e.as<K>()) out.push_back(*k);
  }
  return out;
}

// True when every tool_use of the conversation is answered by a tool_result.
inline bool paired(const std::vector<llm::Message>& messages) {
  std::vector<std::string> uses;
  std::vector<std::string> results;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* u = b.as<llm::ContentBlock::ToolUse>()) uses.push_back(u->id);
      if (const auto* r = b.as<llm::ContentBlock::ToolResult>()) results.push_back(r->tool_use_id);
    }
  }
  std::sort(uses.begin(), uses.end());
  std::sort(results.begin(), results.end());
  return uses == results;
}

// The text and error flag of every tool result of a run's messages, by tool-use id.
inline std::map<std::string, std::pair<std::string, bool>> results_of(
    const std::vector<llm::Message>& messages) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (const llm::Message& m : messages) {
    for (const llm::ContentBlock& b : m.content) {
      if (const auto* r = b.as<llm::ContentBlock::ToolResult>()) {
        out[r->tool_use_id] = {r->content.as_text() ? *r->content.as_text() : std::string(),
                               r->is_error.value_or(false)};
      }
    }
  }
  return out;
}

// Runs `h`'s loop on one prompt until the scripted model has no reply left to give; answers the
// run's tool results by tool-use id (none when the run failed, which fails the test).
inline std::map<std::string, std::pair<std::string, bool>> run_results(Harness& h) {
  AgentLoop loop = h.loop();
  auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                        platform::CancellationToken::none(), nullptr);
  EXPECT_TRUE(result.ok()) << result.error().display();
  if (!result.ok()) return {};
  return results_of(result->messages);
}

}  // namespace kelvra::core::agent::test
