#include "core/llm/written_messages.hpp"

#include <nlohmann/json.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "platform/encoding.hpp"
#include "platform/json/digest.hpp"

namespace kelvra::core::llm {
namespace {

using platform::json::WriteOptions;
using platform::json::Writer;

bool same_options(const WriteOptions& a, const WriteOptions& b) {
  return a.pretty == b.pretty && a.widen_f32 == b.widen_f32 && a.sort_keys == b.sort_keys;
}

// A run's fingerprint, taken (but for text blocks, see fingerprint_message) through the
// messages' own record description (the one that reads and writes them as JSON), so that every
// field that decides their text is in it, a field added later included. A run that fills the
// digest's buffer more than once is hashed in pieces.
class Fingerprinted final : public platform::json::Digest {
 public:
  explicit Fingerprinted(uint64_t seed) : seed_(seed) {}

  uint64_t digest() {
    const std::string_view rest = gathered();
    if (!streaming_) return XXH3_64bits_withSeed(rest.data(), rest.size(), seed_);
    XXH3_64bits_update(&state_, rest.data(), rest.size());
    return XXH3_64bits_digest(&state_);
  }

 private:
  void take(const unsigned char* bytes, size_t n) override {
    if (!streaming_) {
      XXH3_64bits_reset_withSeed(&state_, seed_);
      streaming_ = true;
    }
    XXH3_64bits_update(&state_, bytes, n);
  }
  uint64_t hash_text(std::string_view s) override {
    return XXH3_64bits_withSeed(s.data(), s.size(), seed_);
  }

