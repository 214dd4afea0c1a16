// Feeds arbitrary bytes, as the body of a streamed model reply, to the Anthropic reader (with a
// thinking store or without) or the OpenAI-compatible one (the first byte chooses), once whole and
// once cut into slices of sizes the next eight bytes seed. Besides the sanitizers' findings, it
// traps when the two readings differ (the times a reply's meta reports aside), or when anything
// follows a Failed item.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/llm/anthropic/stream_reader.hpp"
#include "core/llm/openai/internal/stream_assembler.hpp"
#include "core/llm/types.hpp"

namespace {

namespace llm = kelvra::core::llm;

// The slices of `body`: sizes from 1 byte to a few kilobytes, chosen by `seed`.
std::vector<std::string_view> slices(std::string_view body, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string_view> out;
  while (!body.empty()) {
    // Mostly small cuts (inside a character, a line end, a field name), now and then long ones.
    const size_t most = random() % 8 == 0 ? 4096 : 16;
    const size_t n = std::min<size_t>(body.size(), 1 + random() % most);
    out.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return out;
}

std::vector<llm::StreamEvent> read_anthropic(const std::vector<std::string_view>& pieces,
                                             bool store) {
  llm::anthropic::AnthropicStreamReader reader(
      {"anthropic", "m", "u", {}},
      store ? std::make_shared<llm::anthropic::ThinkingStore>() : nullptr);
  std::vector<llm::StreamEvent> events;
  for (std::string_view piece : pieces) {
    reader.feed(piece, events);
    if (reader.failed()) break;  // as the client stops reading
  }
  return events;
}

std::vector<llm::StreamEvent> read_openai(const std::vector<std::string_view>& pieces, bool) {
  std::vector<llm::StreamEvent> events;
  llm::openai::internal::StreamAssembler assembler(
      {"openai", "m", "u", {}},
      [&](llm::StreamEvent event) { events.push_back(std::move(event)); });
  for (std::string_view piece : pieces) {
    assembler.feed(piece);
    if (assembler.failed()) return events;  // as the client stops reading
  }
  assembler.finish();
  return events;
}

// The events with the times of each reply's meta left out: they are measured, not read.
std::vector<llm::StreamEvent> timeless(std::vector<llm::StreamEvent> events) {
  for (llm::StreamEvent& event : events) {
    if (auto* done = std::get_if<llm::StreamEvent::Done>(&event.value)) {
      if (done->response.meta) {
        done->response.meta->first_token_ms.reset();
        done->response.meta->duration_ms.reset();
      }
    }
  }
  return events;
}

bool failed_last(const std::vector<llm::StreamEvent>& events) {
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    if (std::holds_alternative<llm::StreamEvent::Failed>(events[i].value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const bool anthropic = (data[0] & 1) == 0;
  const bool store = (data[0] & 2) != 0;
  uint64_t seed = 0;
  std::memcpy(&seed, data + 1, sizeof seed);
  const std::string_view body(reinterpret_cast<const char*>(data) + 9, size - 9);
  auto read = anthropic ? read_anthropic : read_openai;
  const std::vector<llm::StreamEvent> whole = timeless(read({body}, store));
  const std::vector<llm::StreamEvent> sliced = timeless(read(slices(body, seed), store));
  if (!(whole == sliced)) __builtin_trap();
  if (!failed_last(whole)) __builtin_trap();
  return 0;
}
