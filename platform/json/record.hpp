// Declarative JSON records.
//
// A record names its fields once; reading (object form and array form), writing and every error
// text follow from that description:
//
//   const auto kUsage = json::record<TokenUsage>("TokenUsage",
//       json::field("prompt_tokens", &TokenUsage::prompt_tokens),       // required
//       json::optional("cache_read_tokens", &TokenUsage::cache_read),   // std::optional member
//       json::defaulted("storage_type", &Cfg::storage, std::string("file")),
//       json::defaulted("reasoning", &Msg::reasoning).omit_if_absent());
//
// Field kinds, on reading:
//   field      missing key: "missing field `k`"; missing in the array form: "invalid length ...".
//   optional   (std::optional member) missing key or null: absent; the array form must hold it.
//   defaulted  missing key, or the array ending before it: the default (value-initialised unless
//              given). Null is read by the member's type: absent for std::optional, else an error.
// Any field may also be read under a second key: field("content", &T::content)
// .also_read_as("description"). Giving both keys is a duplicate of the field's own name.
// On writing, every field is written in description order unless marked omit_if_absent()
// (std::optional / free values that are absent or null), omit_if_empty() (containers) or
// never_written() (read only, e.g. a secret a file may hold but must not be written back).
//
// Unions: tagged_union() (internally tagged by a key, the whole object taken in first so the tag
// may stand anywhere), adjacently_tagged() (a tag key and a content key side by side),
// untagged() (alternatives tried in order) and string_enum() (unit variants written as their
// names). Types become readable and writable through Codec<T>: built in for
// strings, booleans, integers, floats, std::optional, std::vector, std::map<std::string, T> and
// Value; for records either a static `json_description()` member or the two functions that
// KELVRA_JSON_DECLARE / KELVRA_JSON_DEFINE declare and define (keeping descriptions in .cpp files).
// The writing side is a template over the writer: a description also writes into a Digest
// ("platform/json/digest.hpp"), for the records that declare one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/declare.hpp"
#include "platform/json/digest.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace kelvra::platform::json {

// --- codecs ----------------------------------------------------------------------------------

template <typename T>
struct Codec;

template <typename T>
concept HasDescription = requires(Reader& r, Writer& w, T& t, const T& ct) {
  T::json_description().read(r, t);
  T::json_description().write(w, ct);
};

template <typename T>
concept HasCodecFunctions = requires(Reader& r, Writer& w, T& t, const T& ct) {
  json_read(r, t);
  json_write(w, ct);
};

template <typename T>
  requires HasDescription<T>
struct Codec<T> {
  static void read(Reader& r, T& out) { T::json_description().read(r, out); }
  template <typename W>
  static void write(W& w, const T& v) {
    T::json_description().write(w, v);
  }
};

template <typename T>
  requires(!HasDescription<T> && HasCodecFunctions<T>)
struct Codec<T> {
  static void read(Reader& r, T& out) { json_read(r, out); }
  template <typename W>
  static void write(W& w, const T& v) {
    json_write(w, v);
  }
};

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& out) { r.read_string(out); }
  template <typename W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& out) { out = r.read_bool(); }
  template <typename W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

