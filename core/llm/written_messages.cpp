#include "core/llm/written_messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace kelvra::core::llm {
namespace {

using platform::json::WriteOptions;
using platform::json::Writer;

bool same_options(const WriteOptions& a, const WriteOptions& b) {
  return a.pretty == b.pretty && a.widen_f32 == b.widen_f32 && a.sort_keys == b.sort_keys;
}

bool blocks_alike(const ContentBlock& a, const ContentBlock& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* use = a.as<ContentBlock::ToolUse>()) {
    const auto& other = std::get<ContentBlock::ToolUse>(b.value);
    return use->id == other.id && use->name == other.name &&
           written_alike(use->input.get(), other.input.get());
  }
  return a == b;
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
  using T = nlohmann::json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float: {
      const double x = a.get_ref<const nlohmann::json::number_float_t&>();
      const double y = b.get_ref<const nlohmann::json::number_float_t&>();
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    case T::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!written_alike(x[i], y[i])) return false;
      }
      return true;
    }
    case T::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !written_alike(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool written_alike(const Message& a, const Message& b) {
  if (a.role != b.role || a.reasoning_content != b.reasoning_content ||
      a.content.size() != b.content.size()) {
    return false;
  }
  for (size_t i = 0; i < a.content.size(); ++i) {
    if (!blocks_alike(a.content[i], b.content[i])) return false;
  }
  return true;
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
  // The conversation grows by a few messages per request: an eighth to spare instead of doubling,
  // which would leave most of a long conversation's array unused.
  if (entries_.capacity() < messages.size()) {
    entries_.reserve(messages.size() + messages.size() / 8 + 16);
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
    if (begin < entries_.size() && entries_[begin].kept &&
        std::equal(run.begin(), run.end(), entries_[begin].run.begin(), entries_[begin].run.end(),
                   [](const Message& a, const Message& b) { return written_alike(a, b); })) {
      if (!entries_[begin].text.empty()) w.raw(entries_[begin].text, entries_[begin].loss);
      continue;
    }
    // Only a run that is not kept can be a large one: a kept run it matched is small.
    if (written_size_hint(run) > kMaxKeptRun) {
      if (begin < entries_.size()) entries_[begin] = Entry{};
      write_run(w, run);
      continue;
    }
    // Written alone inside an array of its own, whose brackets are then left out.
    fresh.clear();
    Writer one(fresh, w.options());
    one.begin_array();
    write_run(one, run);
    one.end_array();
    Entry entry{true, std::vector<Message>(run.begin(), run.end()),
                fresh.substr(1, fresh.size() - 2), one.first_loss()};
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
