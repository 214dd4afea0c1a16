#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/json/internal/scan.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8.hpp"

namespace kelvra::platform::json {
namespace {

// The decimal layout of a shortest digit string: plain notation while the decimal exponent stays
// within [min_exp, max_fixed), scientific ("1e30", "1.234e-7") outside it.
template <typename F>
void append_shortest(std::string& out, F v, int max_fixed, int min_kk) {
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
  char digits[32];
  int len = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[len++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - len;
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

void append_double(std::string& out, double v) { append_shortest(out, v, 16, -5); }
void append_float(std::string& out, float v) { append_shortest(out, v, 13, -6); }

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

void Writer::note_loss(const char* what) {
  if (loss_.empty()) loss_ = what;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(open_.size() * 2, ' ');
}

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
  before_value();
  out_ += '{';
  open_.push_back(0);
}

void Writer::key(std::string_view key) {
  if (open_.back()) out_ += ',';
  open_.back() = 1;
  if (options_.pretty) newline_indent();
  if (!append_quoted(out_, key)) note_loss("a key that is not valid UTF-8");
  out_ += options_.pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool had = open_.back();
  open_.pop_back();
  if (had && options_.pretty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(0);
}

void Writer::end_array() {
  const bool had = open_.back();
  open_.pop_back();
  if (had && options_.pretty) newline_indent();
  out_ += ']';
}

void Writer::string(std::string_view s) {
  before_value();
  if (!append_quoted(out_, s)) note_loss("text that is not valid UTF-8");
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    note_loss("a float that is not finite");
    out_ += "null";
    return;
  }
  append_double(out_, v);
}

void Writer::f32(float v) {
  if (options_.widen_f32) return f64(static_cast<double>(v));
  before_value();
  if (!std::isfinite(v)) {
    note_loss("a float that is not finite");
    out_ += "null";
    return;
  }
  append_float(out_, v);
}

void Writer::value(const Value& v) { json(v.get()); }

void Writer::json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      return;
    case T::boolean:
      boolean(v.get_ref<const nlohmann::json::boolean_t&>());
      return;
    case T::number_unsigned:
      u64(v.get_ref<const nlohmann::json::number_unsigned_t&>());
      return;
    case T::number_integer:
      i64(v.get_ref<const nlohmann::json::number_integer_t&>());
      return;
    case T::number_float:
      f64(v.get_ref<const nlohmann::json::number_float_t&>());
      return;
    case T::string:
      string(v.get_ref<const nlohmann::json::string_t&>());
      return;
    case T::array:
      begin_array();
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) json(e);
      end_array();
      return;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(k);
        json(e);
      }
      end_object();
      return;
    case T::binary:
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      end_array();
      return;
  }
}

}  // namespace kelvra::platform::json