namespace internal {
template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace internal

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static void read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      out =
          static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       internal::integer_name<T>()));
    } else {
      out = static_cast<T>(
          r.read_unsigned(std::numeric_limits<T>::max(), internal::integer_name<T>()));
    }
  }
  template <typename W>
  static void write(W& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<double> {
  static void read(Reader& r, double& out) { out = r.read_double("f64"); }
  template <typename W>
  static void write(W& w, double v) {
    w.f64(v);
  }
};

template <>
struct Codec<float> {
  static void read(Reader& r, float& out) { out = static_cast<float>(r.read_double("f32")); }
  template <typename W>
  static void write(W& w, float v) {
    w.f32(v);
  }
};

template <>
struct Codec<Value> {
  static void read(Reader& r, Value& out) { r.read_value(out); }
  template <typename W>
  static void write(W& w, const Value& v) {
    w.value(v);
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.read_null()) {
      out.reset();
      return;
    }
    T v{};
    Codec<T>::read(r, v);
    out = std::move(v);
  }
  template <typename W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& out) {
    if (r.peek_value() != '[') r.invalid_type("a sequence");
    r.enter();
    out.clear();
    try {
      bool first = true;
      while (r.next_element(first)) {
        out.emplace_back();
        Codec<T>::read(r, out.back());
      }
    } catch (ReadError& e) {
      r.end_seq_quiet();
      r.leave();
      r.stamp(e);
      throw;
    }
    r.leave();
    r.end_seq();
  }
  template <typename W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static void read(Reader& r, std::map<std::string, T>& out) {
    if (r.peek_value() != '{') r.invalid_type("a map");
    r.enter();
    out.clear();
    try {
      bool first = true;
      std::string_view key;
      while (r.next_key(first, key)) {
        std::string k(key);
        r.colon();
        T v{};
        Codec<T>::read(r, v);
        out.insert_or_assign(std::move(k), std::move(v));
      }
    } catch (ReadError& e) {
      r.end_map_quiet();
      r.leave();
      r.stamp(e);
      throw;
    }
    r.leave();
    r.end_map();
  }
  template <typename W>
  static void write(W& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// --- fields ----------------------------------------------------------------------------------

enum class Presence { kRequired, kOptional, kDefaulted };
enum class WriteRule { kAlways, kOmitIfAbsent, kOmitIfEmpty, kNever };

namespace internal {
template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <typename M>
bool is_absent(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::is_same_v<M, Value>) {
    return m.is_null();
  } else {
    return false;
  }
}

template <typename M>
bool is_empty(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}
}  // namespace internal

template <typename T, typename M>
struct FieldDesc {
  using Record = T;
  using Member = M;

  std::string_view name;
  M T::*member;
  Presence presence = Presence::kRequired;
  WriteRule write_rule = WriteRule::kAlways;
  std::optional<M> default_value;
  std::string_view alias;  // another key read as this field; never written

  FieldDesc also_read_as(std::string_view other) const {
    FieldDesc f = *this;
    f.alias = other;
    return f;
  }
  bool matches(std::string_view key) const {
    return key == name || (!alias.empty() && key == alias);
  }

  FieldDesc omit_if_absent() const {
    FieldDesc f = *this;
    f.write_rule = WriteRule::kOmitIfAbsent;
    return f;
  }
  FieldDesc omit_if_empty() const {
    FieldDesc f = *this;
    f.write_rule = WriteRule::kOmitIfEmpty;
    return f;
  }
  // Read (also in the array form) but never written: for values such as secrets that a file
  // may bring in but must not be given back.
  FieldDesc never_written() const {
    FieldDesc f = *this;
    f.write_rule = WriteRule::kNever;
    return f;
  }

  void set_default(T& out) const { out.*member = default_value ? *default_value : M{}; }
  bool omitted(const T& v) const {
    switch (write_rule) {
      case WriteRule::kAlways:
        return false;
      case WriteRule::kOmitIfAbsent:
        return internal::is_absent(v.*member);
      case WriteRule::kOmitIfEmpty:
        return internal::is_empty(v.*member);
      case WriteRule::kNever:
        return true;
    }
    return false;
  }
};

// A key that must be there.
template <typename T, typename M>
FieldDesc<T, M> field(std::string_view name, M T::*member) {
  return {name, member, Presence::kRequired, WriteRule::kAlways, std::nullopt, {}};
}

// An std::optional member: a missing key or null is absent.
template <typename T, typename M>
FieldDesc<T, M> optional(std::string_view name, M T::*member) {
  static_assert(internal::IsOptional<M>::value, "optional() needs an std::optional member");
  return {name, member, Presence::kOptional, WriteRule::kAlways, std::nullopt, {}};
}

