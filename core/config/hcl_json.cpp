/*
 * Converts a parsed HCL body to a JSON object by walking the tree: bodies call themselves for
 * nested blocks, and each attribute's expression goes through a converter that recurses into
 * arrays and objects. Calls to env() are read from the process environment during that walk, so
 * the result depends on when it runs. Two further walks work on the HCL tree itself, since the
 * JSON no longer has what they need: one finds a number that is not finite, the other turns a path
 * of JSON keys back into the document's spelling. No state is kept between calls except a locale
 * handle.
 */
#include "core/config/hcl_json.hpp"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale / towupper_l
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::config {

namespace hcl = platform::hcl;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "kelvra_code_core::config";

// Compares the name as the document writes it, before conversion: "mcp_servers" matches,
// "mcpServers" does not.
bool is_repeatable(std::string_view identifier) {
  return identifier == "providers" || identifier == "models" || identifier == "mcp_servers";
}

bool is_verbatim(std::string_view identifier) {
  return identifier == "env" || identifier == "headers";
}

// Integers that fit a signed 64-bit value stay integers. A larger unsigned one becomes a double
// and may lose its low digits: 18446744073709551615 comes out as 18446744073709551616.0.
json number_to_json(const hcl::Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return json(static_cast<std::int64_t>(*u));
    }
    return json(static_cast<double>(*u));
  }
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return json(*i);
  const double d = std::get<double>(number.value);
  // JSON has no infinity or NaN, so the value turns into null here; first_out_of_range_number is
  // the way to tell such a null from one that was written.
  if (!std::isfinite(d)) return json(nullptr);
  return json(d);
}

// Declared ahead because object_to_json and expr_to_json call each other.
json expr_to_json(const hcl::Expression& expr);

// An object key as the converted document has it: kept as written.
std::string object_key_text(const hcl::ObjectKey& key) {
  if (key.is_identifier()) return std::get<std::string>(key.value);
  // A key that is not a bare identifier is a boxed expression. A plain string gives its text,
  // anything else its debug rendering, so every item still gets some key.
  const hcl::Expression& k = *std::get<hcl::Box<hcl::Expression>>(key.value);
  if (const auto* s = k.get_if<hcl::String>()) return s->value;
  return hcl::debug_string(k);
}

json object_to_json(const hcl::Object& object) {
  json out = json::object();
  for (const hcl::ObjectItem& item : object.items) {
    out[object_key_text(item.key)] = expr_to_json(item.value);  // a repeated key keeps its last
  }
  return out;
}

json expr_to_json(const hcl::Expression& expr) {
  switch (expr.kind()) {
    case hcl::ExpressionKind::kNull:
      return json(nullptr);
    case hcl::ExpressionKind::kBool:
      return json(expr.get_if<hcl::Bool>()->value);
    case hcl::ExpressionKind::kNumber:
      return number_to_json(*expr.get_if<hcl::Number>());
    case hcl::ExpressionKind::kString:
      return json(expr.get_if<hcl::String>()->value);
    case hcl::ExpressionKind::kArray: {
      json out = json::array();
      for (const hcl::Expression& e : expr.get_if<hcl::Array>()->elements) {
        out.push_back(expr_to_json(e));
      }
      return out;
    }
    case hcl::ExpressionKind::kObject:
      return object_to_json(*expr.get_if<hcl::Object>());
    case hcl::ExpressionKind::kTemplate:
      // Interpolations are not evaluated: the text stays as written.
      return json(expr.get_if<hcl::TemplateExpr>()->source);
    case hcl::ExpressionKind::kFuncCall:
      // Arrays and objects come back through this switch for their elements, so env() is evaluated
      // at any depth inside them, but not inside the operations and conditionals below, which are
      // only rendered as text.
      return eval_func_call(*expr.get_if<hcl::FuncCall>()).take();
    // These kinds are spelled out instead of using a default label, so a compiler that checks enum
    // switches can point at a kind added later.
    case hcl::ExpressionKind::kVariable:
    case hcl::ExpressionKind::kTraversal:
    case hcl::ExpressionKind::kParenthesis:
    case hcl::ExpressionKind::kConditional:
    case hcl::ExpressionKind::kUnaryOp:
    case hcl::ExpressionKind::kBinaryOp:
    case hcl::ExpressionKind::kFor:
      break;
  }
  return json(hcl::debug_string(expr));
}