  uint64_t seed_;
  bool streaming_ = false;
  XXH3_state_t state_;
};

// One message into a run's fingerprint. A text block, most of any conversation, goes in by hand
// (its text after a tag that no block written through the description begins with); every other
// block goes through the description. The members are bound by name, so that a field added to
// a message or a text block fails to compile here instead of being left out of the fingerprint.
void fingerprint_message(platform::json::Digest& into, const Message& message) {
  const auto& [role, content, reasoning_content] = message;
  into.begin_object();
  into.string(role);
  into.u64(content.size());
  for (const ContentBlock& block : content) {
    const auto& [value] = block;
    if (const auto* text = std::get_if<ContentBlock::Text>(&value)) {
      const auto& [body] = *text;
      into.boolean(true);
      into.string(body);
    } else {
      json_write(into, block);  // an object: it begins with '{'
    }
  }
  if (reasoning_content) {
    into.string(*reasoning_content);
  } else {
    into.null();
  }
  into.end_object();
}

// The text of a message that is one text block and nothing more, or null. The members are bound
// by name for the reason fingerprint_message gives: a message that holds more is not plain.
const std::string* plain_text(const Message& message) {
  [[maybe_unused]] const auto& [role, content, reasoning_content] = message;
  if (content.size() != 1 || reasoning_content) return nullptr;
  const auto& [value] = content.front();
  const auto* text = std::get_if<ContentBlock::Text>(&value);
  if (text == nullptr) return nullptr;
  const auto& [body] = *text;
  return &body;
}

// Where `needle` lies in `text` as the start of a JSON string's contents (just after a quotation
// mark) within the first kPlainWindow bytes, or null: a first-byte scan and a comparison at each
// hit, so at most kPlainWindow comparisons of the needle whatever its bytes.
constexpr size_t kPlainWindow = 64;

const char* find_near_front(const char* text, size_t size, std::string_view needle) {
  if (needle.size() > size) return nullptr;
  const size_t last = std::min(kPlainWindow, size - needle.size());
  const char* at = text;
  const char* const stop = text + last + 1;
  while (at < stop) {
    at = static_cast<const char*>(std::memchr(at, needle.front(), static_cast<size_t>(stop - at)));
    if (at == nullptr) return nullptr;
    if (at > text && at[-1] == '"' && std::memcmp(at, needle.data(), needle.size()) == 0) {
      return at;
    }
    ++at;
  }
  return nullptr;
}

// The first block's size: what the conversation that begins a slot needs, between the smallest
// and kFirstBlock, so that the many short conversations a store may keep (a server's users' first
// prompts) hold little; each new block doubles the last, from kFirstBlock up to the largest.
constexpr size_t kSmallestBlock = 1024;
constexpr size_t kFirstBlock = 16 * 1024;
constexpr size_t kLargestBlock = 1024 * 1024;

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

uint64_t new_conversation_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
thread_local const UnchangedPrefix* t_unchanged = nullptr;
}  // namespace

UnchangedScope::UnchangedScope(const UnchangedPrefix& said) : said_(said), previous_(t_unchanged) {
  t_unchanged = &said_;
}

UnchangedScope::~UnchangedScope() { t_unchanged = previous_; }

struct WrittenMessages::Block {
  explicit Block(size_t size) : bytes(new char[size]), capacity(size) {}
  std::unique_ptr<char[]> bytes;
  size_t capacity;
  size_t used = 0;  // written once, never changed: bodies in flight may be reading them
  size_t live = 0;  // of those, the bytes entries use
};

// Seeded at random so that no text can be made to match another's fingerprint on purpose.
WrittenMessages::WrittenMessages(size_t max_kept_bytes)
    : max_kept_bytes_(max_kept_bytes), seed_(platform::random_u64()) {}

WrittenMessages::~WrittenMessages() = default;

size_t WrittenMessages::vouched(const std::vector<Message>& messages) const {
  const UnchangedPrefix* said = t_unchanged;
  if (said == nullptr || said->messages != &messages || last_.conversation == 0 ||
      said->conversation != last_.conversation || said->serial != last_.serial + 1 ||
      last_.slot >= slots_.size()) {
    return 0;
  }
  return std::min(
      {said->unchanged, last_.count, messages.size(), slots_[last_.slot].entries.size()});
}

size_t WrittenMessages::probe(const Slot& slot, const std::vector<Message>& messages) const {
  const size_t k = std::min(messages.size(), slot.entries.size());
  if (k == 0) return 0;
  size_t hits = 0;
  for (const size_t p : {size_t{0}, k / 2, k - 1}) {
    const Entry& e = slot.entries[p];
    if (e.block == nullptr || e.end <= p || e.end > messages.size()) continue;
    const auto run = std::span<const Message>(messages).subspan(p, e.end - p);
    if (same_plain(e, run) || fingerprint(run) == e.print) ++hits;
  }
  return hits;
}

size_t WrittenMessages::choose_slot(const std::vector<Message>& messages) const {
  if (vouched(messages) > 0) return last_.slot;
  // The slot that holds most of the probed messages; of those, the one whose conversation is
  // nearest this one's length (a conversation cut short, or one a message longer), then the one
  // written last.
  size_t best = slots_.size();
  size_t best_hits = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    const size_t hits = probe(slot, messages);
    if (hits == 0) continue;
    auto distance = [&](const Slot& s) {
      const size_t held = s.entries.size();
      return held > messages.size() ? held - messages.size() : messages.size() - held;
    };
    if (best == slots_.size() || hits > best_hits ||
        (hits == best_hits &&
         (distance(slot) < distance(slots_[best]) ||
          (distance(slot) == distance(slots_[best]) && slot.used > slots_[best].used)))) {
      best = i;
      best_hits = hits;
    }
  }
  // A slot no conversation holds, or room for a new one.
  constexpr size_t kNone = kMaxConversations;
  size_t free = slots_.size() < kMaxConversations ? slots_.size() : kNone;
  size_t oldest = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].empty()) free = i;
    if (slots_[i].used < slots_[oldest].used) oldest = i;
  }
  // A conversation far shorter than the one it begins like (another that starts alike, or one
  // cut short) takes a free slot while there is one, so that the longer one's text stays.
  if (best < slots_.size() &&
      (free == kNone || 2 * messages.size() >= slots_[best].entries.size())) {
    return best;
  }
  // Otherwise a free slot, or the one written longest ago.
  return free != kNone ? free : oldest;
}

size_t WrittenMessages::messages_size_hint(const std::vector<Message>& messages, bool spliced) {
  if (!spliced) return written_size_hint(messages);
  std::lock_guard lock(mu_);
  const size_t from = vouched(messages);
  const size_t hint = written_size_hint(std::span<const Message>(messages).subspan(from));
  const size_t slot = choose_slot(messages);
  const size_t live = slot < slots_.size() ? slots_[slot].live_bytes : 0;
  return from > 0 ? hint : hint - std::min(live, hint);
}

uint64_t WrittenMessages::fingerprint(std::span<const Message> run) const {
  Fingerprinted into(seed_);
  into.begin_array();
  for (const auto& m : run) fingerprint_message(into, m);
  into.end_array();
  return into.digest();
}