// A key that takes a default when missing, also at the end of the array form.
template <typename T, typename M>
FieldDesc<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::kDefaulted, WriteRule::kAlways, std::nullopt, {}};
}
template <typename T, typename M, typename D>
FieldDesc<T, M> defaulted(std::string_view name, M T::*member, D&& default_value) {
  return {name, member, Presence::kDefaulted, WriteRule::kAlways, M(std::forward<D>(default_value)),
          {}};
}

// --- records ---------------------------------------------------------------------------------

namespace internal {
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(size_t n, std::string_view expected);
std::string unknown_variant(std::string_view tag, const std::string_view* names, size_t count);
}  // namespace internal

enum class RecordKind { kStruct, kStructVariant };

// How a union reads the record of one of its variants.
struct RecordReadOptions {
  std::string_view skip_key;  // a key read elsewhere (the tag): skipped,
  int skip_budget = 0;        // this many times; once more is a duplicate
  bool skip_first_element = false;
};

template <typename T, typename... Fields>
class RecordDesc {
 public:
  static constexpr size_t kFields = sizeof...(Fields);
  using Type = T;

  RecordDesc(std::string_view name, RecordKind kind, Fields... fields)
      : name_(name), kind_(kind), fields_(std::move(fields)...) {
    for (size_t i = 0; i < kFields; ++i) by_name_[i] = i;
    std::stable_sort(by_name_.begin(), by_name_.end(),
                     [&](size_t a, size_t b) { return name_at(a) < name_at(b); });
  }

  // "struct Message" / "struct variant ContentBlock::Text"
  std::string expecting() const {
    return std::string(kind_ == RecordKind::kStruct ? "struct " : "struct variant ") +
           std::string(name_);
  }
  // "struct Message with 3 elements"
  std::string array_text() const {
    return expecting() + " with " + std::to_string(kFields) +
           (kFields == 1 ? " element" : " elements");
  }

  void read(Reader& r, T& out) const { read_with(r, out, {}); }
  template <typename W>
  void write(W& w, const T& v) const {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }

  using ReadOptions = RecordReadOptions;

  void read_with(Reader& r, T& out, ReadOptions opts) const {
    int c = r.peek_value();
    if (c == '{') {
      r.enter();
      try {
        read_members(r, out, opts, true);
      } catch (ReadError& e) {
        r.end_map_quiet();
        r.leave();
        r.stamp(e);
        throw;
      }
      r.leave();
      r.end_map();
    } else if (c == '[') {
      r.enter();
      size_t consumed = 0;
      bool first = true;
      try {
        if (opts.skip_first_element && r.next_element(first)) r.skip_value();
        consumed = read_elements(r, out, first);
        r.end_record_seq(consumed, first);
      } catch (ReadError& e) {
        r.end_seq_quiet();
        r.leave();
        r.stamp(e);
        throw;
      }
      r.leave();
    } else {
      r.invalid_type(expecting());
    }
  }

  // Reads the members of an object whose '{' has been consumed, up to (not including) its '}'.
  void read_members(Reader& r, T& out, ReadOptions opts, bool first) const {
    std::array<bool, kFields + 1> seen{};
    std::string_view key;
    while (r.next_key(first, key)) {
      size_t idx = find(key);
      if (idx == kFields) {
        if (!opts.skip_key.empty() && key == opts.skip_key) {
          if (opts.skip_budget-- <= 0) Reader::fail(internal::duplicate_field(opts.skip_key));
        }
        r.colon();
        r.skip_value();
        continue;
      }
      // A field met twice, under its name or its alias, is named by its own name.
      if (seen[idx]) Reader::fail(internal::duplicate_field(name_at(idx)));
      seen[idx] = true;
      r.colon();
      read_field(r, out, idx);
    }
    finish_members(out, seen);
  }

