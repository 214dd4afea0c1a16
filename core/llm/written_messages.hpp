// The JSON text of a conversation's messages as the latest request wrote them, kept so that the
// next request of the same conversation writes only the messages that are new or changed.
//
// A run sends the whole conversation with every model call, and it only grows between calls: at
// a thousand messages, writing them all again is most of a turn's cost. Each message is compared
// with what was written at the same position through a 64-bit fingerprint of everything that
// decides its text (every field its record description has, each JSON value with its kind: 1, 1u
// and 1.0 are written apart), seeded at random per store, so that no copy of the conversation is
// kept beside it; a match reuses the kept text, and the body is byte for byte what writing every
// message would give unless a changed run of messages has the fingerprint of the one it replaced
// (odds of about 2^-64 each time one changes, and nobody who does not know the seed can aim for
// it). A message that is one text block and nothing more, the commonest kind, is instead compared
// with its role and with the copy of its text that the kept text holds, which is exact.
//
// The text is kept in a few large blocks, one run after another with a comma after each, and
// never changed once written: a request body can then take it as spans of those blocks instead of
// a copy (Writer::raw_elsewhere, platform::RequestBody), and runs written one after the other go
// out as one span. A block is let go once none of its text is in use; when most of the kept
// bytes are no longer in use (the conversation was rewritten, or another one took the store), the
// store starts over.
//
// A run whose text would be large (a tool result of megabytes, say) is not kept at all and is
// written afresh each time: writing it costs about what fingerprinting it and copying its kept
// text would, and keeping it would hold the conversation twice over.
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
// The owner of a conversation can spare the store the comparisons: during an UnchangedScope it
// says that the first messages of its conversation are those it sent with its previous call,
// and when the store's latest write was that call's, their kept text is taken as it is.
//
// The text of several conversations is kept, each in a slot of its own: a client serves every
// session of an agent, and a host may give its sessions its users' conversations in turn, so that
// one conversation's write does not throw away another's text, and any number of conversations
// given in turn cost what they would through clients of their own. The store is bounded by bytes
// (kMaxKeptBytes of blocks and entries over all slots, the one just written always kept) and by
// kMaxConversations, so that choosing a slot, which probes each, stays cheap: past either, the
// slots written longest ago are let go. A write goes to the slot whose kept messages its own
// match (probed at a few places), else to a free slot or to the one written longest ago. Which
// slot is taken decides only what is reused, never the text: each message is compared with what
// is kept as above.
//
// Compact text only: a pretty writer's text depends on where it stands, so it is always written
// afresh. Safe to share between threads: a call that finds the store busy writes without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/types.hpp"
#include "platform/http.hpp"
#include "platform/json/writer.hpp"

namespace kelvra::core::llm {

// What the owner of a conversation knows as it sends it again: that the first `unchanged`
// messages of `*messages` are, field for field, those it sent with its call `serial` - 1, and,
// with `tools`, that those are the very definitions that call offered, unchanged.
struct UnchangedPrefix {
  const std::vector<Message>* messages = nullptr;
  uint64_t conversation = 0;  // the owner's, from new_conversation_id()
  uint64_t serial = 0;        // the owner's calls, counted from 1
  size_t unchanged = 0;
  const std::vector<ToolDefinition>* tools = nullptr;
  // The definitions this call offers, when they lie in an object that never changes while it
  // lives (a shared, immutable configuration): offered again while it lives, they are the same.
  std::shared_ptr<const std::vector<ToolDefinition>> lasting_tools = nullptr;
};

// A number no other conversation of this process has.
uint64_t new_conversation_id();

// Says `said` to every store that writes `*said.messages` on this thread while it lasts: the
// requests of a model call are written on the thread that makes the call. Scopes nest; the
// innermost is the one said.
class UnchangedScope {
 public:
  explicit UnchangedScope(const UnchangedPrefix& said);
  ~UnchangedScope();
  UnchangedScope(const UnchangedScope&) = delete;
  UnchangedScope& operator=(const UnchangedScope&) = delete;

