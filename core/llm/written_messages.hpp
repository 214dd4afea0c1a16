// The JSON text of a conversation's messages as the latest request wrote them, kept so that the
// next request of the same conversation writes only the messages that are new or changed.
//
// A run sends the whole conversation with every model call, and it only grows between calls: at
// a thousand messages, writing them all again is most of a turn's cost. Each message is compared
// with the one kept at the same position; only an exact match (the same text, the same JSON
// values of the same types) reuses the kept text, so the body is byte for byte what writing every
// message would give.
//
//   WrittenMessages kept;  // one per client, for its life
//   w.begin_array();
//   kept.write(w, messages, [](const Message&) { return true; },
//              [](Writer& w, const Message& m) { json_write(w, m); });
//   w.end_array();
//
// Compact text only: a pretty writer's text depends on where it stands, so it is always written
// afresh. Safe to share between threads: a call that finds the store busy writes without it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/types.hpp"
#include "platform/json/writer.hpp"

namespace kelvra::core::llm {

class WrittenMessages {
 public:
  // Writes what `write_one` writes for one message (any number of array elements) into the open
  // array of `w`, for every message in order. A message for which `reusable` is false is written
  // afresh and leaves the kept text alone. Afterwards the store keeps the text of these messages.
  void write(platform::json::Writer& w, const std::vector<Message>& messages,
             const std::function<bool(const Message&)>& reusable,
             const std::function<void(platform::json::Writer&, const Message&)>& write_one);

 private:
  struct Entry {
    bool kept = false;  // false for a position whose message was not reusable
    Message message;
    std::string text;  // the array elements, comma-separated, without brackets
    std::string loss;  // the writer's first_loss() for them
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

}  // namespace kelvra::core::llm