  template <typename W>
  void write_fields(W& w, const T& v) const {
    if (w.sorts_keys()) return write_fields_by_name(w, v, {}, [] {});
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.omitted(v)) return;
                w.key(f.name);
                Codec<typename std::decay_t<decltype(f)>::Member>::write(w, v.*(f.member));
              }(),
              ...);
        },
        fields_);
  }

  // The fields in the order of their names, with one more member `extra_key` (unless empty)
  // written by `extra` in its place among them: the order the writer would sort them into.
  template <typename W, typename Extra>
  void write_fields_by_name(W& w, const T& v, std::string_view extra_key,
                            const Extra& extra) const {
    bool extra_written = extra_key.empty();
    for (size_t idx : by_name_) {
      if (!extra_written && extra_key < name_at(idx)) {
        w.key(extra_key);
        extra();
        extra_written = true;
      }
      write_field(w, v, idx);
    }
    if (!extra_written) {
      w.key(extra_key);
      extra();
    }
  }

 private:
  template <typename W>
  void write_field(W& w, const T& v, size_t idx) const {
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (i++ != idx || f.omitted(v)) return;
                w.key(f.name);
                Codec<typename std::decay_t<decltype(f)>::Member>::write(w, v.*(f.member));
              }(),
              ...);
        },
        fields_);
  }

  size_t find(std::string_view key) const {
    size_t idx = kFields;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) { ((idx == kFields && f.matches(key) ? (idx = i, ++i) : ++i), ...); },
        fields_);
    return idx;
  }

  std::string_view name_at(size_t idx) const {
    std::string_view name;
    size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == idx ? (name = f.name, 0) : 0), ...); }, fields_);
    return name;
  }

  void read_field(Reader& r, T& out, size_t idx) const {
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (i++ == idx) {
                  Codec<typename std::decay_t<decltype(f)>::Member>::read(r, out.*(f.member));
                }
              }(),
              ...);
        },
        fields_);
  }

  void finish_members(T& out, const std::array<bool, kFields + 1>& seen) const {
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!seen[i++]) {
                  switch (f.presence) {
                    case Presence::kRequired:
                      Reader::fail(internal::missing_field(f.name));
                    case Presence::kOptional:
                    case Presence::kDefaulted:
                      f.set_default(out);
                      break;
                  }
                }
              }(),
              ...);
        },
        fields_);
  }

  // Returns the number of elements read. Once the array has ended, each later field takes its
  // default; the first without one fails, named by its position.
  size_t read_elements(Reader& r, T& out, bool& first) const {
    size_t consumed = 0;
    size_t position = 0;
    bool ended = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const size_t here = position++;
                if (!ended && r.next_element(first)) {
                  Codec<typename std::decay_t<decltype(f)>::Member>::read(r, out.*(f.member));
                  ++consumed;
                  return;
                }
                ended = true;
                if (f.presence != Presence::kDefaulted) {
                  Reader::fail(internal::invalid_length(here, array_text()));
                }
                f.set_default(out);
              }(),
              ...);
        },
        fields_);
    return consumed;
  }

  std::string_view name_;
  RecordKind kind_;
  std::tuple<Fields...> fields_;
  std::array<size_t, kFields> by_name_{};  // field positions in the order of their names
};

template <typename T, typename... Fields>
RecordDesc<T, Fields...> record(std::string_view name, Fields... fields) {
  return RecordDesc<T, Fields...>(name, RecordKind::kStruct, std::move(fields)...);
}

// A record that is one variant of a tagged union ("struct variant ContentBlock::Text").
template <typename T, typename... Fields>
RecordDesc<T, Fields...> variant_record(std::string_view name, Fields... fields) {
  return RecordDesc<T, Fields...>(name, RecordKind::kStructVariant, std::move(fields)...);
}

// --- internally tagged unions ------------------------------------------------------------------

template <typename Rec>
struct Alternative {
  std::string_view tag;
  Rec record;
};

template <typename Rec>
Alternative<Rec> alternative(std::string_view tag, Rec record) {
  return {tag, std::move(record)};
}

// `T` holds the union as the std::variant member `member`, whose alternatives are the records of
// `alts` in the same order.
template <typename T, typename V, typename... Alts>
class TaggedUnionDesc {
 public:
  static constexpr size_t kAlts = sizeof...(Alts);

