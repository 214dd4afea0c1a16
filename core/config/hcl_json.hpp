// The HCL configuration document as a JSON document.
//
// The document is written in HCL's usual snake_case with repeated blocks; the configuration
// records are read with camelCase keys and lists. This conversion bridges the two:
//   - attribute and block names become camelCase, except the names directly inside an "env" or
//     "headers" block (environment variable and header names are kept as written);
//   - "providers", "models" and "mcp_servers" blocks repeat into lists; any other block repeated
//     keeps its last occurrence; block labels are dropped;
//   - keys of object expressions are kept as written, at any depth;
//   - nothing is evaluated but env("NAME"): templates stay their source text, variables and
//     operations become a debug rendering.
// The conversion never fails; problems inside expressions are logged (target
// "kelvra_code_core::config") and give null or a placeholder text. A value read through env() is
// never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/hcl/hcl.hpp"
#include "platform/json/value.hpp"

namespace kelvra::core::config {

// The JSON object of a body. `verbatim` keeps the names of the body's own attributes and blocks
// as written (set for the bodies of "env" and "headers" blocks).
platform::json::Value hcl_body_to_json_inner(const platform::hcl::Body& body, bool verbatim);

platform::json::Value hcl_expr_to_json(const platform::hcl::Expression& expr);

// The place of the first number in the body too large for any field (1e400, a thousand digits:
// it reads as infinite, which JSON cannot hold), as its keys written in the document joined with
// "." ("queue.default_timeout_ms"); nothing when every number is finite.
std::optional<std::string> first_out_of_range_number(const platform::hcl::Body& body);

// env("NAME") gives the variable's value, or null when it is unset or not valid UTF-8; any other
// function gives the text "name()".
platform::json::Value eval_func_call(const platform::hcl::FuncCall& call);

// The name of the variable an expression env("NAME") reads when that variable is not set (or not
// valid UTF-8), so gives null; nothing for any other expression.
std::optional<std::string> unset_env_variable(const platform::hcl::Expression& expr);

// One step of a path into the converted document: a member's key as the JSON has it, or the
// index of a list entry.
using DocumentStep = std::variant<std::string, size_t>;

// The dotted path of `steps` in the document's own spelling: each key as the HCL writes it
// ("queue.lane_handlers.Execute": a record's field in snake_case, a map's key as given); list
// indexes are not named. A key the document does not have reads as camel_to_snake gives it.
std::string spelled_path(const platform::hcl::Body& document,
                         const std::vector<DocumentStep>& steps);

// "max_tool_rounds" -> "maxToolRounds": every "_" dropped, the character after one upper-cased.
std::string snake_to_camel(std::string_view name);

// The other way, for naming keys to the person who wrote the document: "mcpServers.maxRetries"
// -> "mcp_servers.max_retries" (an upper-case ASCII letter becomes "_" and its lower case).
std::string camel_to_snake(std::string_view name);

}  // namespace kelvra::core::config
