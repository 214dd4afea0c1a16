/*
 * Turns begin, key, value and end calls into JSON, either as text in a string or as nodes of an
 * nlohmann tree. For text, open_ holds a flag per open container saying whether a comma is due,
 * and key() sets after_key_ so that its value adds no separator. For a tree, put() places values
 * in the innermost open node. With sorted keys, members are written in call order and rearranged
 * when their object closes, along with the splices recorded inside them. Invalid UTF-8 and
 * non-finite floats are replaced, and the first loss is kept in loss_.
 */
#include "platform/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/json/internal/scan.hpp"
#include "platform/json/internal/walk.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8.hpp"

namespace kelvra::platform::json {
namespace {

// The decimal layout of a shortest digit string: plain notation while the decimal exponent stays
// within [min_exp, max_fixed), scientific ("1e30", "1.234e-7") outside it.
template <typename F>
void append_shortest(std::string& out, F v, int max_fixed, int min_kk) {
  // Zero has no leading digit to place, so it is written directly, keeping its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* const printed = p;
  char digits[32];
  int len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[len++] = *p;
    ++p;
  }
  // A finite value prints as "d[.ddd]e±xx". Anything else (a value that is not finite, which
  // callers keep out) is written as printed rather than read past its end.
  if (len == 0 || end - p < 2) {
    out.append(printed, end);
    return;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - len;
  // All digits lie before the point: 1200 prints as "1.2e+03", giving digits "12", kk 4 and k 2,
  // hence "1200.0". The ".0" makes it read back as a float.
  if (k >= 0 && kk <= max_fixed) {
    out.append(digits, len);
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_fixed) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, len - kk);
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, len);
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

// Appends `s` escaped. Returns false, having appended only part of it, when `s` is not
// well-formed UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
  // `run` marks the first byte not yet copied. Plain bytes and whole multi-byte sequences only
  // move p forward; they are copied in one append when an escape or the end is reached.
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  for (;;) {
    p += internal::plain_prefix(p, end);
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t n = internal::utf8_sequence(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  return true;
}

}  // namespace

// The limits make 1e15 print as "1000000000000000.0" but 1e16 as "1e16", and 0.00001 stay plain
// while 0.000001 becomes "1e-6".
void append_double(std::string& out, double v) { append_shortest(out, v, 16, -5); }
void append_float(std::string& out, float v) { append_shortest(out, v, 13, -6); }

// Returns false when `s` had to be repaired, though a complete quoted string is appended either
// way. The resize drops the partial first attempt but keeps the opening quote.
bool append_quoted(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out += '"';
  const bool clean = append_escaped(out, s);
  if (!clean) {
    out.resize(start + 1);
    append_escaped(out, utf8_lossy(s));
  }
  out += '"';
  return clean;
}

Writer::Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

Writer::Writer(nlohmann::json& tree, WriteOptions options)
    : out_(text_), options_(options), tree_(&tree) {
  // Layout options concern text only, and the tree's objects already order their keys.
  options_.pretty = false;
  options_.sort_keys = false;
}

void Writer::restart() {
  out_.clear();
  open_.clear();
  after_key_ = false;
  loss_.clear();
  members_.clear();
  first_member_.clear();
  splices_.clear();
  keys_.clear();
}

// Returns the node where it now lives, since begin_object() and begin_array() keep its address.
// Those addresses stay valid because an array grows only while it is the innermost open node, when
// no pointer to one of its elements is on the stack.
nlohmann::json& Writer::put(nlohmann::json v) {
  if (open_nodes_.empty()) {
    *tree_ = std::move(v);
    return *tree_;
  }
  nlohmann::json& top = *open_nodes_.back();
  if (top.is_array()) {
    auto& items = top.get_ref<nlohmann::json::array_t&>();
    items.push_back(std::move(v));
    return items.back();
  }
  // A repeated key finds its existing slot, so the last value wins, as it does in sorted text.
  nlohmann::json& slot = top.get_ref<nlohmann::json::object_t&>()[pending_key_];
  slot = std::move(v);
  return slot;
}

void Writer::note_loss(const char* what) {
  if (loss_.empty()) loss_ = what;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(open_.size() * 2, ' ');
}

// Writes the separator due before a value. After a key there is none, because key() has already
// written the comma; at the top level there is none either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = 1;
  if (options_.pretty) newline_indent();
}

void Writer::begin_object() {
  if (tree_ != nullptr) {
    open_nodes_.push_back(&put(nlohmann::json::object()));
    return;
  }
  before_value();
  out_ += '{';
  open_.push_back(0);
  if (sorts_keys()) first_member_.push_back(members_.size());
}