  TaggedUnionDesc(std::string_view name, std::string_view tag_key, V T::*member, Alts... alts)
      : name_(name), tag_key_(tag_key), member_(member), alts_(std::move(alts)...) {
    size_t i = 0;
    std::apply([&](const auto&... a) { ((tags_[i++] = a.tag), ...); }, alts_);
  }

  void read(Reader& r, T& out) const {
    int c = r.peek_value();
    const Reader::Mark start = r.mark();
    if (c == '{') {
      if (read_fast(r, out)) return;
      r.reset(start);
      r.enter();
      size_t idx;
      try {
        idx = scan_members(r);
      } catch (ReadError& e) {
        r.end_map_quiet();
        r.leave();
        r.stamp(e);
        throw;
      }
      r.leave();
      r.end_map();
      replay(r, out, idx, start, {tag_key_, 1, false});
    } else if (c == '[') {
      r.enter();
      size_t idx;
      try {
        bool first = true;
        if (!r.next_element(first)) Reader::fail(internal::missing_field(tag_key_));
        idx = read_tag(r);
        while (r.next_element(first)) r.check_value();
      } catch (ReadError& e) {
        r.end_seq_quiet();
        r.leave();
        r.stamp(e);
        throw;
      }
      r.leave();
      r.end_seq();
      replay(r, out, idx, start, {{}, 0, true});
    } else {
      r.invalid_type("internally tagged enum " + std::string(name_));
    }
  }

  template <typename W>
  void write(W& w, const T& v) const {
    w.begin_object();
    const V& var = v.*member_;
    if (w.sorts_keys()) {
      visit_alt(var.index(), [&](const auto& alt, auto index) {
        alt.record.write_fields_by_name(w, std::get<decltype(index)::value>(var), tag_key_,
                                        [&] { w.string(tags_[var.index()]); });
      });
      w.end_object();
      return;
    }
    w.key(tag_key_);
    w.string(tags_[var.index()]);
    visit_alt(var.index(), [&](const auto& alt, auto index) {
      alt.record.write_fields(w, std::get<decltype(index)::value>(var));
    });
    w.end_object();
  }

 private:
  template <typename F>
  void visit_alt(size_t idx, F&& f) const {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (f(std::get<I>(alts_), std::integral_constant<size_t, I>{}), 0) : 0), ...);
    }(std::index_sequence_for<Alts...>{});
  }

  size_t read_tag(Reader& r) const {
    std::string_view tag = r.read_identifier();
    for (size_t i = 0; i < kAlts; ++i) {
      if (tags_[i] == tag) return i;
    }
    ReadError e{internal::unknown_variant(tag, tags_.data(), kAlts), 0, false};
    r.stamp(e);
    throw e;
  }

  // The whole object, checked and searched for its tag.
  size_t scan_members(Reader& r) const {
    size_t idx = kAlts;
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
      if (key != tag_key_) {
        r.colon();
        r.check_value();
        continue;
      }
      if (idx != kAlts) Reader::fail(internal::duplicate_field(tag_key_));
      r.colon();
      idx = read_tag(r);
    }
    if (idx == kAlts) Reader::fail(internal::missing_field(tag_key_));
    return idx;
  }

  // The common case: the tag is the first key. The rest is read in one pass; should anything at
  // all go wrong, the caller starts again on the slow path, which words the error exactly.
  bool read_fast(Reader& r, T& out) const {
    r.begin_replay();
    try {
      r.enter();
      bool first = true;
      std::string_view key;
      if (!r.next_key(first, key) || key != tag_key_) {
        r.end_replay();
        return false;
      }
      r.colon();
      if (r.peek() != '"') {
        r.end_replay();
        return false;
      }
      std::string_view tag = r.read_identifier();
      size_t idx = kAlts;
      for (size_t i = 0; i < kAlts; ++i) {
        if (tags_[i] == tag) idx = i;
      }
      if (idx == kAlts) {
        r.end_replay();
        return false;
      }
      visit_alt(idx, [&](const auto& alt, auto index) {
        auto& v = (out.*member_).template emplace<decltype(index)::value>();
        alt.record.read_members(r, v, {tag_key_, 0, false}, false);
      });
      r.leave();
      r.end_map();
    } catch (ReadError&) {
      r.end_replay();
      return false;
    }
    r.end_replay();
    return true;
  }

  // Reads the scanned value again from `start` as variant `idx`. Errors found now carry no
  // position: the reader goes back to the end of the value and the enclosing read places them.
  void replay(Reader& r, T& out, size_t idx, Reader::Mark start, RecordReadOptions opts) const {
    const Reader::Mark end = r.mark();
    r.reset(start);
    r.begin_replay();
    try {
      visit_alt(idx, [&](const auto& alt, auto index) {
        auto& v = (out.*member_).template emplace<decltype(index)::value>();
        alt.record.read_with(r, v, opts);
      });
    } catch (ReadError&) {
      r.end_replay();
      r.reset(end);
      throw;
    }
    r.end_replay();
    r.reset(end);
  }

  std::string_view name_;
  std::string_view tag_key_;
  V T::*member_;
  std::tuple<Alts...> alts_;
  std::array<std::string_view, kAlts> tags_{};
};