// Decodes one scalar value of valid UTF-8 at `i`, advancing `i`.
char32_t decode(std::string_view s, size_t& i) {
  // Plain char may be signed, and a lead byte such as 0xC3 would then be negative and fail every
  // comparison below. For "é" (C3 A9) the lead byte gives extra = 1 and c = 3, and the loop gives
  // (3 << 6) | 0x29 = 0xE9.
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t c = b;
  if (b >= 0xF0) {
    extra = 3;
    c = b & 0x07;
  } else if (b >= 0xE0) {
    extra = 2;
    c = b & 0x0F;
  } else if (b >= 0xC0) {
    extra = 1;
    c = b & 0x1F;
  }
  ++i;
  // The size check keeps a sequence cut short from reading past the end. As `i` has already moved
  // by one, a caller's loop makes progress on every call, but `i` must be inside the text on
  // entry.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

// The reverse of decode, choosing the shortest form for the value: 0xC9 ("É") is below 0x800 and
// gives 0xC0 | 3 = C3, then 0x80 | 9 = 89.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Upper case of one character: ASCII directly, other letters through the C.UTF-8 locale's
// case tables (simple one-to-one mappings).
char32_t to_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  // Created on the first call and kept for the life of the process. Naming the locale keeps the
  // result independent of whatever setlocale has chosen; where the system lacks it, characters
  // beyond ASCII are returned unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

}  // namespace

platform::json::Value hcl_expr_to_json(const hcl::Expression& expr) { return expr_to_json(expr); }

namespace {

// Returns true at the first number that is infinite or NaN, and writes `place` only then. The path
// grows from the inside out while the recursion returns: for { a = { b = [1, 1e400] } } the array
// adds nothing, the inner object sets "b" and the outer one makes it "a.b".
bool out_of_range(const hcl::Expression& expr, std::string& place) {
  switch (expr.kind()) {
    case hcl::ExpressionKind::kNumber: {
      // Only the double alternative can be non-finite; both integer forms pass.
      const auto* d = std::get_if<double>(&expr.get_if<hcl::Number>()->value);
      return d != nullptr && !std::isfinite(*d);
    }
    case hcl::ExpressionKind::kArray:
      for (const hcl::Expression& e : expr.get_if<hcl::Array>()->elements) {
        if (out_of_range(e, place)) return true;
      }
      return false;
    case hcl::ExpressionKind::kObject:
      for (const hcl::ObjectItem& item : expr.get_if<hcl::Object>()->items) {
        if (!out_of_range(item.value, place)) continue;
        std::string key;
        if (item.key.is_identifier()) {
          key = std::get<std::string>(item.key.value);
        } else {
          const hcl::Expression& k = *std::get<hcl::Box<hcl::Expression>>(item.key.value);
          const auto* s = k.get_if<hcl::String>();
          key = s != nullptr ? s->value : hcl::debug_string(k);
        }
        place = place.empty() ? key : key + "." + place;
        return true;
      }
      return false;
    // The remaining kinds never carry a nested number into the JSON as a number, so there is
    // nothing to search in them.
    default:
      return false;
  }
}

}  // namespace

// Goes depth first in document order and joins names as written, without camelCase. A value that a
// later duplicate would replace is still checked.
std::optional<std::string> first_out_of_range_number(const hcl::Body& body) {
  for (const hcl::Structure& s : body.structures) {
    std::string place;
    if (const hcl::Attribute* attribute = s.attribute()) {
      if (out_of_range(attribute->expr, place)) {
        // An empty place means the attribute's own value is the number, so its key is the whole
        // path.
        return place.empty() ? attribute->key : attribute->key + "." + place;
      }
    } else if (const hcl::Block* block = s.block()) {
      if (std::optional<std::string> inner = first_out_of_range_number(block->body)) {
        return block->identifier + "." + *inner;
      }
    }
  }
  return std::nullopt;
}

