// The whole Anthropic stream reader (SSE framing, UTF-8 decoding, reading each payload as an event
// record, building the StreamEvents and the final response) against parsing just the events' JSON
// payloads with nlohmann, the least any reader must do. The stream is one 20 MB message of text
// blocks and tool calls with small deltas, fed in 16 KiB pieces as a socket hands them over. Both
// report the stream's MB per second; the closing ratio is reader time over parse time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/llm/anthropic/stream_reader.hpp"

namespace {

using kelvra::core::llm::StreamEvent;
using kelvra::core::llm::anthropic::AnthropicStreamReader;
using nlohmann::json;

// Builds one synthetic message stream and times two ways of consuming it. stream() puts the
// message together through add(), which stores each event twice: framed as SSE text in bytes, and
// as the bare JSON text in payloads. The reader benchmark walks bytes and the parse benchmark
// walks payloads, so both cover the same events in the same order. The stream is a static built on
// the first call, which both benchmarks make ahead of their timed loops, and it stays constant
// afterwards.
constexpr size_t kStreamBytes = 20u << 20;
// Pieces are cut by size alone, so one can end inside a line or a multi-byte character and the
// reader has to carry the rest over. The stream exceeds 20 MiB, which is 1,280 full pieces, so a
// pass takes at least 1,281 feeds.
constexpr size_t kReadSize = 16 << 10;

struct Stream {
  std::string bytes;
  std::vector<std::string> payloads;
  size_t events = 0;
};

// The payload must have a string "type", which also names the SSE event; at() throws without it.
// dump() escapes newlines inside strings, so the "\n" among the sample words cannot break the
// single data line, and the blank line at the end closes the event.
void add(Stream& s, const json& payload) {
  std::string text = payload.dump();
  s.bytes += "event: ";
  s.bytes += payload.at("type").get<std::string>();
  s.bytes += "\ndata: ";
  s.bytes += text;
  s.bytes += "\n\n";
  s.payloads.push_back(std::move(text));
}

const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    out.bytes.reserve(kStreamBytes + 4096);
    const char* words[] = {"Hello", " wor", "ld, ", "the ",  "quick ", "brown ", "fox ",
                           "é",     "日本", "語 ",  "jumps", "\n",     " over",  " 42 "};
    // Joined, the parts read {"path": "src/main.cpp", "offset": 120, "limit": 40}. The cuts fall
    // inside keys and inside the numbers, so no part but the whole is valid JSON.
    const char* json_parts[] = {"{\"pa",    "th\": \"src/", "main.cpp", "\", \"off",
                                "set\": 1", "20, \"li",     "mit\": 4", "0}"};
    add(out, {{"type", "message_start"},
              {"message",
               {{"id", "msg_bench"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-bench"},
                {"content", json::array()},
                {"stop_reason", nullptr},
                {"usage", {{"input_tokens", 1200}, {"output_tokens", 1}}}}}});
    add(out, {{"type", "ping"}});
    size_t index = 0;
    size_t i = 0;
    // The size is tested only between rounds, so every block that is opened is also closed, and
    // the stream ends somewhat past kStreamBytes.
    while (out.bytes.size() < kStreamBytes) {
      // A text block of 40 deltas, then a tool call of 8 argument deltas.
      add(out, {{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "text"}, {"text", ""}}}});
      // i is not reset between blocks, so the text varies from block to block: i = 0 gives "Hello"
      // + "the ", i = 1 gives " wor" + "jumps", and the second text block starts at i = 40 with
      // words[12].
      for (int k = 0; k < 40; ++k, ++i) {
        add(out, {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta",
                   {{"type", "text_delta"},
                    {"text", std::string(words[i % 14]) + words[(i * 7 + 3) % 14]}}}});
      }
      add(out, {{"type", "content_block_stop"}, {"index", index}});
      ++index;
      add(out, {{"type", "content_block_start"},
                {"index", index},
                {"content_block",
                 {{"type", "tool_use"},
                  {"id", "toolu_" + std::to_string(index)},
                  {"name", "read_file"},
                  {"input", json::object()}}}});
      for (const char* part : json_parts) {
        add(out, {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
      }
      add(out, {{"type", "content_block_stop"}, {"index", index}});
      ++index;
    }
    add(out, {{"type", "message_delta"},
              {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
              {"usage", {{"output_tokens", 999}}}});
    add(out, {{"type", "message_stop"}});
    out.events = out.payloads.size();
    return out;
  }();
  return s;
}

void report(benchmark::State& state) {
  // Both benchmarks are credited with the framed stream's size, although the parse benchmark reads
  // only the payloads. With the same byte count on each side, the two rates differ only by time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().bytes.size()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(stream().bytes.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_anthropic_stream_reader(benchmark::State& state) {
  const std::string& bytes = stream().bytes;
  std::vector<StreamEvent> events;
  for (auto _ : state) {
    AnthropicStreamReader reader({"anthropic", "claude-bench", "http://127.0.0.1/v1/messages"});
    size_t produced = 0;
    for (size_t off = 0; off < bytes.size(); off += kReadSize) {
      // Cleared before each feed, so after the loop events holds just what the last piece
      // produced, and the check below sees whether that piece ended in Done.
      events.clear();
      reader.feed(std::string_view(bytes).substr(off, kReadSize), events);
      produced += events.size();
    }
    if (events.empty() || !std::holds_alternative<StreamEvent::Done>(events.back().value)) {
      state.SkipWithError("the stream did not end in a response");
    }
    benchmark::DoNotOptimize(produced);
  }
  report(state);
}
BENCHMARK(BM_anthropic_stream_reader)->Unit(benchmark::kMillisecond);

void BM_nlohmann_parse_payloads(benchmark::State& state) {
  const auto& payloads = stream().payloads;
  for (auto _ : state) {
    size_t parsed = 0;
    for (const auto& p : payloads) {
      // The parsed value is destroyed in each pass, so freeing its memory is part of the measured
      // time.
      auto value = json::parse(p);
      parsed += value.size();
    }
    benchmark::DoNotOptimize(parsed);
  }
  report(state);
}
BENCHMARK(BM_nlohmann_parse_payloads)->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_anthropic_stream_reader, BM_nlohmann_parse_payloads);