template <typename T, typename V, typename... Alts>
TaggedUnionDesc<T, V, Alts...> tagged_union(std::string_view name, std::string_view tag_key,
                                            V T::*member, Alts... alts) {
  return TaggedUnionDesc<T, V, Alts...>(name, tag_key, member, std::move(alts)...);
}

// --- adjacently tagged unions -----------------------------------------------------------------

// `T` holds the union as the std::variant member `member`; the JSON form is an object with two
// members, the tag key naming the alternative and the content key holding its value, read with the
// alternative type's own codec: {"kind": "b", "data": {...}}. `tags` names the alternatives in
// order. Reading accepts the two keys in either order (other keys are skipped) and the array form
// [tag, content].
template <typename T, typename V>
class AdjacentlyTaggedDesc {
 public:
  static constexpr size_t kAlts = std::variant_size_v<V>;

  AdjacentlyTaggedDesc(std::string_view name, std::string_view tag_key,
                       std::string_view content_key, V T::*member,
                       std::array<std::string_view, kAlts> tags)
      : name_(name), tag_key_(tag_key), content_key_(content_key), member_(member), tags_(tags) {}

  void read(Reader& r, T& out) const {
    int c = r.peek_value();
    if (c == '{') {
      read_object(r, out);
    } else if (c == '[') {
      read_array(r, out);
    } else {
      r.invalid_type(expecting());
    }
  }