namespace {

// The value env("NAME") reads: the variable's, when it is set and valid UTF-8.
const char* env_value(const std::string& name) {
  // getenv reads up to the first NUL, so a name with one inside would look up a shorter, different
  // variable.
  if (name.find('\0') != std::string::npos) return nullptr;
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  // The pointer is into the environment, which a later setenv may change, so callers must copy the
  // text before that. Text that is not valid UTF-8 counts as unset because nlohmann::json throws
  // when it serialises such a string.
  return value != nullptr && platform::is_valid_utf8(value) ? value : nullptr;
}

}  // namespace

platform::json::Value eval_func_call(const hcl::FuncCall& call) {
  if (call.name != "env") {
    KLOG_WARN(kTarget) << "Unsupported HCL function: " << call.name << "()";
    return json(call.name + "()");
  }
  if (call.args.empty()) {
    KLOG_WARN(kTarget) << "env() called with no arguments";
    return json(nullptr);
  }
  // Only the first argument is looked at, further ones are ignored. A template such as "${x}" is
  // not a plain string and ends in the warning below.
  const auto* name = call.args.front().get_if<hcl::String>();
  if (name == nullptr) {
    KLOG_WARN(kTarget) << "env() expects a string argument, got: "
                       << hcl::debug_string(call.args.front());
    return json(nullptr);
  }
  // Only the name is ever logged: the value may be a secret.
  const char* value = env_value(name->value);
  if (value == nullptr) {
    KLOG_DEBUG(kTarget) << "env(\"" << name->value << "\") is not set, returning null";
    return json(nullptr);
  }
  return json(std::string(value));
}

std::optional<std::string> unset_env_variable(const hcl::Expression& expr) {
  const auto* call = expr.get_if<hcl::FuncCall>();
  if (call == nullptr || call->name != "env" || call->args.empty()) return std::nullopt;
  const auto* name = call->args.front().get_if<hcl::String>();
  // Uses the same lookup as eval_func_call, so both agree on what counts as unset. Calls without a
  // usable name give nothing here, although they also evaluate to null.
  if (name == nullptr || env_value(name->value) != nullptr) return std::nullopt;
  return name->value;
}

platform::json::Value hcl_body_to_json_inner(const hcl::Body& body, bool verbatim) {
  json out = json::object();
  for (const hcl::Structure& s : body.structures) {
    const hcl::Attribute* attribute = s.attribute();
    if (attribute == nullptr) continue;
    const std::string key = verbatim ? attribute->key : snake_to_camel(attribute->key);
    // Two spellings can meet in one key: default_model and defaultModel both write "defaultModel",
    // and the later one stays.
    out[key] = expr_to_json(attribute->expr);
  }
  // Blocks after every attribute, whatever the order in the document.
  for (const hcl::Structure& s : body.structures) {
    const hcl::Block* block = s.block();
    if (block == nullptr) continue;
    const std::string key = verbatim ? block->identifier : snake_to_camel(block->identifier);
    // The flag comes from this block's own name and is not inherited, so a block nested inside
    // "headers" has its contents converted again.
    json child = hcl_body_to_json_inner(block->body, is_verbatim(block->identifier)).take();
    if (is_repeatable(block->identifier)) {
      auto it = out.find(key);
      if (it == out.end()) {
        // The first block starts the list, so a block written once still gives a list of one
        // entry.
        out[key] = json::array({std::move(child)});
      } else if (it->is_array()) {
        it->push_back(std::move(child));
      }
      // An attribute of the same name that is not a list wins; the block is dropped.
    } else {
      // Replaces whatever is under the key, be it an attribute or an earlier block; nothing is
      // merged.
      out[key] = std::move(child);
    }
  }
  return out;
}