void Writer::key(std::string_view key) {
  if (tree_ != nullptr) {
    if (is_valid_utf8(key)) {
      pending_key_.assign(key);
    } else {
      pending_key_ = utf8_lossy(key);
      note_loss("a key that is not valid UTF-8");
    }
    return;
  }
  // Needs an open object, since open_.back() is read unchecked. The comma goes out before `start`
  // is taken, so a member's recorded text begins at its opening quote.
  if (open_.back()) out_ += ',';
  open_.back() = 1;
  if (options_.pretty) newline_indent();
  const size_t start = out_.size();
  const bool clean = append_quoted(out_, key);
  if (!clean) note_loss("a key that is not valid UTF-8");
  if (sorts_keys()) {
    // Sorted by the key as it reads back, which for a repaired key is its repaired form.
    const size_t offset = keys_.size();
    if (clean) {
      keys_ += key;
    } else {
      keys_ += utf8_lossy(key);
    }
    members_.push_back({start, offset, keys_.size() - offset});
  }
  out_ += options_.pretty ? ": " : ":";
  after_key_ = true;
}

// Sorts the members from `first` on, which all belong to the object being closed because nested
// objects have removed theirs. For {"b":1,"a":2,"b":3 the spans are 1-6, 7-12 and 13-18; the
// stable order is a, first b, last b, and the first b is dropped, leaving "a":2,"b":3.
void Writer::sort_members(size_t first) {
  auto key_of = [this](const Member& m) {
    return std::string_view(keys_).substr(m.key_offset, m.key_size);
  };
  auto less = [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
  const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
  // Already in strictly ascending order (no key given twice): nothing to move.
  if (std::adjacent_find(begin, members_.end(), [&](const Member& a, const Member& b) {
        return !less(a, b);
      }) == members_.end()) {
    return;
  }
  // Each member's text runs from its key to the comma before the next one (or to the end).
  const size_t n = members_.size() - first;
  std::vector<std::pair<size_t, size_t>> spans(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = members_[first + i].start;
    // Subtracting 1 leaves out the comma, which relies on the next key following it directly.
    const size_t to = i + 1 < n ? members_[first + i + 1].start - 1 : out_.size();
    spans[i] = {from, to};
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return less(members_[first + a], members_[first + b]);
  });
  const size_t base = members_[first].start;
  scratch_.clear();
  scratch_.reserve(out_.size() - base);
  // Where each member's text lands, or npos for a member dropped.
  std::vector<size_t> moved_to(splices_.empty() ? 0 : n, std::string::npos);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    // A key given twice keeps its last value, as when the text is read back.
    if (i + 1 < n && !less(members_[first + order[i]], members_[first + order[i + 1]])) continue;
    if (any) scratch_ += ',';
    any = true;
    if (!moved_to.empty()) moved_to[order[i]] = base + scratch_.size();
    scratch_.append(out_, spans[order[i]].first, spans[order[i]].second - spans[order[i]].first);
  }
  out_.replace(base, out_.size() - base, scratch_);
  if (moved_to.empty()) return;
  // Splices inside this object move with the member they are in (a member's text starts with its
  // key, so a splice never stands at a member's first byte).
  auto tail = std::lower_bound(splices_.begin(), splices_.end(), base,
                               [](const Splice& s, size_t at) { return s.at <= at; });
  std::vector<Splice> kept(splices_.begin(), tail);
  std::vector<Splice> moved;
  for (auto it = tail; it != splices_.end(); ++it) {
    // Finds the last member that starts before the splice. A splice that is a member's whole value
    // sits exactly at the end of its span and still belongs to that member.
    const auto in = std::upper_bound(spans.begin(), spans.end(), it->at,
                                     [](size_t at, const auto& span) { return at <= span.first; });
    const size_t i = static_cast<size_t>(in - spans.begin()) - 1;
    if (moved_to[i] == std::string::npos) continue;
    moved.push_back({moved_to[i] + (it->at - spans[i].first), it->text});
  }
  // Members have changed places, so their splices must be put back in ascending order for the next
  // enclosing object's search.
  std::stable_sort(moved.begin(), moved.end(),
                   [](const Splice& a, const Splice& b) { return a.at < b.at; });
  kept.insert(kept.end(), moved.begin(), moved.end());
  splices_ = std::move(kept);
}