  template <typename W>
  void write(W& w, const T& v) const {
    const V& var = v.*member_;
    w.begin_object();
    w.key(tag_key_);
    w.string(tags_[var.index()]);
    w.key(content_key_);
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(w, alt); }, var);
    w.end_object();
  }

 private:
  std::string expecting() const { return "adjacently tagged enum " + std::string(name_); }

  void read_object(Reader& r, T& out) const {
    r.enter();
    size_t idx = kAlts;
    bool have_content = false;
    bool deferred = false;  // the content came before the tag: read it again afterwards
    Reader::Mark content_at{};
    try {
      bool first = true;
      std::string_view key;
      while (r.next_key(first, key)) {
        if (key == tag_key_) {
          if (idx != kAlts) Reader::fail(internal::duplicate_field(tag_key_));
          r.colon();
          idx = read_tag(r);
        } else if (key == content_key_) {
          if (have_content) Reader::fail(internal::duplicate_field(content_key_));
          have_content = true;
          r.colon();
          if (idx != kAlts) {
            read_content(r, out, idx);
          } else {
            content_at = r.mark();
            deferred = true;
            r.check_value();
          }
        } else {
          r.colon();
          r.skip_value();
        }
      }
      if (idx == kAlts) Reader::fail(internal::missing_field(tag_key_));
      if (!have_content) Reader::fail(internal::missing_field(content_key_));
    } catch (ReadError& e) {
      r.end_map_quiet();
      r.leave();
      r.stamp(e);
      throw;
    }
    r.leave();
    r.end_map();
    if (deferred) replay_content(r, out, idx, content_at);
  }

  void read_array(Reader& r, T& out) const {
    r.enter();
    try {
      bool first = true;
      if (!r.next_element(first)) Reader::fail(internal::invalid_length(0, expecting()));
      size_t idx = read_tag(r);
      if (!r.next_element(first)) Reader::fail(internal::invalid_length(1, expecting()));
      read_content(r, out, idx);
      r.end_record_seq(2, first);
    } catch (ReadError& e) {
      r.end_seq_quiet();
      r.leave();
      r.stamp(e);
      throw;
    }
    r.leave();
  }

  size_t read_tag(Reader& r) const {
    std::string_view tag = r.read_identifier();
    for (size_t i = 0; i < kAlts; ++i) {
      if (tags_[i] == tag) return i;
    }
    ReadError e{internal::unknown_variant(tag, tags_.data(), kAlts), 0, false};
    r.stamp(e);
    throw e;
  }

  void read_content(Reader& r, T& out, size_t idx) const {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (Codec<std::variant_alternative_t<I, V>>::read(
                        r, (out.*member_).template emplace<I>()),
                    0)
                 : 0),
       ...);
    }(std::make_index_sequence<kAlts>{});
  }

  // Reads the content, already checked, from `at` as alternative `idx`; as with the other unions,
  // errors found now carry no position and the enclosing read places them.
  void replay_content(Reader& r, T& out, size_t idx, Reader::Mark at) const {
    const Reader::Mark end = r.mark();
    r.reset(at);
    r.begin_replay();
    try {
      read_content(r, out, idx);
    } catch (ReadError&) {
      r.end_replay();
      r.reset(end);
      throw;
    }
    r.end_replay();
    r.reset(end);
  }

  std::string_view name_;
  std::string_view tag_key_;
  std::string_view content_key_;
  V T::*member_;
  std::array<std::string_view, kAlts> tags_;
};

template <typename T, typename V>
AdjacentlyTaggedDesc<T, V> adjacently_tagged(
    std::string_view name, std::string_view tag_key, std::string_view content_key, V T::*member,
    const std::array<std::string_view, std::variant_size_v<V>>& tags) {
  return AdjacentlyTaggedDesc<T, V>(name, tag_key, content_key, member, tags);
}

// --- untagged unions -------------------------------------------------------------------------

// `T` holds the union as the std::variant member `member`; each alternative type is read with
// its own codec, in order, and the first that reads the value wins.
template <typename T, typename V>
class UntaggedDesc {
 public:
  UntaggedDesc(std::string_view name, V T::*member) : name_(name), member_(member) {}

  void read(Reader& r, T& out) const {
    const Reader::Mark start = r.mark();
    if (try_alternatives(r, out, start, std::make_index_sequence<std::variant_size_v<V>>{})) {
      return;
    }
    // None fits: the value is first checked whole, so that broken JSON is reported as such.
    r.reset(start);
    r.check_value();
    Reader::fail("data did not match any variant of untagged enum " + std::string(name_));
  }

  template <typename W>
  void write(W& w, const T& v) const {
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(w, alt); },
               v.*member_);
  }

 private:
  template <size_t... I>
  bool try_alternatives(Reader& r, T& out, Reader::Mark start, std::index_sequence<I...>) const {
    return (try_one<I>(r, out, start) || ...);
  }

  template <size_t I>
  bool try_one(Reader& r, T& out, Reader::Mark start) const {
    using Alt = std::variant_alternative_t<I, V>;
    r.reset(start);
    r.begin_replay();
    try {
      Alt a{};
      Codec<Alt>::read(r, a);
      r.end_replay();
      (out.*member_).template emplace<I>(std::move(a));
      return true;
    } catch (ReadError&) {
      r.end_replay();
      return false;
    }
  }

  std::string_view name_;
  V T::*member_;
};