namespace {

// Whether `a` and `b` are written alike: every member of every definition the same.
bool same_definitions(const std::vector<ToolDefinition>& a, const std::vector<ToolDefinition>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Every member: a definition with one more does not bind here, so none is left out.
    const auto& [name, description, parameters] = a[i];
    if (name != b[i].name || description != b[i].description ||
        !platform::json::identical(parameters, b[i].parameters)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void WrittenMessages::write_tools(Writer& w, const std::vector<ToolDefinition>& tools,
                                  const std::function<void(Writer&)>& write_tools) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || w.options().pretty) return write_tools(w);
  // Compared with a copy of those last written rather than fingerprinted: walking the schemas
  // twice side by side costs less than hashing them, and a session offers the same ones again.
  const UnchangedPrefix* said = t_unchanged;
  const bool vouched = said != nullptr && said->tools == &tools && tools_.given == &tools &&
                       tools_.conversation != 0 && tools_.conversation == said->conversation &&
                       said->serial == tools_.serial + 1;
  // Definitions that never change, still alive where they were written from: the same ones.
  const std::vector<ToolDefinition>* lasting =
      said != nullptr && said->lasting_tools.get() == &tools ? &tools : nullptr;
  const bool lasted = lasting != nullptr && tools_.lasting.lock().get() == lasting;
  if (!tools_.kept || !same_options(tools_.options, w.options()) ||
      (!vouched && !lasted && !same_definitions(tools_.definitions, tools))) {
    tools_.kept = false;
    tools_.text.clear();
    Writer one(tools_.text, w.options());
    write_tools(one);
    tools_.loss = one.first_loss();
    tools_.definitions = tools;
    tools_.options = w.options();
    tools_.kept = true;
  }
  tools_.conversation = said != nullptr ? said->conversation : 0;
  tools_.serial = said != nullptr ? said->serial : 0;
  tools_.given = &tools;
  // Equal to what was written, so those lasting definitions stand for the text from now on.
  tools_.lasting = lasting != nullptr ? said->lasting_tools
                                      : std::shared_ptr<const std::vector<ToolDefinition>>();
  w.raw(tools_.text, tools_.loss);
}

void WrittenMessages::write_string(Writer& w, std::string_view text) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || w.options().pretty) return w.string(text);
  if (!string_.kept || string_.text != text || !same_options(string_.options, w.options())) {
    string_.kept = false;
    string_.written.clear();
    Writer one(string_.written, w.options());
    one.string(text);
    string_.loss = one.first_loss();
    string_.text.assign(text);
    string_.options = w.options();
    string_.kept = true;
  }
  w.raw(string_.written, string_.loss);
}

size_t WrittenMessages::tools_size_hint(const std::vector<ToolDefinition>& tools) {
  {
    std::lock_guard lock(mu_);
    if (tools_.kept) return tools_.text.size();
  }
  return written_size_hint(tools);
}

const char* WrittenMessages::keep(Slot& slot, std::string_view text, Block*& block) {
  const size_t need = text.size() + 1;  // and the comma after it
  auto& blocks = slot.blocks;
  if (blocks.empty() || blocks.back()->capacity - blocks.back()->used < need) {
    const size_t last = blocks.empty() ? 0 : blocks.back()->capacity;
    const size_t size = std::max(need, blocks.empty() && slot.first_block != 0
                                           ? slot.first_block
                                           : std::clamp(2 * last, kFirstBlock, kLargestBlock));
    blocks.push_back(std::make_shared<Block>(size));
    slot.block_bytes += size;
  }
  Block& b = *blocks.back();
  char* at = b.bytes.get() + b.used;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = ',';
  b.used += need;
  b.live += need;
  slot.live_bytes += need;
  block = &b;
  return at;
}

bool WrittenMessages::same_plain(const Entry& entry, std::span<const Message> run) {
  if (!entry.plain || run.size() != 1) return false;
  const std::string* text = plain_text(run.front());
  // A role, a text block and its text equal to those noted: the message is the one written,
  // field for field.
  return text != nullptr && text->size() == entry.plain_size &&
         run.front().role == entry.plain_role &&
         std::memcmp(entry.text + entry.plain_at, text->data(), text->size()) == 0;
}

void WrittenMessages::note_plain(Entry& entry, std::span<const Message> run) {
  entry.plain = false;
  if (run.size() != 1) return;
  const std::string* text = plain_text(run.front());
  if (text == nullptr) return;
  // Any place the text's bytes lie in the kept text will do: it is a copy of the text as it was.
  // Every provider's form puts a plain message's text near the front of its object (after its
  // first key and at most a block's opening), so only the first bytes are looked at: a search
  // through the whole text cost a long conversation's first write more than writing it. A text
  // not found there (one that writing escaped, say) is compared through its fingerprint.
  const void* found = text->empty() ? entry.text : find_near_front(entry.text, entry.size, *text);
  if (found == nullptr) return;
  entry.plain = true;
  entry.plain_at = static_cast<uint32_t>(static_cast<const char*>(found) - entry.text);
  entry.plain_size = static_cast<uint32_t>(text->size());
  entry.plain_role = run.front().role;
}

