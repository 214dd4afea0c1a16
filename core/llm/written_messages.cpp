#include "core/llm/written_messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

namespace kelvra::core::llm {
namespace {

using platform::json::WriteOptions;
using platform::json::Writer;

bool same_options(const WriteOptions& a, const WriteOptions& b) {
  return a.pretty == b.pretty && a.widen_f32 == b.widen_f32 && a.sort_keys == b.sort_keys;
}

// The keys of the fingerprint, drawn once per process: content made in advance cannot be tuned
// to give another content's fingerprint.
struct Keys {
  std::array<uint64_t, 6> k{};
  Keys() {
    std::random_device random;
    for (auto& key : k) key = (static_cast<uint64_t>(random()) << 32) ^ random();
  }
};

const Keys& keys() {
  static const Keys kKeys;
  return kKeys;
}

// The high and low halves of the full product, folded.
uint64_t fold_multiply(uint64_t x, uint64_t y) {
  __extension__ using u128 = unsigned __int128;
  const u128 product = static_cast<u128>(x) * y;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Two independent 64-bit lanes over 16 bytes a step. Each step is a bijection of a lane's state
// (an xor, a rotation and an odd multiplier), so no input can make a lane forget what came
// before it; every string is preceded by its length, so no two sequences of fields read alike.
class Fingerprinter {
 public:
  Fingerprinter() : k_(keys().k), a_(k_[4]), b_(k_[5]) {}

  void word(uint64_t v) { step(v, ~v); }

  void bytes(std::string_view s) {
    word(s.size());
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 16; p += 16, n -= 16) step(load(p), load(p + 8));
    if (n > 0) {
      char tail[16] = {};
      std::memcpy(tail, p, n);
      step(load(tail), load(tail + 8));
    }
  }

  void json(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    word(static_cast<uint64_t>(v.type()));
    switch (v.type()) {
      case T::boolean:
        word(v.get<bool>() ? 1 : 0);
        break;
      case T::number_integer:
        word(static_cast<uint64_t>(v.get_ref<const nlohmann::json::number_integer_t&>()));
        break;
      case T::number_unsigned:
        word(v.get_ref<const nlohmann::json::number_unsigned_t&>());
        break;
      case T::number_float:
        word(std::bit_cast<uint64_t>(v.get_ref<const nlohmann::json::number_float_t&>()));
        break;
      case T::string:
        bytes(v.get_ref<const nlohmann::json::string_t&>());
        break;
      case T::array:
        word(v.size());
        for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) json(item);
        break;
      case T::object:
        word(v.size());
        for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
          bytes(key);
          json(item);
        }
        break;
      case T::binary: {
        const auto& binary = v.get_binary();
        bytes(std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
        word(binary.has_subtype() ? binary.subtype() + 1 : 0);
        break;
      }
      default:  // null, discarded
        break;
    }
  }

  void source(const ImageSource& s) {
    bytes(s.type);
    bytes(s.media_type);
    bytes(s.data);
  }

  void message(const Message& m) {
    bytes(m.role);
    word(m.reasoning_content ? 1 : 0);
    if (m.reasoning_content) bytes(*m.reasoning_content);
    word(m.content.size());
    for (const auto& block : m.content) {
      word(block.value.index());
      if (const auto* text = block.as<ContentBlock::Text>()) {
        bytes(text->text);
      } else if (const auto* image = block.as<ContentBlock::Image>()) {
        source(image->source);
      } else if (const auto* use = block.as<ContentBlock::ToolUse>()) {
        bytes(use->id);
        bytes(use->name);
        json(use->input.get());
      } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
        bytes(result->tool_use_id);
        word(result->is_error ? (*result->is_error ? 2 : 1) : 0);
        word(result->content.value.index());
        if (const std::string* content = result->content.as_text()) {
          bytes(*content);
        } else {
          word(result->content.as_list()->size());
          for (const auto& item : *result->content.as_list()) {
            word(item.value.index());
            if (const auto* t = std::get_if<ToolResultContent::Text>(&item.value)) {
              bytes(t->text);
            } else {
              source(std::get<ToolResultContent::Image>(item.value).source);
            }
          }
        }
      }
    }
  }

  std::array<uint64_t, 2> done() const {
    return {a_ ^ fold_multiply(b_ ^ k_[0], k_[3]), b_ ^ fold_multiply(a_ ^ k_[2], k_[1])};
  }

 private:
  static uint64_t load(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  void step(uint64_t x, uint64_t y) {
    a_ = std::rotl(a_ ^ fold_multiply(x ^ k_[0], y ^ k_[1]), 29) * 0x9E3779B97F4A7C15ULL;
    b_ = std::rotl(b_ ^ fold_multiply(y ^ k_[2], x ^ k_[3]), 37) * 0xC2B2AE3D27D4EB4FULL;
  }

  const std::array<uint64_t, 6>& k_;
  uint64_t a_;
  uint64_t b_;
};

std::array<uint64_t, 2> fingerprint(std::span<const Message> run) {
  Fingerprinter f;
  f.word(run.size());
  for (const auto& m : run) f.message(m);
  return f.done();
}

// Room for the escapes of a string's text: tabs, newlines and quotation marks are common.
size_t string_hint(size_t n) { return n + n / 8 + 2; }

size_t json_hint(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      return string_hint(v.get_ref<const nlohmann::json::string_t&>().size());
    case T::array: {
      size_t n = 2;
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) n += json_hint(item) + 1;
      return n;
    }
    case T::object: {
      size_t n = 2;
      for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        n += string_hint(key.size()) + json_hint(item) + 2;
      }
      return n;
    }
    default:
      return 24;  // a number is at most this long written
  }
}

