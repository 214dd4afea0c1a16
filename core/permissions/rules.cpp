// Matching of permission rules against tool calls, and the policy's decision.
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/permissions/policy.hpp"
#include "platform/json/json.hpp"

namespace kelvra::core::permissions {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A string argument, or the empty text when it is missing or not a string.
std::string string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string value_to_test(std::string_view tool_name, const platform::json::Value& args) {
  const std::string tool = to_lower(tool_name);
  const nlohmann::json& a = *args;
  if (tool == "bash") return string_arg(a, "command");
  if (tool == "read" || tool == "edit" || tool == "write") return string_arg(a, "file_path");
  if (tool == "ls") return string_arg(a, "path");
  if (tool == "glob") return string_arg(a, "pattern");
  if (tool == "grep") return string_arg(a, "pattern") + " " + string_arg(a, "path");
  return platform::json::dump(args);
}

bool tool_part_matches(std::string_view part, std::string_view tool_name) {
  if (part.find_first_of("*?") != std::string_view::npos) {
    return PermissionRule::glob_match(part, tool_name);
  }
  constexpr std::string_view kMcp = "mcp__";
  if (part.starts_with(kMcp) && tool_name.starts_with(kMcp) && tool_name.starts_with(part)) {
    // "mcp__git" covers its own tools "mcp__git__..." but not those of "mcp__github".
    const std::string_view rest = tool_name.substr(part.size());
    if (rest.empty() || part.ends_with("__") || rest.starts_with("__")) return true;
  }
  return equals_ignoring_ascii_case(part, tool_name);
}

std::string glob_to_regex(std::string_view pattern) {
  std::string re = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        re += ".*";
        ++i;
        if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
      } else {
        re += "[^/\\\\]*";
      }
    } else if (c == '?') {
      re += "[^/\\\\]";
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += '$';
  return re;
}

bool bash_call_is_compound(std::string_view tool_name, const platform::json::Value& args) {
  return to_lower(tool_name) == "bash" && is_compound_shell_command(string_arg(*args, "command"));
}

}  // namespace

bool is_compound_shell_command(std::string_view command) {
  return command.find_first_of(";&|\n`<>") != std::string_view::npos ||
         command.find("$(") != std::string_view::npos;
}

bool PermissionRule::glob_match(std::string_view pattern, std::string_view value) {
  if (pattern.size() >= 2 && pattern.ends_with(":*")) {
    return value.starts_with(pattern.substr(0, pattern.size() - 2));
  }
  std::string normalised(value);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  RE2::Options options;  // UTF-8, case-sensitive, "." stops at a line feed, classes do not
  options.set_log_errors(false);
  const RE2 re(glob_to_regex(pattern), options);
  if (!re.ok()) return std::string_view(normalised).starts_with(pattern);
  return RE2::FullMatch(normalised, re);
}

bool PermissionRule::matches(std::string_view call_tool, const platform::json::Value& args) const {
  if (!tool_part_matches(tool_name, call_tool)) return false;
  if (!arg_pattern || *arg_pattern == "*") return true;
  return glob_match(*arg_pattern, value_to_test(call_tool, args));
}

PermissionDecision PermissionPolicy::check(std::string_view tool_name,
                                           const platform::json::Value& args) const {
  if (!enabled) return PermissionDecision::Allow;
  for (const auto& r : deny) {
    if (r.matches(tool_name, args)) return PermissionDecision::Deny;
  }
  if (!bash_call_is_compound(tool_name, args)) {
    for (const auto& r : allow) {
      if (r.matches(tool_name, args)) return PermissionDecision::Allow;
    }
  }
  for (const auto& r : ask) {
    if (r.matches(tool_name, args)) return PermissionDecision::Ask;
  }
  return default_decision;
}

}  // namespace kelvra::core::permissions