void WrittenMessages::forget(Slot& slot, Entry& entry) {
  if (entry.block != nullptr) {
    entry.block->live -= entry.size + 1;
    slot.live_bytes -= entry.size + 1;
  }
  entry = Entry{};
}

void WrittenMessages::clear_slot(size_t index) {
  slots_[index] = Slot{};
  if (last_.slot == index) last_ = LastWrite{};
}

void WrittenMessages::collect(size_t index) {
  Slot& slot = slots_[index];
  // The last block is kept while it has room: the next request's new messages go there.
  const Block* last = slot.blocks.empty() ? nullptr : slot.blocks.back().get();
  std::erase_if(slot.blocks, [&slot, last](const std::shared_ptr<Block>& b) {
    if (b->live != 0 || b.get() == last) return false;
    slot.block_bytes -= b->capacity;
    return true;
  });
  // Blocks mostly out of use (a conversation rewritten): start over, so that a slot never holds
  // much more than twice what it uses.
  if (slot.block_bytes > 2 * slot.live_bytes + 2 * kLargestBlock) clear_slot(index);
}

void WrittenMessages::bound(size_t kept) {
  size_t total = 0;
  for (const Slot& slot : slots_) total += slot.bytes();
  while (total > max_kept_bytes_) {
    size_t oldest = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (i == kept || slots_[i].empty()) continue;
      if (oldest == slots_.size() || slots_[i].used < slots_[oldest].used) oldest = i;
    }
    if (oldest == slots_.size()) return;  // the conversation just written alone is over it
    total -= slots_[oldest].bytes();
    clear_slot(oldest);  // its blocks live on in the bodies that took them, until those go
  }
}

size_t WrittenMessages::kept_conversations() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.empty(); }));
}

size_t WrittenMessages::kept_bytes() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Slot& slot : slots_) n += slot.block_bytes;
  return n;
}

size_t WrittenMessages::kept_text_bytes() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Slot& slot : slots_) n += slot.live_bytes;
  return n;
}

platform::RequestBody spliced_body(std::string text, std::span<const Writer::Splice> splices,
                                   std::vector<std::shared_ptr<const void>> owners) {
  std::vector<platform::RequestBody::Splice> spans;
  spans.reserve(splices.size());
  for (const auto& s : splices) spans.push_back({s.at, s.text});
  return platform::RequestBody(std::move(text), spans, std::move(owners));
}

void WrittenMessages::write(Writer& w, const std::vector<Message>& messages,
                            const std::function<bool(const Message&)>& reusable,
                            const std::function<void(Writer&, const Message&)>& write_one,
                            std::vector<std::shared_ptr<const void>>* owners) {
  write_runs(
      w, messages, reusable, [](const std::vector<Message>&, size_t begin) { return begin + 1; },
      [&write_one](Writer& out, std::span<const Message> run) {
        for (const auto& m : run) write_one(out, m);
      },
      owners);
}

