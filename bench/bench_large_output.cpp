// A session turn whose tool call produces 50 MB: `read` of a 50 MB file and `bash` printing one,
// each against its floor in the same run. A turn is one send of a session (with its hook engine,
// its event tracking and the real Anthropic client) against the scripted provider on 127.0.0.1:
// the model calls the tool, then answers. The floor is the same turn with a tool doing only the
// work no implementation can skip, and handing the model just as much text as the real one did:
// for `bash`, running the same command and draining its output through a pipe, keeping nothing
// but that text; for `read`, reading that much of the file. Turns and floors alternate; each
// figure is a median. The closing ratio is the larger of the two.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/agent_api/agent.hpp"
#include "core/tools/types.hpp"
#include "testing/provider_server.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace platform = kelvra::platform;
namespace tools = kelvra::core::tools;
using kelvra::core::agent_api::Agent;
using kelvra::core::agent_api::AgentSession;
using kelvra::core::agent_api::SessionOptions;
using nlohmann::json;

constexpr std::size_t kFileBytes = 50'000'000;
// Rounds per tool: a read turn takes milliseconds, a bash turn tens of them.
constexpr int kReadRounds = 41;
constexpr int kBashRounds = 15;
const char* const kCommand = "cat big.txt";

// The first `keep` bytes of `path`, read and nothing else.
class ReadFloor : public tools::Tool {
 public:
  ReadFloor(fs::path path, std::size_t keep) : path_(std::move(path)), keep_(keep) {}
  std::string name() const override { return "read_floor"; }
  std::string description() const override { return "Reads the start of a file"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value&,
                                              const tools::ToolContext&,
                                              const platform::CancellationToken&) override {
    std::string out(keep_, '\0');
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return platform::Error("open failed");
    std::size_t got = 0;
    while (got < keep_) {
      const ssize_t n = ::read(fd, out.data() + got, keep_ - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return tools::ToolOutput::ok(std::move(out));
  }

 private:
  fs::path path_;
  std::size_t keep_;
};

// Runs the command through bash with its output on a pipe, drained into one small buffer; keeps
// the first `keep` bytes.
class DrainFloor : public tools::Tool {
 public:
  DrainFloor(fs::path workspace, std::size_t keep)
      : workspace_(std::move(workspace)), keep_(keep) {}
  std::string name() const override { return "drain_floor"; }
  std::string description() const override { return "Runs a command, keeping nothing"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value&,
                                              const tools::ToolContext&,
                                              const platform::CancellationToken&) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, workspace_.c_str());
    const std::string script = kCommand;
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      return platform::Error("spawn failed");
    }
    std::string kept;
    kept.reserve(keep_);
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      if (kept.size() < keep_) {
        kept.append(buf, std::min(static_cast<std::size_t>(n), keep_ - kept.size()));
      }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return tools::ToolOutput::ok(std::move(kept));
  }

 private:
  fs::path workspace_;
  std::size_t keep_;
};

json reply(const json& content, const std::string& stop) {
  return {{"stream", true},
          {"anthropic",
           {{"id", "msg"},
            {"model", "m"},
            {"stop_reason", stop},
            {"usage", {{"input_tokens", 100}, {"output_tokens", 10}}},
            {"content", content}}}};
}

struct Fixture {
  kelvra::testing::TempDir ws;
  kelvra::testing::ScriptedProviderServer server;
  std::shared_ptr<AgentSession> session;

