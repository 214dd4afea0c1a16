#include "core/tools/builtin/batch.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/permissions/policy.hpp"
#include "core/tools/executor.hpp"

namespace kelvra::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using ::kelvra::testing::TempDir;

// Stands in for an editing tool: writes "new" to file_path (under the name "write" and declaring
// the path it writes, so that the executor treats it as one), or throws when asked to.
class WritingTool : public Tool {
 public:
  std::string name() const override { return "write"; }
  std::string description() const override { return "writes"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken&) override {
    const std::string path = (*args).value("file_path", "");
    if (path == "throw") throw std::runtime_error("boom");
    std::ofstream(ctx.workspace / path) << "new";
    return ToolOutput::ok("wrote " + path);
  }
  const std::vector<PathArgument>& path_arguments() const override { return paths_; }

 private:
  const std::vector<PathArgument> paths_{{"file_path", PathAccess::kWrite}};
};

// A real gate of the kind the agent loop installs: it refuses bash commands that mention "rm",
// rewrites "echo" commands the way a pre_tool_use hook may, and records what it saw.
class PolicyGate : public ToolCallGate {
 public:
  GateDecision admit(std::string_view tool, const platform::json::Value& args,
                     const platform::CancellationToken&) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::string(tool));
    const std::string command = (*args).value("command", "");
    if (tool == "bash" && command.find("rm") != std::string::npos) {
      return {false, args, "Permission denied for tool bash", nullptr};
    }
    if (tool == "bash" && command.rfind("echo", 0) == 0) {
      return {true, json{{"command", command + " rewritten"}}, "", nullptr};
    }
    return {true, args, "", nullptr};
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class BatchToolTest : public ::testing::Test {
 protected:
  BatchToolTest() {
    // The executor registers the built-in set, batch included; "write" is replaced here.
    exec_->registry()->register_builtin(std::make_shared<WritingTool>());
    ctx_ = ToolContext::make(dir_.path());
  }
  // A batch call as the engine makes it: through the executor.
  platform::Result<ToolOutput> run(
      const json& invocations,
      const platform::CancellationToken& cancel = platform::CancellationToken::none()) {
    platform::Result<ToolResult> r =
        exec_->execute_with_context("batch", json{{"invocations", invocations}}, ctx_, cancel);
    if (!r.ok()) return r.error();
    return ToolOutput{r->output, r->exit_code == 0, r->metadata, {}};
  }

  TempDir dir_;
  std::shared_ptr<ToolExecutor> exec_ = std::make_shared<ToolExecutor>(dir_.path());
  ToolContext ctx_;
};

TEST_F(BatchToolTest, ArgumentFailuresRunNothing) {
  std::shared_ptr<Tool> batch = exec_->registry()->get("batch");
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {json::object(), "invocations parameter is required"},
      {json(nullptr), "invocations parameter is required"},
      {{{"invocations", json::object()}}, "invocations parameter is required"},
      {{{"invocations", json::array()}}, "invocations array must not be empty"},
      {{{"invocations",
         {{{"tool", "bash"}, {"args", {{"command", "touch ran1"}}}},
          {{"tool", "bash"}, {"args", {{"command", "touch ran2"}}}},
          {{"tool", "batch"}, {"args", json::object()}}}}},
       "nested batch calls are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    platform::Result<ToolOutput> out =
        batch->execute(c.args, ctx_, platform::CancellationToken::none());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, ToolOutput::error(c.text));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "ran1"));
  EXPECT_FALSE(fs::exists(dir_.path() / "ran2"));
}

TEST_F(BatchToolTest, SectionsInRequestOrder) {
  struct Case {
    json invocations;
    std::string content;
    bool success;
  };
  const Case cases[] = {
      {{{{"args", json::object()}}}, "--- [1: ] ---\nERROR: tool name is required\n\n", false},
      {{42}, "--- [1: ] ---\nERROR: tool name is required\n\n", false},
      {{{{"tool", "nosuch"}, {"args", json::object()}}},
       "--- [1: nosuch] ---\nERROR: Unknown tool: nosuch\n\n",
       false},
      {{{{"tool", "bash"}}}, "--- [1: bash] ---\nERROR: command parameter is required\n\n", false},
      {{{{"tool", "bash"}, {"args", {{"command", "true"}}}},
        {{"tool", "bash"}, {"args", {{"command", "echo x; exit 2"}}}}},
       "--- [1: bash] ---\n\n--- [2: bash] ---\nERROR: x\n\n\n",
       false},
      {{{{"tool", "bash"}, {"args", {{"command", "true"}}}}}, "--- [1: bash] ---\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invocations.dump());
    platform::Result<ToolOutput> out = run(c.invocations);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->content, c.content);
    EXPECT_EQ(out->success, c.success);
    EXPECT_FALSE(out->metadata.has_value());
  }
}