 private:
  const UnchangedPrefix said_;  // a copy: the scope may be made from a temporary
  const UnchangedPrefix* previous_;
};

class WrittenMessages {
 public:
  using WriteRun = std::function<void(platform::json::Writer&, std::span<const Message>)>;
  // The end (exclusive, greater than `begin`) of the run of messages that starts at `begin`.
  using RunEnd = std::function<size_t(const std::vector<Message>&, size_t begin)>;

  // The bytes the store keeps at most (but for the conversation written last), and the
  // conversations: a few hundred thousand messages of text in all.
  static constexpr size_t kMaxKeptBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxConversations = 64;

  explicit WrittenMessages(size_t max_kept_bytes = kMaxKeptBytes);
  ~WrittenMessages();
  WrittenMessages(const WrittenMessages&) = delete;
  WrittenMessages& operator=(const WrittenMessages&) = delete;

  // Writes what `write_one` writes for one message (any number of array elements) into the open
  // array of `w`, for every message in order. A message for which `reusable` is false is written
  // afresh and leaves the kept text alone; an empty `reusable` takes every message as reusable,
  // without a call per message. Afterwards the store keeps the text of these messages.
  // With `owners`, kept text goes in through Writer::raw_elsewhere and the blocks it lies in are
  // added to `owners`, which must outlive the use of the writer's splices; without, it is copied.
  void write(platform::json::Writer& w, const std::vector<Message>& messages,
             const std::function<bool(const Message&)>& reusable,
             const std::function<void(platform::json::Writer&, const Message&)>& write_one,
             std::vector<std::shared_ptr<const void>>* owners = nullptr);
  // The same for runs of messages: `write_run` writes a whole run, which is reused when none of
  // its messages is unreusable and each matches the kept one. Where a run ends must be decided
  // by its own messages and the one after it alone.
  void write_runs(platform::json::Writer& w, const std::vector<Message>& messages,
                  const std::function<bool(const Message&)>& reusable, const RunEnd& run_end,
                  const WriteRun& write_run,
                  std::vector<std::shared_ptr<const void>>* owners = nullptr);

  // Runs whose text would be larger than this (by written_size_hint) are not kept.
  static constexpr size_t kMaxKeptRun = 64 * 1024;

  // Puts in `w`, where a value goes, what `write_tools` writes for `tools` (one value: their
  // array in the provider's form, decided by the definitions alone), taking the text the latest
  // call wrote when the definitions are the same. A session offers the same tools with every
  // request, and writing their schemas with sorted keys costs more than the new messages of a
  // turn. Definitions are told apart by every field, compared with those last written, unless
  // their owner says they are those its previous call gave.
  void write_tools(platform::json::Writer& w, const std::vector<ToolDefinition>& tools,
                   const std::function<void(platform::json::Writer&)>& write_tools);
  // Puts in `w`, where a value goes, `text` as a JSON string, taking what the latest call wrote
  // for it when it is the same text: a session sends the same system prompt with every request.
  void write_string(platform::json::Writer& w, std::string_view text);
  // About the bytes that writing `messages` puts in a body itself, to reserve: with `spliced`
  // (owners given), kept text goes in as spans and is not counted.
  size_t messages_size_hint(const std::vector<Message>& messages, bool spliced);
  // About the bytes write_tools puts in for `tools`, to reserve: those of the kept text when
  // there is one (a session offers the same tools each time), else their written_size_hint.
  size_t tools_size_hint(const std::vector<ToolDefinition>& tools);

  // The bytes of the blocks the store holds (for tests and measurements).
  size_t kept_bytes();
  // The conversations whose text it holds.
  size_t kept_conversations();
  // The bytes of kept text in use: what a body that takes it as spans need not hold itself.
  size_t kept_text_bytes();

 private:
  struct Block;
  struct Entry {
    uint64_t print = 0;          // the fingerprint of the run that started here
    Block* block = nullptr;      // null for a position whose run was not reusable or too large
    const char* text = nullptr;  // the run's array elements, comma-separated, in `block`
    uint32_t size = 0;
    uint32_t end = 0;                   // where the run ended
    std::unique_ptr<std::string> loss;  // the writer's first_loss() for them, when there was one
    // For a run of one message that is one text block and nothing more, whose text lies as it is
    // somewhere in the kept text (as it does unless writing escaped it): where, and the message's
    // role. Such a message is then told unchanged by comparing it with these, which costs less
    // than its fingerprint.
    bool plain = false;
    uint32_t plain_at = 0;
    uint32_t plain_size = 0;
    std::string plain_role;
  };

