// The agent loop's own cost per turn: a 200-turn run (one tool call per turn, then a final
// answer) against the scripted provider on 127.0.0.1 through the real Anthropic client, starting
// from histories of 10, 100 and 1000 messages, blocking and streamed. The time reported per
// iteration is the engine's time per turn: the run's wall time minus the time the server spent
// handling its requests (reading them included), divided by the number of model calls. A run from
// 10,000 messages reports the process's peak memory. The closing line is the figure for 1000
// messages, streamed. A queued variant runs the tool calls through a session lane queue and prints
// what the queue adds per tool call beside the direct run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "bench/interleaved.hpp"
#include "core/agent/agent_loop.hpp"
#include "core/llm/anthropic/client.hpp"
#include "core/llm/factory/factory.hpp"
#include "core/permissions/policy.hpp"
#include "core/permissions/types.hpp"
#include "core/queue/config.hpp"
#include "core/session_lane_queue/session_lane_queue.hpp"
#include "core/tools/executor.hpp"
#include "platform/json/json.hpp"
#include "testing/provider_server.hpp"

namespace {

using kelvra::core::agent::AgentConfig;
using kelvra::core::agent::AgentEvent;
using kelvra::core::agent::AgentLoop;
using kelvra::core::llm::Message;
using nlohmann::json;
namespace platform = kelvra::platform;
namespace tools = kelvra::core::tools;

constexpr int kToolTurns = 200;

class Noop : public tools::Tool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "Does nothing"; }
  platform::json::Value parameters() const override { return json{{"type", "object"}}; }
  platform::Result<tools::ToolOutput> execute(const platform::json::Value&,
                                              const tools::ToolContext&,
                                              const platform::CancellationToken&) override {
    return tools::ToolOutput::ok("ok: nothing to do");
  }
  // Stands for the many calls that are over in microseconds (a listing, a small read).
  bool finishes_quickly() const override { return true; }
};

class AllowAll : public kelvra::core::permissions::PermissionChecker {
 public:
  kelvra::core::permissions::PermissionDecision check(std::string_view,
                                                      const platform::json::Value&) const override {
    return kelvra::core::permissions::PermissionDecision::Allow;
  }
};

// Passes calls through to the real client and adds up the time spent inside complete(): in a
// blocking run, the wall time outside it is the loop's alone (no client, no transport).
class TimedClient : public kelvra::core::llm::LlmClient {
 public:
  explicit TimedClient(std::shared_ptr<kelvra::core::llm::LlmClient> inner)
      : inner_(std::move(inner)) {}
  platform::Result<kelvra::core::llm::LlmResponse> complete(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<kelvra::core::llm::ToolDefinition>& tools,
      const platform::CancellationToken& token) override {
    const auto start = std::chrono::steady_clock::now();
    auto r = inner_->complete(messages, system, tools, token);
    inside += std::chrono::steady_clock::now() - start;
    return r;
  }
  platform::Result<platform::Receiver<kelvra::core::llm::StreamEvent>> complete_streaming(
      const std::vector<Message>& messages, const std::optional<std::string>& system,
      const std::vector<kelvra::core::llm::ToolDefinition>& tools,
      const platform::CancellationToken& token) override {
    return inner_->complete_streaming(messages, system, tools, token);
  }
  std::chrono::steady_clock::duration inside{0};

 private:
  std::shared_ptr<kelvra::core::llm::LlmClient> inner_;
};

// The tool each turn calls: the no-op, or `read` of a small file of the workspace under a policy
// with a path rule, so that the call's path is resolved and judged as a real one is (kRead:
// "Read(secret/**)", kReadEnvRule: "Read(**/.env)"), or under a permissive policy.
enum class TurnTool { kNoop, kRead, kReadEnvRule, kReadPermissive };

bool reads(TurnTool tool) { return tool != TurnTool::kNoop; }

json script(bool stream, TurnTool tool = TurnTool::kNoop) {
  json replies = json::array();
  for (int i = 0; i < kToolTurns; ++i) {
    replies.push_back(
        {{"anthropic",
          {{"id", "msg"},
           {"model", "m"},
           {"stop_reason", "tool_use"},
           {"usage", {{"input_tokens", 100}, {"output_tokens", 10}}},
           {"content",
            {{{"type", "text"}, {"text", "Calling the tool once more."}},
             {{"type", "tool_use"},
              {"id", "toolu_" + std::to_string(i)},
              {"name", reads(tool) ? "read" : "noop"},
              {"input", reads(tool) ? json{{"file_path", "notes.txt"}} : json{{"step", i}}}}}}}},
         {"stream", stream}});
  }
  replies.push_back({{"anthropic",
                      {{"id", "msg"},
                       {"model", "m"},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 100}, {"output_tokens", 10}}},
                       {"content", {{{"type", "text"}, {"text", "All steps are done."}}}}}},
                     {"stream", stream}});
  return replies;
}