TEST_F(BatchToolTest, CallsRunAtOnceAndReportInOrder) {
  // The first and the third call each wait (up to 10 s) for the other to have started: they
  // answer only when they run at once, and then at once.
  auto meet = [](const char* mine, const char* other, const char* says) {
    return fmt::format(
        "touch {0}; for i in $(seq 1000); do [ -e {1} ] && break; sleep 0.01; done; "
        "[ -e {1} ] && echo {2}",
        mine, other, says);
  };
  const auto start = Clock::now();
  platform::Result<ToolOutput> out =
      run({{{"tool", "bash"}, {"args", {{"command", meet("a.started", "c.started", "a")}}}},
           {{"tool", "bash"}, {"args", {{"command", "echo b"}}}},
           {{"tool", "bash"}, {"args", {{"command", meet("c.started", "a.started", "c")}}}}});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, ToolOutput::ok("--- [1: bash] ---\na\n\n--- [2: bash] ---\nb\n\n"
                                 "--- [3: bash] ---\nc\n\n"));
  std::printf("three calls (two meeting each other) took %.3f s\n", took);
}

// The bash calls of one batch, each saying its number.
json numbered_calls(std::size_t n, const std::string& before) {
  json calls = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    calls.push_back(
        {{"tool", "bash"}, {"args", {{"command", before + "echo " + std::to_string(i)}}}});
  }
  return calls;
}

std::string numbered_report(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "--- [" + std::to_string(i + 1) + ": bash] ---\n" + std::to_string(i) + "\n\n";
  }
  return out;
}

TEST_F(BatchToolTest, ALongBatchRunsABoundedNumberOfCallsAtATime) {
  // Each command is listed in live/ while it runs and notes how many are listed then. It stays
  // (up to 2 s) until as many as the bound are listed, so that the calls at once reach the bound
  // whenever the batch lets them, and past it if the batch ran more. The one that sees them all
  // notes in released/ that the others may go, which may have seen fewer since (each reads the
  // count of releases before it is listed); the last to start lets them all go.
  fs::create_directory(dir_.path() / "live");
  fs::create_directory(dir_.path() / "released");
  constexpr std::size_t kCalls = 64;
  const std::string stay = fmt::format(
      "for i in $(seq 200); do "
      "if [ $(ls live | wc -l) -ge {} ]; then touch released/$$; break; fi; "
      "[ $(ls released | wc -l) -gt $before ] && break; "
      "[ $(wc -l < seen) -ge {} ] && break; sleep 0.01; done; ",
      kBatchParallel, kCalls);
  const auto start = Clock::now();
  platform::Result<ToolOutput> out = run(numbered_calls(
      kCalls, "before=$(ls released | wc -l); touch live/$$; ls live | wc -l >> seen; " + stay +
                  "rm live/$$; "));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out, ToolOutput::ok(numbered_report(kCalls)));
  std::ifstream seen(dir_.path() / "seen");
  std::size_t most = 0;
  std::size_t counts = 0;
  for (std::size_t alive = 0; seen >> alive; ++counts) most = std::max(most, alive);
  EXPECT_EQ(counts, kCalls);
  EXPECT_LE(most, kBatchParallel);
  EXPECT_GE(most, 2u);  // still at once
  std::printf("%zu calls, at most %zu at once, took %.2f s\n", kCalls, most, took);
}

// How many threads this process runs.
long own_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST_F(BatchToolTest, ABatchOfHundredsOfCallsAnswersThemAllUnderALowDescriptorLimit) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  constexpr std::size_t kCalls = 300;
  // The runtime starts its core workers (two per CPU) on first use: start them before counting,
  // so that a many-core machine's workers are not taken for the batch's.
  ASSERT_TRUE(run(numbered_calls(1, "true; ")).ok());
  const long threads_before = own_threads();
  const std::string pid = std::to_string(::getpid());
  platform::Result<ToolOutput> out =
      run(numbered_calls(kCalls, "grep Threads: /proc/" + pid + "/status >> threads; "));
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out, ToolOutput::ok(numbered_report(kCalls)));
  std::ifstream seen(dir_.path() / "threads");
  std::string label;
  long most = 0;
  for (long n = 0; seen >> label >> n;) most = std::max(most, n);
  // The runners, and the few threads each command's watch takes, beside those already there.
  EXPECT_LE(most, threads_before + static_cast<long>(3 * kBatchParallel));
  std::printf("threads: %ld before, %ld at most during the batch\n", threads_before, most);
}