size_t source_hint(const ImageSource& s) {
  return 96 + string_hint(s.type.size()) + string_hint(s.media_type.size()) + s.data.size();
}

}  // namespace

bool written_alike(const nlohmann::json& a, const nlohmann::json& b) {
  Fingerprinter x;
  Fingerprinter y;
  x.json(a);
  y.json(b);
  return x.done() == y.done();
}

bool written_alike(const Message& a, const Message& b) {
  return fingerprint(std::span(&a, 1)) == fingerprint(std::span(&b, 1));
}

size_t written_size_hint(std::span<const Message> messages) {
  // Per message and per block: the keys, types and punctuation around the content.
  size_t n = 0;
  for (const auto& m : messages) {
    n += 48 + m.role.size();
    if (m.reasoning_content) n += 32 + string_hint(m.reasoning_content->size());
    for (const auto& block : m.content) {
      n += 64;
      if (const auto* text = block.as<ContentBlock::Text>()) {
        n += string_hint(text->text.size());
      } else if (const auto* image = block.as<ContentBlock::Image>()) {
        n += source_hint(image->source);
      } else if (const auto* use = block.as<ContentBlock::ToolUse>()) {
        // Some formats send the arguments as a string of their JSON text: escaped once more.
        n += use->id.size() + use->name.size() + string_hint(json_hint(use->input.get()));
      } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
        n += 32 + result->tool_use_id.size();
        if (const std::string* content = result->content.as_text()) {
          n += string_hint(content->size());
        } else {
          for (const auto& item : *result->content.as_list()) {
            if (const auto* t = std::get_if<ToolResultContent::Text>(&item.value)) {
              n += 48 + string_hint(t->text.size());
            } else {
              n += source_hint(std::get<ToolResultContent::Image>(item.value).source);
            }
          }
        }
      }
    }
  }
  return n;
}

size_t written_size_hint(const std::vector<ToolDefinition>& tools) {
  size_t n = 0;
  for (const auto& t : tools) {
    n += 96 + string_hint(t.name.size()) + string_hint(t.description.size()) +
         json_hint(t.parameters.get());
  }
  return n;
}

void WrittenMessages::write(Writer& w, const std::vector<Message>& messages,
                            const std::function<bool(const Message&)>& reusable,
                            const std::function<void(Writer&, const Message&)>& write_one) {
  write_runs(
      w, messages, reusable, [](const std::vector<Message>&, size_t begin) { return begin + 1; },
      [&write_one](Writer& out, std::span<const Message> run) {
        for (const auto& m : run) write_one(out, m);
      });
}

void WrittenMessages::write_runs(Writer& w, const std::vector<Message>& messages,
                                 const std::function<bool(const Message&)>& reusable,
                                 const RunEnd& run_end, const WriteRun& write_run) {
  const std::span<const Message> all(messages);
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || w.options().pretty) {
    for (size_t i = 0; i < messages.size();) {
      const size_t end = std::max(run_end(messages, i), i + 1);
      write_run(w, all.subspan(i, end - i));
      i = end;
    }
    return;
  }
  if (!same_options(options_, w.options())) {
    entries_.clear();
    options_ = w.options();
  }
  std::string fresh;
  for (size_t i = 0; i < messages.size();) {
    const size_t end = std::min(std::max(run_end(messages, i), i + 1), messages.size());
    const std::span<const Message> run = all.subspan(i, end - i);
    const size_t begin = i;
    i = end;
    if (!std::all_of(run.begin(), run.end(), reusable)) {
      write_run(w, run);
      continue;
    }
    if (written_size_hint(run) > kMaxKeptRun) {
      if (begin < entries_.size()) entries_[begin] = Entry{};
      write_run(w, run);
      continue;
    }
    const std::array<uint64_t, 2> print = fingerprint(run);
    if (begin < entries_.size() && entries_[begin].kept && entries_[begin].count == run.size() &&
        entries_[begin].print == print) {
      if (!entries_[begin].text.empty()) w.raw(entries_[begin].text, entries_[begin].loss);
      continue;
    }
    // Written alone inside an array of its own, whose brackets are then left out.
    fresh.clear();
    Writer one(fresh, w.options());
    one.begin_array();
    write_run(one, run);
    one.end_array();
    Entry entry{true, run.size(), print, fresh.substr(1, fresh.size() - 2), one.first_loss()};
    if (!entry.text.empty()) w.raw(entry.text, entry.loss);
    if (begin < entries_.size()) {
      entries_[begin] = std::move(entry);
    } else {
      entries_.resize(begin);  // positions skipped above hold nothing
      entries_.push_back(std::move(entry));
    }
  }
  // What lay beyond this conversation belongs to another one.
  if (entries_.size() > messages.size()) entries_.resize(messages.size());
}

}  // namespace kelvra::core::llm
