/*
 * Turns the text of a skill document into a Skill and answers which tools that skill leaves free.
 * The text is cut at its separators, the front matter is checked against bounds before a YAML tree
 * is built, and its known keys are then read strictly, so that one bad value refuses the whole
 * document. Loading from a file adds a bounded read, a fallback name, and a second look at a
 * failed document to say where it breaks. The tool list stays as written in the skill and is
 * parsed anew for each question about it.
 */
#include "core/skills/skill.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <exception>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/yaml_bounds.hpp"

namespace kelvra::core::skills {

namespace {

constexpr std::string_view kSeparator = "---";
// Works on ASCII letters alone, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A YAML scalar that reads as null in the core schema: empty, "~" or "null" written plainly.
bool is_plain_null(const YAML::Node& node) {
  if (node.IsNull()) return true;
  // yaml-cpp gives a quoted scalar the tag "!", so a quoted "null" or "" stays text and only the
  // plain forms count as null.
  if (!node.IsScalar() || node.Tag() == "!") return false;
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Any non-null scalar reads as text ("1.0.0" and 1.0.0 alike); mappings and sequences do not.
bool read_text(const YAML::Node& node, std::string& out) {
  // A key with nothing after it is null and therefore refused: a plain "name:" fails the document,
  // while a quoted empty name reads and is later replaced by the file's stem.
  if (!node.IsScalar() || is_plain_null(node)) return false;
  out = node.Scalar();
  return true;
}

// Null is a valid value here and clears the field. For the tool list this matters: a plain
// "allowed-tools:" means no restriction, while a quoted empty text is a list that allows nothing.
bool read_optional_text(const YAML::Node& node, std::optional<std::string>& out) {
  if (is_plain_null(node)) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_text(node, text)) return false;
  out = std::move(text);
  return true;
}

// Only a plain true/false is a boolean; a quoted "true" is text and therefore the wrong type.
bool read_flag(const YAML::Node& node, bool& out) {
  if (!node.IsScalar() || node.Tag() == "!") return false;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

// All or nothing: `out` is replaced only when every item reads as text. A single null or nested
// item, or one plain word in place of a sequence, is a failure.
bool read_tags(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node.IsSequence()) return false;
  std::vector<std::string> tags;
  for (const auto& item : node) {
    std::string tag;
    if (!read_text(item, tag)) return false;
    tags.push_back(std::move(tag));
  }
  out = std::move(tags);
  return true;
}

// The position of a key here is its case number in read_front_matter, so "kind" at index 4 is
// handled by case 4. Adding or moving a key means changing both places and the array size.
constexpr std::array<std::string_view, 7> kKeys = {
    "name", "description", "allowed-tools", "disable-model-invocation", "kind", "tags", "version"};

// Fills `skill` from the front matter; false on any problem (the cause is of no use to callers).
bool read_front_matter(const YAML::Node& root, Skill& skill) {
  // Empty front matter loads as a null node and not as a mapping, so it is refused here.
  if (!root.IsMap()) return false;
  std::array<bool, kKeys.size()> seen{};
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;  // not one of ours: skipped like any unknown key
    const std::string& key = kv.first.Scalar();
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != key) ++index;
    if (index == kKeys.size()) continue;
    // Unknown keys have already been passed over, so they may repeat; a known key may not, as
    // either of its values could be the intended one.
    if (seen[index]) return false;
    seen[index] = true;
    const YAML::Node& value = kv.second;
    bool ok = false;
    switch (index) {
      case 0:
        ok = read_text(value, skill.name);
        break;
      case 1:
        ok = read_text(value, skill.description);
        break;
      case 2:
        ok = read_optional_text(value, skill.allowed_tools);
        break;
      case 3:
        ok = read_flag(value, skill.disable_model_invocation);
        break;
      case 4: {
        std::string text;
        if (!read_text(value, text)) return false;
        auto kind = parse_skill_kind(text);
        if (!kind) return false;
        skill.kind = *kind;
        ok = true;
        break;
      }
      case 5:
        ok = read_tags(value, skill.tags);
        break;
      case 6:
        ok = read_optional_text(value, skill.version);
        break;
      default:
        break;
    }
    // The skill may be partly filled at this point, so a caller must drop it on false, as
    // Skill::parse does.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view skill_kind_name(SkillKind kind) {
  switch (kind) {
    case SkillKind::kInstruction:
      return "instruction";
    case SkillKind::kPersona:
      return "persona";
    case SkillKind::kTool:
      return "tool";
  }
  // Reached only by a value outside the enumerators, which is then named like the default kind.
  return "instruction";
}

std::optional<SkillKind> parse_skill_kind(std::string_view text) {
  if (text == "instruction") return SkillKind::kInstruction;
  if (text == "persona") return SkillKind::kPersona;
  if (text == "tool") return SkillKind::kTool;
  return std::nullopt;
}

std::optional<ToolPermission> ToolPermission::parse(std::string_view item) {
  item = platform::trim_ascii(item);
  // Taking the first "(" and the last ")" keeps inner parentheses in the pattern: "bash(echo (a))"
  // has them at 4 and 13, which gives the tool "bash" and the eight characters "echo (a)".
  const auto open = item.find('(');
  const auto close = item.rfind(')');
  if (open == std::string_view::npos && close == std::string_view::npos) {
    // A bare name, as skill authors commonly write the list ("Read, Grep"): the whole tool.
    if (item.empty()) return std::nullopt;
    return ToolPermission{std::string(item), "*"};
  }
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  // Either part may come out empty. "read()" gives an empty pattern, which is not "*" and so does
  // not free the tool in is_tool_allowed.
  return ToolPermission{std::string(platform::trim_ascii(item.substr(0, open))),
                        std::string(platform::trim_ascii(item.substr(open + 1, close - open - 1)))};
}

namespace {

// The front matter of a skill document and its body, when it has both separators.
struct Parts {
  // Both are views into the text given to split and are valid only as long as that text lives.
  std::string_view front;
  std::string_view body;
};
// For "---\nname: a\n---\nB" the separators are found at 0 and 12; the nine characters between
// them trim to "name: a" and the rest to "B". A "---" inside a value also counts, so "description:
// a---b" would end the front matter after "a".
std::optional<Parts> split(std::string_view text) {
  const auto first = text.find(kSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(kSeparator, first + kSeparator.size());
  if (second == std::string_view::npos) return std::nullopt;
  return Parts{platform::trim_ascii(
                   text.substr(first + kSeparator.size(), second - first - kSeparator.size())),
               platform::trim_ascii(text.substr(second + kSeparator.size()))};
}

}  // namespace

std::optional<Skill> Skill::parse(std::string_view text) {
  const std::optional<Parts> parts = split(text);
  if (!parts) return std::nullopt;
  const std::string_view front = parts->front;
  const std::string_view body = parts->body;
  // Nothing is built of front matter past its bounds (an alias bomb costs its bytes only).
  if (!platform::check_yaml_bounds(front, platform::YamlBounds{}, nullptr).ok()) {
    return std::nullopt;
  }

  Skill skill;
  // Covers the reading of the nodes as well as the load, since yaml-cpp reports errors by throwing
  // and this function answers with none instead.
  try {
    const YAML::Node root = YAML::Load(std::string(front));
    if (!read_front_matter(root, skill)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // invalid YAML (including nesting too deep to read)
  }
  skill.content = std::string(body);
  return skill;
}

platform::Result<Skill> Skill::from_file(const std::filesystem::path& path,
                                         const platform::FileReader& read) {
  KELVRA_ASSIGN_OR_RETURN(std::string text,
                          read ? read(path, platform::kDefinitionFileBound)
                               : platform::read_file(path, platform::kDefinitionFileBound));
  std::optional<Skill> skill = parse(text);
  if (!skill) {
    // Where the front matter breaks, told as a place in the file.
    platform::YamlPlace place;
    // parse tells no cause, so the split and the bounds check run again, this time asking for the
    // place. A document that passes the check, such as one with an unknown kind, or that has no
    // separators, gets the general message below.
    if (const std::optional<Parts> parts = split(text);
        parts && !platform::check_yaml_bounds(parts->front, platform::YamlBounds{}, &place).ok() &&
        place.line != 0) {
      // The place found counts from the start of the trimmed front matter; it is converted so that
      // the message points into the file as the user sees it.
      const platform::TextPlace at =
          platform::place_in(text, parts->front, place.line, place.column);
      return platform::Error(fmt::format("Failed to parse skill file {} line {}, column {}: {}",
                                         path.string(), at.line, at.column, place.message));
    }
    return platform::Error("Failed to parse skill file");
  }
  // File names need not be valid UTF-8, so the stem is converted before it becomes a name.
  if (skill->name.empty()) skill->name = platform::utf8_lossy(path.stem().native());
  return std::move(*skill);
}

std::set<ToolPermission> Skill::parse_allowed_tools() const {
  std::set<ToolPermission> out;
  // The empty set given here looks the same as that of a list with nothing readable, though the
  // first allows everything and the second nothing. Callers must look at allowed_tools itself to
  // tell them apart.
  if (!allowed_tools) return out;
  std::string_view rest = *allowed_tools;
  while (true) {
    // Commas split the list even inside parentheses, so "bash(a, b)" becomes "bash(a" and "b)",
    // and neither is a permission. Without a further comma, substr takes all that is left as the
    // last item.
    const auto comma = rest.find(',');
    if (auto permission = ToolPermission::parse(rest.substr(0, comma))) {
      out.insert(std::move(*permission));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Splits exactly as parse_allowed_tools does, and the two must stay alike so that each item is
// either a permission or reported here. Empty items, such as after a trailing comma, are passed
// over.
std::vector<std::string> Skill::unreadable_allowed_tools() const {
  std::vector<std::string> out;
  if (!allowed_tools) return out;
  std::string_view rest = *allowed_tools;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = platform::trim_ascii(rest.substr(0, comma));
    if (!item.empty() && !ToolPermission::parse(item)) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool Skill::is_tool_allowed(std::string_view tool_name) const {
  // A list, even one of which nothing could be read, never allows more than it names.
  if (!allowed_tools) return true;
  const auto permissions = parse_allowed_tools();
  for (const auto& p : permissions) {
    // Only the whole-tool pattern counts: "bash(ls:*)" names bash but does not free it. Both
    // "bash(*)" and a bare "Bash" do.
    if (p.pattern == "*" && equals_ignore_ascii_case(p.tool, tool_name)) return true;
  }
  return false;
}

}  // namespace kelvra::core::skills