void WrittenMessages::write_runs(Writer& w, const std::vector<Message>& messages,
                                 const std::function<bool(const Message&)>& reusable,
                                 const RunEnd& run_end, const WriteRun& write_run,
                                 std::vector<std::shared_ptr<const void>>* owners) {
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
    slots_.clear();
    last_ = LastWrite{};
    options_ = w.options();
  }
  // Runs within what the owner vouches for, the message that ended each included, are as the
  // latest write found them, where each began where it begins now: their kept text is taken as
  // it is, neither they nor their ends looked at again. A run not kept is written as ever.
  const size_t trusted = reusable ? 0 : vouched(messages);
  const size_t slot_index = choose_slot(messages);
  if (slot_index == slots_.size()) {
    slots_.emplace_back();
  } else if (trusted == 0 && probe(slots_[slot_index], messages) == 0) {
    clear_slot(slot_index);  // another conversation's, written longest ago
  }
  Slot& slot = slots_[slot_index];
  slot.used = ++writes_;
  if (slot.blocks.empty()) {
    slot.first_block = std::clamp(written_size_hint(all), kSmallestBlock, kFirstBlock);
  }
  std::vector<Entry>& entries = slot.entries;
  // The conversation grows by a few messages per request: an eighth to spare instead of doubling,
  // which would leave most of a long conversation's array unused. None for a slot's first write:
  // many conversations are never sent again.
  if (entries.capacity() < messages.size()) {
    entries.reserve(entries.empty() ? messages.size() : messages.size() + messages.size() / 8 + 16);
  }
  // Kept runs that lie one after the other in a block go in as one span.
  const char* span_begin = nullptr;
  const char* span_end = nullptr;
  const std::string* span_loss = nullptr;
  std::vector<const Block*> held;
  auto put_span = [&] {
    if (span_begin == nullptr) return;
    const std::string_view text(span_begin, static_cast<size_t>(span_end - span_begin));
    const std::string_view loss = span_loss != nullptr ? *span_loss : std::string_view();
    if (owners != nullptr) {
      w.raw_elsewhere(text, loss);
    } else {
      w.raw(text, loss);
    }
    span_begin = span_end = nullptr;
    span_loss = nullptr;
  };
  auto take = [&](const Entry& e) {
    if (e.size == 0) return;  // a run of no elements
    if (span_begin != nullptr && e.text == span_end + 1) {
      span_end = e.text + e.size;
    } else {
      put_span();
      span_begin = e.text;
      span_end = e.text + e.size;
    }
    if (span_loss == nullptr && e.loss) span_loss = e.loss.get();
    if (owners != nullptr && (held.empty() || held.back() != e.block) &&
        std::find(held.begin(), held.end(), e.block) == held.end()) {
      held.push_back(e.block);
    }
  };
  std::string fresh;
  // One writer for every run written afresh, restarted for each.
  std::optional<Writer> one;
  for (size_t i = 0; i < messages.size();) {
    if (i < trusted && entries[i].block != nullptr && entries[i].end > i &&
        entries[i].end < trusted) {
      take(entries[i]);
      i = entries[i].end;
      continue;
    }
    const size_t end = std::min(std::max(run_end(messages, i), i + 1), messages.size());
    const std::span<const Message> run = all.subspan(i, end - i);
    const size_t begin = i;
    i = end;
    if (reusable && !std::all_of(run.begin(), run.end(), std::cref(reusable))) {
      put_span();
      write_run(w, run);
      continue;
    }
    const bool was_kept = begin < entries.size() && entries[begin].block != nullptr;
    std::optional<uint64_t> print;
    if (was_kept && same_plain(entries[begin], run)) {
      entries[begin].end = static_cast<uint32_t>(end);
      take(entries[begin]);
      continue;
    }
    if (was_kept) {
      print = fingerprint(run);
      if (entries[begin].print == *print) {
        entries[begin].end = static_cast<uint32_t>(end);
        take(entries[begin]);
        continue;
      }
    }
    if (written_size_hint(run) > kMaxKeptRun) {
      if (was_kept) forget(slot, entries[begin]);
      put_span();
      write_run(w, run);
      continue;
    }
    if (!print) print = fingerprint(run);
    // Written alone inside an array of its own, whose brackets are then left out.
    if (!one) one.emplace(fresh, w.options());
    one->restart();
    one->begin_array();
    write_run(*one, run);
    one->end_array();
    const std::string_view text = std::string_view(fresh).substr(1, fresh.size() - 2);
    if (begin >= entries.size()) entries.resize(begin + 1);  // positions skipped hold nothing
    Entry& entry = entries[begin];
    forget(slot, entry);
    entry.print = *print;
    entry.text = keep(slot, text, entry.block);
    entry.size = static_cast<uint32_t>(text.size());
    entry.end = static_cast<uint32_t>(end);
    note_plain(entry, run);
    if (!one->first_loss().empty()) entry.loss = std::make_unique<std::string>(one->first_loss());
    take(entry);
  }
  put_span();
  if (owners != nullptr) {
    for (const auto& b : slot.blocks) {
      if (std::find(held.begin(), held.end(), b.get()) != held.end()) owners->push_back(b);
    }
  }
  // What lay beyond this conversation belongs to another one.
  if (entries.size() > messages.size()) {
    for (size_t j = messages.size(); j < entries.size(); ++j) forget(slot, entries[j]);
    entries.resize(messages.size());
  }
  // A run written afresh as unreusable left its entry as it was: the entries then hold no one
  // call's messages.
  last_ = LastWrite{};
  const UnchangedPrefix* said = t_unchanged;
  if (!reusable && said != nullptr && said->messages == &messages && said->conversation != 0) {
    last_ = {said->conversation, said->serial, messages.size(), slot_index};
  }
  collect(slot_index);
  bound(slot_index);
}

}  // namespace kelvra::core::llm