  Fixture() {
    {
      std::ofstream out(ws.path() / "big.txt", std::ios::binary);
      std::string line;
      for (std::size_t written = 0, n = 0; written < kFileBytes; written += line.size(), ++n) {
        line = "line " + std::to_string(n) +
               ": the quick brown fox jumps over the lazy dog, again and again and again.\n";
        line.resize(std::min(line.size(), kFileBytes - written));
        out << line;
      }
    }
    server.keep_bodies(false);
    if (!server.start().ok()) std::abort();
    auto agent = Agent::create(
        "default_model = \"anthropic/m\"\nproviders {\n  name = \"anthropic\"\n  api_key = "
        "\"sk-bench\"\n  base_url = \"" +
        server.url() + "/v1\"\n  models { id = \"m\" }\n}\n");
    if (!agent.ok()) std::abort();
    auto made = (*agent)->session(ws.path().string(), SessionOptions().with_permissive_policy());
    if (!made.ok()) std::abort();
    session = *made;
  }

  // One turn calling `tool` with `input`: its wall time, and the size of the tool's result.
  std::pair<double, std::size_t> turn(const std::string& tool, const json& input) {
    const json call =
        json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", tool}, {"input", input}}});
    if (!server.add_reply(reply(call, "tool_use")).ok() ||
        !server.add_reply(reply(json::array({{{"type", "text"}, {"text", "Seen."}}}), "end_turn"))
             .ok()) {
      std::abort();
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = session->send("look at it", std::vector<kelvra::core::llm::Message>{});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok() || result->messages.size() < 3) std::abort();
    std::size_t size = 0;
    for (const auto& block : result->messages[2].content) {
      if (const auto* r = block.as<kelvra::core::llm::ContentBlock::ToolResult>()) {
        if (const std::string* text = r->content.as_text()) size = text->size();
      }
    }
    return {took, size};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The medians of the tool whose ratio to its floor is the larger so far.
struct Worst {
  double turn = 0;
  double floor = 1;
};
Worst& worst() {
  static Worst w;
  return w;
}

// The tool's turn against its floor's, alternating; reports the tool's median as the time.
void measure(benchmark::State& state, const std::string& tool, const json& input, bool drain,
             int rounds) {
  Fixture& f = fixture();
  // What the tool hands the model sets what the floor hands it.
  const std::size_t kept = f.turn(tool, input).second;
  std::shared_ptr<tools::Tool> floor;
  if (drain) {
    floor = std::make_shared<DrainFloor>(f.ws.path(), kept);
  } else {
    floor = std::make_shared<ReadFloor>(f.ws.path() / "big.txt", kept);
  }
  f.session->tool_executor()->register_dynamic_tool(floor);
  (void)f.turn(floor->name(), json::object());
  std::vector<double> ours, floors;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(f.turn(tool, input).first);
      floors.push_back(f.turn(floor->name(), json::object()).first);
    }
    state.SetIterationTime(median(ours));
  }
  const double ratio = median(ours) / median(floors);
  state.counters["turn_ms"] = median(ours) * 1e3;
  state.counters["floor_ms"] = median(floors) * 1e3;
  state.counters["result_kb"] = static_cast<double>(kept) / 1024.0;
  state.counters["ratio_to_floor"] = ratio;
  std::printf("%s: turn %.2f ms, floor %.2f ms, ratio to floor %.3f (result %zu bytes)\n",
              tool.c_str(), median(ours) * 1e3, median(floors) * 1e3, ratio, kept);
  if (ratio > worst().turn / worst().floor) worst() = {median(ours), median(floors)};
}

void BM_ReadLargeOutput(benchmark::State& state) {
  measure(state, "read", json{{"file_path", "big.txt"}, {"limit", 100000000}}, false, kReadRounds);
}
BENCHMARK(BM_ReadLargeOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BashLargeOutput(benchmark::State& state) {
  measure(state, "bash", json{{"command", kCommand}}, true, kBashRounds);
}
BENCHMARK(BM_BashLargeOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The two medians of the tool further from its floor, for the closing ratio.
void BM_WorseTurn(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(worst().turn);
}
BENCHMARK(BM_WorseTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WorseFloor(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(worst().floor);
}
BENCHMARK(BM_WorseFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

KELVRA_BENCH_RATIO(BM_WorseTurn, BM_WorseFloor);