void Writer::end_object() {
  if (tree_ != nullptr) {
    open_nodes_.pop_back();
    return;
  }
  const bool had = open_.back();
  open_.pop_back();
  if (had && options_.pretty) newline_indent();
  if (sorts_keys()) {
    const size_t first = first_member_.back();
    first_member_.pop_back();
    // Must run before the closing brace is appended, because the last member's text is taken to
    // reach the end of out_.
    if (members_.size() - first > 1) sort_members(first);
    // keys_ and members_ work as stacks: cutting them back to this object's first entry leaves the
    // enclosing objects' entries intact.
    if (first < members_.size()) keys_.resize(members_[first].key_offset);
    members_.resize(first);
  }
  out_ += '}';
}

void Writer::begin_array() {
  if (tree_ != nullptr) {
    open_nodes_.push_back(&put(nlohmann::json::array()));
    return;
  }
  before_value();
  out_ += '[';
  open_.push_back(0);
}

void Writer::end_array() {
  if (tree_ != nullptr) {
    open_nodes_.pop_back();
    return;
  }
  const bool had = open_.back();
  open_.pop_back();
  if (had && options_.pretty) newline_indent();
  out_ += ']';
}

void Writer::string(std::string_view s) {
  if (tree_ != nullptr) {
    if (is_valid_utf8(s)) {
      put(std::string(s));
    } else {
      put(utf8_lossy(s));
      note_loss("text that is not valid UTF-8");
    }
    return;
  }
  before_value();
  if (!append_quoted(out_, s)) note_loss("text that is not valid UTF-8");
}

void Writer::boolean(bool b) {
  if (tree_ != nullptr) {
    put(b);
    return;
  }
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  if (tree_ != nullptr) {
    put(nullptr);
    return;
  }
  before_value();
  out_ += "null";
}

void Writer::u64(uint64_t v) {
  if (tree_ != nullptr) {
    put(v);
    return;
  }
  before_value();
  // Enough for the 20 digits of the largest uint64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  if (tree_ != nullptr) {
    // The text of a number that is not negative reads back unsigned.
    if (v >= 0) {
      put(static_cast<uint64_t>(v));
    } else {
      put(v);
    }
    return;
  }
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  if (tree_ != nullptr) {
    if (std::isfinite(v)) {
      put(v);  // the shortest text of a double reads back as that double
    } else {
      note_loss("a float that is not finite");
      put(nullptr);
    }
    return;
  }
  before_value();
  if (!std::isfinite(v)) {
    note_loss("a float that is not finite");
    out_ += "null";
    return;
  }
  append_double(out_, v);
}

void Writer::f32(float v) {
  // Widened, 0.8f is written with the digits of its exact double, 0.800000011920929, instead of
  // 0.8.
  if (options_.widen_f32) return f64(static_cast<double>(v));
  if (tree_ != nullptr) {
    if (!std::isfinite(v)) return f64(static_cast<double>(v));
    // The double its shortest text reads back as (0.8f as 0.8).
    std::string text;
    append_float(text, v);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    put(d);
    return;
  }
  before_value();
  if (!std::isfinite(v)) {
    note_loss("a float that is not finite");
    out_ += "null";
    return;
  }
  append_float(out_, v);
}

void Writer::value(const Value& v) { json(v.get()); }

void Writer::raw_elsewhere(std::string_view text, std::string_view loss) {
  if (tree_ != nullptr || options_.pretty) {
    raw(text, loss);
    return;
  }
  before_value();
  // Records where the text belongs instead of copying it. The position is taken after
  // before_value(), so any comma is already in out_.
  if (!text.empty()) splices_.push_back({out_.size(), text});
  if (!loss.empty() && loss_.empty()) loss_ = loss;
}

void Writer::raw(std::string_view text, std::string_view loss) {
  if (tree_ != nullptr) {
    // Rare with a tree: the text is read back as the elements of an array.
    std::string wrapped;
    // The brackets let one call carry several elements or none: "1,2" puts two values and empty
    // text puts nothing. Text that does not parse yields a discarded value, not an array, so
    // nothing is put.
    wrapped.reserve(text.size() + 2);
    wrapped.append("[").append(text).append("]");
    nlohmann::json items = nlohmann::json::parse(wrapped, nullptr, false);
    if (items.is_array()) {
      for (auto& item : items) put(std::move(item));
    }
    if (!loss.empty() && loss_.empty()) loss_ = loss;
    return;
  }
  before_value();
  // Appended without any check, so the caller must pass well-formed JSON that fits at this point.
  out_ += text;
  if (!loss.empty() && loss_.empty()) loss_ = loss;
}

void Writer::json(const nlohmann::json& v) { internal::walk_json(*this, v); }

}  // namespace kelvra::platform::json
