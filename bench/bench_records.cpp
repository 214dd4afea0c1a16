// Reading and writing a ~5 MB conversation through the record layer, against a plain
// nlohmann::json parse and dump of the same bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "core/llm/types.hpp"
#include "platform/json/json.hpp"

namespace {

using kelvra::core::llm::ContentBlock;
using kelvra::core::llm::Message;
using kelvra::core::llm::ToolResultContent;
using kelvra::core::llm::ToolResultContentField;

// A conversation of user prompts, assistant replies with tool calls, and tool results, with
// multi-byte characters, quotes, backslashes, newlines and control characters in its texts.
const std::string& conversation() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    const char* words[] = {"the",   "file",   "función", "naïve", "日本語", "path\\to\\x",
                           "\"q\"", "line\n", "tab\t",   "😀",    "return", "{braces}",
                           "\x01",  "café",   "const",   "size_t"};
    auto sentence = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += words[rng() % std::size(words)];
      }
      return s;
    };
    std::vector<Message> messages;
    size_t bytes = 0;
    size_t first_new = 0;
    for (int turn = 0; bytes < 5'000'000; ++turn) {
      messages.push_back(Message::user(sentence(40 + rng() % 60)));
      Message reply{"assistant", {ContentBlock::text(sentence(30 + rng() % 200))}, std::nullopt};
      std::string id = "toolu_" + std::to_string(turn);
      nlohmann::json input = {{"path", "src/" + sentence(2) + ".cpp"},
                              {"limit", rng() % 1000},
                              {"ratio", 0.25 * (rng() % 9)},
                              {"flags", {true, false, nullptr}},
                              {"pattern", sentence(5)}};
      reply.content.push_back(ContentBlock::tool_use(id, "read_file", input));
      messages.push_back(std::move(reply));
      if (turn % 4 == 3) {
        messages.push_back(Message{
            "user",
            {ContentBlock::tool_result(
                id,
                ToolResultContentField::list(
                    {ToolResultContent::text(sentence(200)),
                     ToolResultContent::image({"base64", "image/png", std::string(300, 'A')})}),
                false)},
            std::nullopt});
      } else {
        messages.push_back(Message::tool_result(id, sentence(300 + rng() % 400), turn % 7 == 0));
      }
      // Each message adds its own text and a comma to the array.
      for (size_t i = first_new; i < messages.size(); ++i) {
        bytes += kelvra::platform::json::to_text(messages[i]).size() + 1;
      }
      first_new = messages.size();
    }
    return kelvra::core::llm::messages_to_json(messages);
  }();
  return text;
}

void BM_records(benchmark::State& state) {
  const std::string& text = conversation();
  for (auto _ : state) {
    auto messages = kelvra::core::llm::messages_from_json(text);
    if (!messages.ok()) {
      state.SkipWithError(messages.error().display().c_str());
      return;
    }
    std::string out = kelvra::core::llm::messages_to_json(*messages);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_records)->Unit(benchmark::kMillisecond);

void BM_nlohmann(benchmark::State& state) {
  const std::string& text = conversation();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_records, BM_nlohmann);
