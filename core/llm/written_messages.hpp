// The JSON text of a conversation's messages as the latest request wrote them, kept so that the
// next request of the same conversation writes only the messages that are new or changed.
//
// A run sends the whole conversation with every model call, and it only grows between calls: at
// a thousand messages, writing them all again is most of a turn's cost. Each message is compared
// with the one kept at the same position; only an exact match (the same text, the same JSON
// values of the same types) reuses the kept text, so the body is byte for byte what writing every
// message would give.
//
// A run whose text would be large (a tool result of megabytes, say) is not kept at all and is
// written afresh each time: writing it costs about what comparing it with a kept copy and copying
// its kept text would, and keeping both would hold the conversation three times over.
//
//   WrittenMessages kept;  // one per client, for its life
//   w.begin_array();
//   kept.write(w, messages, [](const Message&) { return true; },
//              [](Writer& w, const Message& m) { json_write(w, m); });
//   w.end_array();
//
// A provider whose wire format joins neighbouring messages into one (all tool results of a turn
// in one user message, say) writes runs of messages: `run_end` says where the run that starts at
// a position ends, and a run is reused only when each of its messages matches.
//
// Compact text only: a pretty writer's text depends on where it stands, so it is always written
// afresh. Safe to share between threads: a call that finds the store busy writes without it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/types.hpp"
#include "platform/json/writer.hpp"

namespace kelvra::core::llm {

class WrittenMessages {
 public:
  using WriteRun = std::function<void(platform::json::Writer&, std::span<const Message>)>;
  // The end (exclusive, greater than `begin`) of the run of messages that starts at `begin`.
  using RunEnd = std::function<size_t(const std::vector<Message>&, size_t begin)>;

  // Writes what `write_one` writes for one message (any number of array elements) into the open
  // array of `w`, for every message in order. A message for which `reusable` is false is written
  // afresh and leaves the kept text alone. Afterwards the store keeps the text of these messages.
  void write(platform::json::Writer& w, const std::vector<Message>& messages,
             const std::function<bool(const Message&)>& reusable,
             const std::function<void(platform::json::Writer&, const Message&)>& write_one);
  // The same for runs of messages: `write_run` writes a whole run, which is reused when none of
  // its messages is unreusable and each matches the kept one.
  void write_runs(platform::json::Writer& w, const std::vector<Message>& messages,
                  const std::function<bool(const Message&)>& reusable, const RunEnd& run_end,
                  const WriteRun& write_run);

  // Runs whose text would be larger than this (by written_size_hint) are not kept.
  static constexpr size_t kMaxKeptRun = 64 * 1024;

 private:
  struct Entry {
    bool kept = false;         // false for a position whose run was not reusable or too large
    std::vector<Message> run;  // the messages of the run that started here
    std::string text;          // the array elements, comma-separated, without brackets
    std::string loss;          // the writer's first_loss() for them
  };

  std::mutex mu_;
  std::vector<Entry> entries_;
  platform::json::WriteOptions options_;  // those the kept text was written with
};

// Whether two messages are written as the same JSON text by any writer: equal, with every JSON
// value of the same kind (1, 1u and 1.0 compare equal but are written apart) and every number of
// the same bits (0.0 and -0.0).
bool written_alike(const Message& a, const Message& b);
bool written_alike(const nlohmann::json& a, const nlohmann::json& b);

// About how many bytes of JSON text the messages (or the tool declarations) make when written:
// their strings with a little room for escapes, and the syntax around them. Cheap (no text is
// looked at byte by byte), for reserving a request body once instead of growing it.
size_t written_size_hint(std::span<const Message> messages);
size_t written_size_hint(const std::vector<ToolDefinition>& tools);

}  // namespace kelvra::core::llm