TEST_F(BatchToolTest, ABatchPastItsBoundIsRefusedWholeAndRunsNothing) {
  std::shared_ptr<Tool> batch = exec_->registry()->get("batch");
  platform::Result<ToolOutput> out =
      batch->execute(json{{"invocations", numbered_calls(kMostBatchCalls + 1, "touch ran; ")}},
                     ctx_, platform::CancellationToken::none());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->success);
  EXPECT_NE(out->content.find("at most " + std::to_string(kMostBatchCalls)), std::string::npos)
      << out->content;
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
}

TEST_F(BatchToolTest, DeniedCommandInsideBatchIsDenied) {
  auto gate = std::make_shared<PolicyGate>();
  ctx_.call_gate = gate;
  fs::path victim = dir_.path() / "keep.txt";
  std::ofstream(victim) << "precious";
  platform::Result<ToolOutput> out =
      run({{{"tool", "bash"}, {"args", {{"command", "rm -f keep.txt"}}}},
           {{"tool", "bash"}, {"args", {{"command", "echo hello"}}}}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content,
            "--- [1: bash] ---\nERROR: Permission denied for tool bash\n\n"
            "--- [2: bash] ---\nhello rewritten\n\n");
  EXPECT_FALSE(out->success);
  EXPECT_TRUE(fs::exists(victim));
  std::lock_guard<std::mutex> lock(gate->mu);
  EXPECT_EQ(gate->seen.size(), 2u);
}

TEST_F(BatchToolTest, ExecutorChecksAndSnapshotsApplyToInnerCalls) {
  permissions::PermissionPolicy guard;
  guard.add_deny("Bash(rm:*)");
  exec_->set_guard_policy(std::make_shared<permissions::PermissionPolicy>(guard));
  std::ofstream(dir_.path() / "f.txt") << "old";
  TempDir outside;

  platform::Result<ToolOutput> out =
      run({{{"tool", "bash"}, {"args", {{"command", "rm -rf ."}}}},
           {{"tool", "write"}, {"args", {{"file_path", (outside.path() / "x").string()}}}},
           {{"tool", "write"}, {"args", {{"file_path", "f.txt"}}}}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content,
            "--- [1: bash] ---\nERROR: Defense-in-depth: Tool 'bash' is blocked by guard "
            "permission policy\n\n"
            "--- [2: write] ---\nERROR: Workspace boundary violation: tool 'write' path '" +
                (outside.path() / "x").string() + "' escapes workspace '" + dir_.path().string() +
                "'\n\n"
                "--- [3: write] ---\nwrote f.txt\n");
  EXPECT_FALSE(fs::exists(outside.path() / "x"));
  std::vector<VersionSummary> versions = exec_->file_history()->list_versions("f.txt");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].size, 3u);  // "old", saved before the write
  EXPECT_EQ(versions[0].tool_name, "write");
}

TEST_F(BatchToolTest, ThrowingTaskFailsOnlyItsOwnCall) {
  // The executor turns what the tool throws into that call's failed result.
  platform::Result<ToolOutput> out = run({{{"tool", "bash"}, {"args", {{"command", "true"}}}},
                                          {{"tool", "write"}, {"args", {{"file_path", "throw"}}}}});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->content,
            "--- [1: bash] ---\n\n--- [2: write] ---\nERROR: Tool write failed: boom\n\n");
}

TEST_F(BatchToolTest, CancellingTheBatchStopsItsCalls) {
  platform::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  const auto start = Clock::now();
  platform::Result<ToolOutput> out =
      run({{{"tool", "bash"}, {"args", {{"command", "sleep 60"}}}}}, cancel);
  canceller.join();
  EXPECT_FALSE(out.ok());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
}

TEST_F(BatchToolTest, OutlivedRegistryIsAnError) {
  std::shared_ptr<Tool> batch = exec_->registry()->get("batch");
  exec_.reset();
  platform::Result<ToolOutput> out =
      batch->execute(json{{"invocations", {{{"tool", "bash"}, {"args", {{"command", "true"}}}}}}},
                     ctx_, platform::CancellationToken::none());
  EXPECT_FALSE(out.ok());
}

}  // namespace
}  // namespace kelvra::core::tools::builtin