std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Stays set through a run of underscores, so "a__b" gives "aB", and a trailing underscore simply
  // disappears. In "v_2" the digit has no upper case and the result is "v2".
  bool after_underscore = false;
  size_t i = 0;
  while (i < name.size()) {
    const char32_t c = decode(name, i);
    if (c == U'_') {
      after_underscore = true;
      continue;
    }
    encode(after_underscore ? to_upper(c) : c, out);
    after_underscore = false;
  }
  return out;
}

// Not an exact inverse of snake_to_camel: "a__b" becomes "aB" and comes back as "a_b". Working
// byte by byte is fine for UTF-8, since the bytes of a longer character never fall in A to Z.
std::string camel_to_snake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Follows the steps through the HCL tree while collecting names. With the steps "providers", 0,
// "apiKey", the first gathers the providers blocks, the index picks the first body and adds no
// text, and the last finds api_key there, giving "providers.api_key".
std::string spelled_path(const hcl::Body& document, const std::vector<DocumentStep>& steps) {
  std::string path;
  auto add = [&path](std::string_view name) {
    if (!path.empty()) path += '.';
    path += name;
  };
  // Where the walk stands: in a body (its names converted unless verbatim), in an expression
  // (its object keys kept as written), among the bodies of repeated blocks waiting for an index,
  // or nowhere the document has.
  const hcl::Body* body = &document;
  bool verbatim = false;
  const hcl::Expression* expr = nullptr;
  std::vector<const hcl::Body*> repeated;
  for (const DocumentStep& step : steps) {
    if (const size_t* index = std::get_if<size_t>(&step)) {
      const hcl::Array* array = expr != nullptr ? expr->get_if<hcl::Array>() : nullptr;
      if (!repeated.empty()) {
        // An index past the end leaves the walk nowhere, and the keys after it fall back to
        // camel_to_snake.
        body = *index < repeated.size() ? repeated[*index] : nullptr;
        verbatim = false;
      } else if (array != nullptr && *index < array->elements.size()) {
        expr = &array->elements[*index];
        // Skips the reset below, which would lose the array element just entered.
        continue;
      } else {
        body = nullptr;
      }
      expr = nullptr;
      repeated.clear();
      continue;
    }
    const std::string& key = std::get<std::string>(step);
    std::optional<std::string> written;
    if (body != nullptr) {
      // The old position is saved because body, expr and repeated are cleared before the search,
      // so a key that is not found leaves no stale position behind.
      const hcl::Body* at = body;
      body = nullptr;
      expr = nullptr;
      repeated.clear();
      // The steps hold JSON keys, so each written name is converted before it is compared.
      auto converted = [&](const std::string& name) {
        return verbatim ? name : snake_to_camel(name);
      };
      for (const hcl::Structure& s : at->structures) {
        const hcl::Attribute* attribute = s.attribute();
        if (attribute == nullptr || converted(attribute->key) != key) continue;
        written = attribute->key;
        expr = &attribute->expr;  // a repeated key keeps its last value
      }
      for (const hcl::Structure& s : at->structures) {
        const hcl::Block* block = s.block();
        if (expr != nullptr || block == nullptr || converted(block->identifier) != key) continue;
        written = block->identifier;
        if (is_repeatable(block->identifier)) {
          repeated.push_back(&block->body);
        } else {
          body = &block->body;  // a repeated block keeps its last occurrence
          verbatim = is_verbatim(block->identifier);
        }
      }
    } else if (const hcl::Object* object =
                   expr != nullptr ? expr->get_if<hcl::Object>() : nullptr) {
      expr = nullptr;
      for (const hcl::ObjectItem& item : object->items) {
        // Object keys were never converted, so they are compared directly; the loop runs on after
        // a match so that a repeated key leads to its last value.
        if (object_key_text(item.key) != key) continue;
        written = key;
        expr = &item.value;
      }
    } else {
      expr = nullptr;
    }
    // Each key step adds one name, found or not, so the path keeps its full length even after the
    // walk has left the document.
    add(written ? *written : camel_to_snake(key));
  }
  return path;
}

}  // namespace kelvra::core::config
