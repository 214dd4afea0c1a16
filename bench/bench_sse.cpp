// Reading a streamed Anthropic reply: our SSE decoder plus a JSON parse of every event's data,
// against parsing the same payloads alone (what the reader cannot avoid). The stream is 20 MB of
// small text and tool-argument deltas, fed in 16 KiB pieces as a socket would hand them over.
// Each benchmark reports the stream's MB per second.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "platform/sse.hpp"

namespace {

// A floor, not an exact size: 20 << 20 is 20,971,520 bytes, and the generator stops after the
// first event that reaches it.
constexpr size_t kStreamBytes = 20u << 20;
constexpr size_t kReadSize = 16 << 10;

struct Stream {
  std::string bytes;
  // The JSON of the delta events only, in stream order; the opening message_start is in `bytes`
  // alone.
  std::vector<std::string> payloads;
};

// Built once, on the first call. The benchmarks call it before their timed loops, so generating
// the stream is not measured.
const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    const char* words[] = {"Hello", " wor", "ld, ", "the ",  "quick ", "brown ", "fox ",
                           "é",     "日本", "語 ",  "jumps", "\\n",    " over",  " 42 "};
    const char* json_parts[] = {"{\"pa",    "th\": \"src/", "main.cpp", "\", \"off",
                                "set\": 1", "20, \"li",     "mit\": 4", "0}"};
    // The size is checked before an event is appended, so the last one runs past kStreamBytes; the
    // slack takes it without a reallocation.
    out.bytes.reserve(kStreamBytes + 4096);
    out.bytes +=
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
        "\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n";
    size_t i = 0;
    while (out.bytes.size() < kStreamBytes) {
      nlohmann::json delta;
      // Seven events in ten are text, three are tool arguments: i = 7, 8, 9 take parts 7, 0 and 1,
      // so the fragments need not join into valid JSON.
      if (i % 10 < 7) {
        // (i * 7 + 3) % 14 is 3 for even i and 10 for odd, so i = 0 gives "Hello" + "the " and i =
        // 1 gives " wor" + "jumps".
        std::string text = std::string(words[i % 14]) + words[(i * 7 + 3) % 14];
        delta = {{"type", "text_delta"}, {"text", text}};
      } else {
        delta = {{"type", "input_json_delta"}, {"partial_json", json_parts[i % 8]}};
      }
      nlohmann::json ev = {{"type", "content_block_delta"}, {"index", i % 3}, {"delta", delta}};
      // dump() without an indent escapes newlines and stays on one line, so a single data line
      // holds the whole payload.
      std::string payload = ev.dump();
      out.bytes += "event: content_block_delta\ndata: ";
      out.bytes += payload;
      out.bytes += "\n\n";
      out.payloads.push_back(std::move(payload));
      ++i;
    }
    return out;
  }();
  return s;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().bytes.size()));
  // Counted in units of 1e6 bytes, so the stream is about 20.97 MB; at 100 ms per iteration that
  // reads about 210 MB/s.
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(stream().bytes.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_sse_decode_and_parse(benchmark::State& state) {
  const std::string& bytes = stream().bytes;
  std::vector<kelvra::platform::SseEvent> events;
  for (auto _ : state) {
    // A new decoder for each pass, but one for all its pieces, since a 16 KiB cut can fall inside
    // an event.
    kelvra::platform::SseDecoder decoder;
    size_t parsed = 0;
    for (size_t off = 0; off < bytes.size(); off += kReadSize) {
      events.clear();
      decoder.feed(std::string_view(bytes).substr(off, kReadSize), events);
      for (const auto& ev : events) {
        auto value = nlohmann::json::parse(ev.data);
        parsed += value.size();
      }
    }
    benchmark::DoNotOptimize(parsed);
  }
  report(state);
}
BENCHMARK(BM_sse_decode_and_parse)->Unit(benchmark::kMillisecond);

void BM_parse_only(benchmark::State& state) {
  const auto& payloads = stream().payloads;
  for (auto _ : state) {
    size_t parsed = 0;
    for (const auto& p : payloads) {
      auto value = nlohmann::json::parse(p);
      parsed += value.size();
    }
    benchmark::DoNotOptimize(parsed);
  }
  // Rated by the whole stream's size, not the payloads', so its MB/s compares directly with the
  // other benchmarks.
  report(state);
}
BENCHMARK(BM_parse_only)->Unit(benchmark::kMillisecond);

// The decoder's own share.
void BM_sse_decode_only(benchmark::State& state) {
  const std::string& bytes = stream().bytes;
  std::vector<kelvra::platform::SseEvent> events;
  for (auto _ : state) {
    kelvra::platform::SseDecoder decoder;
    size_t n = 0;
    for (size_t off = 0; off < bytes.size(); off += kReadSize) {
      events.clear();
      decoder.feed(std::string_view(bytes).substr(off, kReadSize), events);
      n += events.size();
    }
    benchmark::DoNotOptimize(n);
  }
  report(state);
}
BENCHMARK(BM_sse_decode_only)->Unit(benchmark::kMillisecond);

}  // namespace

KELVRA_BENCH_RATIO(BM_sse_decode_and_parse, BM_parse_only);