  // The kept text of one conversation.
  struct Slot {
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<Block>> blocks;
    size_t block_bytes = 0;  // the bytes of all blocks
    size_t live_bytes = 0;   // the bytes of text entries use, with their commas
    uint64_t used = 0;       // the store's count of writes when it was last written
    size_t first_block = 0;  // the size of its first block, from the write that began it
    // What it holds, its entries' storage included, as the store's bound counts it.
    size_t bytes() const { return block_bytes + entries.capacity() * sizeof(Entry); }
    bool empty() const { return entries.empty() && blocks.empty(); }
  };

  // How many leading messages of `messages` the current UnchangedScope vouches for, measured
  // against the latest write: 0 unless that write was the owner's previous call.
  size_t vouched(const std::vector<Message>& messages) const;
  // The slot a write of `messages` goes to (the latest write's when its owner vouches for it),
  // or slots_.size() for a new one; and how many of a few of its messages `slot` holds as they
  // are.
  size_t choose_slot(const std::vector<Message>& messages) const;
  size_t probe(const Slot& slot, const std::vector<Message>& messages) const;
  uint64_t fingerprint(std::span<const Message> run) const;
  // Whether `run` is the one plain message `entry` notes, unchanged; and the note, for a run
  // just written into `entry`.
  static bool same_plain(const Entry& entry, std::span<const Message> run);
  static void note_plain(Entry& entry, std::span<const Message> run);
  // Keeps `text` in the slot's last block (a new one when it is full) and returns where it lies.
  static const char* keep(Slot& slot, std::string_view text, Block*& block);
  static void forget(Slot& slot, Entry& entry);
  // Lets go of every block of the slot no entry uses; empties the slot when most of its kept
  // bytes are out of use.
  void collect(size_t slot);
  void clear_slot(size_t slot);
  // Lets go of the slots written longest ago, `kept` aside, while the store is over its bounds.
  void bound(size_t kept);

  std::mutex mu_;
  size_t max_kept_bytes_;
  std::vector<Slot> slots_;
  uint64_t writes_ = 0;
  uint64_t seed_;
  platform::json::WriteOptions options_;  // those the kept text was written with
  // The call whose messages the latest write's slot holds, when that write had an UnchangedScope
  // for them and took every run through the entries (no conversation 0 otherwise).
  struct LastWrite {
    uint64_t conversation = 0;
    uint64_t serial = 0;
    size_t count = 0;  // its messages
    size_t slot = 0;
  };
  LastWrite last_;

  // The tools' text of the latest call, when there was one.
  struct KeptTools {
    bool kept = false;
    std::vector<ToolDefinition> definitions;  // a copy of those it was written for
    // The call they were given by, when it had an UnchangedScope, and where they lay.
    uint64_t conversation = 0;
    uint64_t serial = 0;
    const std::vector<ToolDefinition>* given = nullptr;
    // The lasting definitions they were written from, if any; not kept alive by this.
    std::weak_ptr<const std::vector<ToolDefinition>> lasting;
    platform::json::WriteOptions options;
    std::string text;
    std::string loss;  // the writer's first_loss() for it
  };
  KeptTools tools_;

  // The string of the latest write_string call and what it was written as, when there was one.
  struct KeptString {
    bool kept = false;
    std::string text;
    platform::json::WriteOptions options;
    std::string written;
    std::string loss;
  };
  KeptString string_;
};

// The request body a writer wrote into `text`, with the kept text its splices stand for (put in
// by WrittenMessages::write with `owners`) held by `owners`.
platform::RequestBody spliced_body(std::string text,
                                   std::span<const platform::json::Writer::Splice> splices,
                                   std::vector<std::shared_ptr<const void>> owners);

// About how many bytes of JSON text the messages (or the tool declarations) make when written:
// their strings with a little room for escapes, and the syntax around them. Cheap (no text is
// looked at byte by byte), for reserving a request body once instead of growing it.
size_t written_size_hint(std::span<const Message> messages);
size_t written_size_hint(const std::vector<ToolDefinition>& tools);

}  // namespace kelvra::core::llm
