// Codecs for the containers that "platform/json/record.hpp" does not build in:
//
//   std::set<T>             a JSON array; duplicates collapse, written in the set's order.
//   std::map<K, T>          K other than std::string: a JSON object whose member names are the
//                           keys as K writes and reads them when K is a JSON string (named
//                           values such as string_enum types). A name K does not read fails
//                           with K's own error, placed just after the name.
//   std::filesystem::path   a JSON string, stored unchanged ("path string" when it is not one).
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/record.hpp"

namespace kelvra::platform::json {

namespace internal {
// The member name that a key type writes: its JSON string, unquoted.
template <typename K>
std::string key_text(const K& k) {
  std::string quoted;
  Writer w(quoted);
  Codec<K>::write(w, k);
  Reader back(quoted, Reader::Source::kValue);
  std::string name;
  back.read_string(name);
  return name;
}

// Reads the key type from a member name the outer reader has just read.
template <typename K>
K key_from_text(Reader& outer, std::string_view name) {
  std::string quoted;
  append_quoted(quoted, name);
  Reader inner(quoted, Reader::Source::kValue);
  K k{};
  try {
    Codec<K>::read(inner, k);
  } catch (ReadError& e) {
    ReadError placed{std::move(e.message), 0, false};
    outer.stamp(placed);
    throw placed;
  }
  return k;
}
}  // namespace internal

template <typename T>
struct Codec<std::set<T>> {
  static void read(Reader& r, std::set<T>& out) {
    if (r.peek_value() != '[') r.invalid_type("a sequence");
    r.enter();
    out.clear();
    try {
      bool first = true;
      while (r.next_element(first)) {
        T v{};
        Codec<T>::read(r, v);
        out.insert(std::move(v));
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
  static void write(Writer& w, const std::set<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <typename K, typename T>
  requires(!std::is_same_v<K, std::string>)
struct Codec<std::map<K, T>> {
  static void read(Reader& r, std::map<K, T>& out) {
    if (r.peek_value() != '{') r.invalid_type("a map");
    r.enter();
    out.clear();
    try {
      bool first = true;
      std::string_view name;
      while (r.next_key(first, name)) {
        K k = internal::key_from_text<K>(r, name);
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
  static void write(Writer& w, const std::map<K, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(internal::key_text(k));
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

template <>
struct Codec<std::filesystem::path> {
  static void read(Reader& r, std::filesystem::path& out) {
    std::string text;
    r.read_string(text, "path string");
    out = std::filesystem::path(std::move(text));
  }
  static void write(Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
};

}  // namespace kelvra::platform::json