template <typename T, typename V>
UntaggedDesc<T, V> untagged(std::string_view name, V T::*member) {
  return UntaggedDesc<T, V>(name, member);
}

// --- unit variants written as their names ------------------------------------------------------

// An enumeration written as the JSON string of its name. Also read from an object whose only key
// is the name and whose value is null.
template <typename E, size_t N>
class StringEnumDesc {
 public:
  StringEnumDesc(std::string_view name, std::array<std::pair<std::string_view, E>, N> names)
      : name_(name), entries_(names) {
    for (size_t i = 0; i < N; ++i) names_[i] = entries_[i].first;
  }

  void read(Reader& r, E& out) const {
    int c = r.peek_value();
    if (r.source() == Reader::Source::kValue && c != '"' && c != '{') {
      r.invalid_type("string or map");
    }
    if (c == '"') {
      out = lookup(r, r.read_identifier());
      return;
    }
    if (c != '{') r.syntax_error_peek("expected value");
    r.enter();
    out = lookup(r, r.read_identifier());
    r.colon();
    r.read_unit();
    int k = r.peek();
    if (k != '}') r.syntax_error_here(k < 0 ? "EOF while parsing an object" : "expected value");
    r.eat();
    r.leave();
  }

  template <typename W>
  void write(W& w, E v) const {
    w.string(name_of(v));
  }

  std::string_view name_of(E v) const {
    for (const auto& [n, e] : entries_) {
      if (e == v) return n;
    }
    return entries_[0].first;
  }

  // The value named `name`, if any.
  std::optional<E> parse(std::string_view name) const {
    for (const auto& [n, e] : entries_) {
      if (n == name) return e;
    }
    return std::nullopt;
  }

 private:
  E lookup(Reader& r, std::string_view name) const {
    if (auto e = parse(name)) return *e;
    ReadError err{internal::unknown_variant(name, names_.data(), N), 0, false};
    r.stamp(err);
    throw err;
  }

  std::string_view name_;
  std::array<std::pair<std::string_view, E>, N> entries_;
  std::array<std::string_view, N> names_{};
};

template <typename E, size_t N>
StringEnumDesc<E, N> string_enum(std::string_view name,
                                 const std::pair<std::string_view, E> (&names)[N]) {
  std::array<std::pair<std::string_view, E>, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = names[i];
  return StringEnumDesc<E, N>(name, a);
}

}  // namespace kelvra::platform::json

// Defines the codec that KELVRA_JSON_DECLARE declared, from a description (any expression with
// read() and write(); evaluated once, on first use, and never destroyed: records are read and
// written on the engine's threads while the exit handlers run).
#define KELVRA_JSON_DEFINE(Type, ...)                                                \
  static const auto& kelvra_json_description(const Type*) {                          \
    static const auto& description = *new auto(__VA_ARGS__);                         \
    return description;                                                              \
  }                                                                                  \
  void json_read(::kelvra::platform::json::Reader& reader, Type& out) {              \
    kelvra_json_description(static_cast<const Type*>(nullptr)).read(reader, out);    \
  }                                                                                  \
  void json_write(::kelvra::platform::json::Writer& writer, const Type& value) {     \
    kelvra_json_description(static_cast<const Type*>(nullptr)).write(writer, value); \
  }

// Defines the digest of a record that KELVRA_JSON_DECLARE_DIGEST declared, from the description
// KELVRA_JSON_DEFINE gave it before: the walk that writes it, instantiated for the digest.
#define KELVRA_JSON_DEFINE_DIGEST(Type)                                              \
  void json_write(::kelvra::platform::json::Digest& digest, const Type& value) {     \
    kelvra_json_description(static_cast<const Type*>(nullptr)).write(digest, value); \
  }