std::vector<Message> history_of(size_t n) {
  std::vector<Message> h;
  h.reserve(n);
  const std::string filler(160, 'x');
  for (size_t i = 0; i < n; ++i) {
    Message m = Message::user("message " + std::to_string(i) + " " + filler);
    if (i % 2) m.role = "assistant";
    h.push_back(std::move(m));
  }
  return h;
}

struct TurnCost {
  double engine_per_turn = 0;  // seconds: wall time less the server's handling, per model call
  double loop_per_turn = 0;    // seconds: wall time less the time inside the client, per call
  double wall_per_turn = 0;
};

// One 200-turn run from `history`, its tool calls through `queue` when one is given. The run takes
// the history over, as a session hands its own to the loop: the memory reported is the run's.
platform::Result<TurnCost> run_once(std::vector<Message> history, bool streamed,
                                    std::shared_ptr<kelvra::core::queue::SessionLaneQueue> queue,
                                    TurnTool tool = TurnTool::kNoop) {
  static const std::filesystem::path files = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "kelvra-bench-loop";
    std::filesystem::create_directories(dir / "secret");
    std::ofstream(dir / "notes.txt") << "line one\nline two\n";
    return std::filesystem::canonical(dir);
  }();
  const auto workspace = reads(tool) ? files : std::filesystem::temp_directory_path();
  auto executor = std::make_shared<tools::ToolExecutor>(workspace);
  executor->register_dynamic_tool(std::make_shared<Noop>());
  AgentConfig config = AgentConfig::make_default();
  config.max_tool_rounds = kToolTurns + 10;
  if (reads(tool)) {
    auto policy = std::make_shared<kelvra::core::permissions::PermissionPolicy>(
        kelvra::core::permissions::PermissionPolicy::permissive());
    if (tool == TurnTool::kRead) policy->add_deny("Read(secret/**)");
    if (tool == TurnTool::kReadEnvRule) policy->add_deny("Read(**/.env)");
    policy->workspace = workspace.string();
    config.permission_checker = policy;
    config.tools.push_back({"read", "Reads a file", json{{"type", "object"}}});
  } else {
    config.permission_checker = std::make_shared<AllowAll>();
    config.tools.push_back({"noop", "Does nothing", json{{"type", "object"}}});
  }

  kelvra::testing::ScriptedProviderServer server;
  server.keep_bodies(false);  // the peak memory reported is the engine's
  if (!server.start().ok() || !server.add_script(script(streamed, tool)).ok()) {
    return platform::Error("server failed");
  }
  auto client = kelvra::core::llm::factory::create_client_with_config(
      kelvra::core::llm::factory::LlmConfig("anthropic", "m", "sk-bench")
          .with_base_url(server.url() + "/v1"));
  if (!client.ok()) return platform::Error("client failed");
  auto timed = std::make_shared<TimedClient>(*client);
  AgentLoop loop(config, tools::ToolContext::make(workspace), timed, executor, std::move(queue));
  std::optional<kelvra::core::agent::EventSender> tx;
  std::thread reader;
  if (streamed) {
    auto [s, r] = platform::bounded<AgentEvent>(256);
    tx = std::move(s);
    reader = std::thread([r = std::move(r)]() mutable {
      while (r.recv().ok()) {
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  auto result =
      loop.execute_loop_inner(std::move(history), "run the steps", "run the steps",
                              std::string("bench"), std::move(tx), platform::CancellationToken());
  const auto wall = std::chrono::steady_clock::now() - start;
  if (reader.joinable()) reader.join();
  if (!result.ok()) return std::move(result).error();
  if (result->tool_calls_count != kToolTurns) return platform::Error("wrong number of tool calls");
  const double calls = static_cast<double>(server.request_count());
  const double server_s = std::chrono::duration<double>(server.total_handling_time()).count();
  const double wall_s = std::chrono::duration<double>(wall).count();
  return TurnCost{(wall_s - server_s) / calls,
                  (wall_s - std::chrono::duration<double>(timed->inside).count()) / calls,
                  wall_s / calls};
}

void loop_turns(benchmark::State& state, TurnTool tool) {
  const size_t history_size = static_cast<size_t>(state.range(0));
  const bool streamed = state.range(1) != 0;
  double engine_total = 0;
  double loop_total = 0;
  double wall_total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto cost = run_once(history_of(history_size), streamed, nullptr, tool);
    if (!cost.ok()) {
      state.SkipWithError(cost.error().display().c_str());
      return;
    }
    state.SetIterationTime(cost->engine_per_turn);
    engine_total += cost->engine_per_turn;
    loop_total += cost->loop_per_turn;
    wall_total += cost->wall_per_turn;
    ++runs;
  }
  state.counters["history"] = static_cast<double>(history_size);
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // The process's peak so far: the runs before this one had smaller histories.
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  state.counters["wall_us_per_turn"] = wall_total / runs * 1e6;
  state.counters["engine_us_per_turn"] = engine_total / runs * 1e6;
  // Blocking runs only: the loop's share without the provider client and the transport.
  if (!streamed) state.counters["loop_only_us_per_turn"] = loop_total / runs * 1e6;
}

void BM_LoopTurn(benchmark::State& state) { loop_turns(state, TurnTool::kNoop); }

// The same blocking run from 10 messages with every tool call going through a session lane queue
// (its Execute lane, Internal), paired with a direct run in each iteration: the difference of the
// loop's own time per turn (the client's time left out) is what the queue adds to one tool call.
// Medians of the pairs, since a shared machine makes single runs noisy.
void BM_LoopTurnQueued(benchmark::State& state) {
  std::vector<double> queued_s, direct_s, added_s;
  for (auto _ : state) {
    auto queue = kelvra::core::session_lane_queue::SessionLaneQueue::create(
        "bench", kelvra::core::queue::SessionQueueConfig::make_default(), nullptr);
    if (!queue.ok()) {
      state.SkipWithError(queue.error().display().c_str());
      return;
    }
    (*queue)->start();
    auto direct = run_once(history_of(10), false, nullptr);
    auto queued = run_once(history_of(10), false, *queue);
    if (!direct.ok() || !queued.ok()) {
      state.SkipWithError((direct.ok() ? queued : direct).error().display().c_str());
      return;
    }
    state.SetIterationTime(queued->loop_per_turn);
    queued_s.push_back(queued->loop_per_turn);
    direct_s.push_back(direct->loop_per_turn);
    added_s.push_back(queued->loop_per_turn - direct->loop_per_turn);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_us_per_turn"] = median(direct_s) * 1e6;
  state.counters["queued_us_per_turn"] = median(queued_s) * 1e6;
  state.counters["queue_us_per_call"] = median(added_s) * 1e6;
}

BENCHMARK(BM_LoopTurnQueued)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(9);

BENCHMARK(BM_LoopTurn)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->ArgNames({"history", "streamed"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);
// The same turns, each calling `read` on a small file under a policy with a path rule: beside
// BM_LoopTurn, what a path tool call costs a turn (resolving, judging and opening the path).
void BM_LoopTurnPathTool(benchmark::State& state) { loop_turns(state, TurnTool::kRead); }
BENCHMARK(BM_LoopTurnPathTool)
    ->Args({1000, 1})
    ->ArgNames({"history", "streamed"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);
// The same read turns under a permissive policy: what the call itself costs (looking up, opening
// and reading the file), without a rule to judge it by. Beside BM_LoopTurn at the same history,
// one run of each is small enough to profile a read call alone.
void BM_LoopTurnReadPermissive(benchmark::State& state) {
  loop_turns(state, TurnTool::kReadPermissive);
}
BENCHMARK(BM_LoopTurnReadPermissive)
    ->Args({1000, 1})
    ->ArgNames({"history", "streamed"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);

// The read turn under "Read(**/.env)" beside the same turn in a permissive session and the no-op
// turn, from 1000 messages, streamed, the three run in turn (bench/interleaved.hpp): what the rule
// adds to a read is read_rule_us - read_permissive_us; rule_over_permissive is the rule's read
// turn over the no-op turn, divided by the permissive read turn over the no-op turn. A shared
// machine's speed drifts from run to run by more than a read costs, so each difference is taken
// within a round (the three runs of a round follow each other) and the medians of those are
// compared, over at least 30 rounds.
void BM_LoopTurnReadUnderRule(benchmark::State& state) {
  std::string failed;
  auto side = [&](TurnTool tool, double& out) {
    return [&failed, &out, tool] {
      auto cost = run_once(history_of(1000), true, nullptr, tool);
      if (!cost.ok()) {
        failed = cost.error().display();
        return;
      }
      out = cost->engine_per_turn;
    };
  };
  double noop = 0;
  double permissive = 0;
  double rule = 0;
  std::vector<double> noop_s, permissive_s, rule_s;
  auto kept = [](double& from, std::vector<double>& into) { return [&] { into.push_back(from); }; };
  const auto times = kelvra::bench::interleaved(
      {{"noop", side(TurnTool::kNoop, noop), [] {}, kept(noop, noop_s)},
       {"read permissive", side(TurnTool::kReadPermissive, permissive), [] {},
        kept(permissive, permissive_s)},
       {"read under the rule", side(TurnTool::kReadEnvRule, rule), [] {}, kept(rule, rule_s)}},
      30, 60);
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // The engine's own time per turn (the server's left out), not the runs' wall time; the first
  // run of each side is the untimed one.
  for (auto* v : {&noop_s, &permissive_s, &rule_s}) {
    if (!v->empty()) v->erase(v->begin());
  }
  std::vector<double> permissive_over_noop, rule_over_noop, rule_over_read;
  for (size_t i = 0; i < noop_s.size() && i < permissive_s.size() && i < rule_s.size(); ++i) {
    permissive_over_noop.push_back(permissive_s[i] - noop_s[i]);
    rule_over_noop.push_back(rule_s[i] - noop_s[i]);
    rule_over_read.push_back(rule_s[i] - permissive_s[i]);
  }
  const double read_cost = kelvra::bench::median_of(permissive_over_noop);
  const double rule_read_cost = kelvra::bench::median_of(rule_over_noop);
  const double r = kelvra::bench::median_of(rule_s);
  for (auto _ : state) state.SetIterationTime(r);
  state.counters["noop_us"] = kelvra::bench::median_of(noop_s) * 1e6;
  state.counters["read_permissive_us"] = kelvra::bench::median_of(permissive_s) * 1e6;
  state.counters["read_rule_us"] = r * 1e6;
  state.counters["rule_adds_us"] = kelvra::bench::median_of(rule_over_read) * 1e6;
  state.counters["rule_over_permissive"] = read_cost > 0 ? rule_read_cost / read_cost : 0;
  state.counters["rounds"] = static_cast<double>(times.rounds);
}
BENCHMARK(BM_LoopTurnReadUnderRule)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// The longest history, streamed, once: its time per turn shows whether the cost stays linear, and
// its peak_rss_mb is the memory a run of that size needs (the bodies reach 2.3 MB).
void BM_LoopTurnLong(benchmark::State& state) { BM_LoopTurn(state); }
BENCHMARK(BM_LoopTurnLong)
    ->Args({10000, 1})
    ->ArgNames({"history", "streamed"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1);

// For comparison: what writing the conversation as JSON text alone costs at the size it reaches
// by the middle of a run (the history plus 200 messages), the work every model call repeats.
void BM_WriteConversation(benchmark::State& state) {
  const std::vector<Message> messages = history_of(static_cast<size_t>(state.range(0)) + 200);
  for (auto _ : state) {
    std::string text = kelvra::core::llm::messages_to_json(messages);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_WriteConversation)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The whole request body of a model call at that size, as the Anthropic client writes it.
void BM_RequestBody(benchmark::State& state) {
  const std::vector<Message> messages = history_of(static_cast<size_t>(state.range(0)) + 200);
  const std::vector<kelvra::core::llm::ToolDefinition> tools = {
      {"noop", "Does nothing", json{{"type", "object"}}}};
  kelvra::core::llm::anthropic::AnthropicClient client("sk-bench", "m", nullptr);
  const std::optional<std::string> system = std::string(2000, 's');
  for (auto _ : state) {
    std::string body = client.request_body(messages, system, tools, true);
    benchmark::DoNotOptimize(body);
  }
}

// For comparison: the messages of that body turned into a JSON value and written from it, the
// way that goes through a tree.
void BM_RequestBodyThroughValue(benchmark::State& state) {
  const std::vector<Message> messages = history_of(static_cast<size_t>(state.range(0)) + 200);
  for (auto _ : state) {
    std::string body = platform::json::dump(platform::json::to_value(messages));
    benchmark::DoNotOptimize(body);
  }
}

BENCHMARK(BM_RequestBody)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestBodyThroughValue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

KELVRA_BENCH_VALUE(BM_LoopTurn, "ns");
