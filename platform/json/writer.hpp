// The JSON text writer: compact or pretty (two-space indent), keys in the order they are given,
// numbers in their shortest round-trip form ("1.0", "0.8", "1e16", "1.5e-7"), strings as UTF-8
// with only the quotation mark, the backslash and control characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvra::platform::json {

class Value;

struct WriteOptions {
  // Two-space indent, one member or element per line, ": " between key and value.
  bool pretty = false;
  // 32-bit floats written as the double they widen to (0.8f -> 0.800000011920929), as they are
  // once a record has been turned into a JSON value.
  bool widen_f32 = false;
  // Members of every object written in ascending byte order of their keys (as a JSON value holds
  // them) instead of the order they are given; members with equal keys keep their order. Compact
  // text only: ignored when `pretty` is set.
  bool sort_keys = false;
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {});
  // Builds `tree` instead of text: the value that reading the text back would give, without the
  // text. Strings are repaired as the text has them, non-finite floats are null, integers that
  // are not negative are unsigned, a key given twice keeps its last value. `pretty` and
  // `sort_keys` do not matter (objects hold their keys sorted).
  explicit Writer(nlohmann::json& tree, WriteOptions options = {});

  // Empties the output and starts a new text there, as a new writer of the same options would,
  // keeping the storage of this one's bookkeeping: a caller that writes many small texts one
  // after another (each message of a long conversation) then allocates nothing per text for it.
  // Only between texts, with nothing open; not for a writer building a tree.
  void restart();

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // non-finite values are written as null
  void f32(float v);
  void value(const Value& v);
  void json(const nlohmann::json& v);
  // Text that a writer with the same options already wrote, put where a value goes: one value, or
  // several separated by commas inside an array. `loss` is what made that text unfaithful (as
  // first_loss() gave it), empty if nothing did.
  void raw(std::string_view text, std::string_view loss = {});
  // The same for text that stays where it lies instead of being copied into the output: the
  // output gets what goes around it, and splices() says where the text belongs (kept right when
  // members are sorted). Compact text only (a pretty writer or one building a tree copies it, as
  // raw() does); the caller keeps `text` unchanged until it has put the splices in.
  void raw_elsewhere(std::string_view text, std::string_view loss = {});
  struct Splice {
    size_t at;  // where in the output the text goes, ascending
    std::string_view text;
  };
  const std::vector<Splice>& splices() const { return splices_; }

  const WriteOptions& options() const { return options_; }
  // Whether objects come out with their members sorted (sort_keys, compact text).
  bool sorts_keys() const { return options_.sort_keys && !options_.pretty; }

  // Whether everything written so far reads back as the value that was given. A float that is not
  // finite (written as null) or text that is not well-formed UTF-8 (written with U+FFFD) makes
  // the text unfaithful; callers that must not lose data test this after writing.
  bool faithful() const { return loss_.empty(); }
  // What the first unfaithful value was ("a float that is not finite", ...); empty if none.
  const std::string& first_loss() const { return loss_; }

 private:
  void before_value();
  void newline_indent();

  std::string text_;  // unused when building a tree
  std::string& out_;
  WriteOptions options_;

  // Building a tree: the root, and the containers open in it, innermost last.
  nlohmann::json* tree_ = nullptr;
  std::vector<nlohmann::json*> open_nodes_;
  std::string pending_key_;
  // Puts a value where the next one goes and returns it.
  nlohmann::json& put(nlohmann::json v);
  // One byte per open container: 0 while it is empty, 1 once it holds something.
  std::string open_;
  bool after_key_ = false;
  std::string loss_;

  void note_loss(const char* what);

  // With sort_keys: each member of the open objects, innermost last.
  struct Member {
    size_t start;       // where its key's quotation mark stands in out_
    size_t key_offset;  // its key (as read back) in keys_
    size_t key_size;
  };
  void sort_members(size_t first);
  std::vector<Member> members_;
  std::vector<size_t> first_member_;  // per open object, its first entry in members_
  std::vector<Splice> splices_;
  std::string keys_;
  std::string scratch_;
};

// Shortest round-trip decimal forms of a finite value, laid out as described above.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
// A JSON string literal with the escapes described above. Ill-formed UTF-8 is written with
// U+FFFD in place of each bad sequence, so the output is always readable JSON; returns false when
// that happened.
bool append_quoted(std::string& out, std::string_view s);

}  // namespace kelvra::platform::json
